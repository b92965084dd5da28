#include "reloader/reloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "basis/logp/logp.h"
#include "basis/metric/metric_list.h"
#include "common/config.h"
#include "common/data/rules.h"
#include "pipeline/inputs/recording_input_test_util.h"
#include "pipeline/pipeline_test_util.h"
#include "pipeline/acker/default_acker/default_acker.h"

namespace reloader {
namespace {

using pipeline_test::RecordingInput;
using pipeline_test::WaitUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Accepts each batch and drops it, so pipelines can run without a network or a server behind them.
class QuietOutput final : public outputs::Output {
 public:
  explicit QuietOutput(int id) : id_(id) {}
  void Close() override {}
  int ID() const override { return id_; }
  kit::Error Publish(outputs::OutputContext&, const message::Batch&) override { return {}; }

 private:
  int id_;
};

// Paths and HandledPaths get the same single pattern, so a rule yields one target path. Passing
// another input_type turns the same rule into a container or extra rule.
model::Config HostRule(const std::string& id, const std::string& topic, const std::string& path,
                       int64_t input_type = model::kInputTypeHost) {
  model::Config r;
  r.ConfigID = id;
  r.AccountID = "acc";
  r.Region = "cn-test";
  r.TopicID = topic;
  r.InputType = input_type;
  r.Paths = {path};
  r.HandledPaths = {path};
  return r;
}

class ReloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // NewReloader reads this variable, so a value inherited from the shell would change what the
    // tests see. TearDown clears it again for the tests that follow.
    unsetenv("ENABLE_LOG_SCRAPE");
    // The factory hands out the one shared input_, which is how a test can read the calls made by
    // all pipelines in a single list.
    inputs_.Register("log", [this]() -> kit::Result<std::shared_ptr<inputs::Input>> {
      return std::shared_ptr<inputs::Input>(input_);
    });
    inputs_.StartAll();
    outputs_.Register("quill",
                      [](int i, std::shared_ptr<ctx::PipelineContext>,
                         const std::string&) -> kit::Result<std::unique_ptr<outputs::Output>> {
                        return std::unique_ptr<outputs::Output>(new QuietOutput(i));
                      });
    ackers_.Register("quill",
                     [](std::shared_ptr<ctx::PipelineContext> c,
                        std::shared_ptr<config::C>) -> kit::Result<std::unique_ptr<acker::Acker>> {
                       // The callback reports success for any file states, so acknowledging needs
                       // no checkpoint store.
                       return std::unique_ptr<acker::Acker>(new default_acker::DefaultAcker(
                           std::move(c), [](const acker::FileStates&) -> kit::Error { return {}; }));
                     });
  }
  void TearDown() override { unsetenv("ENABLE_LOG_SCRAPE"); }

  Options Opts() {
    Options o;
    o.Env = &osenv::Default();
    // A function rather than a value: each call builds fresh pipeline options, while the
    // registries they point to stay those of the fixture.
    o.PipelineOptions = [this] {
      pipeline::Options p;
      p.Output.WorkerNum = 1;
      p.ResolveEndpoint = [](const std::string&, const std::string&, const std::string&) -> kit::Result<std::string> {
        return std::string("endpoint");
      };
      p.Outputs = &outputs_;
      p.Ackers = &ackers_;
      p.Inputs = &inputs_;
      p.Registry = &registry_;
      p.Root = root_;
      return p;
    };
    o.Rules = &rules_;
    o.Published = &published_;
    o.Containers = &running_containers_;
    o.MachineGroupLabels = &machine_group_labels_;
    // May run on the reloader's thread while a test reads sts_reloads_, so both sides take mu_.
    o.ReloadSts = [this](const data::ServiceAccountLabels& labels) {
      std::lock_guard lock(mu_);
      sts_reloads_.push_back(labels);
      return kit::Error();
    };
    o.Root = root_;
    return o;
  }

  std::unique_ptr<Reloader> Started() {
    auto r = std::move(NewReloader(Opts())).value();
    // The channels must be swapped in before Start, so that the running reloader receives from the
    // ends the test sends on.
    r->GetRuleCh = signals_;
    r->AutodiscoverCh = containers_;
    r->Start();
    return r;
  }

