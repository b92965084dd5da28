/*
 * Tests the output group with a scripted output in place of a real destination. Each running test
 * plays the event loop itself: it receives a worker's request from ConsumerReqCh, answers on
 * BatchCh and reads the report from SeqCh or FailSeqCh. The outputs write what they do into a
 * shared journal, from which the tests check the order of drops and closes.
 */
#include "pipeline/outputs/output_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "exit/exit.h"
#include "pipeline/pipeline_test_util.h"

namespace outputs {
namespace {

using pipeline_test::WaitUntil;
using ::testing::ElementsAre;

// What the test outputs did, in order.
struct Journal {
  // Worker tasks add events while the test's own task may read them, so both go through the lock;
  // Events returns a copy.
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
};

// Reports every batch as sent at once; one that fails keeps failing until
// the output context is closed, then drops the batch.
class TestOutput final : public Output {
 public:
  TestOutput(int id, std::shared_ptr<ctx::PipelineContext> c, std::string endpoint, Journal* journal, bool failing)
      : id_(id), ctx_(std::move(c)), endpoint_(std::move(endpoint)), journal_(journal), failing_(failing) {}
  void Close() override { journal_->Add("close " + std::to_string(id_)); }
  int ID() const override { return id_; }
  kit::Error Publish(OutputContext& oc, const message::Batch& batch) override {
    // Spins on Closed() instead of sleeping, so the drop follows the close without a timer in the
    // test.
    if (failing_) {
      while (!oc.Closed()) std::this_thread::yield();
      journal_->Add("drop " + std::to_string(batch.Seq));
      ctx_->FailSeqCh.Send(batch.Seq);
      return kit::Error::New("output publish timeout when closing");
    }
    journal_->Add("sent " + std::to_string(batch.Seq));
    ctx_->SeqCh.Send(batch.Seq);
    return {};
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  int id_;
  std::shared_ptr<ctx::PipelineContext> ctx_;
  std::string endpoint_;
  Journal* journal_;
  bool failing_;
};

class OutputGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory captures the fixture and reads failing_ when an output is made, so a test must
    // set the flag before it calls Make.
    registry_.Register("test",
                       [this](int i, std::shared_ptr<ctx::PipelineContext> c,
                              const std::string& ep) -> kit::Result<std::unique_ptr<Output>> {
                         return std::unique_ptr<Output>(new TestOutput(i, std::move(c), ep, &journal_, failing_));
                       });
  }

  // Sets the worker count alone; the other output settings keep their defaults, which
  // WorkersPublishWhatTheyAskFor checks.
  kit::Result<std::unique_ptr<OutputGroup>> Make(const std::string& name, int64_t workers = 5) {
    common::Output cfg;
    cfg.WorkerNum = workers;
    return NewOutputGroup(name, ctx_, cfg, resolver_, registry_);
  }

  // Counts workers blocked while sending their request, which is the state of an idle worker.
  size_t ParkedWorkers() { return kit::detail::ChanAccess::ParkedSenders(ctx_->ConsumerReqCh); }

