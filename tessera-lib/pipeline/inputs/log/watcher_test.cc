#include "pipeline/inputs/log/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "basis/metric/metric_list.h"
#include "kit/errors.h"
#include "pipeline/inputs/log/log_test_util.h"

namespace loginput {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;

constexpr kit::Duration kPeriod = std::chrono::milliseconds(100);

// Collects what the watcher hands on; paths ending in ".log" match.
class RecordingMatcher final : public WatcherMatcher {
 public:
  bool Match(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++lookups_;
    return path.ends_with(".log");
  }
  void Handle(const std::string& path, FileInfoPtr fi) override {
    std::lock_guard<std::mutex> lock(mu_);
    handled_.push_back(path);
    PutFileInfo(nullptr, std::move(fi));  // the test's candidates have no pool
  }
  void Reset() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++resets_;
  }

  std::vector<std::string> Handled() {
    std::lock_guard<std::mutex> lock(mu_);
    return handled_;
  }
  int Resets() {
    std::lock_guard<std::mutex> lock(mu_);
    return resets_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    handled_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> handled_;
  int lookups_ = 0;
  int resets_ = 0;
};

// A facility whose events the test sends itself.
class ScriptedNotifier final : public notify::DirNotifier {
 public:
  kit::Error Add(const std::string& dir) override {
    std::lock_guard<std::mutex> lock(mu_);
    dirs_.insert(dir);
    return {};
  }
  kit::Error Remove(const std::string& dir) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dirs_.erase(dir) == 0) return kit::Errorf("can't remove non-existent inotify watch for: {}", dir);
    return {};
  }
  bool Watching(const std::string& dir) override {
    std::lock_guard<std::mutex> lock(mu_);
    return dirs_.count(dir) != 0;
  }
  // As the kernel does when a registered directory is removed.
  void Drop(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mu_);
    dirs_.erase(dir);
  }
  kit::RecvChan<notify::Event> Events() override { return events; }
  kit::RecvChan<kit::Error> Errors() override { return errors; }
  kit::Error Close() override { return {}; }

  kit::Chan<notify::Event> events = kit::MakeChan<notify::Event>(16);
  kit::Chan<kit::Error> errors = kit::MakeChan<kit::Error>(1);

 private:
  std::mutex mu_;
  std::set<std::string> dirs_;
};

std::shared_ptr<model::PipelineConfig> Config(std::vector<std::string> dirs) {
  auto c = std::make_shared<model::PipelineConfig>();
  c->TargetDirs = std::move(dirs);
  return c;
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

class WatcherTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (watcher_ && !stopped_) watcher_->StopWatcher();
  }

  WatcherOptions Options() {
    WatcherOptions o;
    o.Logger = log_.logger;
    o.Clock = clock_.get();
    o.Env = &osenv::Default();
    o.FileInfo.Env = &osenv::Default();
    o.WatchEventAggregationPeriod = kPeriod;
    o.Matcher = &matcher_;
    o.FileInfo.EnableSymlinks = true;
    o.Paused = [this] {
      ++paused_checks_;
      return paused_.load();
    };
    o.Fatal = [this](std::string_view m) { fatal_.push_back(std::string(m)); };
    return o;
  }

  void NewWatcher(WatcherOptions o) {
    auto w = loginput::NewWatcher(std::move(o));
    ASSERT_TRUE(w.ok()) << w.error().Message();
    watcher_ = std::move(*w);
  }

  // Starts the task and waits until its ticker runs on the fake clock.
  void Start() {
    watcher_->StartWatcher();
    ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
  }

  // Lets aggregation periods pass until `done` holds. Notifications arrive
  // on their own time, so each round gives the task one more period.
  bool TickUntil(const std::function<bool()>& done) {
    return WaitUntil([&] {
      if (done()) return true;
      clock_->Advance(kPeriod);
      return false;
    });
  }

  void MakeDirs(const std::vector<std::string>& rel) {
    for (const std::string& r : rel) fs::create_directories(dir_ / r);
  }

  TempDir dir_{"watcher"};
  CapturedLog log_;
  std::unique_ptr<kit::FakeClock> clock_ = testing::NewFakeClock();
  RecordingMatcher matcher_;
  std::atomic<bool> paused_{false};
  std::atomic<int> paused_checks_{0};
  std::vector<std::string> fatal_;
  std::unique_ptr<Watcher> watcher_;
  bool stopped_ = false;
};

