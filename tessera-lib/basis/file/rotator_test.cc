/*
 * Drives log rotation through real files in a temporary directory, and through FaultEnv where a
 * full disk or a failing open or sync is needed. Tests build a rotator, write, rotate or move a
 * fake clock, then compare the file names and contents left behind with fixed expectations. Wall
 * time comes from that clock, and dates are built in local time because file names and periods
 * follow the local calendar. Building a second rotator over the same path after dropping the first
 * stands for a program restart. The last tests call the parts beneath the rotator directly: name
 * parsing, the triggers and the period comparison.
 */
#include "basis/file/rotator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "testsupport/fault_env.h"
#include "testsupport/matchers.h"
#include "testsupport/temp_dir.h"

namespace basisfile {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using kit::WallTime;

// A fake clock whose wall time starts at `t`.
std::unique_ptr<kit::FakeClock> ClockAt(WallTime t) {
  // The tests read and set only the wall time, so the TimePoint is just a starting value.
  return std::make_unique<kit::FakeClock>(kit::TimePoint(hours(1000)), t);
}

// Moves the fake clock forward to the wall time `t`.
void SetWall(kit::FakeClock& clock, WallTime t) {
  // The target must not lie in the past, since the clock is moved by the difference. A failure
  // here ends only this helper, not the test that called it.
  ASSERT_GE(t, clock.WallNow());
  clock.Advance(std::chrono::duration_cast<kit::Duration>(t - clock.WallNow()));
}

// A local wall-clock time, whatever the host's zone.
WallTime Local(int y, int mon, int d, int h = 12, int min = 0, int s = 0) {
  // struct tm counts years from 1900 and months from 0, so Local(2024, 5, 6) stores 124 and 4.
  // mktime then reads the fields in the host's zone, the same zone the expected file dates are in.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies on that date. Leaving 0
  // would claim standard time and could shift summer times by an hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A file that is missing reads as an empty string, the same as an empty file, so comparing with
// non-empty text also proves that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content. The parent directory must exist, because a failed open goes
// unreported here; tests that seed log files therefore create the logs directory first.
void Touch(const std::string& path, const std::string& content = "old\n") {
  std::ofstream(path, std::ios::binary) << content;
}

// Gives each test its own temporary directory and a clock at 10:15:30 on 6 May 2024. The logs
// directory is deliberately left uncreated, so a test that just writes also checks that the
// rotator makes it.
class RotatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    logs_ = dir_ + "/logs";
    base_ = logs_ + "/tessera";
    clock_ = ClockAt(Local(2024, 5, 6, 10, 15, 30));
  }
  std::unique_ptr<Rotator> Make(std::vector<RotatorOption> opts) {
    // Options apply in order, so adding the clock last makes the fake one win over whatever the
    // test passed.
    opts.push_back(WithClock(*clock_));
    auto r = NewFileRotator(base_, osenv::Default(), std::move(opts));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // A failed creation is recorded as a test failure and returns null.
    return r.ok() ? std::move(*r) : nullptr;
  }

  // File names in the logs directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    // Iterating over a missing directory would throw, and a test may look before the first write
    // has created it.
    if (!fs::exists(logs_)) return out;
    for (const auto& e : fs::directory_iterator(logs_)) out.push_back(e.path().filename().string());
    // Directory order is unspecified. Sorting compares bytes, and '-' comes before '.', so
    // tessera-20240506-1.log precedes tessera-20240506.log although it is the newer file; expected
    // lists follow that order, not age.
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir tmp_{"rotator_test"};
  std::string dir_, logs_, base_;
  // The rotator keeps a reference to this clock. As a fixture member it outlives the rotators,
  // which are locals of the test bodies.
  std::unique_ptr<kit::FakeClock> clock_;
};

