#include "pipeline/acker/default_acker/default_acker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "basis/logp/logp.h"
#include "basis/metric/metric_list.h"
#include "exit/exit.h"
#include "pipeline/pipeline_test_util.h"

namespace default_acker {
namespace {

using pipeline_test::FileState;
using ::testing::HasSubstr;

// file id -> offset of one commit.
using Offsets = std::map<std::string, int64_t>;

// Drives one default acknowledger as the event loop (StateCh) and the
// outputs (SeqCh, FailSeqCh) would; commits go to a queue the test reads.
class DefaultAckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acker_ = std::make_unique<DefaultAcker>(ctx_, [this](const acker::FileStates& states) -> kit::Error {
      Offsets o;
      for (const auto& [id, st] : states) {
        EXPECT_EQ(id, st.Id);
        o[id] = st.Offset;
        if (st.IsTruncate) truncated_.Send(id);
      }
      commits_.Send(std::move(o));
      return {};
    });
    acker_->Start();
  }
  void TearDown() override {
    if (!stopped_) acker_->Stop();
  }

  // The batch `seq` with the given (file, offset) states.
  void State(uint64_t seq, std::vector<file::State> states) {
    ctx_->StateCh.Send(message::State{seq, false, std::move(states)});
  }
  void Sent(uint64_t seq) { ctx_->SeqCh.Send(seq); }
  void Dropped(uint64_t seq) { ctx_->FailSeqCh.Send(seq); }
  // The acknowledger's dropped file states after Stop, as offsets.
  Offsets DroppedOffsets() const {
    Offsets o;
    for (const auto& [id, st] : acker_->Dropped()) o[id] = st.Offset;
    return o;
  }
  // Checks that no commit is queued beyond those the test took.
  void ExpectNoCommitSoFar() { EXPECT_FALSE(commits_.TryRecv().has_value()); }
  std::shared_ptr<logp::MemorySink> sink_ = std::make_shared<logp::MemorySink>();
  std::shared_ptr<ctx::PipelineContext> ctx_ = ctx::NewPipelineContext(
      "acc", "region", "topic", nullptr, logp::NewLoggerOver(logp::NewOutputCore(sink_, logp::RecordLevel::kDebug)));
  kit::Chan<Offsets> commits_ = kit::MakeChan<Offsets>(64);
  kit::Chan<std::string> truncated_ = kit::MakeChan<std::string>(64);
  std::unique_ptr<DefaultAcker> acker_;
  bool stopped_ = false;
};

TEST_F(DefaultAckerTest, CommitsInSequenceOrderWithTheLatestStatePerFile) {
  State(0, {FileState("a", 10)});
  State(1, {FileState("a", 20), FileState("b", 5)});
  State(2, {FileState("b", 7), FileState("c", 1)});
  Sent(2);
  Sent(0);
  // Nothing after the report of 2; state 0 alone after the report of 0.
  EXPECT_EQ(*commits_.Recv(), (Offsets{{"a", 10}}));
  Sent(1);
  EXPECT_EQ(*commits_.Recv(), (Offsets{{"a", 20}, {"b", 7}, {"c", 1}}));
  acker_->Stop();
  stopped_ = true;
  ExpectNoCommitSoFar();
  EXPECT_EQ(DroppedOffsets(), Offsets{});
}

TEST_F(DefaultAckerTest, TruncationFlagStaysSetAcrossMergedStates) {
  State(0, {FileState("a", 100, /*truncated=*/true)});
  State(1, {FileState("a", 5)});
  Sent(1);
  Sent(0);
  EXPECT_EQ(*commits_.Recv(), (Offsets{{"a", 5}}));
  EXPECT_EQ(*truncated_.Recv(), "a");
}