// Target directories are counted per configuration and per walk: a shared
// one is registered once, a nested one stays until every configuration that
// covers it is gone.
TEST_F(WatcherTest, NestedAndSharedTargetsAreCounted) {
  MakeDirs({"t/a", "t/in/x"});
  WriteFile(dir_ / "t/in/x/f.log", "x\n");
  NewWatcher(Options());
  const std::string t = dir_ / "t", in = dir_ / "t/in", x = dir_ / "t/in/x", a = dir_ / "t/a";

  watcher_->AddConfigs({{1, Config({t})}, {2, Config({t})}});
  EXPECT_EQ(watcher_->JsonWatchNum(), 4);
  EXPECT_EQ(Lines(watcher_->JsonWatchPath()), (std::set<std::string>{t, a, in, x}));
  EXPECT_EQ(watcher_->WatchCount(t), 1) << "a target of two configurations is walked once";

  watcher_->AddConfigs({{3, Config({in})}});
  EXPECT_EQ(watcher_->JsonWatchNum(), 4);
  EXPECT_EQ(watcher_->WatchCount(in), 2);
  EXPECT_EQ(watcher_->WatchCount(x), 2);
  EXPECT_TRUE(log_.Has("dir: " + in + " already watched"));

  watcher_->DeleteConfigs({{1, Config({t})}});
  EXPECT_EQ(watcher_->JsonWatchNum(), 4) << "the other configuration still lists it";

  watcher_->DeleteConfigs({{2, Config({t})}});
  EXPECT_EQ(Lines(watcher_->JsonWatchPath()), (std::set<std::string>{in, x}));
  EXPECT_EQ(watcher_->WatchCount(in), 1);
  EXPECT_TRUE(log_.Has("dir: " + in + " still watched"));
  EXPECT_TRUE(log_.Has("delete dir: " + a + " successfully"));

  watcher_->DeleteConfigs({{3, Config({in})}});
  EXPECT_EQ(watcher_->JsonWatchNum(), 0);
  EXPECT_EQ(watcher_->JsonWatchPath(), "");
  EXPECT_EQ(matcher_.Resets(), 5) << "every change empties the match cache";

  // Removed again: the count stays at 0 and the directory can come back.
  watcher_->DeleteConfigs({{3, Config({in})}});
  watcher_->AddConfigs({{3, Config({in})}});
  EXPECT_EQ(watcher_->JsonWatchNum(), 2);
  EXPECT_FALSE(log_.Has("fail:"));
}

// A target that does not exist is walked as empty; a target never added is
// reported once per metric report, unless the limit explains it.
TEST_F(WatcherTest, MissingAndUnknownTargets) {
  NewWatcher(Options());
  watcher_->AddConfigs({{1, Config({dir_ / "absent"})}});
  EXPECT_EQ(watcher_->JsonWatchNum(), 0);
  EXPECT_FALSE(log_.Has("fail"));

  metric::InotifyExceededLimit.Store(0);
  metric::TargetDirNotExist.Store(0);
  watcher_->DeleteConfigs({{2, Config({dir_ / "never"})}});
  watcher_->DeleteConfigs({{2, Config({dir_ / "never"})}});
  EXPECT_EQ(metric::TargetDirNotExist.Load(), 2);
  EXPECT_EQ(log_.Count("target_dir: " + dir_ / "never" + " not exist in all_dirs: map[" + dir_ / "absent" + ":1]"), 1);

  metric::TargetDirNotExist.Store(0);
  metric::InotifyExceededLimit.Store(1);
  watcher_->DeleteConfigs({{2, Config({dir_ / "never"})}});
  EXPECT_EQ(metric::TargetDirNotExist.Load(), 0);
  metric::InotifyExceededLimit.Store(0);
}