// Each value lies just past its limit or is negative: 1025 backups, 999 ms, and mode 01000, which
// the message prints in octal. Cases with several bad settings pin which one is reported first.
TEST(NewFileRotatorTest, RefusesBadSettingsInOrder) {
  struct Case {
    std::vector<RotatorOption> opts;
    std::string want;
  } cases[] = {
      {{MaxSizeBytes(0)}, "file rotator max file size must be greater than 0"},
      {{MaxBackups(1025)}, "file rotator max backups 1025 is greater than the limit of 1024"},
      {{Permissions(01000)}, "file rotator permissions mask of 1000 is invalid"},
      {{Interval(std::chrono::milliseconds(999))}, "the minimum time interval for log rotation is 1 second"},
      {{Interval(seconds(-5))}, "the minimum time interval for log rotation is 1 second"},
      // Size is checked before backups, backups before permissions.
      {{MaxSizeBytes(0), MaxBackups(5000), Permissions(07777)}, "file rotator max file size must be greater than 0"},
      {{MaxBackups(5000), Permissions(07777)}, "file rotator max backups 5000 is greater than the limit of 1024"},
  };
  for (auto& c : cases) {
    auto r = NewFileRotator("/nonexistent/dir/tessera", osenv::Default(), c.opts);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Limits themselves are fine, and creating a rotator touches no file.
  auto ok = NewFileRotator("/nonexistent/dir/tessera", osenv::Default(),
                           {MaxBackups(1024), Permissions(0777), Interval(seconds(1))});
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(fs::exists("/nonexistent/dir"));
}

// Start-up rotation is on by default but has nothing to rotate away from here, so the first write
// takes the day's name without an index. The empty listing before it shows that creation alone
// opens nothing.
TEST_F(RotatorTest, FreshDirectoryGetsTodaysFile) {
  auto r = Make({MaxSizeBytes(1000), MaxBackups(10), Permissions(0644)});
  EXPECT_THAT(Names(), IsEmpty());
  ASSERT_TRUE(r->Write("one\n").ok());
  ASSERT_TRUE(r->Write("two\n").ok());
  EXPECT_THAT(Names(), ElementsAre("tessera-20240506.log"));
  EXPECT_EQ(ReadFile(base_ + "-20240506.log"), "one\ntwo\n");
  EXPECT_EQ(r->ActiveFile(), base_ + "-20240506.log");
}

TEST_F(RotatorTest, RestartsOnTheSameDayCountUp) {
  for (int run = 0; run < 3; ++run) {
    // The rotator is dropped at the end of each pass, so the next one meets existing files as
    // after a restart. Run 0 finds none and takes the plain name; runs 1 and 2 take -1 and -2.
    auto r = Make({MaxSizeBytes(1000), Permissions(0644)});
    ASSERT_TRUE(r->Write(fmt::format("run {}\n", run)).ok());
  }
  EXPECT_THAT(Names(), ElementsAre("tessera-20240506-1.log", "tessera-20240506-2.log", "tessera-20240506.log"));
  EXPECT_EQ(ReadFile(base_ + "-20240506.log"), "run 0\n");
  EXPECT_EQ(ReadFile(base_ + "-20240506-1.log"), "run 1\n");
  EXPECT_EQ(ReadFile(base_ + "-20240506-2.log"), "run 2\n");
}

TEST_F(RotatorTest, RestartOnLaterDayStartsThatDaysFile) {
  ASSERT_TRUE(Make({})->Write("day one\n").ok());
  // Two days later the new file carries the clock's date and no index, because indexes count
  // within one day.
  SetWall(*clock_, Local(2024, 5, 8, 9));
  auto r = Make({});
  EXPECT_EQ(r->ActiveFile(), base_ + "-20240506.log");  // newest existing until it writes
  ASSERT_TRUE(r->Write("day three\n").ok());
  EXPECT_THAT(Names(), ElementsAre("tessera-20240506.log", "tessera-20240508.log"));
}

// Files are ordered by date, then by index as a number, with no index lowest: -10 beats -2 and the
// plain name of 3 May. With no interval set, the clock's later date does not cause a new file.
TEST_F(RotatorTest, WithoutStartupRotationAppendsToNewestFile) {
  fs::create_directories(logs_);
  Touch(base_ + "-20240501.log", "a\n");
  Touch(base_ + "-20240503-2.log", "b\n");
  Touch(base_ + "-20240503-10.log", "c\n");  // index order is numeric, not textual
  Touch(base_ + "-20240503.log", "d\n");
  auto r = Make({RotateOnStartup(false)});
  ASSERT_TRUE(r->Write("more\n").ok());
  EXPECT_EQ(ReadFile(base_ + "-20240503-10.log"), "c\nmore\n");
  EXPECT_EQ(Names().size(), 4u);
}

// The record that starts a file is not counted towards the limit of 100. With 40-byte records, the
// second and third bring the count to 80 and the fourth would make 120, so it starts the next
// file. Seven records thus split 3, 3 and 1, giving 120, 120 and 40 bytes.
TEST_F(RotatorTest, SizeLimitCountsFromTheSecondRecordOfAFile) {
  auto r = Make({MaxSizeBytes(100)});
  std::string rec(39, 'x');
  rec += '\n';
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(r->Write(rec).ok()) << i;
  EXPECT_THAT(Names(), ElementsAre("tessera-20240506-1.log", "tessera-20240506-2.log", "tessera-20240506.log"));
  EXPECT_EQ(ReadFile(base_ + "-20240506.log").size(), 120u);
  EXPECT_EQ(ReadFile(base_ + "-20240506-1.log").size(), 120u);
  EXPECT_EQ(ReadFile(base_ + "-20240506-2.log").size(), 40u);
}

TEST_F(RotatorTest, RecordLongerThanLimitIsRefusedWhole) {
  auto r = Make({MaxSizeBytes(10)});
  ASSERT_TRUE(r->Write("0123456789").ok());
  // Starting from 99 shows that the refused write really sets the count to 0 rather than leaving
  // it alone.
  size_t n = 99;
  kit::Error err = r->Write("0123456789A", &n);
  EXPECT_EQ(err.Message(), "data size (11 bytes) is greater than the max file size (10 bytes)");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ReadFile(base_ + "-20240506.log"), "0123456789");
  // Still usable.
  ASSERT_TRUE(r->Write("ok").ok());
}

