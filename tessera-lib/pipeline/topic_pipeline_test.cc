#include "pipeline/topic_pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "basis/logp/logp.h"
#include "basis/metric/metric_list.h"
#include "exit/exit.h"
#include "pipeline/acker/default_acker/default_acker.h"
#include "pipeline/inputs/recording_input_test_util.h"
#include "pipeline/pipeline_test_util.h"

namespace pipeline {
namespace {

using pipeline_test::FileState;
using pipeline_test::Group;
using pipeline_test::RecordingInput;
using pipeline_test::WaitUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An output whose batches wait until the test releases their sequence
// number; a batch whose shard key is "drop" keeps failing until the output
// context closes and is then dropped.
struct Gate {
  std::mutex mu;
  std::map<uint64_t, kit::Chan<kit::Unit>> held;
  // Reports taken by the acknowledger.
  std::atomic<int> reported{0};
  size_t Held() {
    std::lock_guard<std::mutex> lock(mu);
    return held.size();
  }
  kit::Chan<kit::Unit> Hold(uint64_t seq) {
    std::lock_guard<std::mutex> lock(mu);
    return held.emplace(seq, kit::MakeChan<kit::Unit>(1)).first->second;
  }
  void Release(uint64_t seq) {
    std::lock_guard<std::mutex> lock(mu);
    held.at(seq).Send(kit::Unit{});
  }
};

class GatedOutput final : public outputs::Output {
 public:
  GatedOutput(int id, std::shared_ptr<ctx::PipelineContext> c, Gate* gate, bool gated)
      : id_(id), ctx_(std::move(c)), gate_(gate), gated_(gated) {}
  void Close() override {}
  int ID() const override { return id_; }
  kit::Error Publish(outputs::OutputContext& oc, const message::Batch& batch) override {
    if (batch.HashKey == "drop") {
      while (!oc.Closed()) std::this_thread::yield();
      ctx_->FailSeqCh.Send(batch.Seq);
      return kit::Error::New("output publish timeout when closing");
    }
    if (gated_) gate_->Hold(batch.Seq).Recv();
    ctx_->SeqCh.Send(batch.Seq);
    ++gate_->reported;
    return {};
  }

 private:
  int id_;
  std::shared_ptr<ctx::PipelineContext> ctx_;
  Gate* gate_;
  bool gated_;
};

using Offsets = std::map<std::string, int64_t>;

class TopicPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = std::make_shared<RecordingInput>();
    inputs_.Register("log", [this]() -> kit::Result<std::shared_ptr<inputs::Input>> {
      return std::shared_ptr<inputs::Input>(input_);
    });
    inputs_.StartAll();
    outputs_.Register("quill",
                      [this](int i, std::shared_ptr<ctx::PipelineContext> c,
                             const std::string&) -> kit::Result<std::unique_ptr<outputs::Output>> {
                        return std::unique_ptr<outputs::Output>(new GatedOutput(i, std::move(c), &gate_, gated_));
                      });
    ackers_.Register("quill",
                     [this](std::shared_ptr<ctx::PipelineContext> c,
                            std::shared_ptr<config::C>) -> kit::Result<std::unique_ptr<acker::Acker>> {
                       return std::unique_ptr<acker::Acker>(new default_acker::DefaultAcker(
                           std::move(c), [this](const acker::FileStates& states) -> kit::Error {
                             Offsets o;
                             for (const auto& [id, st] : states) o[id] = st.Offset;
                             commits_.Send(std::move(o));
                             return {};
                           }));
                     });
  }

  Options Opts() {
    Options o;
    o.EventLoop.FlushNum = 1;
    o.Output.WorkerNum = 3;
    o.Output.BatchNum = 1;
    o.ResolveEndpoint = [](const std::string&, const std::string&, const std::string&) -> kit::Result<std::string> {
      return std::string("endpoint");
    };
    o.Outputs = &outputs_;
    o.Ackers = &ackers_;
    o.Inputs = &inputs_;
    o.Registry = &registry_;
    o.Root = logp::NewLoggerOver(logp::NewOutputCore(sink_, logp::RecordLevel::kInfo));
    return o;
  }

  static std::shared_ptr<model::PipelineConfig> Config(std::string config_id, uint64_t hash, std::string topic = "T",
                                                       int64_t input_type = 0, std::string input_name = "") {
    model::Config rule;
    rule.ConfigID = std::move(config_id);
    rule.TopicID = std::move(topic);
    rule.InputType = input_type;
    rule.InputName = std::move(input_name);
    auto c = std::make_shared<model::PipelineConfig>(rule);
    c->Hash = hash;
    return c;
  }

