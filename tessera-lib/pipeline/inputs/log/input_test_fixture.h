// The log input's tests' fixture (header only): the harvester fixture's
// topic pipeline, test output and checkpoint store, with a real log input
// behind the name "log", its own registry of published configurations, and
// helpers to build candidates and configurations.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basis/metric/metric_list.h"
#include "common/data/pipeline_configs.h"
#include "pipeline/inputs/log/harvester_test_fixture.h"
#include "pipeline/inputs/log/input.h"
#include "testsupport/matchers.h"

namespace loginput::testing {

class InputTest;

// What the topic pipeline finds under "log": the test's current input.
class ForwardInput final : public inputs::Input {
 public:
  explicit ForwardInput(std::shared_ptr<loginput::Input>* target) : target_(target) {}
  std::string JsonString() override { return *target_ ? (*target_)->JsonString() : ""; }
  int64_t JsonWatchNum() override { return *target_ ? (*target_)->JsonWatchNum() : 0; }
  std::string JsonWatchPath() override { return *target_ ? (*target_)->JsonWatchPath() : ""; }
  kit::Error Start() override { return {}; }
  void StartConfigs(const inputs::ConfigMap& c) override {
    if (*target_) (*target_)->StartConfigs(c);
  }
  void Stop() override {}
  void StopConfigs(const inputs::ConfigMap& c) override {
    if (*target_) (*target_)->StopConfigs(c);
  }
  void RewindDropped(const std::map<std::string, file::State>& dropped) override {
    if (*target_) (*target_)->RewindDropped(dropped);
  }

 private:
  std::shared_ptr<loginput::Input>* target_;
};

class InputTest : public HarvesterTest {
 protected:
  void SetUp() override {
    metric::TesseraHarvesterNum.Store(0);
    HarvesterTest::SetUp();
    // One group per run of lines up to the end of a file.
    common::Log& l = cfg_.Input.Log;
    l.FlushNum = 0;
    l.FlushSize = cfgtype::ByteSize{0};
    l.FlushTimeout = kit::Duration(0);
    l.FlushOnEOF = true;
  }

  void TearDown() override {
    StopInput();
    HarvesterTest::TearDown();
    EXPECT_EQ(metric::TesseraHarvesterNum.Load(), 0);
    EXPECT_THAT(fatal_, ::testing::IsEmpty());
  }

  std::shared_ptr<inputs::Input> LogInput() override { return std::make_shared<ForwardInput>(&input_); }

  InputOptions Options() {
    InputOptions o;
    o.Config = cfg_;
    o.Clock = clock_.get();
    o.Env = &osenv::Default();
    o.Logger = log_.logger;
    o.PipelineConfigs = &configs_;
    o.Pipelines = &pipelines_;
    o.LoadStates = [this](const std::function<void(file::State)>& fn) { return ckpt_->Load(fn); };
    o.CommittedStates = [this](const std::vector<std::string>& ids) { return ckpt_->Committed(ids); };
    o.Harvester = env_;
    o.Fatal = [this](std::string_view m) { fatal_.emplace_back(m); };
    o.AgentAlarms = agent_alarms_;
    return o;
  }

  // Makes and starts the input the pipeline hands its configurations to.
  void StartInput() { StartInput(Options()); }
  void StartInput(InputOptions o) {
    kit::Result<std::shared_ptr<Input>> in = NewInput(std::move(o));
    ASSERT_THAT(in, testsupport::IsOk());
    ASSERT_THAT((*in)->Start(), testsupport::IsOk());
    input_ = *in;
  }
  void StopInput() {
    if (!input_) return;
    input_->Stop();
    input_.reset();
  }

  // A configuration of the rule's topic (so its pipeline is the test's).
  std::shared_ptr<model::PipelineConfig> NewConfig(const std::string& id, std::vector<std::string> paths,
                                                   int64_t created_unix = 1700000000) {
    model::Config rule = rule_;
    rule.ConfigID = id;
    rule.CreateTimestamp = typeconv::Time::FromSys(kit::WallTime(std::chrono::seconds(created_unix)));
    auto c = std::make_shared<model::PipelineConfig>(rule);
    c->TargetPaths = std::move(paths);
    c->Hash = std::hash<std::string>{}(id);
    return c;
  }

  // Publishes exactly these configurations.
  void Publish(const std::vector<std::shared_ptr<model::PipelineConfig>>& configs) {
    data::PipelineConfigMap m;
    for (const auto& c : configs) m[c->ContainerID][c->Hash] = c;
    configs_.Store(m);
  }

  static inputs::ConfigMap Map(const std::vector<std::shared_ptr<model::PipelineConfig>>& configs) {
    inputs::ConfigMap m;
    for (const auto& c : configs) m[c->Hash] = c;
    return m;
  }

  // A candidate of `path` for `config`.
  FileInfoPtr Candidate(const std::string& path, std::shared_ptr<model::PipelineConfig> config,
                        bool first_scan = false) {
    FileInfoPtr fi = NewFileInfo(log_.logger, path, testing::ProcessFileInfo());
    EXPECT_NE(fi, nullptr) << path;
    if (!fi) return fi;
    fi->Config = std::move(config);
    fi->FirstScan = first_scan;
    return fi;
  }

  // Sets the file's modification time to the fake wall clock's now minus
  // `age`.
  void SetAge(const std::string& path, kit::Duration age) {
    const auto t = clock_->WallNow() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ns % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
  }

  // Every "__content__" the output has sent, in order.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(sink_.mu);
    for (const auto& g : sink_.groups) out.insert(out.end(), g.Contents.begin(), g.Contents.end());
    return out;
  }
  bool AwaitSent(size_t n) {
    return WaitUntil([&] { return Sent().size() >= n; });
  }

  common::Config cfg_;
  data::PipelineConfigs configs_;
  std::shared_ptr<Input> input_;
  // The agent-level alarms the input raises.
  std::shared_ptr<model::RuleContext> agent_alarms_ = model::NewAgentRuleContext();
  std::vector<std::string> fatal_;
};

}  // namespace loginput::testing