TEST_F(RotatorTest, PurgeKeepsTheNewestBackups) {
  auto r = Make({MaxSizeBytes(1000), MaxBackups(10)});
  ASSERT_TRUE(r->Write("first\n").ok());
  // The first file plus 12 rotations make 13 names, the plain one and -1 to -12. One active file
  // and 10 kept leave 11, so the two oldest must go.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(r->Rotate().ok());
    ASSERT_TRUE(r->Write(fmt::format("after {}\n", i)).ok());
  }
  auto names = Names();
  ASSERT_EQ(names.size(), 11u);
  // The unindexed file and -1 were the oldest; -2 .. -12 remain.
  EXPECT_EQ(std::count(names.begin(), names.end(), "tessera-20240506.log"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "tessera-20240506-1.log"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "tessera-20240506-2.log"), 1);
  EXPECT_EQ(r->ActiveFile(), base_ + "-20240506-12.log");
  auto rotated = r->RotatedFiles();
  ASSERT_EQ(rotated.size(), 10u);
  EXPECT_EQ(rotated.front(), base_ + "-20240506-2.log");
  EXPECT_EQ(rotated.back(), base_ + "-20240506-11.log");
}

TEST_F(RotatorTest, KeepZeroDeletesEveryEarlierFile) {
  auto r = Make({MaxSizeBytes(10), MaxBackups(0)});
  // Record 1 is uncounted, record 2 reaches exactly 10 and stays, and record 3 starts -1. Record 5
  // starts -2 in the same way, and keeping 0 deletes each predecessor.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r->Write("123456789\n").ok());
  EXPECT_THAT(Names(), ElementsAre("tessera-20240506-2.log"));
}

TEST_F(RotatorTest, PurgeNeverTouchesFilesItDidNotName) {
  fs::create_directories(logs_);
  // Each name misses the pattern in one way, such as a non-date, an index of 0 or with a leading
  // zero, month 13, a seven-digit date, another extension or another base name. Purging must skip
  // them even when it keeps no backups.
  const std::vector<std::string> foreign = {
      "tessera-x.log",          "tessera-notes.log",       "tessera-20240101-old.log",
      "tessera-20240101-0.log", "tessera-20241301.log",    "tessera-2024010.log",
      "tessera-20240101.txt",   "tessera-20240101-01.log", "tessera_daemon-20240101.log",
  };
  for (const auto& f : foreign) Touch(logs_ + "/" + f, "mine\n");
  // The name alone would match, so this entry checks that the file type counts as well.
  fs::create_directories(base_ + "-20240102.log");  // a directory, not a log file
  Touch(base_ + "-20240103.log", "ours\n");

  auto r = Make({MaxSizeBytes(1000), MaxBackups(0), RotateOnStartup(false)});
  // A foreign name is never chosen as the active file.
  EXPECT_EQ(r->ActiveFile(), base_ + "-20240103.log");
  ASSERT_TRUE(r->Write("a\n").ok());
  // The seeded file of 3 May is active first. Three rotations then move on to the plain name of 6
  // May, -1 and -2, each deleting the file before it.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(r->Rotate().ok());
    ASSERT_TRUE(r->Write("b\n").ok());
  }
  for (const auto& f : foreign) {
    EXPECT_EQ(ReadFile(logs_ + "/" + f), "mine\n") << f;
  }
  EXPECT_TRUE(fs::is_directory(base_ + "-20240102.log"));
  EXPECT_FALSE(fs::exists(base_ + "-20240103.log"));
  EXPECT_THAT(Names(), ::testing::Contains("tessera-20240506-2.log"));
  EXPECT_FALSE(fs::exists(base_ + "-20240506-1.log"));
  EXPECT_EQ(Names().size(), foreign.size() + 2);  // the foreign files, the directory, the active file
}

