// Test helpers shared by the file-metrics and account-status tests: a
// wall clock driven by a kit::FakeClock, and a fixture that captures the
// metric component's log records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "basis/logp/core.h"
#include "basis/logp/global.h"
#include "common/config.h"
#include "kit/timer.h"
#include "monitor/metric/file_metrics.h"
#include "monitor/metric/logger.h"
#include "testsupport/log_lines.h"

namespace metric::testing {

// A fake clock whose wall time starts at a fixed, realistic Unix time and
// moves only when advanced.
class TestWallClock {
 public:
  static constexpr std::chrono::seconds kStart{1700000000};

  std::chrono::system_clock::time_point Now() const { return fake_.WallNow(); }
  void Advance(kit::Duration d) { fake_.Advance(d); }
  kit::Clock& Clock() { return fake_; }

 private:
  kit::FakeClock fake_{kit::TimePoint(std::chrono::hours(1000)), kit::WallTime(kStart)};
};

// Routes every log record to memory and rebuilds the metric component's
// logger over it; puts the default configuration back afterwards.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    common::InitGlobalConfig();
    dir_ = std::filesystem::temp_directory_path() /
           ("metric-status-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    logp::Config cfg = logp::DefaultConfig();
    cfg.Files.Path = (dir_ / "logs").string();
    cfg.Files.Name = "metric-test";
    cfg.Level = logp::CriticalLevel;  // the file stays quiet; the sink sees everything
    ASSERT_FALSE(logp::ConfigureWithOutputs(cfg, {logp::NewOutputCore(sink_, logp::RecordLevel::kDebug)}));
    metric::Init();
  }
  void TearDown() override {
    common::InitGlobalConfig();
    SetProfileDir("");
    std::filesystem::remove_all(dir_);
  }

  // "LEVEL message" of each record written since the last Clear.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    auto lines = sink_->Lines();
    for (size_t i = seen_; i < lines.size(); ++i) {
      std::vector<std::string> cols = testsupport::LogColumns(lines[i]);
      if (cols.size() >= 5) out.push_back(cols[1] + " " + cols[4]);
    }
    return out;
  }
  void Clear() { seen_ = sink_->Lines().size(); }

  std::shared_ptr<logp::MemorySink> sink_ = std::make_shared<logp::MemorySink>();
  size_t seen_ = 0;
  std::filesystem::path dir_;
};

}  // namespace metric::testing