  std::shared_ptr<ctx::PipelineContext> ctx_ = ctx::NewPipelineContext("acc", "region", "topic", nullptr);
  Registry registry_;
  Journal journal_;
  bool failing_ = false;
  // Joins its three arguments so that a test can see each was passed in the right place: acc,
  // region and topic give acc.region.topic.example.
  EndpointResolver resolver_ = [](const std::string& a, const std::string& r,
                                  const std::string& t) -> kit::Result<std::string> {
    return a + "." + r + "." + t + ".example";
  };
};

TEST_F(OutputGroupTest, OneOutputPerWorkerWithTheResolvedEndpoint) {
  auto group = Make("test");
  ASSERT_TRUE(group.ok()) << group.error().Message();
  EXPECT_EQ((*group)->Endpoint(), "acc.region.topic.example");
  ASSERT_EQ((*group)->Outputs().size(), 5u);
  for (int i = 0; i < 5; ++i) {
    // The cast holds because the only factory registered here makes TestOutput objects.
    const auto* out = static_cast<const TestOutput*>((*group)->Outputs()[i].get());
    EXPECT_EQ(out->ID(), i);
    EXPECT_EQ(out->endpoint(), "acc.region.topic.example");
  }
}

TEST_F(OutputGroupTest, CreationErrorsAreWrapped) {
  auto unregistered = Make("nope");
  ASSERT_FALSE(unregistered.ok());
  EXPECT_EQ(unregistered.error().Message(), "new output group fail: output 'nope' unregistered");

  // Make passes the resolver_ of the moment, so the replacement affects just the group made below.
  // Resolution comes before the registry lookup, so its error is the one returned.
  resolver_ = [](const std::string& a, const std::string&, const std::string&) -> kit::Result<std::string> {
    return kit::Error::New("no provider_wrapper was found for account_id: " + a);
  };
  auto unresolved = Make("test");
  ASSERT_FALSE(unresolved.ok());
  EXPECT_EQ(unresolved.error().Message(), "new output group fail: no provider_wrapper was found for account_id: acc");
}

TEST_F(OutputGroupTest, WorkersPublishWhatTheyAskFor) {
  auto group = std::move(*Make("test", 2));
  group->Start();
  for (uint64_t seq = 0; seq < 4; ++seq) {
    // Taking the request first keeps the handshake in step: one batch is sent for one request.
    message::ConsumerRequest req = *ctx_->ConsumerReqCh.Recv();
    // The defaults of the output settings: 16384 records and 8388608 bytes, which is 8 * 1024 *
    // 1024.
    EXPECT_EQ(req.BatchNum, 16384);
    EXPECT_EQ(req.BatchSize, 8388608);
    ctx_->BatchCh.Send(message::Batch{seq, "", {}});
    EXPECT_EQ(*ctx_->SeqCh.Recv(), seq);
  }
  group->Stop();
}

// Once its batch is published, a worker hands the batch's list of groups
// back to the pipeline's batch room, emptied: the groups are let go on the
// worker.
TEST_F(OutputGroupTest, APublishedBatchsListGoesBackToTheBatchRoom) {
  auto group = std::move(*Make("test", 1));
  group->Start();
  ctx_->ConsumerReqCh.Recv();
  auto g = std::make_shared<message::PbLogGroupWrapper>();
  // A weak pointer does not keep the group alive, so it expires once the worker has let go of the
  // last owner.
  std::weak_ptr<message::PbLogGroupWrapper> held = g;
  message::Batch batch{3, "", {std::move(g)}};
  // Moving a vector keeps its buffer. Finding this address again after the hand-back shows that
  // the same storage returned, not a new list.
  const auto* data = batch.PbLogGroupWrapperList.data();
  ctx_->BatchCh.Send(std::move(batch));
  EXPECT_EQ(*ctx_->SeqCh.Recv(), 3u);
  // Its next request comes after the hand-back.
  ctx_->ConsumerReqCh.Recv();
  ctx::BatchRoom::Groups back = ctx_->Room->TakeGroups();
  EXPECT_EQ(back.data(), data);
  EXPECT_TRUE(back.empty());
  EXPECT_TRUE(held.expired());
  // The worker has already had its request taken and waits for a batch while being counted;
  // without this one Stop would not return.
  ctx_->BatchCh.Send(message::Batch{4, "", {}});  // the batch asked for
  EXPECT_EQ(*ctx_->SeqCh.Recv(), 4u);
  group->Stop();
}

TEST_F(OutputGroupTest, StopEndsIdleWorkersAndClosesEveryOutput) {
  auto group = std::move(*Make("test"));
  group->Start();
  // Without this wait Stop could run before some workers had asked for a batch, and the test would
  // not cover blocked ones.
  WaitUntil([&] { return ParkedWorkers() == 5; });
  group->Stop();
  // Stop walks the outputs in index order from one task, so the order is fixed.
  EXPECT_THAT(journal_.Events(), ElementsAre("close 0", "close 1", "close 2", "close 3", "close 4"));
}

TEST_F(OutputGroupTest, StopWaitsForAFailingPublishToGiveUp) {
  failing_ = true;
  auto group = std::move(*Make("test", 1));
  group->Start();
  ctx_->ConsumerReqCh.Recv();
  ctx_->BatchCh.Send(message::Batch{7, "", {}});
  // Stop blocks until the batch is reported, so it runs in its own task while this one receives
  // the report.
  kit::Task stopper = kit::Go("test/stopper", [&] { group->Stop(); });
  // The batch is dropped only once the context is closed, and reported
  // before the output is closed.
  EXPECT_EQ(*ctx_->FailSeqCh.Recv(), 7u);
  stopper.Join();
  EXPECT_THAT(journal_.Events(), ElementsAre("drop 7", "close 0"));
}

TEST_F(OutputGroupTest, RegistryAndContextMisuseAreFatalStops) {
  // In this style the child process runs the test binary again up to the death statement, instead
  // of going on from a fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The null factory is never called: the duplicate name is found before anything is stored.
  EXPECT_EXIT(registry_.Register("test", nullptr), ::testing::ExitedWithCode(agentexit::kFatalExitStatus),
              "output 'test' already registered");
  OutputContext oc;
  oc.Close();
  EXPECT_TRUE(oc.Closed());
  EXPECT_EXIT(oc.Close(), ::testing::ExitedWithCode(agentexit::kFatalExitStatus), "output context already closed");
}

}  // namespace
}  // namespace outputs
