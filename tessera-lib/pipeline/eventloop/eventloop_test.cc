#include "pipeline/eventloop/eventloop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "basis/metric/metric_list.h"
#include "exit/exit.h"
#include "kit/tasks.h"
#include "pipeline/pipeline_test_util.h"
#include "pipeline/producer/producer.h"

namespace eventloop {
namespace {

using pipeline_test::FileState;
using pipeline_test::Group;
using pipeline_test::WaitUntil;

// Drives one event loop from the test: the test is the harvesters (sends on
// ProducerReqCh), the output workers (ConsumerReqCh, BatchCh) and the
// acknowledger (StateCh).
class EventLoopTest : public ::testing::Test {
 protected:
  void StartLoop(common::EventLoop cfg = {}) {
    loop_ = NewEventLoop(ctx_, cfg, clock_);
    loop_->Start();
    stopped_ = false;
  }
  void TearDown() override {
    if (loop_ && !stopped_) Stop();
  }
  void Stop() {
    stopped_ = true;
    loop_->Stop();
  }

  void Produce(int64_t num, int64_t size, std::string file = "f", std::string key = "") {
    ctx_->ProducerReqCh.Send(message::ProducerRequest{Group(num, size, std::move(key)), FileState(file, ++offset_)});
  }

  // Asks for one batch as a worker does and receives its state (as the
  // acknowledger) and the batch.
  std::pair<message::Batch, message::State> Take(int64_t max_num = 16384, int64_t max_size = 8 << 20) {
    ctx_->ConsumerReqCh.Send(message::ConsumerRequest{max_num, max_size});
    message::State st = *ctx_->StateCh.Recv();
    message::Batch b = *ctx_->BatchCh.Recv();
    return {std::move(b), std::move(st)};
  }

  size_t ParkedConsumers() { return kit::detail::ChanAccess::ParkedSenders(ctx_->ConsumerReqCh); }