// Each commit holds the states of its own batches only: nothing of an
// earlier commit's files (a truncation flag included) lingers, also across
// a commit of more files than are ever kept between commits.
TEST_F(DefaultAckerTest, EachCommitHoldsOnlyTheStatesOfItsBatches) {
  std::vector<file::State> many;
  Offsets many_offsets;
  for (int i = 0; i < 300; ++i) {
    const std::string id = "m" + std::to_string(1000 + i);
    many.push_back(FileState(id, i));
    many_offsets[id] = i;
  }
  const std::vector<std::pair<std::vector<file::State>, Offsets>> commits = {
      {{FileState("a", 1, /*truncated=*/true), FileState("b", 2)}, {{"a", 1}, {"b", 2}}},
      {{FileState("c", 3)}, {{"c", 3}}},
      {{FileState("b", 4), FileState("d", 5), FileState("a", 6)}, {{"a", 6}, {"b", 4}, {"d", 5}}},
      {many, many_offsets},
      {{FileState("z", 7), FileState("a", 8)}, {{"a", 8}, {"z", 7}}},
  };
  uint64_t seq = 0;
  for (const auto& [states, want] : commits) {
    SCOPED_TRACE(seq);
    State(seq, states);
    Sent(seq);
    EXPECT_EQ(*commits_.Recv(), want);
    if (seq == 0) {
      EXPECT_EQ(*truncated_.Recv(), "a");
    }
    EXPECT_FALSE(truncated_.TryRecv().has_value());
    ++seq;
  }
}

TEST_F(DefaultAckerTest, DropEndsTheCommitsAtAndAfterTheDroppedBatch) {
  for (uint64_t s = 0; s < 3; ++s) {
    State(s, {FileState("a", static_cast<int64_t>(s))});
    Sent(s);
    EXPECT_EQ(commits_.Recv()->at("a"), static_cast<int64_t>(s));
  }
  for (uint64_t s = 3; s < 7; ++s) State(s, {FileState("f" + std::to_string(s), static_cast<int64_t>(s))});
  Sent(5);
  int64_t dropped_acked = metric::DropAckedState.Load();
  Dropped(4);
  Sent(3);
  EXPECT_EQ(*commits_.Recv(), (Offsets{{"f3", 3}}));
  // Reports for removed numbers are ignored.
  Sent(6);
  EXPECT_EQ(metric::DropAckedState.Load() - dropped_acked, 1);
  acker_->Stop();
  stopped_ = true;
  ExpectNoCommitSoFar();
  // The files of the removed batches, for the input to read them again.
  EXPECT_EQ(DroppedOffsets(), (Offsets{{"f4", 4}, {"f5", 5}, {"f6", 6}}));
  std::string log = sink_->Contents();
  EXPECT_THAT(log, HasSubstr("handle fail seq:4"));
  EXPECT_THAT(log, HasSubstr("delete unacked state: {Seq:4 Acked:false"));
  EXPECT_THAT(log, HasSubstr("delete seq: 5"));
  EXPECT_THAT(log, HasSubstr("delete seq: 6"));
}

// While the group stops, a worker may drop its batch and then take one the
// event loop cuts later, which the service accepts after all. Nothing from
// the drop on is committed, and the later batch, sent or dropped, no longer
// counts as pending, so Stop returns.
TEST_F(DefaultAckerTest, BatchesHandedOutAfterADropAreSettledWithoutACommit) {
  State(0, {FileState("a", 1)});
  State(1, {FileState("a", 2)});
  Dropped(1);
  State(2, {FileState("a", 3)});
  State(3, {FileState("b", 1)});
  Sent(2);
  Dropped(3);
  Sent(0);
  EXPECT_EQ(*commits_.Recv(), (Offsets{{"a", 1}}));
  acker_->Stop();
  stopped_ = true;
  ExpectNoCommitSoFar();
  // Per file the latest state removed, also of a batch sent after the drop.
  EXPECT_EQ(DroppedOffsets(), (Offsets{{"a", 3}, {"b", 1}}));
}