// The start-up rotation settles the first write without asking the interval trigger. That trigger
// therefore sees its first call at the second write and fires then, which is why two files are
// started within the same day.
TEST_F(RotatorTest, DailyIntervalWithStartupRotation) {
  fs::create_directories(logs_);
  Touch(base_ + "-20240506.log");
  auto r = Make({Interval(hours(24))});
  ASSERT_TRUE(r->Write("1\n").ok());  // start-up rotation
  EXPECT_EQ(r->ActiveFile(), base_ + "-20240506-1.log");
  ASSERT_TRUE(r->Write("2\n").ok());  // the interval trigger's first call
  EXPECT_EQ(r->ActiveFile(), base_ + "-20240506-2.log");
  ASSERT_TRUE(r->Write("3\n").ok());
  SetWall(*clock_, Local(2024, 5, 6, 23, 59, 59));
  ASSERT_TRUE(r->Write("4\n").ok());
  EXPECT_EQ(r->ActiveFile(), base_ + "-20240506-2.log");
  // Two seconds after the previous write the local day has changed, so the file gets the new date
  // and its index starts over.
  SetWall(*clock_, Local(2024, 5, 7, 0, 0, 1));
  ASSERT_TRUE(r->Write("5\n").ok());
  EXPECT_EQ(r->ActiveFile(), base_ + "-20240507.log");
  EXPECT_EQ(ReadFile(base_ + "-20240506-2.log"), "2\n3\n4\n");
  EXPECT_EQ(ReadFile(base_ + "-20240507.log"), "5\n");
}

// Passing midnight does not rotate by itself. The date in a name is that of the file's start, here
// three days before the second write.
TEST_F(RotatorTest, WithoutIntervalAFileKeepsItsStartDate) {
  auto r = Make({});
  ASSERT_TRUE(r->Write("1\n").ok());
  clock_->Advance(hours(72));
  ASSERT_TRUE(r->Write("2\n").ok());
  EXPECT_THAT(Names(), ElementsAre("tessera-20240506.log"));
}

// Closing is repeatable and does not count as a rotation, so the next write continues the same
// file. Rotate only picks the next name, so the listing is unchanged until something is written.
TEST_F(RotatorTest, CloseAndManualRotate) {
  auto r = Make({});
  ASSERT_TRUE(r->Write("1\n").ok());
  ASSERT_TRUE(r->Close().ok());
  ASSERT_TRUE(r->Close().ok());
  ASSERT_TRUE(r->Sync().ok());        // nothing open: nothing to do
  ASSERT_TRUE(r->Write("2\n").ok());  // appends to the same file again
  EXPECT_EQ(ReadFile(base_ + "-20240506.log"), "1\n2\n");
  ASSERT_TRUE(r->Rotate().ok());
  EXPECT_THAT(Names(), ElementsAre("tessera-20240506.log"));  // opened at the next write
  ASSERT_TRUE(r->Write("3\n").ok());
  ASSERT_TRUE(r->Sync().ok());
  EXPECT_EQ(ReadFile(base_ + "-20240506-1.log"), "3\n");
}