  void SetRules(std::vector<model::Config> rules) {
    // Builds a new rule set and stores it whole instead of editing the current one, which the
    // reloader may be reading. Storing alone triggers nothing: a signal must follow.
    auto reg = std::make_shared<data::Rules>();
    reg->Set("tenant", data::Rule{std::move(rules), {}});
    rules_.Store(reg);
  }

  // Counts over everything logged since the fixture was built, so results are running totals. A
  // line counts once, however often it contains the text.
  size_t CountLines(std::string_view text) const {
    size_t n = 0;
    for (const std::string& l : sink_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  // Signals changed rules and waits until the reload that follows has run
  // its update phase for `updates` pipelines in total (the start phase
  // comes after it).
  void Reload(size_t starts, size_t updates) {
    // The channel has no buffer, so Send returns when the signal is taken, not when the reload is
    // done. That is why the log totals are polled. Both arguments are totals since the fixture
    // began: after Reload(2, 0), Reload(2, 2) waits for two updates and no further start. A failed
    // assertion here leaves only this helper, and the test body continues.
    signals_.Send(kit::Unit{});
    ASSERT_TRUE(WaitUntil([&] {
      return CountLines("start topic_pipeline successfully") >= starts &&
             CountLines("update topic_pipeline successfully") >= updates;
    }));
  }

  // Counts configurations, not pipelines: three rules on two topics give 3. Returning true from
  // the callback keeps the walk going.
  size_t PublishedCount() const {
    size_t n = 0;
    published_.ForRange([&](const std::shared_ptr<model::PipelineConfig>&) {
      ++n;
      return true;
    });
    return n;
  }

  // Must stay above root_, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<logp::MemorySink> sink_ = std::make_shared<logp::MemorySink>();
  logp::Logger root_ = logp::NewLoggerOver(logp::NewOutputCore(sink_, logp::RecordLevel::kDebug));
  std::shared_ptr<RecordingInput> input_ = std::make_shared<RecordingInput>();
  inputs::Registry inputs_;
  outputs::Registry outputs_;
  acker::Registry ackers_;
  pipeline::TopicPipelines registry_;
  data::RulesRef rules_{std::make_shared<data::Rules>()};
  data::PipelineConfigs published_;
  data::Containers running_containers_;
  data::ServiceNameAccountIDMachineGroupLabels machine_group_labels_;
  // Capacity 0 makes each Send a hand-over: a second Send returns only when the reloader is back
  // at its receive.
  kit::Chan<kit::Unit> signals_ = kit::MakeChan<kit::Unit>(0);
  kit::Chan<std::vector<model::Container>> containers_ = kit::MakeChan<std::vector<model::Container>>(0);
  std::mutex mu_;
  std::vector<data::ServiceAccountLabels> sts_reloads_;
};

TEST_F(ReloaderTest, RulesBecomePipelinesSameRulesRestartNothingAndARemovedTopicStopsFirst) {
  // The gauge belongs to the whole process and other tests may have moved it, so only the
  // difference from this reading is checked.
  const int64_t pipelines_before = metric::TesseraPipelineNum.Load();
  SetRules({HostRule("r1", "t1", "/var/log/a/*.log"), HostRule("r2", "t1", "/var/log/b/*.log"),
            HostRule("r3", "t2", "/var/log/c/*.log"), HostRule("c1", "t3", "/c/*.log", model::kInputTypeContainer),
            HostRule("x1", "t4", "/x/*.log", model::kInputTypeExtra)});
  auto r = Started();

  // Three host rules on two topics: two pipelines, each started with its
  // own configurations; container and extra rules make no host configuration.
  Reload(2, 0);
  EXPECT_THAT(r->RunningKeys(), ElementsAre("t1", "t2"));
  EXPECT_EQ(registry_.Len(), 2u);
  EXPECT_EQ(metric::TesseraPipelineNum.Load() - pipelines_before, 2);
  EXPECT_EQ(PublishedCount(), 3u);
  auto calls = input_->ConfigCalls();
  // Sorted because the order in which separate pipelines start is not part of what is tested here.
  std::sort(calls.begin(), calls.end());
  EXPECT_THAT(calls, ElementsAre("start t1 r1", "start t1 r2", "start t2 r3"));
  const auto t1 = registry_.Get("t1");
  const auto table = r->CurrentConfigs();
  // Host configurations share one entry that belongs to no container. Inside it each is keyed by
  // its own hash, and its single path gives one target directory.
  ASSERT_EQ(table.count(""), 1u);
  for (const auto& [hash, c] : table.at("")) {
    EXPECT_EQ(c->Hash, hash);
    EXPECT_THAT(c->TargetDirs, ::testing::SizeIs(1));
  }

  // The same rules again, one with only a new version and modification
  // time: nothing is created or stopped, both are updated, no input changes.
  auto again = HostRule("r1", "t1", "/var/log/a/*.log");
  // Neither field may count as a change of the rule; if one did, r1 would be stopped and started
  // again and the call count below would pass 3.
  again.Version = 9;
  again.ModifyTimestamp = typeconv::Time::Unix(1700000000, 0);
  SetRules({again, HostRule("r2", "t1", "/var/log/b/*.log"), HostRule("r3", "t2", "/var/log/c/*.log")});
  Reload(2, 2);
  EXPECT_EQ(CountLines("new topic_pipeline successfully"), 2u);
  EXPECT_EQ(input_->ConfigCalls().size(), 3u);
  // The same pointer shows that the pipeline object was kept, not replaced by an equal one.
  EXPECT_EQ(registry_.Get("t1"), t1);

  // t2's last rule goes and r2's paths change: t2 is stopped before t1 is
  // updated (old r2 out, new r2 in).
  SetRules({HostRule("r1", "t1", "/var/log/a/*.log"), HostRule("r2", "t1", "/var/log/b2/*.log")});
  // Updates go from 2 to 3 because only t1 is left to update. The input saw three calls before,
  // and one stop of t2 plus the swap of r2 makes six.
  Reload(2, 3);
  calls = input_->ConfigCalls();
  ASSERT_EQ(calls.size(), 6u);
  // Left unsorted on purpose: here the order is the point. The old r2 must be out before the new
  // one comes in.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + 3, calls.end()),
              ElementsAre("stop t2 r3", "stop t1 r2", "start t1 r2"));
  EXPECT_THAT(r->RunningKeys(), ElementsAre("t1"));
  EXPECT_EQ(registry_.Len(), 1u);
  EXPECT_EQ(CountLines("stop topic_pipeline successfully, topic_id is: t2"), 1u);

  r->Stop();
  EXPECT_EQ(registry_.Len(), 0u);
  EXPECT_EQ(PublishedCount(), 0u);
  EXPECT_EQ(metric::TesseraPipelineNum.Load(), pipelines_before);
  EXPECT_THAT(r->RunningKeys(), ElementsAre());
}

// No signal is ever sent, so this walks the shutdown path with nothing running.
TEST_F(ReloaderTest, StopWithoutPipelinesStillLogsTheSetsAndPublishesAnEmptyTable) {
  auto r = Started();
  r->Stop();
  EXPECT_EQ(CountLines("current total topic_pipelines are: []"), 1u);
  EXPECT_EQ(PublishedCount(), 0u);
  EXPECT_EQ(CountLines("reloader stopped"), 1u);
}

TEST_F(ReloaderTest, SecondStopIsFatal) {
  // This style runs the test binary afresh for the death test instead of continuing in a plain
  // fork, which matters because the statement starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto r = Started();
        r->Stop();
        r->Stop();
      },
      "reloader already stopped");
}

