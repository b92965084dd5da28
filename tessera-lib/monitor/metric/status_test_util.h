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

#include "basis/logp/captured_log_test_util.h"
#include "basis/logp/core.h"
#include "basis/logp/global.h"
#include "common/config.h"
#include "kit/timer.h"
#include "monitor/metric/file_metrics.h"
#include "monitor/metric/logger.h"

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
// logger over it; gives the test its own agent settings.
class LogCapture : public ::testing::Test, protected logp::CapturedLog {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("metric-status-test-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ASSERT_FALSE(Route(dir_ / "logs", "metric-test"));
    metric::Init();
  }
  void TearDown() override {
    SetProfileDir("", osenv::Default());
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  // The agent's settings the records are checked with: the defaults until
  // the test changes them.
  common::Config settings_;
};

}  // namespace metric::testing