// inotify_limit 2 over five directories: three get in, the walk and the
// rest of the call stop with the limit error.
TEST_F(WatcherTest, WatchLimit) {
  MakeDirs({"t/a", "t/b", "t/c", "t/d", "u"});
  WatcherOptions o = Options();
  o.InotifyLimit = 2;
  NewWatcher(std::move(o));
  const int64_t exceeded = metric::InotifyExceededLimit.Load();

  watcher_->AddConfigs({{1, Config({dir_ / "t"})}, {2, Config({dir_ / "u"})}});
  EXPECT_EQ(Lines(watcher_->JsonWatchPath()), (std::set<std::string>{dir_ / "t", dir_ / "t/a", dir_ / "t/b"}));
  EXPECT_EQ(watcher_->JsonWatchNum(), 3);
  EXPECT_EQ(metric::InotifyExceededLimit.Load(), exceeded + 1);
  EXPECT_TRUE(log_.Has("inotify dir exceeded: 2, stop add watch"));
  EXPECT_TRUE(log_.Has("addRecursive(" + dir_ / "t" + ") fail: exceed_inotify_max_dir_num_1000"));

  // Later walks stop at once while the count is above the limit.
  kit::Error err = watcher_->AddRecursive(dir_ / "u");
  EXPECT_TRUE(kit::Is(err, ErrInotifyMaxDirNum())) << err.Message();
  EXPECT_EQ(watcher_->WatchCount(dir_ / "u"), 0);

  // The second configuration was never counted; its removal is explained
  // by the limit and says nothing. The first unregisters what got in.
  metric::TargetDirNotExist.Store(0);
  watcher_->DeleteConfigs({{1, Config({dir_ / "t"})}, {2, Config({dir_ / "u"})}});
  EXPECT_EQ(metric::TargetDirNotExist.Load(), 0);
  EXPECT_EQ(watcher_->JsonWatchNum(), 0);
  EXPECT_FALSE(log_.Has("deleteRecursive("));
  metric::InotifyExceededLimit.Store(0);
}

// A file written (several times) is handed on once, at the end of the
// aggregation period; nothing happens while the input is paused, and files
// no configuration collects are only looked up.
TEST_F(WatcherTest, WrittenFileHandedOnAfterPeriod) {
  MakeDirs({"t"});
  NewWatcher(Options());
  watcher_->AddConfigs({{1, Config({dir_ / "t"})}});
  Start();

  const std::string f = dir_ / "t/app.log";
  WriteFile(f, "one\n");
  WriteFile(f, "two\n", true);
  WriteFile(dir_ / "t/other.txt", "x\n");
  // Created and written names of both files.
  ASSERT_TRUE(WaitUntil([&] { return watcher_->PendingEvents() == 4; }));

  // Two ticks while paused, each taken by the task before the next.
  paused_ = true;
  for (int i = 1; i <= 2; ++i) {
    clock_->Advance(kPeriod);
    ASSERT_TRUE(WaitUntil([&] { return paused_checks_ == i; }));
  }
  EXPECT_EQ(watcher_->PendingEvents(), 4u);
  EXPECT_TRUE(matcher_.Handled().empty());

  paused_ = false;
  clock_->Advance(kPeriod / 2);
  EXPECT_TRUE(matcher_.Handled().empty()) << "not before the period ends";
  clock_->Advance(kPeriod / 2);
  ASSERT_TRUE(WaitUntil([&] { return watcher_->PendingEvents() == 0; }));
  EXPECT_EQ(matcher_.Handled(), std::vector<std::string>{f});
  EXPECT_TRUE(log_.Has("watch write file: " + dir_ / "t/other.txt"));
}

// Directories made inside a watched tree are registered with everything
// below them, and files written there are handed on.
TEST_F(WatcherTest, NewDirectoriesAreRegistered) {
  MakeDirs({"t"});
  NewWatcher(Options());
  watcher_->AddConfigs({{1, Config({dir_ / "t"})}});
  Start();

  MakeDirs({"t/new/deeper/deepest"});
  ASSERT_TRUE(TickUntil([&] { return watcher_->WatchCount(dir_ / "t/new/deeper/deepest") == 1; }));
  EXPECT_EQ(watcher_->JsonWatchNum(), 4);

  const std::string f = dir_ / "t/new/deeper/deepest/a.log";
  WriteFile(f, "line\n");
  ASSERT_TRUE(TickUntil([&] { return !matcher_.Handled().empty(); }));
  EXPECT_EQ(matcher_.Handled(), std::vector<std::string>{f});

  // Removing the target's configuration unregisters the created ones too.
  watcher_->DeleteConfigs({{1, Config({dir_ / "t"})}});
  EXPECT_EQ(watcher_->JsonWatchNum(), 0);
}