  kit::FakeClock clock_;
  std::shared_ptr<ctx::PipelineContext> ctx_ = ctx::NewPipelineContext("acc", "region", "topic-el", nullptr);
  std::unique_ptr<EventLoop> loop_;
  bool stopped_ = false;
  int64_t offset_ = 0;
};

TEST_F(EventLoopTest, SmallGroupLeavesWhenTheFlushTimerFires) {
  StartLoop();
  Produce(10, 1024);
  auto got = kit::MakeChan<std::pair<message::Batch, message::State>>(1);
  kit::Task worker = kit::Go("test/worker", [&] { got.Send(Take()); });
  WaitUntil([&] { return ParkedConsumers() == 1; });
  // The timer was armed when the loop was made: no send is due before it.
  clock_.Advance(std::chrono::seconds(2) - std::chrono::nanoseconds(1));
  EXPECT_EQ(ParkedConsumers(), 1u);
  clock_.Advance(std::chrono::nanoseconds(1));
  auto [batch, state] = *got.Recv();
  EXPECT_EQ(batch.Seq, 0u);
  EXPECT_EQ(state.Seq, 0u);
  ASSERT_EQ(batch.Len(), 1u);
  EXPECT_EQ(batch.PbLogGroupWrapperList[0]->Num(), 10);
  worker.Join();
}

TEST_F(EventLoopTest, FlushLimitsMakeASendDueAtOnceAndStopTheTimer) {
  struct Case {
    const char* name;
    int64_t num, size;
  };
  for (const Case& c : {Case{"flush_num", 1024, 10}, Case{"flush_size", 1, 524288}}) {
    SCOPED_TRACE(c.name);
    ctx_ = ctx::NewPipelineContext("acc", "region", "topic-el", nullptr);
    StartLoop();
    Produce(c.num, c.size);
    auto [batch, state] = Take();
    EXPECT_EQ(batch.Len(), 1u);
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    Stop();
  }
}

TEST_F(EventLoopTest, FullBufferHoldsProducersBackUntilTheLowMark) {
  int64_t before = metric::EventloopBufferFull.Load();
  StartLoop();
  EXPECT_EQ(loop_->EventBufferFull().Load(), 0);
  for (int i = 0; i < 32; ++i) Produce(10, 100, "f" + std::to_string(i));
  // Counted by the loop right after it took the 32nd request.
  WaitUntil([&] { return loop_->EventBufferFull().Load() == 1; });
  EXPECT_EQ(metric::EventloopBufferFull.Load() - before, 1);
  EXPECT_EQ(loop_->EventBufferFull().Load(), 1);
  // The loop is busy with the 32nd request or waits with producers off.
  EXPECT_FALSE(ctx_->ProducerReqCh.TrySend(message::ProducerRequest{Group(1, 1), FileState("x", 1)}));

  std::atomic<bool> taken{false};
  kit::Task harvester = kit::Go("test/harvester", [&] {
    Produce(10, 100, "late");
    taken = true;
  });
  clock_.Advance(std::chrono::seconds(2));
  // Every pop takes one group (10 records each).
  for (uint64_t i = 0; i < 16; ++i) {
    auto [batch, state] = Take(10);
    EXPECT_EQ(batch.Seq, i);
    EXPECT_EQ(state.Seq, i);
  }
  // 16 groups left: the 17th request is taken in a round with producers
  // still off.
  ctx_->ConsumerReqCh.Send(message::ConsumerRequest{10, 1 << 20});
  EXPECT_FALSE(taken);
  EXPECT_EQ(ctx_->StateCh.Recv()->Seq, 16u);
  EXPECT_EQ(ctx_->BatchCh.Recv()->Seq, 16u);
  // 15 left, below ceil(32 * 0.5): producers are let in again.
  harvester.Join();
  EXPECT_TRUE(taken);
  // Sequence numbers go on without gaps to the last group.
  for (uint64_t i = 17; i < 33; ++i) EXPECT_EQ(Take(10).first.Seq, i);
  EXPECT_EQ(metric::EventloopBufferFull.Load() - before, 1);
}

TEST_F(EventLoopTest, FullBufferMakesASendDueWithoutTheTimer) {
  StartLoop();
  for (int i = 0; i < 31; ++i) Produce(10, 100, "f" + std::to_string(i));
  auto got = kit::MakeChan<std::pair<message::Batch, message::State>>(1);
  kit::Task worker = kit::Go("test/worker", [&] { got.Send(Take()); });
  WaitUntil([&] { return ParkedConsumers() == 1; });
  // The 31st request was handled and the loop waits again: small groups
  // below the buffer's size make no send due, the worker stays parked.
  WaitUntil([&] { return kit::detail::ChanAccess::ParkedReceivers(ctx_->ProducerReqCh) == 1; });
  EXPECT_EQ(ParkedConsumers(), 1u);
  EXPECT_FALSE(got.TryRecv().has_value());
  // The 32nd fills the buffer: the worker gets all of it, the clock still
  // stands where the loop was made and the flush timer is stopped.
  Produce(10, 100, "f31");
  std::optional<std::pair<message::Batch, message::State>> taken;
  if (!WaitUntil([&] { return (taken = got.TryRecv()).has_value(); })) {
    // Release the worker so that the test ends with its failure.
    clock_.Advance(std::chrono::seconds(2));
    taken = got.Recv();
  }
  EXPECT_EQ(taken->first.Seq, 0u);
  EXPECT_EQ(taken->first.Len(), 32u);
  EXPECT_EQ(taken->second.StateList.size(), 32u);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  worker.Join();
  // The emptied buffer takes producers again and the next small group waits
  // for the timer, which starts anew.
  Produce(10, 100, "next");
  WaitUntil([&] { return clock_.PendingTimers() == 1; });
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(Take().first.Seq, 1u);
}

TEST_F(EventLoopTest, PopsFollowTheWorkersLimitsAndHashKeys) {
  common::EventLoop cfg;
  cfg.FlushNum = 1;
  StartLoop(cfg);
  Produce(5, 10, "a", "A");
  Produce(5, 10, "b", "B");
  Produce(5, 10, "c", "A");
  Produce(500, 10, "d", "A");
  auto [b0, s0] = Take(100, 1 << 20);
  EXPECT_EQ(b0.HashKey, "A");
  ASSERT_EQ(s0.StateList.size(), 2u);
  EXPECT_EQ(s0.StateList[1].Id, "c");
  auto [b1, s1] = Take(100, 1 << 20);
  EXPECT_EQ(b1.HashKey, "B");
  EXPECT_EQ(b1.Seq, 1u);
  // The head goes whatever its size.
  auto [b2, s2] = Take(100, 1 << 20);
  EXPECT_EQ(b2.PbLogGroupWrapperList.at(0)->Num(), 500);
  EXPECT_EQ(b2.Seq, 2u);
}

TEST_F(EventLoopTest, StateOnlyRequestJoinsTheNextBatch) {
  common::EventLoop cfg;
  cfg.FlushNum = 10;
  StartLoop(cfg);
  ctx_->ProducerReqCh.Send(message::ProducerRequest{nullptr, FileState("f", 99)});
  Produce(10, 10, "g");
  auto [batch, state] = Take();
  EXPECT_EQ(batch.Len(), 1u);
  ASSERT_EQ(state.StateList.size(), 2u);
  EXPECT_EQ(state.StateList[0].Offset, 99);
}

TEST_F(EventLoopTest, StopWaitsUntilBufferedGroupsWereHandedOut) {
  StartLoop();
  Produce(1, 1);
  // The loop is back waiting for producers: the request was handled before
  // Stop marks the loop closed (which would make its send due at once).
  WaitUntil([&] { return kit::detail::ChanAccess::ParkedReceivers(ctx_->ProducerReqCh) == 1; });
  stopped_ = true;
  auto stop_done = kit::MakeChan<kit::Unit>(1);
  kit::Task stopper = kit::Go("test/stopper", [&] {
    loop_->Stop();
    stop_done.Send(kit::Unit{});
  });
  auto got = kit::MakeChan<std::pair<message::Batch, message::State>>(1);
  kit::Task worker = kit::Go("test/worker", [&] { got.Send(Take()); });
  WaitUntil([&] { return ParkedConsumers() == 1; });
  EXPECT_FALSE(stop_done.TryRecv().has_value());
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(got.Recv()->first.Len(), 1u);
  stop_done.Recv();
  stopper.Join();
  worker.Join();
}

// Takes batches as a worker and the acknowledger until the loop's Stop
// returns (`stop_done`), and returns every file state they carried.
std::vector<file::State> TakeUntilStopped(const ctx::PipelineContext& c, const kit::Chan<kit::Unit>& stop_done) {
  std::vector<file::State> states;
  for (bool stopped = false; !stopped;) {
    bool asked = false;
    kit::Select(kit::SendCase(c.ConsumerReqCh, message::ConsumerRequest{16384, 8 << 20}, [&] { asked = true; }),
                kit::RecvCase(stop_done, [&] { stopped = true; }));
    if (!asked) break;
    message::State got = *c.StateCh.Recv();
    for (file::State& st : got.StateList) states.push_back(std::move(st));
    (void)c.BatchCh.Recv();
  }
  return states;
}

// Requests queued for the loop while it is busy, and still queued when its
// Stop begins, all leave in batches before Stop returns; once it has, the
// queue takes nothing more.
TEST_F(EventLoopTest, StopWithRequestsQueuedLosesNone) {
  common::EventLoop cfg;
  cfg.FlushNum = 1;
  StartLoop(cfg);
  auto producer = producer::NewProducer(ctx_);
  auto never = kit::MakeChan<kit::Unit>(0);
  ASSERT_FALSE(producer->Produce(Group(1, 1), FileState("g", 1), never));
  // A worker's request is taken; its states wait for the acknowledger, which
  // holds the loop.
  ctx_->ConsumerReqCh.Send(message::ConsumerRequest{16384, 8 << 20});
  WaitUntil([&] { return kit::detail::ChanAccess::ParkedSenders(ctx_->StateCh) == 1; });
  for (int64_t i = 1; i <= 5; ++i) ASSERT_FALSE(producer->Produce(Group(1, 1), FileState("f", i), never));
  EXPECT_EQ(ctx_->Requests->Queued(), 5u);
  // Answered here, the bell no longer wakes the loop for them: they are
  // still queued when the loop sees its stop, as those queued in the
  // instant before it would be.
  EXPECT_TRUE(ctx_->Requests->Bell().TryRecv().has_value());
  producer->Close();
  stopped_ = true;
  auto stop_done = kit::MakeChan<kit::Unit>(1);
  kit::Task stopper = kit::Go("test/stopper", [&] {
    loop_->Stop();
    stop_done.Send(kit::Unit{});
  });
  EXPECT_EQ(ctx_->StateCh.Recv()->StateList.at(0).Id, "g");
  (void)ctx_->BatchCh.Recv();
  std::vector<file::State> states = TakeUntilStopped(*ctx_, stop_done);
  stopper.Join();
  std::vector<int64_t> offsets;
  for (const file::State& st : states) offsets.push_back(st.Offset);
  EXPECT_EQ(offsets, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  message::ProducerRequest late{Group(1, 1), FileState("f", 6)};
  EXPECT_FALSE(ctx_->Requests->TryPush(late));
}

// Hands on `n` requests that carry only a file state (final states of
// files "s0", "s1", ... at offsets 1, 2, ...) from a task of their own;
// answers whether Produce took them all within the wait.
bool ProduceFinalStates(producer::Producer& p, int n) {
  auto never = kit::MakeChan<kit::Unit>(0);
  std::atomic<int> taken{0};
  kit::Task t = kit::Go("test/harvesters", [&] {
    for (int i = 0; i < n; ++i) {
      if (!p.Produce(nullptr, FileState("s" + std::to_string(i), i + 1), never)) ++taken;
    }
  });
  const bool all = WaitUntil([&] { return taken.load() == n; });
  // Taken or refused by now: a test that failed does not hang on the task.
  if (!all) p.Close();
  t.Join();
  return all;
}

// Final states (requests without a group) fill no buffer: far more of them
// than buffer_size are taken without a worker, and leave together, in the
// order they were handed on, in one batch once the flush timer fires.
TEST_F(EventLoopTest, FinalStatesOfManyFilesLeaveInOneBatch) {
  common::EventLoop cfg;
  cfg.BufferSize = 4;
  StartLoop(cfg);
  auto producer = producer::NewProducer(ctx_);
  constexpr int kFiles = 50;
  ASSERT_TRUE(ProduceFinalStates(*producer, kFiles));
  clock_.Advance(cfg.FlushTimeout);
  auto [batch, state] = Take();
  EXPECT_TRUE(batch.IsEmpty());
  ASSERT_EQ(state.StateList.size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(state.StateList[i].Offset, i + 1) << i;
  // Groups still fill the buffer as before.
  EXPECT_EQ(loop_->EventBufferFull().Load(), 0);
  for (int i = 0; i < 4; ++i) Produce(1, 1, "g" + std::to_string(i));
  WaitUntil([&] { return loop_->EventBufferFull().Load() == 1; });
  EXPECT_EQ(Take().first.Len(), 4u);
  producer->Close();
}

// A stop that finds many final states buffered (more than buffer_size)
// hands every one of them on, in order, before it returns; they leave
// once their flush time comes.
TEST_F(EventLoopTest, StopWithManyFinalStatesLosesNone) {
  common::EventLoop cfg;
  cfg.BufferSize = 4;
  StartLoop(cfg);
  auto producer = producer::NewProducer(ctx_);
  constexpr int kFiles = 50;
  ASSERT_TRUE(ProduceFinalStates(*producer, kFiles));
  producer->Close();
  stopped_ = true;
  auto stop_done = kit::MakeChan<kit::Unit>(1);
  kit::Task stopper = kit::Go("test/stopper", [&] {
    loop_->Stop();
    stop_done.Send(kit::Unit{});
  });
  clock_.Advance(cfg.FlushTimeout);
  std::vector<file::State> states = TakeUntilStopped(*ctx_, stop_done);
  stopper.Join();
  ASSERT_EQ(states.size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(states[i].Offset, i + 1) << i;
}

// Harvesters hand on as fast as they can while the pipeline stops (the
// producer closed, then the loop stopped): every request that Produce took
// leaves in a batch, once, in its file's order, and every later one is
// refused.
TEST_F(EventLoopTest, ProducersRacingAStopHaveEveryTakenRequestSent) {
  constexpr int kHarvesters = 6;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    ctx_ = ctx::NewPipelineContext("acc", "region", "topic-el", nullptr);
    common::EventLoop cfg;
    cfg.FlushNum = 1;  // no wait for the fake clock's flush timer
    StartLoop(cfg);
    auto producer = producer::NewProducer(ctx_);
    auto never = kit::MakeChan<kit::Unit>(0);
    std::vector<std::atomic<int64_t>> last(kHarvesters);
    std::vector<kit::Task> harvesters;
    for (int h = 0; h < kHarvesters; ++h) {
      harvesters.push_back(kit::GoPooled("test/harvester", [&, h] {
        for (int64_t i = 1;; ++i) {
          if (producer->Produce(Group(1, 1), FileState("f" + std::to_string(h), i), never)) return;
          last[h].store(i);
        }
      }));
    }
    auto stop_done = kit::MakeChan<kit::Unit>(1);
    kit::Task stopper = kit::Go("test/stopper", [&] {
      WaitUntil([&] {
        for (const auto& l : last) {
          if (l.load() < 50) return false;
        }
        return true;
      });
      producer->Close();
      loop_->Stop();
      stop_done.Send(kit::Unit{});
    });
    std::vector<file::State> states = TakeUntilStopped(*ctx_, stop_done);
    stopper.Join();
    for (auto& h : harvesters) h.Join();
    stopped_ = true;
    std::map<std::string, std::vector<int64_t>> by_file;
    for (const file::State& st : states) by_file[st.Id].push_back(st.Offset);
    for (int h = 0; h < kHarvesters; ++h) {
      const std::vector<int64_t>& got = by_file["f" + std::to_string(h)];
      ASSERT_EQ(static_cast<int64_t>(got.size()), last[h].load()) << "f" << h;
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int64_t>(i) + 1) << "f" << h;
    }
  }
}

// A loop holding nothing buffers a queued group at once. While a send
// waits for the flush timer, groups handed on meanwhile stay queued
// without a wake of the loop each, and leave with the first one when the
// timer fires; the group that brings the queue to a flush limit wakes the
// loop, and the send is due at once.
TEST_F(EventLoopTest, GroupsQueuedWhileTheTimerRunsWakeTheLoopOnlyAtAFlushLimit) {
  common::EventLoop cfg;
  cfg.FlushNum = 40;
  StartLoop(cfg);
  auto producer = producer::NewProducer(ctx_);
  auto never = kit::MakeChan<kit::Unit>(0);
  // The loop parked with its select again (after setting the queue's bell).
  auto parked = [&] { return kit::detail::ChanAccess::ParkedReceivers(ctx_->ProducerReqCh) == 1; };
  auto offsets = [](const message::State& st) {
    std::vector<int64_t> out;
    for (const file::State& s : st.StateList) out.push_back(s.Offset);
    return out;
  };
  struct Round {
    const char* name;
    // Groups of 10 records queued after the first, and whether the last
    // of them reaches flush_num.
    int queued;
    bool at_limit;
  };
  // Holding nothing, the loop buffers a queued request at once, even with
  // the timer it was made with running.
  WaitUntil(parked);
  ASSERT_FALSE(producer->Produce(Group(10, 100), FileState("g", 1), never));
  WaitUntil([&] { return ctx_->Requests->Queued() == 0; });
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(offsets(Take().second), (std::vector<int64_t>{1}));
  WaitUntil(parked);
  for (const Round& r :
       {Round{"below the limit: the timer takes them", 2, false}, Round{"the limit reached: due at once", 3, true}}) {
    SCOPED_TRACE(r.name);
    // The first group wakes the loop (the waiting road), which starts its
    // timer with it: 10 records buffered.
    Produce(10, 100, "f");
    WaitUntil(parked);
    for (int i = 0; i < r.queued; ++i)
      ASSERT_FALSE(producer->Produce(Group(10, 100), FileState("f", ++offset_), never));
    if (r.at_limit) {
      WaitUntil([&] { return ctx_->Requests->Queued() == 0; });
    } else {
      EXPECT_EQ(ctx_->Requests->Queued(), static_cast<size_t>(r.queued));
      clock_.Advance(std::chrono::seconds(2));
    }
    auto [batch, state] = Take();
    std::vector<int64_t> want;
    for (int64_t o = offset_ - r.queued; o <= offset_; ++o) want.push_back(o);
    EXPECT_EQ(offsets(state), want);
    EXPECT_EQ(batch.Len(), want.size());
    WaitUntil(parked);
  }
}

// Groups are queued only while the buffer holds less than two sends' worth
// of bytes: past it, the next request waits on the channel until the loop
// takes it (the harvester reads no further ahead meanwhile), and the buffer
// still fills up to its size that way.
TEST_F(EventLoopTest, QueuedGroupsStopAtTwiceTheFlushSize) {
  common::EventLoop cfg;
  cfg.FlushNum = 0;
  cfg.FlushSize.value = 1000;
  StartLoop(cfg);
  auto producer = producer::NewProducer(ctx_);
  auto never = kit::MakeChan<kit::Unit>(0);
  // 1,200 bytes buffered: below 2,000, the next group is queued.
  for (int64_t i = 1; i <= 2; ++i) ASSERT_FALSE(producer->Produce(Group(1, 600), FileState("f", i), never));
  WaitUntil([&] { return ctx_->Requests->Queued() == 0; });
  ASSERT_FALSE(producer->Produce(Group(1, 600), FileState("f", 3), never));
  WaitUntil([&] { return ctx_->Requests->Queued() == 0; });
  // 1,800 buffered: the fourth is queued and taken, making 2,400; the
  // fifth finds no room in bytes and waits for the loop on the channel.
  ASSERT_FALSE(producer->Produce(Group(1, 600), FileState("f", 4), never));
  WaitUntil([&] { return ctx_->Requests->Queued() == 0; });
  message::ProducerRequest late{Group(1, 600), FileState("f", 5)};
  EXPECT_FALSE(ctx_->Requests->TryPush(late));
  ASSERT_FALSE(producer->Produce(Group(1, 600), FileState("f", 5), never));
  // All five are buffered, in order, and leave in one batch.
  auto [batch, state] = Take();
  std::vector<int64_t> offsets;
  for (const file::State& st : state.StateList) offsets.push_back(st.Offset);
  EXPECT_EQ(offsets, (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

// A file's request queued while the loop is busy and its next one, which
// finds the queue full and waits on the channel, reach the buffer in the
// order they were made.
TEST_F(EventLoopTest, QueuedAndWaitingRequestsOfOneFileKeepTheirOrder) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ctx_ = ctx::NewPipelineContext("acc", "region", "topic-el", nullptr);
    common::EventLoop cfg;
    cfg.BufferSize = 4;
    cfg.FlushNum = 100;
    StartLoop(cfg);
    auto producer = producer::NewProducer(ctx_);
    auto never = kit::MakeChan<kit::Unit>(0);
    ASSERT_FALSE(producer->Produce(Group(1, 1), FileState("g", 1), never));
    // The loop has the group in its buffer before its flush time comes.
    WaitUntil([&] { return ctx_->Requests->Queued() == 0; });
    clock_.Advance(std::chrono::seconds(2));
    // Held in the hand-on of the batch's states: the queue has the room the
    // loop gave before, less the slot kept for the channel.
    ctx_->ConsumerReqCh.Send(message::ConsumerRequest{16384, 8 << 20});
    WaitUntil([&] { return kit::detail::ChanAccess::ParkedSenders(ctx_->StateCh) == 1; });
    int64_t offset = 0;
    while (ctx_->Requests->Queued() < 2) ASSERT_FALSE(producer->Produce(Group(1, 1), FileState("f", ++offset), never));
    kit::Task waiting = kit::Go("test/harvester", [&, next = offset + 1] {
      EXPECT_FALSE(producer->Produce(Group(1, 1), FileState("f", next), never));
    });
    WaitUntil([&] { return kit::detail::ChanAccess::ParkedSenders(ctx_->ProducerReqCh) == 1; });
    (void)ctx_->StateCh.Recv();
    (void)ctx_->BatchCh.Recv();
    waiting.Join();
    WaitUntil([&] { return clock_.PendingTimers() == 1; });
    clock_.Advance(std::chrono::seconds(2));
    auto [batch, state] = Take();
    std::vector<int64_t> offsets;
    for (const file::State& st : state.StateList) offsets.push_back(st.Offset);
    EXPECT_EQ(offsets, (std::vector<int64_t>{1, 2, 3}));
    Stop();
  }
}

// A full buffer's batch is cut: the room it made is the queue's while the
// loop hands the batch to a worker not at its receive yet, so a harvester
// handing on a group then is queued at once instead of waiting on the
// producers' channel; and its group is taken once the loop is free.
TEST_F(EventLoopTest, RoomOfACutBatchTakesGroupsWhileTheWorkerIsAwaited) {
  common::EventLoop cfg;
  cfg.BufferSize = 4;
  cfg.FlushNum = 100;
  StartLoop(cfg);
  auto producer = producer::NewProducer(ctx_);
  auto never = kit::MakeChan<kit::Unit>(0);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(producer->Produce(Group(1, 1), FileState("f", ++offset_), never));
  // Full: the send is due and the queue takes nothing.
  WaitUntil([&] { return loop_->EventBufferFull().Load() == 1; });
  ctx_->ConsumerReqCh.Send(message::ConsumerRequest{16384, 8 << 20});
  EXPECT_EQ(ctx_->StateCh.Recv()->StateList.size(), 4u);
  WaitUntil([&] { return kit::detail::ChanAccess::ParkedSenders(ctx_->BatchCh) == 1; });
  kit::Task harvester =
      kit::Go("test/harvester", [&] { EXPECT_FALSE(producer->Produce(Group(1, 1), FileState("g", 1), never)); });
  EXPECT_TRUE(harvester.JoinFor(std::chrono::seconds(10)));
  EXPECT_EQ(ctx_->Requests->Queued(), 1u);
  EXPECT_EQ(kit::detail::ChanAccess::ParkedSenders(ctx_->ProducerReqCh), 0u);
  EXPECT_EQ(ctx_->BatchCh.Recv()->Len(), 4u);
  harvester.Join();
  // Taken and buffered: its flush timer runs.
  WaitUntil([&] { return clock_.PendingTimers() == 1; });
  clock_.Advance(std::chrono::seconds(2));
  auto [batch, state] = Take();
  ASSERT_EQ(state.StateList.size(), 1u);
  EXPECT_EQ(state.StateList[0].Id, FileState("g", 1).Id);
  Stop();
}

TEST_F(EventLoopTest, SecondStopIsAFatalStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StartLoop();
  Stop();
  EXPECT_EXIT(loop_->Stop(), ::testing::ExitedWithCode(agentexit::kFatalExitStatus), "eventloop already closed");
}

}  // namespace
}  // namespace eventloop