// The list of each batch done with, committed or removed by a drop, goes
// back to the pipeline's batch room emptied, for the event loop's next
// batches; a batch still pending keeps its own.
TEST_F(DefaultAckerTest, ListsOfSettledBatchesGoBackToTheBatchRoom) {
  auto list = [](std::vector<file::State> states, const file::State** data) {
    states.reserve(16);
    *data = states.data();
    return states;
  };
  const file::State* sent = nullptr;
  const file::State* pending = nullptr;
  const file::State* dropped = nullptr;
  State(0, list({FileState("a", 10)}, &sent));
  State(1, list({FileState("b", 5)}, &pending));
  Sent(0);
  ASSERT_EQ(commits_.Recv()->at("a"), 10);
  ctx::BatchRoom::States back = ctx_->Room->TakeStates();
  EXPECT_EQ(back.data(), sent);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(ctx_->Room->TakeStates().capacity(), 0u);  // 1 is pending

  State(2, list({FileState("c", 1)}, &dropped));
  Dropped(1);  // 1 and 2 are removed
  acker_->Stop();
  stopped_ = true;
  std::vector<const file::State*> given;
  for (ctx::BatchRoom::States l = ctx_->Room->TakeStates(); l.capacity() > 0; l = ctx_->Room->TakeStates()) {
    EXPECT_TRUE(l.empty());
    given.push_back(l.data());
  }
  EXPECT_THAT(given, ::testing::UnorderedElementsAre(pending, dropped));
  EXPECT_EQ(DroppedOffsets(), (Offsets{{"b", 5}, {"c", 1}}));
}

TEST_F(DefaultAckerTest, DropOfANumberNotPendingOnlyLogs) {
  Dropped(9);
  State(0, {FileState("a", 1)});
  Sent(0);
  EXPECT_EQ(*commits_.Recv(), (Offsets{{"a", 1}}));
  EXPECT_THAT(sink_->Contents(), HasSubstr("handle fail seq:9"));
  EXPECT_THAT(sink_->Contents(), ::testing::Not(HasSubstr("delete")));
}

TEST_F(DefaultAckerTest, StopWaitsForPendingStates) {
  State(0, {FileState("a", 1)});
  auto stopped = kit::MakeChan<kit::Unit>(1);
  kit::Task stopper = kit::Go("test/stopper", [&] {
    acker_->Stop();
    stopped.Send(kit::Unit{});
  });
  // Stop cannot return while state 0 is pending.
  EXPECT_FALSE(stopped.TryRecv().has_value());
  Sent(0);
  stopped.Recv();
  stopper.Join();
  stopped_ = true;
  EXPECT_EQ(*commits_.Recv(), (Offsets{{"a", 1}}));
}

TEST_F(DefaultAckerTest, ProtocolViolationsAreFatalStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* message;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"handle not exist seq", [&] { Sent(3); }},
      {"handle acked state",
       [&] {
         ctx_->StateCh.Send(message::State{0, true, {FileState("a", 1)}});
       }},
      {"handle exist state",
       [&] {
         State(1, {FileState("a", 1)});
         State(1, {FileState("a", 2)});
       }},
      {"handle acked seq",
       [&] {
         State(1, {FileState("a", 1)});
         Sent(1);
         Sent(1);
       }},
      {"handle acked fail seq",
       [&] {
         State(1, {FileState("a", 1)});
         Sent(1);
         Dropped(1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EXIT(
        {
          c.run();
          // The acknowledger's task ends the process; wait for it.
          for (;;) std::this_thread::yield();
        },
        ::testing::ExitedWithCode(agentexit::kFatalExitStatus), c.message);
  }
}

TEST(AckerRegistryTest, LoadsByKindAndRefusesDuplicates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  acker::Registry registry;
  Register(registry, nullptr);
  Register(registry, nullptr);  // once per registry
  auto c = ctx::NewPipelineContext("acc", "region", "topic", nullptr);
  auto a = registry.Load("quill", c, nullptr);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->GetPipelineContext(), c);
  auto missing = registry.Load("other", c, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "acker 'other' unregistered");
  auto make = [](std::shared_ptr<ctx::PipelineContext> pc,
                 std::shared_ptr<config::C>) -> kit::Result<std::unique_ptr<acker::Acker>> {
    return std::unique_ptr<acker::Acker>(new DefaultAcker(std::move(pc), nullptr));
  };
  EXPECT_EXIT(registry.Register("quill", make), ::testing::ExitedWithCode(agentexit::kFatalExitStatus),
              "acker 'quill' already registered");
}

}  // namespace
}  // namespace default_acker