TEST_F(ReloaderTest, LogScrapeSwitch) {
  struct Case {
    const char* value;  // null: unset
    bool want;
    bool logged_failure;
  };
  // Short and capitalized boolean spellings are understood. "no" is not one of them: the failure
  // is logged and scraping stays on, just as when the variable is unset.
  const Case cases[] = {
      {nullptr, true, false}, {"0", false, false}, {"F", false, false}, {"True", true, false}, {"no", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      setenv("ENABLE_LOG_SCRAPE", c.value, 1);
    } else {
      unsetenv("ENABLE_LOG_SCRAPE");
    }
    // The sink is shared by all cases, so each one measures its own increase.
    const size_t failures = CountLines("Failed to get env ENABLE_LOG_SCRAPE");
    // Never started: the switch is already settled by construction.
    auto r = std::move(NewReloader(Opts())).value();
    EXPECT_EQ(r->EnableLogScrape, c.want);
    EXPECT_EQ(CountLines("Failed to get env ENABLE_LOG_SCRAPE") - failures, c.logged_failure ? 1u : 0u);
  }
  // Switched off: signals are taken and ignored.
  setenv("ENABLE_LOG_SCRAPE", "false", 1);
  // This rule would make a pipeline if scraping were on, so an empty registry proves that the
  // signal was ignored.
  SetRules({HostRule("r1", "t1", "/var/log/a/*.log")});
  auto r = Started();
  signals_.Send(kit::Unit{});
  signals_.Send(kit::Unit{});  // taken only once the first was handled
  EXPECT_EQ(registry_.Len(), 0u);
  r->Stop();
}