// A watched directory removed from the disk is forgotten; made again, it
// is registered again and its files are handed on, whether the two happen
// in different periods or in the same one.
TEST_F(WatcherTest, DeletedAndRecreatedDirectoryIsWatchedAgain) {
  for (bool same_period : {false, true}) {
    SCOPED_TRACE(same_period ? "same period" : "periods apart");
    TempDir dir("watcher");
    const std::string t = dir / "t", sub = dir / "t/sub";
    fs::create_directories(dir / "t/sub/inner");
    NewWatcher(Options());
    watcher_->AddConfigs({{1, Config({t})}});
    Start();
    ASSERT_EQ(watcher_->JsonWatchNum(), 3);

    fs::remove_all(sub);
    if (same_period) {
      // Both removals reported before any processing.
      ASSERT_TRUE(WaitUntil([&] { return watcher_->PendingEvents() == 2; }));
    } else {
      ASSERT_TRUE(TickUntil([&] { return watcher_->JsonWatchNum() == 1; }));
      EXPECT_EQ(watcher_->WatchCount(sub), 0);
      EXPECT_TRUE(log_.Has("dir: " + sub + " removed, stop watching"));
    }

    fs::create_directories(dir / "t/sub/inner");
    // Until the removals are processed the old registrations still show.
    if (same_period) {
      ASSERT_TRUE(WaitUntil([&] { return watcher_->PendingEvents() == 3; }));
    }
    ASSERT_TRUE(
        TickUntil([&] { return watcher_->PendingEvents() == 0 && watcher_->WatchCount(dir / "t/sub/inner") == 1; }));
    EXPECT_EQ(watcher_->JsonWatchNum(), 3);
    EXPECT_EQ(watcher_->WatchCount(sub), 1);

    const std::string f = dir / "t/sub/inner/back.log";
    WriteFile(f, "line\n");
    ASSERT_TRUE(TickUntil([&] { return !matcher_.Handled().empty(); }));
    EXPECT_EQ(matcher_.Handled().back(), f);

    watcher_->DeleteConfigs({{1, Config({t})}});
    EXPECT_EQ(watcher_->JsonWatchNum(), 0);
    EXPECT_FALSE(log_.Has("fail:"));
    watcher_->StopWatcher();
    watcher_.reset();
    matcher_.Clear();
  }
}

// What the scripted facility shows: written links are counted and never
// handed on; a removal report for a directory registered again since is
// stale; facility faults are logged and events keep coming.
TEST_F(WatcherTest, LinksStaleRemovalsAndFaults) {
  MakeDirs({"t/sub"});
  WriteFile(dir_ / "t/real.log", "x\n");
  fs::create_symlink(dir_ / "t/real.log", dir_ / "t/link.log");
  auto* notifier = new ScriptedNotifier;
  WatcherOptions o = Options();
  o.NewNotifier = [notifier]() -> kit::Result<std::unique_ptr<notify::DirNotifier>> {
    return std::unique_ptr<notify::DirNotifier>(notifier);
  };
  NewWatcher(std::move(o));
  watcher_->AddConfigs({{1, Config({dir_ / "t"})}});
  Start();
  const int64_t links = metric::WatchedFileIsSymlink.Load();

  notifier->errors.Send(kit::Errorf("inotify event queue overflow, events lost"));
  notifier->events.Send({.Name = dir_ / "t/link.log", .Written = true});
  // The directory was registered again before its removal report is
  // processed (the facility still watches it): the report is stale.
  notifier->events.Send({.Name = dir_ / "t/sub", .Gone = true});
  notifier->events.Send({.Name = dir_ / "t/real.log", .Written = true});
  // The names may be processed in any order, and the error (on a queue of
  // its own) before or after them: wait for all of them.
  const std::string overflow = "watcher error: inotify event queue overflow, events lost";
  ASSERT_TRUE(
      TickUntil([&] { return !matcher_.Handled().empty() && watcher_->PendingEvents() == 0 && log_.Has(overflow); }));

  EXPECT_EQ(matcher_.Handled(), std::vector<std::string>{dir_ / "t/real.log"});
  EXPECT_EQ(metric::WatchedFileIsSymlink.Load(), links + 1);
  EXPECT_EQ(watcher_->WatchCount(dir_ / "t/sub"), 1);
}

