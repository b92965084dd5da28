/*
 * Checks how Produce hands a request over and how it stops waiting, with no real event loop behind
 * it. Either a test task receives from ProducerReqCh in the loop's place, or nothing does and
 * Produce has to wait. Tests of a waiting call first poll the parked senders, then raise the
 * cancel signal or close the producer, and read the outcome from a buffered channel.
 */
#include "pipeline/producer/producer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "exit/exit.h"
#include "kit/tasks.h"
#include "pipeline/pipeline_test_util.h"

namespace producer {
namespace {

using pipeline_test::FileState;
using pipeline_test::Group;
using pipeline_test::WaitUntil;

class ProducerTest : public ::testing::Test {
 protected:
  // A waiting Produce shows only as a sender parked on the request channel, so tests poll this
  // count to act at the right moment instead of sleeping.
  size_t ParkedProducers() { return kit::detail::ChanAccess::ParkedSenders(ctx_->ProducerReqCh); }

  std::shared_ptr<ctx::PipelineContext> ctx_ = ctx::NewPipelineContext("acc", "region", "topic", nullptr);
  std::unique_ptr<Producer> producer_ = NewProducer(ctx_);
  kit::Chan<kit::Unit> cancel_ = kit::MakeChan<kit::Unit>(0);
};

TEST_F(ProducerTest, HandsGroupAndStateToTheEventLoop) {
  auto group = Group(3, 30);
  auto got = kit::MakeChan<message::ProducerRequest>(1);
  kit::Task loop = kit::Go("test/loop", [&] { got.Send(*ctx_->ProducerReqCh.Recv()); });
  EXPECT_FALSE(producer_->Produce(group, FileState("f1", 42), cancel_));
  std::optional<message::ProducerRequest> req = got.Recv();
  ASSERT_TRUE(req);
  // Compares pointers: the very group handed in must arrive, not a copy with equal contents.
  EXPECT_EQ(req->PbLogGroupWrapper, group);
  EXPECT_EQ(req->State.Id, "f1");
  EXPECT_EQ(req->State.Offset, 42);
  loop.Join();
}

TEST_F(ProducerTest, ARequestWithoutGroupTravelsTheSameRoad) {
  auto got = kit::MakeChan<message::ProducerRequest>(1);
  kit::Task loop = kit::Go("test/loop", [&] { got.Send(*ctx_->ProducerReqCh.Recv()); });
  EXPECT_FALSE(producer_->Produce(nullptr, FileState("f1", 7), cancel_));
  std::optional<message::ProducerRequest> req = got.Recv();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->PbLogGroupWrapper, nullptr);
  EXPECT_EQ(req->State.Offset, 7);
  loop.Join();
}

TEST_F(ProducerTest, ClosedProducerReturnsAtOnce) {
  producer_->Close();
  kit::Error err = producer_->Produce(Group(1, 1), FileState("f1", 1), cancel_);
  EXPECT_TRUE(kit::Is(err, ErrProducerClosed));
  EXPECT_EQ(err.Message(), "producer closed");
  EXPECT_EQ(ParkedProducers(), 0u);
}

TEST_F(ProducerTest, CancelWhileNotTakenReturnsConfigPipelineClosed) {
  auto result = kit::MakeChan<kit::Error>(1);
  kit::Task h =
      kit::Go("test/harvester", [&] { result.Send(producer_->Produce(Group(1, 1), FileState("f", 1), cancel_)); });
  // Without this wait the signal could be raised before Produce is parked, and the waiting case
  // would go untested.
  WaitUntil([&] { return ParkedProducers() == 1; });
  cancel_.Close();
  std::optional<kit::Error> err = result.Recv();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "config pipeline closed");
  EXPECT_TRUE(kit::Is(*err, ErrConfigPipelineClosed));
  h.Join();
}

TEST_F(ProducerTest, CloseEndsEveryWaitingProduce) {
  constexpr int kWaiting = 4;
  auto results = kit::MakeChan<kit::Error>(kWaiting);
  std::vector<kit::Task> harvesters;
  for (int i = 0; i < kWaiting; ++i) {
    // The index is captured by value, since the loop moves on while the task is still running.
    harvesters.push_back(kit::Go("test/harvester", [&, i] {
      results.Send(producer_->Produce(Group(1, 1), FileState("f" + std::to_string(i), 1), cancel_));
    }));
  }
  WaitUntil([&] { return ParkedProducers() == kWaiting; });
  producer_->Close();
  for (int i = 0; i < kWaiting; ++i) EXPECT_TRUE(kit::Is(*results.Recv(), ErrProducerClosed));
  for (auto& h : harvesters) h.Join();
}

TEST_F(ProducerTest, SecondCloseIsAFatalStop) {
  // This style runs the test afresh in a child process, so the first Close happens there as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  producer_->Close();
  EXPECT_EXIT(producer_->Close(), ::testing::ExitedWithCode(agentexit::kFatalExitStatus), "producer already closed");
}

}  // namespace
}  // namespace producer