TEST_F(ReloaderTest, ContainerEventsMakeAndRemoveTheirConfigurations) {
  auto rule = HostRule("c1", "tc", "/data/*.log", model::kInputTypeContainer);
  // Only containers whose app label matches "web" may take this rule.
  rule.ContainerRule.HandledIncludeContainerLabelRegex = *model::CompileRegexMap({{"app", "web"}});
  SetRules({HostRule("r1", "t1", "/var/log/a/*.log"), rule});
  auto r = Started();
  // Expects one start although there are two rules: the container rule makes no pipeline until a
  // matching container appears.
  Reload(1, 0);

  model::Container web;
  web.ID = "cid-web";
  web.Action = "start";
  web.Container.Name = "web";
  web.Container.Labels = {{"app", "web"}};
  web.Container.RootFSDir = "/rootfs/web";
  web.Kubernetes.Pod.Annotations = {{"service-name", "svc"}, {"account-id", "acc-9"}};
  // Copied from web, so action, annotations and root directory are equal and the label alone
  // decides that no rule matches.
  model::Container db = web;
  db.ID = "cid-db";
  db.Container.Labels = {{"app", "db"}};
  model::Container no_id;
  no_id.Action = "start";
  const int64_t empty_ids = metric::ContainerIdIsEmpty.Load();
  // The event without an ID comes first, to show that it is counted and skipped without holding up
  // the rest of the batch.
  containers_.Send({no_id, web, db});
  // The total of 2 is t1 from the reload above plus tc.
  ASSERT_TRUE(WaitUntil([&] { return CountLines("start topic_pipeline successfully") >= 2; }));
  EXPECT_EQ(metric::ContainerIdIsEmpty.Load(), empty_ids + 1);
  EXPECT_THAT(r->RunningKeys(), ElementsAre("t1", "tc"));
  auto table = r->CurrentConfigs();
  ASSERT_EQ(table.count("cid-web"), 1u);
  ASSERT_EQ(table.at("cid-web").size(), 1u);
  const auto& c = table.at("cid-web").begin()->second;
  EXPECT_EQ(c->ContainerID, "cid-web");
  EXPECT_EQ(c->ServiceName, "svc");
  EXPECT_THAT(c->TargetPaths, ElementsAre("/rootfs/web/data/*.log"));
  EXPECT_EQ(c->ContainerMetadata.at("__container_name__"), "web");
  EXPECT_TRUE(table.at("cid-db").empty()) << "a container that matches no rule gets an empty table";
  {
    std::lock_guard lock(mu_);
    // Asserted, not expected, because back() on an empty vector is undefined.
    ASSERT_FALSE(sts_reloads_.empty());
    EXPECT_TRUE(sts_reloads_.back().at("svc").contains("acc-9"));
  }

  // Keeps web's ID, by which its configurations are found and dropped. That was the only
  // configuration of tc, so its pipeline stops as well while t1 keeps running.
  model::Container stop = web;
  stop.Action = "stop";
  containers_.Send({stop});
  ASSERT_TRUE(WaitUntil([&] { return CountLines("stop topic_pipeline successfully, topic_id is: tc") == 1; }));
  EXPECT_EQ(r->CurrentConfigs().count("cid-web"), 0u);
  EXPECT_THAT(r->RunningKeys(), ElementsAre("t1"));
  r->Stop();
}

// The second Send returns only if the loop came back after the first. Unlike Reloader, a second
// Stop is allowed and does nothing harmful here.
TEST(MetricReloaderTest, TakesSignalsAndStopsOnce) {
  auto ch = kit::MakeChan<kit::Unit>(0);
  MetricReloader m(ch);
  m.Start();
  ch.Send(kit::Unit{});
  ch.Send(kit::Unit{});
  m.Stop();
  m.Stop();
}

}  // namespace
}  // namespace reloader
