// Helpers for the log input's tests (header only): a scratch directory with
// files, a fake clock at a fixed wall time, and a logger that keeps its
// lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "basis/logp/captured_log_test_util.h"
#include "basis/logp/core.h"
#include "basis/logp/logger.h"
#include "checkpointer/test_support.h"
#include "common/file/file.h"
#include "common/file/identifier.h"
#include "common/file/state.h"
#include "kit/timer.h"
#include "pipeline/inputs/log/fileinfo.h"
#include "pipeline/pipeline_test_util.h"
#include "testsupport/temp_dir.h"

namespace loginput::testing {

using pipeline_test::WaitUntil;
using testsupport::TempDir;

// Where the fake clocks start: 2024-05-06 10:00:00 UTC.
inline const kit::WallTime kWallStart = checkpointer::testing::kWallStart;

// Candidates made as the input makes them, from the process's files.
inline FileInfoOptions ProcessFileInfo() {
  FileInfoOptions o;
  o.Env = &osenv::Default();
  return o;
}

inline std::unique_ptr<kit::FakeClock> NewFakeClock() {
  return std::make_unique<kit::FakeClock>(kit::TimePoint{} + std::chrono::hours(100000), kWallStart);
}

// A logger that keeps every line, debug included.
struct CapturedLog : logp::MemoryLogger {
  CapturedLog() : MemoryLogger("input.log") {}
};

inline void WriteFile(const std::string& path, std::string_view data, bool append = false) {
  std::ofstream f(path, append ? std::ios::binary | std::ios::app : std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A new read state for the file at `path`, as the start decisions make it.
inline file::State NewFileState(const std::string& path) {
  auto info = file::Stat(path, osenv::Default());
  EXPECT_TRUE(info.ok()) << path;
  auto s = file::NewState(*info, path, "", **file::NewStateIdentifier(""),
                          common::BuiltInDefaults().Checkpointer.CleanInactive);
  EXPECT_TRUE(s.ok()) << path;
  s->ReadPath = path;
  return *s;
}

}  // namespace loginput::testing