// A removed target directory has no watched parent to report its return:
// it is looked for every period and registered again once it is back.
TEST_F(WatcherTest, RemovedTargetIsWatchedWhenBack) {
  MakeDirs({"t/sub"});
  NewWatcher(Options());
  const std::string t = dir_ / "t";
  watcher_->AddConfigs({{1, Config({t})}});
  Start();

  fs::remove_all(t);
  ASSERT_TRUE(TickUntil([&] { return watcher_->JsonWatchNum() == 0; }));
  MakeDirs({"t/sub"});
  ASSERT_TRUE(TickUntil([&] { return watcher_->JsonWatchNum() == 2; }));
  EXPECT_TRUE(log_.Has("target dir: " + t + " is back, watch it again"));

  WriteFile(dir_ / "t/sub/a.log", "line\n");
  ASSERT_TRUE(TickUntil([&] { return !matcher_.Handled().empty(); }));
  EXPECT_EQ(matcher_.Handled(), std::vector<std::string>{dir_ / "t/sub/a.log"});
  watcher_->DeleteConfigs({{1, Config({t})}});
  EXPECT_EQ(watcher_->JsonWatchNum(), 0);
}

// Walks that meet a registration the facility already ended (its removal
// report not processed yet) register the new directory, or pass over it
// when unregistering, instead of counting or failing on a dead one.
TEST_F(WatcherTest, WalksMeetEndedRegistrations) {
  MakeDirs({"t/a", "t/b"});
  auto* notifier = new ScriptedNotifier;
  WatcherOptions o = Options();
  o.NewNotifier = [notifier]() -> kit::Result<std::unique_ptr<notify::DirNotifier>> {
    return std::unique_ptr<notify::DirNotifier>(notifier);
  };
  NewWatcher(std::move(o));
  const std::string t = dir_ / "t", a = dir_ / "t/a", b = dir_ / "t/b";
  watcher_->AddConfigs({{1, Config({t})}});

  notifier->Drop(a);
  watcher_->AddConfigs({{2, Config({a})}});
  EXPECT_TRUE(notifier->Watching(a));
  EXPECT_EQ(watcher_->WatchCount(a), 1);
  EXPECT_EQ(watcher_->JsonWatchNum(), 3);

  notifier->Drop(a);
  watcher_->DeleteConfigs({{1, Config({t})}, {2, Config({a})}});
  EXPECT_FALSE(log_.Has("fail"));
  EXPECT_FALSE(notifier->Watching(b));
  EXPECT_EQ(watcher_->JsonWatchNum(), 0);
}

TEST_F(WatcherTest, SecondStopIsFatal) {
  NewWatcher(Options());
  Start();
  watcher_->StopWatcher();
  EXPECT_TRUE(fatal_.empty());
  watcher_->StopWatcher();
  EXPECT_EQ(fatal_, std::vector<std::string>{"watcher already stopped"});
  EXPECT_TRUE(log_.Has("watcher stopped"));
  stopped_ = true;
}

TEST_F(WatcherTest, CreationFailures) {
  WatcherOptions o = Options();
  o.NewNotifier = []() -> kit::Result<std::unique_ptr<notify::DirNotifier>> {
    return kit::Errorf("create watcher fail: {}", "too many open files");
  };
  auto w = loginput::NewWatcher(std::move(o));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "create watcher fail: too many open files");

  o = Options();
  o.WatchEventAggregationPeriod = kit::Duration::zero();
  w = loginput::NewWatcher(std::move(o));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "create watcher fail: watch_event_aggregation_period 0s is not positive");
}

}  // namespace
}  // namespace loginput
