/*
 * Checks the statistics reader against a made-up process directory whose numbers the tests choose,
 * and against the running test process itself. Values are read from the files anew at each
 * sampling call, so a test can rewrite a file and ask the same object again. A fake clock stands
 * in for real time over the made-up directory, which lets the CPU percentages be compared with
 * exact numbers.
 */
#include "platform/procfs/procfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kit/tasks.h"
#include "platform/osenv/env.h"
#include "testsupport/temp_dir.h"

namespace procfs {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Replaces the whole file. The stream closes on return, so the text is on hand for the next read.
void Write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A stat line whose command name holds blanks and parentheses, with utime
// and stime (fields 14 and 15) given.
std::string StatLine(uint64_t utime, uint64_t stime) {
  // After the last ")" the state S is field 3, counted as index 0, which puts utime at index 11
  // and stime at index 12. A parser that stopped at the first ")" would be two fields off.
  return "4242 (tes ) (sera) S 1 4242 4242 0 -1 4194560 1000 0 0 0 " + std::to_string(utime) + " " +
         std::to_string(stime) + " 0 0 20 0 12 0 100 1000000 2000 18446744073709551615\n";
}

class ProcDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "fd");
    // Opening reads this file once as a check, so it must exist before OpenProcDir is called.
    Write(dir_ / "stat", StatLine(100, 50));
    Write(dir_ / "status", "Name:\ttessera\nVmPeak:\t  999 kB\nVmRSS:\t   20480 kB\nThreads:\t12\n");
    // The last key contains "write_bytes", so a search that did not match keys from the start of a
    // line could pick the wrong value.
    Write(dir_ / "io",
          "rchar: 1000\nwchar: 2000\nsyscr: 30\nsyscw: 40\nread_bytes: 4096\nwrite_bytes: 8192\n"
          "cancelled_write_bytes: 0\n");
    for (int i = 0; i < 5; ++i) Write(dir_ / "fd" / std::to_string(i), "");
  }
  testsupport::TempDir tmp_{"procstat-test"};
  fs::path dir_;
  kit::FakeClock clock_;
};

TEST_F(ProcDirTest, ReadsEachStatistic) {
  auto stats = OpenProcDir(dir_.string(), osenv::Default(), clock_);
  ASSERT_TRUE(stats) << stats.error().Message();
  ProcessStats& p = **stats;
  EXPECT_EQ(p.ResidentBytes().value(), 20480 * 1024);
  EXPECT_EQ(p.IO().value(), (IOCounters{.ReadCount = 30,
                                        .WriteCount = 40,
                                        .ReadBytes = 1000,
                                        .WriteBytes = 2000,
                                        .DiskReadBytes = 4096,
                                        .DiskWriteBytes = 8192}));
  // The directory is not on procfs, so its entries are counted one by one. It is not opened as the
  // calling process's either, so no name is left out.
  EXPECT_EQ(p.NumHandles().value(), 5);
  EXPECT_GE(p.TaskCount(), 1);
}

TEST_F(ProcDirTest, CpuPercentSincePreviousCall) {
  auto stats = OpenProcDir(dir_.string(), osenv::Default(), clock_);
  ASSERT_TRUE(stats);
  ProcessStats& p = **stats;
  EXPECT_EQ(p.CpuPercent().value(), 0);  // the starting point
  // One second of CPU time in clock ticks, so the figures below hold at whatever tick rate the
  // system has.
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Two seconds of CPU time (one user, one system) in four seconds: 50 %.
  Write(dir_ / "stat", StatLine(100 + hz, 50 + hz));
  clock_.Advance(seconds(4));
  EXPECT_DOUBLE_EQ(p.CpuPercent().value(), 50);
  // Three busy processors for one second: 300 %.
  Write(dir_ / "stat", StatLine(100 + 3 * hz, 50 + 2 * hz));
  clock_.Advance(seconds(1));
  EXPECT_DOUBLE_EQ(p.CpuPercent().value(), 300);
  // No time passed: 0 rather than a division by zero.
  EXPECT_EQ(p.CpuPercent().value(), 0);
}

TEST_F(ProcDirTest, MalformedOrMissingFilesAreErrors) {
  auto stats = OpenProcDir(dir_.string(), osenv::Default(), clock_);
  ASSERT_TRUE(stats);
  ProcessStats& p = **stats;
  Write(dir_ / "status", "Name:\ttessera\n");
  EXPECT_FALSE(p.ResidentBytes());
  Write(dir_ / "io", "rchar: 1000\n");
  EXPECT_FALSE(p.IO());
  fs::remove_all(dir_ / "fd");
  EXPECT_FALSE(p.NumHandles());
  // Three fields follow the ")", too few to reach utime and stime.
  Write(dir_ / "stat", "4242 (tessera) S 1 2\n");
  EXPECT_FALSE(p.CpuPercent());

  // A missing stat file already fails the opening, not just the first sample.
  EXPECT_FALSE(OpenProcDir((dir_ / "none").string(), osenv::Default(), clock_));
}

TEST(ProcessStatsTest, OwnProcess) {
  auto stats = OpenProcessStats(::getpid(), osenv::Default());
  ASSERT_TRUE(stats) << stats.error().Message();
  ProcessStats& p = **stats;
  EXPECT_GT(p.ResidentBytes().value(), 0);
  kit::Result<IOCounters> io = p.IO();
  ASSERT_TRUE(io) << io.error().Message();
  EXPECT_GT(io->ReadCount + io->WriteCount, 0u);
  // The descriptor used for the listing is not counted.
  kit::Result<int64_t> before = p.NumHandles();
  ASSERT_TRUE(before);
  // Takes one more descriptor, so the count must rise by exactly one. Descriptor 0 must be open
  // for this.
  int extra = ::dup(0);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(p.NumHandles().value(), *before + 1);
  // As many as the process's fd directory lists, less the listing's own.
  int64_t listed = -1;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++listed;
  EXPECT_EQ(p.NumHandles().value(), listed);
  ::close(extra);
  EXPECT_TRUE(p.CpuPercent());
}

TEST(ProcessStatsTest, ProcessThatDoesNotExist) {
  // Process ids never go this high on Linux.
  EXPECT_FALSE(OpenProcessStats(int64_t{1} << 40, osenv::Default()));
}

TEST(CommandLineTest, ArgumentsEndedByNul) {
  kit::Result<std::string> cmdline = CommandLine(osenv::Default());
  ASSERT_TRUE(cmdline) << cmdline.error().Message();
  ASSERT_FALSE(cmdline->empty());
  EXPECT_EQ(cmdline->back(), '\0');
  // Ties the test to the name of its binary, which must contain this text.
  EXPECT_NE(cmdline->find("procfs_tests"), std::string::npos) << *cmdline;
}

}  // namespace
}  // namespace procfs