TEST_F(RotatorTest, ModesOfFilesAndDirectories) {
  // The process umask would otherwise change the modes. 022 removes only group and other write
  // bits, which none of the expected modes contain, so they appear unaltered.
  mode_t old = ::umask(022);
  struct {
    uint32_t file_mode;
    mode_t dir_mode;
  } cases[] = {{0644, 0755}, {0600, 0700}, {0640, 0750}, {0604, 0705}};
  for (const auto& c : cases) {
    // Modes are applied at creation, so a directory left from the previous case would keep its old
    // mode.
    fs::remove_all(logs_);
    auto r = Make({Permissions(c.file_mode)});
    ASSERT_TRUE(r->Write("x\n").ok());
    struct stat st;
    ASSERT_EQ(::stat(logs_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.dir_mode) << std::oct << c.file_mode;
    ASSERT_EQ(::stat((base_ + "-20240506.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.file_mode) << std::oct << c.file_mode;
  }
  ::umask(old);
}

TEST_F(RotatorTest, FailedOpenLosesTheRecordAndRecovers) {
  Touch(logs_);  // a regular file where the directory should be
  auto r = Make({});
  kit::Error err = r->Write("lost\n");
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.Message(), ::testing::StartsWith("failed to open new log file for writing: "
                                                   "failed to make directories for new file: "));
  // With the obstacle gone the same rotator must recover by itself. Finding only "kept" shows that
  // the failed record was dropped, not held back for later.
  fs::remove(logs_);
  ASSERT_TRUE(r->Write("kept\n").ok());
  EXPECT_EQ(ReadFile(base_ + "-20240506.log"), "kept\n");
}

TEST_F(RotatorTest, ConcurrentWritersNeverInterleave) {
  // The 4000 lines total 182,000 bytes, which fill about 45 files. Keeping up to 1024 means none
  // is purged before the lines are counted.
  auto r = Make({MaxSizeBytes(4096), MaxBackups(1024)});
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = fmt::format("thread {:02} line {:04} {}\n", t, i, std::string(t * 7, 'z'));
        EXPECT_TRUE(r->Write(line).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(r->Close().ok());
  std::map<int, int> next;  // per thread, the next line number expected
  size_t files = 0;
  // Earlier files come oldest first and the active one is added last, so reading them in turn
  // follows the order of writing.
  std::vector<std::string> all = r->RotatedFiles();
  all.push_back(r->ActiveFile());
  for (const auto& f : all) {
    ++files;
    std::istringstream in(ReadFile(f));
    std::string line;
    while (std::getline(in, line)) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
      // The fixed text takes 20 characters and thread t adds 7 * t, so thread 7 writes 69 before
      // the newline. A torn or mixed line would have the wrong length.
      EXPECT_EQ(line.size(), 20u + t * 7) << line;
      // A thread's entry starts at 0, so its lines must run on without gaps or repeats across file
      // boundaries. The final check against kLines catches lines lost at the end.
      EXPECT_EQ(next[t], i);
      next[t] = i + 1;
    }
  }
  EXPECT_GT(files, 1u);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST(RotatorFaultTest, FullDiskLosesOnlyThatRecordAndSyncFailuresAreReported) {
  // The environment and the clock are declared before the rotator, which refers to both, so they
  // are destroyed after it.
  testsupport::FaultEnv env;
  auto clock = ClockAt(Local(2024, 5, 6));
  auto r = NewFileRotator("/var/log/tessera", env, {WithClock(*clock), MaxSizeBytes(100)});
  ASSERT_THAT(r, testsupport::IsOk());
  ASSERT_THAT((*r)->Write("one\n"), testsupport::IsOk());
  env.SetFreeSpace(3);
  size_t n = 0;
  kit::Error err = (*r)->Write("three\n", &n);  // only "thr" fits
  EXPECT_THAT(err, testsupport::HasKind(kit::ErrorKind::kNoSpace));
  EXPECT_THAT(err, testsupport::ErrorText("failed to write to file: write /var/log/tessera-20240506.log: "
                                          "No space left on device"));
  EXPECT_EQ(n, 3u);  // the caller learns how much of the record landed
  env.SetFreeSpace(1000);
  ASSERT_THAT((*r)->Write("four\n"), testsupport::IsOk());
  env.Inject(testsupport::FaultEnv::Op::kSync, EIO);
  EXPECT_THAT((*r)->Sync(), testsupport::HasKind(kit::ErrorKind::kIO));
  ASSERT_THAT((*r)->Sync(), testsupport::IsOk());
  auto text = osenv::ReadFileToString(env, "/var/log/tessera-20240506.log");
  ASSERT_THAT(text, testsupport::IsOk());
  // The three bytes that reached the full disk stay in the file, and the next record follows them
  // directly with no newline between.
  EXPECT_EQ(*text, "one\nthrfour\n");
}

TEST(RotatorFaultTest, FailedOpenLosesTheRecordAndTheNextWriteOpensAgain) {
  testsupport::FaultEnv env;
  auto clock = ClockAt(Local(2024, 5, 6));
  auto r = NewFileRotator("/logs/tessera", env, {WithClock(*clock)});
  ASSERT_THAT(r, testsupport::IsOk());
  // Here the open itself fails instead of the directory creation, hence the different inner
  // message. The injected error hits one call only, so the next write can open the file.
  env.Inject(testsupport::FaultEnv::Op::kOpen, EACCES);
  EXPECT_THAT((*r)->Write("lost\n"), testsupport::ErrorText(::testing::StartsWith(
                                         "failed to open new log file for writing: failed to open new file ")));
  ASSERT_THAT((*r)->Write("kept\n"), testsupport::IsOk());
  auto text = osenv::ReadFileToString(env, "/logs/tessera-20240506.log");
  ASSERT_THAT(text, testsupport::IsOk());
  EXPECT_EQ(*text, "kept\n");
}

// A name without an index has order 0 and sorts before -1. Spellings such as -0 and -07 are
// rejected, so a given date and index have just one valid name. The date must exist: 29 February
// passes for 2024 but not for 2023.
TEST(DateRotatorTest, OrderOfNames) {
  auto clock = ClockAt(Local(2024, 5, 6));
  DateRotator d("/nonexistent/x/app", "log", *clock, osenv::Default());
  EXPECT_EQ(d.ActiveFile(), "/nonexistent/x/app-20240506.log");
  EXPECT_EQ(d.RotatedFiles(), std::vector<std::string>{});
  struct {
    std::string path;
    std::optional<LogOrder> want;
  } cases[] = {
      {"/nonexistent/x/app-20240506.log", LogOrder{20240506, 0}},
      {"/nonexistent/x/app-20240506-7.log", LogOrder{20240506, 7}},
      {"/nonexistent/x/app-20240229-12.log", LogOrder{20240229, 12}},
      {"/nonexistent/x/app-20230229.log", std::nullopt},  // no such day
      {"/nonexistent/x/app-20240506-0.log", std::nullopt},
      {"/nonexistent/x/app-20240506-07.log", std::nullopt},
      {"/nonexistent/x/app-20240506_1.log", std::nullopt},
      {"/nonexistent/x/app-20240506-.log", std::nullopt},
      {"/nonexistent/x/app-x.log", std::nullopt},
      {"/nonexistent/x/app-.log", std::nullopt},
      {"/nonexistent/x/app-20240506.log.gz", std::nullopt},
      {"/other/app-20240506.log", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(d.OrderOf(c.path), c.want) << c.path;
}

TEST(RotateReasonTest, Names) {
  EXPECT_EQ(ToString(RotateReason::kNone), "unknown");
  EXPECT_EQ(ToString(RotateReason::kInitializing), "initializing");
  EXPECT_EQ(ToString(RotateReason::kFileSize), "file size");
  EXPECT_EQ(ToString(RotateReason::kManualTrigger), "manual trigger");
  EXPECT_EQ(ToString(RotateReason::kTimeInterval), "time interval");
  // A value that names no reason still yields text instead of failing.
  EXPECT_EQ(ToString(static_cast<RotateReason>(9)), "unknown");
}

// With a limit of 100, 60 and 40 reach it exactly and pass, then 1 more fires and resets the
// count. The following 100 passes only because that 1 was left out.
TEST(TriggerTest, SizeTriggerDoesNotCountTheDataThatFiresIt) {
  SizeTrigger t(100);
  EXPECT_EQ(t.TriggerRotation(60), RotateReason::kNone);
  EXPECT_EQ(t.TriggerRotation(40), RotateReason::kNone);  // exactly the limit
  EXPECT_EQ(t.TriggerRotation(1), RotateReason::kFileSize);
  EXPECT_EQ(t.TriggerRotation(100), RotateReason::kNone);
  // The count is 100 here, and a plain sum would wrap round to 99 and seem to fit, so the
  // comparison must not overflow.
  EXPECT_EQ(t.TriggerRotation(UINT64_MAX), RotateReason::kFileSize);
  InitTrigger i;
  EXPECT_EQ(i.TriggerRotation(0), RotateReason::kInitializing);
  EXPECT_EQ(i.TriggerRotation(0), RotateReason::kNone);
}

// Intervals of a second, minute, hour, day, 7, 30 and 365 days compare calendar units, not elapsed
// time: with 30 days, 1 to 31 May is one period, yet 31 May to 1 June is a new one. Weeks are ISO
// weeks, and equal numbers in different years differ. Other lengths are cut to whole seconds and
// counted from the epoch: at 90 seconds, 89 is in period 0 and 90 in period 1.
TEST(TriggerTest, NewIntervalFollowsTheLocalCalendar) {
  const auto day = hours(24);
  struct Case {
    kit::Duration interval;
    WallTime last, now;
    bool want;
  } cases[] = {
      {seconds(1), Local(2024, 5, 6, 10, 0, 1), Local(2024, 5, 6, 10, 0, 1), false},
      {seconds(1), Local(2024, 5, 6, 10, 0, 1), Local(2024, 5, 6, 10, 0, 2), true},
      {seconds(1), Local(2024, 5, 6, 10, 0, 1), Local(2024, 5, 6, 10, 1, 1), true},
      {std::chrono::minutes(1), Local(2024, 5, 6, 10, 0, 0), Local(2024, 5, 6, 10, 0, 59), false},
      {std::chrono::minutes(1), Local(2024, 5, 6, 10, 0, 59), Local(2024, 5, 6, 10, 1, 0), true},
      {std::chrono::minutes(1), Local(2024, 5, 6, 10, 0, 0), Local(2024, 5, 7, 10, 0, 0), true},
      {hours(1), Local(2024, 5, 6, 10, 0, 0), Local(2024, 5, 6, 10, 59, 59), false},
      {hours(1), Local(2024, 5, 6, 10, 59, 59), Local(2024, 5, 6, 11, 0, 0), true},
      {day, Local(2024, 5, 6, 0, 0, 0), Local(2024, 5, 6, 23, 59, 59), false},
      {day, Local(2024, 5, 6, 23, 59, 59), Local(2024, 5, 7, 0, 0, 0), true},
      {day, Local(2024, 5, 6), Local(2024, 6, 6), true},            // same day of another month
      {7 * day, Local(2024, 5, 6), Local(2024, 5, 12, 23), false},  // Monday .. Sunday
      {7 * day, Local(2024, 5, 12, 23), Local(2024, 5, 13, 1), true},
      {7 * day, Local(2020, 12, 31), Local(2021, 1, 3), false},  // ISO week 53 of 2020
      {7 * day, Local(2024, 5, 6), Local(2025, 5, 5), true},     // week 19 in both years
      {30 * day, Local(2024, 5, 1), Local(2024, 5, 31), false},
      {30 * day, Local(2024, 5, 31), Local(2024, 6, 1), true},
      {30 * day, Local(2024, 5, 31), Local(2025, 5, 31), true},
      {365 * day, Local(2024, 1, 1), Local(2024, 12, 31), false},
      {365 * day, Local(2024, 12, 31), Local(2025, 1, 1), true},
      {seconds(90), WallTime(seconds(0)), WallTime(seconds(89)), false},
      {seconds(90), WallTime(seconds(89)), WallTime(seconds(90)), true},
      {std::chrono::milliseconds(2500), WallTime(seconds(1)), WallTime(seconds(2)), true},  // whole seconds: 2
  };
  int i = 0;
  for (const auto& c : cases) EXPECT_EQ(NewInterval(c.interval, c.last, c.now), c.want) << "case " << i++;
}

// The first call fires whatever the time. After that one call per clock hour does: 10:59 is still
// in the hour of the first firing, while 11:00 starts a new one and a repeat at the same time
// stays quiet.
TEST(TriggerTest, IntervalTriggerFiresFirstThenPerPeriod) {
  auto clock = ClockAt(Local(2024, 5, 6, 10));
  IntervalTrigger t(hours(1), *clock);
  EXPECT_EQ(t.TriggerRotation(0), RotateReason::kTimeInterval);
  EXPECT_EQ(t.TriggerRotation(0), RotateReason::kNone);
  SetWall(*clock, Local(2024, 5, 6, 10, 59));
  EXPECT_EQ(t.TriggerRotation(0), RotateReason::kNone);
  SetWall(*clock, Local(2024, 5, 6, 11, 0));
  EXPECT_EQ(t.TriggerRotation(0), RotateReason::kTimeInterval);
  EXPECT_EQ(t.TriggerRotation(0), RotateReason::kNone);
}

}  // namespace
}  // namespace basisfile
