// Helpers for tests of record processors: a processor (or metric
// processor) loaded by name from YAML settings, an alarm logger that keeps
// its alarms and its lines in memory, and the checks that the processors'
// tests share.
//
//   processors::testing::RecordingLog log("json");
//   auto p = processors::testing::LoadFromYaml("json", "{field: m}", {.log = log.Logger(), .registry = &registry});
//   ... p->Run(&event) ...
//   EXPECT_EQ(log.Alarms(), ...);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "basis/config/config.h"
#include "basis/logp/alarm_logger.h"
#include "basis/logp/core.h"
#include "basis/logp/logger.h"
#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/registry.h"

namespace processors::testing {

struct Alarm {
  std::string code, message;
  friend bool operator==(const Alarm&, const Alarm&) = default;
};

// An alarm logger over memory. The loggers it hands out refer to it, so it
// must outlive the processors built with them. Safe for concurrent use.
class RecordingLog {
 public:
  explicit RecordingLog(std::string name) : name_(std::move(name)) {}
  RecordingLog(const RecordingLog&) = delete;
  RecordingLog& operator=(const RecordingLog&) = delete;

  // A logger that writes every record here and records alarms while
  // may_send is true (its rate check answers may_send).
  logp::AlarmLogger Logger() {
    return logp::NewLoggerOver(logp::NewOutputCore(sink_, logp::RecordLevel::kDebug))
        .Named(name_)
        .WithAlarm(
            [this](std::string_view code, std::string_view message) {
              std::lock_guard<std::mutex> lock(mu_);
              alarms_.push_back({std::string(code), std::string(message)});
            },
            [this] { return may_send.load(); });
  }

  // The alarms recorded since the last Clear, in order.
  std::vector<Alarm> Alarms() const {
    std::lock_guard<std::mutex> lock(mu_);
    return alarms_;
  }
  // The messages of the lines written since the last Clear.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    std::vector<std::string> lines = sink_->Lines();
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = seen_; i < lines.size(); ++i) out.push_back(lines[i].substr(lines[i].rfind('\t') + 1));
    return out;
  }
  // The whole lines (time, level, name, caller, message and fields)
  // written since the last Clear.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines = sink_->Lines();
    std::lock_guard<std::mutex> lock(mu_);
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, lines.size())),
                                    lines.end());
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    alarms_.clear();
    seen_ = sink_->Lines().size();
  }

  std::atomic<bool> may_send{true};

 private:
  const std::string name_;
  const std::shared_ptr<logp::MemorySink> sink_ = std::make_shared<logp::MemorySink>();
  mutable std::mutex mu_;
  std::vector<Alarm> alarms_;
  size_t seen_ = 0;
};

// The processor registered as `name` in `ctx.registry` (required), built
// from `settings` (a YAML map) with `ctx`.
inline kit::Result<ProcessorPtr> LoadFromYaml(std::string_view name, const std::string& settings, const Context& ctx) {
  auto tree = config::NewConfigFrom(settings);
  if (!tree) return tree.error();
  return ctx.registry->Load(name, **tree, ctx);
}

// The metric processor registered as `name` in `registry`, built from
// `settings` (a YAML map) with `ctx`.
inline kit::Result<MetricProcessorPtr> LoadMetricFromYaml(const Registry& registry, std::string_view name,
                                                          const std::string& settings, const Context& ctx) {
  auto tree = config::NewConfigFrom(settings);
  if (!tree) return tree.error();
  return registry.LoadMetric(name, **tree, ctx);
}

// Runs `p` over the record before=1, <field>=<value>, after=2 and expects
// success with the record before=1, after=2 followed by `added`.
inline void ExpectAppended(Processor& p, const std::string& field, const std::string& value,
                           const conditions::testing::Record& added) {
  message::Event ev = conditions::testing::MakeEvent({{"before", "1"}, {field, value}, {"after", "2"}});
  RunResult r = p.Run(&ev);
  EXPECT_EQ(r.Event, &ev);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  conditions::testing::Record want = {{"before", "1"}, {"after", "2"}};
  want.insert(want.end(), added.begin(), added.end());
  EXPECT_EQ(conditions::testing::Contents(ev), want);
}

// Expects what a processor reports for its duplicate-key check since the
// log's last Clear: no alarm when `want_err` is empty; else the alarm
// "OVERWRITE_KEY_FAILED_ALARM" "error is <want_err>" and, last, the line
// "check AllowOverwriteKeys fail: <want_err>".
inline void ExpectOverwriteReport(const RecordingLog& log, const std::string& want_err) {
  if (want_err.empty()) {
    EXPECT_TRUE(log.Alarms().empty());
    return;
  }
  EXPECT_EQ(log.Alarms(), (std::vector<Alarm>{{"OVERWRITE_KEY_FAILED_ALARM", "error is " + want_err}}));
  const std::vector<std::string> lines = log.Messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "check AllowOverwriteKeys fail: " + want_err);
}

}  // namespace processors::testing
