/*
 * Runs the daemon's clean-up of the operation directory on real files whose times are set from a
 * fake clock. The first two tests fill the directory, build a daemon with Make, call the check
 * directly and compare the names that remain. The last one runs the periodic loop in its own task
 * and drives it by advancing the clock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "basis/metric/metric_list.h"
#include "daemon/daemon/daemon_test_util.h"

namespace tesseradaemon {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using testsupport::ReadFileText;
using testsupport::WriteFileText;

constexpr int kOld = 16;  // days: past the 15-day limit

class CleanupTest : public DaemonFixture {
 protected:
  std::string Ops() const { return dir_ / "data/ops"; }
  // Writes `name` in the operation directory, `days` old on the fake clock.
  void Put(const std::string& name, int days, const std::string& text = "") {
    const std::string path = Ops() + "/" + name;
    // Without a text the file holds its own name, so its content still tells where it came from
    // after a rename.
    WriteFileText(path, text.empty() ? name : text);
    // The time is set after the write, which would otherwise stamp the file with the real time.
    auto t = clock_.WallNow() - hours(24 * days);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Looks at the top level only. The trailing slash tells a directory "0.yml/" from a file
  // "0.yml".
  std::set<std::string> Left() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(Ops()))
      out.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    return out;
  }
};

TEST_F(CleanupTest, ClearsAnIdleDirectoryKeepingTheLastAppliedConfiguration) {
  using Files = std::vector<std::pair<std::string, int>>;  // name, age in days
  struct Case {
    const char* what;
    Files files;
    // Names expected besides "sub/", which the loop adds to every case.
    std::set<std::string> left;
  } cases[] = {
      {"applied configuration kept",
       {{"3.yml", kOld}, {"3.yml.success", kOld}, {"5.restart", kOld}, {"5.restart.success", kOld}},
       {"0.yml"}},
      {"failed configuration not kept",
       {{"3.yml", kOld}, {"3.yml.fail", kOld}, {"5.restart", kOld}, {"5.restart.success", kOld}},
       {}},
      {"a younger file stays",
       {{"3.yml", kOld}, {"3.yml.success", kOld}, {"5.restart", kOld}, {"5.restart.success", 10}},
       {"0.yml", "5.restart.success"}},
      {"a young newest file: nothing", {{"3.restart", kOld}, {"6.restart", 1}}, {"3.restart", "6.restart"}},
      {"only 0.yml", {{"0.yml", kOld}}, {"0.yml"}},
      {"0.yml with an old operation", {{"0.yml", kOld}, {"9.restart", kOld}}, {"0.yml"}},
      {"names without numbers go with the rest",
       {{"notes.txt", kOld}, {"README", kOld}, {"4.restart", kOld}},
       {"sub/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Ops());
    fs::create_directories(Ops() + "/sub");
    for (const auto& [name, days] : c.files) Put(name, days);
    Make({});
    daemon_->CheckAndCleanAgentOpsFile();
    std::set<std::string> want = c.left;
    want.insert("sub/");
    EXPECT_EQ(Left(), want);
    // Content "3.yml" shows that 0.yml is the renamed 3.yml; in the case "only 0.yml" the file
    // holds "0.yml" instead.
    if (c.left.count("0.yml") && std::string(c.what) == "applied configuration kept") {
      EXPECT_EQ(ReadFileText(Ops() + "/0.yml"), "3.yml");
    }
  }
  EXPECT_TRUE(log_.Has("parse version: notes from file: notes.txt fail: "));
}

TEST_F(CleanupTest, FailedRenameDeletesNothingAndCountsOnce) {
  Put("3.yml", kOld);
  Put("3.yml.success", kOld);
  Put("5.restart", kOld);
  // A rename cannot put a regular file over a directory, so this step fails whatever the
  // permissions.
  fs::create_directories(Ops() + "/0.yml/x");  // 0.yml cannot be replaced
  Make({});
  // The counter is not reset between tests, so only its growth is compared.
  const int64_t before = metric::CleanAgentOpsFilesFail.Load();
  daemon_->CheckAndCleanAgentOpsFile();
  EXPECT_EQ(metric::CleanAgentOpsFilesFail.Load(), before + 1);
  EXPECT_EQ(Left(), (std::set<std::string>{"0.yml/", "3.yml", "3.yml.success", "5.restart"}));
  EXPECT_TRUE(log_.Has("rename agent_ops file: 3.yml to 0.yml fail: "));
}

// The first test comes one whole period after the start: a daemon that
// restarts more often never cleans.
TEST_F(CleanupTest, TheFirstTestComesOnePeriodAfterTheStart) {
  Put("4.restart", kOld);
  const auto period = common::Daemon{}.CleanAgentOpsInterval;
  for (int start = 0; start < 3; ++start) {
    Make({});
    kit::Task clean = kit::Go("test/clean", [this] { daemon_->CleanAgentOpsFile(); });
    // The loop must be waiting on the clock before it is advanced; a wait begun later would count
    // from the new time.
    ASSERT_TRUE(clock_.AwaitPending(1, std::chrono::seconds(30)));
    // One second short of the period: three starts add up to almost three periods, yet nothing is
    // removed.
    clock_.Advance(period - std::chrono::seconds(1));
    daemon_->Shutdown();
    clean.Join();
    EXPECT_EQ(Left(), (std::set<std::string>{"4.restart"}));
  }
  Make({});
  kit::Task clean = kit::Go("test/clean", [this] { daemon_->CleanAgentOpsFile(); });
  ASSERT_TRUE(clock_.AwaitPending(1, std::chrono::seconds(30)));
  clock_.Advance(period);
  // The tick is received before Shutdown, so the stop cannot overtake the pass that is due.
  EXPECT_EQ(ticks_.Recv(), "clean");
  daemon_->Shutdown();
  clean.Join();
  EXPECT_TRUE(Left().empty());
}

}  // namespace
}  // namespace tesseradaemon