  std::shared_ptr<TopicPipeline> New(const model::PipelineConfig& cfg, Options opts) {
    auto tp = NewTopicPipeline("acc", "region", cfg.TopicID, cfg, nullptr, std::move(opts));
    EXPECT_TRUE(tp.ok()) << tp.error().Message();
    return tp.ok() ? *tp : nullptr;
  }

  // Producers waiting for the event loop to take their request.
  static size_t ParkedProducers(const TopicPipeline& tp) {
    return kit::detail::ChanAccess::ParkedSenders(
        kit::RecvChan<message::ProducerRequest>(tp.PipelineContext()->ProducerReqCh));
  }

  size_t CountLines(std::string_view text) {
    size_t n = 0;
    for (const std::string& l : sink_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<logp::MemorySink> sink_ = std::make_shared<logp::MemorySink>();
  std::shared_ptr<RecordingInput> input_;
  inputs::Registry inputs_;
  outputs::Registry outputs_;
  acker::Registry ackers_;
  TopicPipelines registry_;
  Gate gate_;
  bool gated_ = false;
  kit::Chan<Offsets> commits_ = kit::MakeChan<Offsets>(64);
  kit::Chan<kit::Unit> never_ = kit::MakeChan<kit::Unit>(0);
};

TEST(PipelineKeyTest, InputNameAndTopicKey) {
  struct Case {
    int64_t input_type;
    std::string input_name, want_name, want_key;
  };
  const Case cases[] = {
      {0, "", "log", "T"},
      {1, "x", "log", "T"},
      {2, "", "log", "T"},
      {3, "syslog", "syslog", "syslog::T"},
      {3, "journal_log", "journal_log", "journal::T"},
      {3, "other", "other", "T"},
      {4, "syslog", "", "T"},
  };
  for (const Case& c : cases) {
    model::Config rule;
    rule.TopicID = "T";
    rule.InputType = c.input_type;
    rule.InputName = c.input_name;
    model::PipelineConfig cfg(rule);
    EXPECT_EQ(GenInputName(cfg), c.want_name) << c.input_type << " " << c.input_name;
    EXPECT_EQ(PipelineKeyOf(cfg), c.want_key) << c.input_type << " " << c.input_name;
  }
}

TEST_F(TopicPipelineTest, RegisteredUnderItsTopicKeyUntilStopped) {
  int64_t before = metric::TesseraPipelineNum.Load();
  auto cfg = Config("c1", 1, "T", 3, "syslog");
  auto tp = New(*cfg, Opts());
  EXPECT_EQ(registry_.Get("syslog::T"), tp);
  EXPECT_EQ(tp->InputName, "syslog");
  EXPECT_EQ(metric::TesseraPipelineNum.Load() - before, 1);
  tp->Start({});
  tp->Stop();
  EXPECT_EQ(registry_.Get("syslog::T"), nullptr);
  EXPECT_EQ(metric::TesseraPipelineNum.Load() - before, 0);
}

TEST_F(TopicPipelineTest, AckerKindComesFromTheRule) {
  struct Case {
    const char* name;
    std::optional<brisa::Value> type;  // none: the rule has no Acker map
    std::string error;                 // empty: created
  };
  const Case cases[] = {
      {"no map", std::nullopt, ""},
      {"empty type", brisa::Value(""), ""},
      {"type not text", brisa::Value(int64_t{5}), ""},
      {"named kind", brisa::Value("quill"), ""},
      {"unregistered kind", brisa::Value("nope"), "acker 'nope' unregistered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Config("c1", 1, std::string("T-") + c.name);
    if (c.type) cfg->Acker = std::map<std::string, brisa::Value>{{"type", *c.type}};
    auto tp = NewTopicPipeline("acc", "region", cfg->TopicID, *cfg, nullptr, Opts());
    if (c.error.empty()) {
      ASSERT_TRUE(tp.ok()) << tp.error().Message();
      EXPECT_EQ(registry_.Get(cfg->TopicID), *tp);
      (*tp)->Start({});
      (*tp)->Stop();
    } else {
      ASSERT_FALSE(tp.ok());
      EXPECT_EQ(tp.error().Message(), c.error);
      EXPECT_EQ(registry_.Get(cfg->TopicID), nullptr);
    }
  }
  Options o = Opts();
  o.OutputName = "missing";
  auto cfg = Config("c1", 1, "T-output");
  auto tp = NewTopicPipeline("acc", "region", "T-output", *cfg, nullptr, o);
  ASSERT_FALSE(tp.ok());
  EXPECT_EQ(tp.error().Message(), "new output group fail: output 'missing' unregistered");
  EXPECT_EQ(registry_.Len(), 0u);
}

TEST_F(TopicPipelineTest, ConfigurationsChangeByHashStoppingBeforeStarting) {
  auto c1 = Config("c1", 11);
  auto c2 = Config("c2", 22);
  auto tp = New(*c1, Opts());
  tp->Start({c1, c2});
  EXPECT_THAT(input_->Calls(), ElementsAre("start 11 22"));

  // The same list again changes nothing and logs nothing.
  size_t logged = CountLines("previous running inputs are:");
  tp->Update({c2, c1});
  EXPECT_EQ(input_->Calls().size(), 1u);
  EXPECT_EQ(CountLines("previous running inputs are:"), logged);

  // c1 under a new hash: withdrawn under the old one, then handed over.
  auto c1_new = Config("c1", 33);
  tp->Update({c1_new, c2});
  EXPECT_THAT(input_->Calls(), ElementsAre("start 11 22", "stop 11", "start 33"));
  EXPECT_EQ(CountLines("previous running inputs are: [c1# c2#]"), 1u);
  // Once at Start, once now: the ids are the same.
  EXPECT_EQ(CountLines("current total inputs are: [c1# c2#]"), 2u);
  EXPECT_EQ(CountLines("current stop inputs are: [c1#]"), 1u);
  EXPECT_EQ(CountLines("stop input: c1# successfully"), 1u);

  // Stop withdraws everything in one call, then removes the key.
  tp->Stop();
  EXPECT_THAT(input_->Calls(), ElementsAre("start 11 22", "stop 11", "start 33", "stop 22 33"));
  EXPECT_EQ(registry_.Get("T"), nullptr);
  EXPECT_EQ(CountLines("eventloop stopped"), 1u);
  EXPECT_EQ(CountLines("acker stopped"), 1u);
}

TEST_F(TopicPipelineTest, ALaterPipelineOfTheSameKeyReplacesTheEarlier) {
  auto cfg = Config("c1", 1);
  auto first = New(*cfg, Opts());
  auto second = New(*cfg, Opts());
  EXPECT_EQ(registry_.Get("T"), second);
  first->Start({});
  first->Stop();
  EXPECT_EQ(registry_.Get("T"), nullptr);
  second->Start({});
  second->Stop();
}

TEST_F(TopicPipelineTest, OutOfOrderReportsStillCommitInOrderOnePerFile) {
  gated_ = true;
  auto cfg = Config("c1", 1);
  auto tp = New(*cfg, Opts());
  tp->Start({cfg});
  const std::pair<const char*, int64_t> produced[] = {{"a", 1}, {"b", 2}, {"a", 3}};
  for (const auto& [file, offset] : produced) {
    EXPECT_FALSE(tp->Producer()->Produce(Group(1, 10), FileState(file, offset), never_));
  }
  // Three workers hold one batch each; they are reported last to first.
  WaitUntil([&] { return gate_.Held() == 3; });
  gate_.Release(2);
  gate_.Release(1);
  WaitUntil([&] { return gate_.reported == 2; });
  EXPECT_FALSE(commits_.TryRecv().has_value());
  gate_.Release(0);
  EXPECT_EQ(*commits_.Recv(), (Offsets{{"a", 3}, {"b", 2}}));
  tp->Stop();
  EXPECT_FALSE(commits_.TryRecv().has_value());
}

TEST_F(TopicPipelineTest, ADroppedBatchEndsTheCommitsOfItsStoppingPipeline) {
  Options o = Opts();
  o.Output.WorkerNum = 2;
  auto cfg = Config("c1", 1);
  auto tp = New(*cfg, o);
  tp->Start({cfg});
  int64_t dropped_acked = metric::DropAckedState.Load();
  EXPECT_FALSE(tp->Producer()->Produce(Group(1, 10), FileState("a", 1), never_));
  EXPECT_EQ(*commits_.Recv(), (Offsets{{"a", 1}}));
  EXPECT_FALSE(tp->Producer()->Produce(Group(1, 10, "drop"), FileState("b", 5), never_));
  EXPECT_FALSE(tp->Producer()->Produce(Group(1, 10), FileState("a", 2), never_));
  // Batch 2 is reported sent before the drop of batch 1.
  WaitUntil([&] { return gate_.reported == 2; });
  tp->Stop();
  // Batch 2 was sent but lies after the dropped batch 1: a keeps offset 1.
  EXPECT_FALSE(commits_.TryRecv().has_value());
  EXPECT_EQ(metric::DropAckedState.Load() - dropped_acked, 1);
  // The input hears of both files, to read them again from what was committed.
  EXPECT_EQ(input_->Calls().back(), "rewind a@2 b@5");
}

// A full event loop (one worker holding its batch, the buffer at its size)
// holds a harvester back in Produce. Withdrawing its configuration releases
// it at once with "config pipeline closed", so the input's wait for its
// harvesters does not depend on the output; the groups already taken still
// go out and commit.
TEST_F(TopicPipelineTest, WithdrawingAConfigurationReleasesItsWaitingProducer) {
  gated_ = true;
  Options o = Opts();
  o.EventLoop.BufferSize = 1;
  o.Output.WorkerNum = 1;
  auto cfg = Config("c1", 1);
  auto tp = New(*cfg, o);
  tp->Start({cfg});
  EXPECT_FALSE(tp->Producer()->Produce(Group(1, 10), FileState("a", 1), cfg->Done));
  WaitUntil([&] { return gate_.Held() == 1; });
  EXPECT_FALSE(tp->Producer()->Produce(Group(1, 10), FileState("a", 2), cfg->Done));
  auto waiting = kit::MakeChan<kit::Error>(1);
  kit::Task harvester = kit::Go(
      "test/harvester", [&] { waiting.Send(tp->Producer()->Produce(Group(1, 10), FileState("a", 3), cfg->Done)); });
  WaitUntil([&] { return ParkedProducers(*tp) == 1; });
  tp->Update({});
  EXPECT_THAT(input_->Calls(), ElementsAre("start 1", "stop 1"));
  std::optional<kit::Error> released;
  WaitUntil([&] { return (released = waiting.TryRecv()).has_value(); });
  harvester.Join();
  ASSERT_TRUE(released.has_value());
  EXPECT_TRUE(kit::Is(*released, producer::ErrConfigPipelineClosed)) << released->Message();
  gate_.Release(0);
  EXPECT_EQ(*commits_.Recv(), (Offsets{{"a", 1}}));
  WaitUntil([&] { return gate_.Held() == 2; });
  gate_.Release(1);
  EXPECT_EQ(*commits_.Recv(), (Offsets{{"a", 2}}));
  tp->Stop();
}

// Stopping a pipeline whose output keeps failing (the service is down): the
// harvester waiting in Produce is released by the withdrawal, the output
// context closes before the event loop waits for its buffer to empty, so
// the worker gives up its batch and takes the buffered one, and the stop
// ends. Nothing from the dropped batch on is committed, also the batch sent
// after the drop.
TEST_F(TopicPipelineTest, StopDuringAnOutageReleasesProducersAndCommitsNothingUnsent) {
  Options o = Opts();
  o.EventLoop.BufferSize = 1;
  o.Output.WorkerNum = 1;
  auto cfg = Config("c1", 1);
  auto tp = New(*cfg, o);
  tp->Start({cfg});
  const int64_t dropped_before = metric::DropAckedState.Load();
  // The first batch fails until the context closes; the second is buffered.
  EXPECT_FALSE(tp->Producer()->Produce(Group(1, 10, "drop"), FileState("a", 1), cfg->Done));
  EXPECT_FALSE(tp->Producer()->Produce(Group(1, 10), FileState("a", 2), cfg->Done));
  auto waiting = kit::MakeChan<kit::Error>(1);
  kit::Task harvester = kit::Go(
      "test/harvester", [&] { waiting.Send(tp->Producer()->Produce(Group(1, 10), FileState("a", 3), cfg->Done)); });
  WaitUntil([&] { return ParkedProducers(*tp) == 1; });
  tp->Stop();
  harvester.Join();
  kit::Error released = *waiting.Recv();
  EXPECT_TRUE(kit::Is(released, producer::ErrConfigPipelineClosed)) << released.Message();
  EXPECT_EQ(gate_.reported, 1);  // the buffered batch was sent after the drop
  EXPECT_FALSE(commits_.TryRecv().has_value());
  EXPECT_EQ(metric::DropAckedState.Load(), dropped_before);
  EXPECT_EQ(registry_.Get("T"), nullptr);
}

TEST_F(TopicPipelineTest, ProduceAfterStopReportsTheProducerClosed) {
  auto cfg = Config("c1", 1);
  auto tp = New(*cfg, Opts());
  tp->Start({});
  auto producer = tp->Producer();
  tp->Stop();
  EXPECT_TRUE(kit::Is(producer->Produce(Group(1, 1), FileState("a", 1), never_), producer::ErrProducerClosed));
}

TEST_F(TopicPipelineTest, SecondStopIsAFatalStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto cfg = Config("c1", 1);
  auto tp = New(*cfg, Opts());
  tp->Start({});
  tp->Stop();
  EXPECT_EXIT(tp->Stop(), ::testing::ExitedWithCode(agentexit::kFatalExitStatus), "producer already closed");
}

TEST_F(TopicPipelineTest, UnknownInputIsAFatalStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto cfg = Config("c1", 1, "T", 3, "journal_log");
  auto tp = New(*cfg, Opts());
  EXPECT_EXIT(tp->Start({cfg}), ::testing::ExitedWithCode(agentexit::kFatalExitStatus),
              "start inputs fail, input not found: journal_log");
  tp->Start({});
  tp->Stop();
}

}  // namespace
}  // namespace pipeline
