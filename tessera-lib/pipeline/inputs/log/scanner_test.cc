#include "pipeline/inputs/log/scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "basis/metric/metric_list.h"
#include "monitor/metric/account_status.h"
#include "pipeline/inputs/log/input_test_fixture.h"
#include "resource/cpu_memory.h"
#include "resource/quota.h"
#include "testsupport/fault_env.h"
#include "testsupport/matchers.h"
#include "basis/logp/captured_log_test_util.h"
#include "platform/notify/notify.h"

namespace loginput {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Lines;
using ::testing::UnorderedElementsAreArray;
using testing::WaitUntil;
using testing::WriteFile;

class ScannerTest : public testing::InputTest {
 protected:
  // Starts the pipeline of one configuration collecting `patterns`,
  // published before the pipeline hands it to the input (which runs the
  // first scan).
  void Collect(std::vector<std::string> patterns) {
    StartPipeline(32, [&](model::PipelineConfig& c) {
      c.TargetPaths = std::move(patterns);
      c.Hash = 1;
      c.HandleTargetDirs();
      Publish({config_});
    });
  }

  // Moves the clock on until the scanner has begun another periodic pass
  // (its timer may not be armed yet when the test advances the clock).
  void AwaitScanPass() {
    const int passes = log_.Count("scan, paths are: ");
    ASSERT_TRUE(WaitUntil([&] {
      if (log_.Count("scan, paths are: ") > passes) return true;
      clock_->Advance(cfg_.Input.Log.ScanFrequency);
      return false;
    }));
  }

  // Every line sent, sorted (files are harvested side by side).
  std::vector<std::string> SortedSent() {
    std::vector<std::string> s = Sent();
    std::sort(s.begin(), s.end());
    return s;
  }

  // The checkpoint store's offset of each file, by the path it was found at.
  std::map<std::string, int64_t> StoredOffsets() {
    std::map<std::string, int64_t> out;
    for (const auto& [id, s] : Checkpoints()) out[s.Source] = s.Offset;
    return out;
  }

  // An input over `env` logging into `log` reads a.log's two lines, passes
  // until one lists nothing, and has its harvester stopped and gone; *id is
  // the file's state id.
  template <typename CountingEnv>
  void ReadAFileUntilQuietAndEndItsHarvester(CountingEnv& env, logp::MemoryLogger& log, std::string* id) {
    StartInput(env.Over(Options(), log));
    const std::string path = dir_ / "a.log";
    WriteFile(path, Lines(0, 2));
    Collect({dir_ / "*.log"});
    ASSERT_TRUE(AwaitSent(2));
    ASSERT_TRUE(WaitUntil([&] { return env.QuietPass(*input_->scanner()); }));
    input_->harvester_registry().ForRange([](const std::shared_ptr<Harvester>& h) {
      h->Stop();
      return true;
    });
    ASSERT_TRUE(WaitUntil([&] { return input_->harvester_registry().Count() == 0; }));
    *id = testing::NewFileState(path).Id;
  }

  // Files the input may be given instead of the host's (outlives it).
  testsupport::FaultEnv fault_env_;
};

// Files found by the patterns over a tree are harvested into the output;
// after a restart the new input resumes every file from the checkpoint
// store's rows: only lines written since are sent.
TEST_F(ScannerTest, GlobsHarvestedEndToEndAndResumedAfterRestart) {
  for (const char* d : {"a", "b", "c/deep", "skip"}) std::filesystem::create_directories(dir_ / d);
  const std::map<std::string, std::string> files = {
      {"a/1.log", "a1"}, {"a/.hidden.log", "ah"}, {"b/2.log", "b2"}, {"c/deep/3.log", "c3"}};
  for (const auto& [f, tag] : files) WriteFile(dir_ / f, tag + "-0\n" + tag + "-1\n");
  WriteFile(dir_ / "a/notes.txt", "not collected\n");
  WriteFile(dir_ / "skip/x.txt", "not collected\n");
  StartInput();
  Collect({dir_ / "*/*.log", dir_ / "c/*/*.log", dir_ / "a/["});

  std::vector<std::string> want;
  for (const auto& [f, tag] : files) want.insert(want.end(), {tag + "-0", tag + "-1"});
  std::sort(want.begin(), want.end());
  ASSERT_TRUE(AwaitSent(want.size()));
  EXPECT_EQ(SortedSent(), want);
  EXPECT_TRUE(log_.Has("glob(" + (dir_ / "a/[") + ") fail: syntax error in pattern"));
  EXPECT_EQ(input_->harvester_registry().Count(), files.size());

  // Every file's offset reaches the store; the input stops.
  ASSERT_TRUE(WaitUntil([&] {
    std::map<std::string, int64_t> stored = StoredOffsets();
    return stored.size() == files.size() &&
           std::all_of(stored.begin(), stored.end(), [](const auto& e) { return e.second == 10; });
  }));
  StopInput();

  // Written while no input ran.
  WriteFile(dir_ / "a/1.log", "a1-2\n", true);
  WriteFile(dir_ / "c/deep/3.log", "c3-2\nc3-3\n", true);
  sink_.TakeGroups();
  StartInput();
  input_->StartConfigs(Map({config_}));
  ASSERT_TRUE(AwaitSent(3));
  EXPECT_THAT(SortedSent(), ElementsAre("a1-2", "c3-2", "c3-3"));
  // The unchanged files started nothing.
  EXPECT_EQ(input_->harvester_registry().Count(), 2u);
}

// A periodic pass finds files written after the first scan and reads them
// whole; patterns are counted per configuration.
TEST_F(ScannerTest, PeriodicPassAndPatternCounts) {
  StartInput();
  Collect({dir_ / "*.log"});
  EXPECT_EQ(input_->harvester_registry().Count(), 0u);
  WriteFile(dir_ / "late.log", Lines(0, 2));
  AwaitScanPass();
  ASSERT_TRUE(AwaitSent(2));
  EXPECT_THAT(Sent(), ElementsAre("line 0", "line 1"));

  auto other = NewConfig("other", {dir_ / "*.log", dir_ / "x/*.log"});
  Publish({config_, other});
  input_->StartConfigs(Map({other}));
  // Removing a configuration whose patterns are not counted changes
  // nothing but a warning.
  const int64_t missing = metric::TargetPathNotExist.Load();
  auto unknown = NewConfig("unknown", {dir_ / "nowhere/*.log"});
  input_->StopConfigs(Map({unknown}));
  EXPECT_EQ(metric::TargetPathNotExist.Load(), missing + 1);
  EXPECT_TRUE(log_.Has("target_path: " + (dir_ / "nowhere/*.log") + " not exist in all_paths: map[" + (dir_ / "*.log") +
                       ":2 " + (dir_ / "x/*.log") + ":1]"));
  input_->StopConfigs(Map({other}));
}

// The pass limits: scan_files_limit names per pass (with its alarm), and
// harvester_limit running harvesters end the pass.
TEST_F(ScannerTest, PassLimits) {
  for (int i = 0; i < 3; ++i) WriteFile(dir_ / ("f" + std::to_string(i) + ".log"), Lines(i, i + 1));
  cfg_.Input.Log.ScanFilesLimit = 2;
  StartInput();
  const int64_t exceeded = metric::ScannedFilesExceeded500000.Load();
  Collect({dir_ / "*.log"});
  ASSERT_TRUE(AwaitSent(2));
  EXPECT_EQ(metric::ScannedFilesExceeded500000.Load(), exceeded + 1);
  EXPECT_TRUE(log_.Has("current scanned files exceeded: 2, stop current scan"));
  EXPECT_EQ(agent_alarms_->StatusMetrics->Alarm().Snapshot().count("SCAN_FILE_LIMIT_ALARM"), 1u);
  EXPECT_EQ(input_->harvester_registry().Count(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return StoredOffsets().size() == 2; }));
  StopInput();

  cfg_.Input.Log.ScanFilesLimit = 1200000;
  cfg_.Input.Log.HarvesterLimit = 1;
  metric::TesseraHarvesterNum.Store(0);
  sink_.TakeGroups();
  StartInput();
  // The restarted input knows f0 and f1; f2 is new and takes the only slot.
  input_->StartConfigs(Map({config_}));
  ASSERT_TRUE(AwaitSent(1));
  EXPECT_THAT(Sent(), ElementsAre("line 2"));
  EXPECT_EQ(input_->harvester_registry().Count(), 1u);
  WriteFile(dir_ / "f0.log", "more\n", true);
  AwaitScanPass();
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("harvester exceed limit, stop current scan"); }));
  EXPECT_EQ(input_->harvester_registry().Count(), 1u);
}

// A first scan hands a file only to a configuration among the file's
// winners: the older configuration's first scan leaves a file the newer one
// collects.
TEST_F(ScannerTest, FirstScanHandsOnlyToTheOwningConfiguration) {
  WriteFile(dir_ / "a.log", Lines(0, 1));
  StartPipeline();
  StartInput();
  auto older = NewConfig("older", {dir_ / "*.log"}, 1000);
  auto newer = NewConfig("newer", {dir_ / "*.log"}, 2000);
  Publish({older, newer});
  input_->StartConfigs(Map({older}));
  EXPECT_TRUE(log_.Has("skip file: " + (dir_ / "a.log") + " as it is not matched self config: older# -> [newer#]"));
  EXPECT_EQ(input_->harvester_registry().Count(), 0u);
  input_->StartConfigs(Map({newer}));
  ASSERT_TRUE(AwaitSent(1));
  EXPECT_EQ(input_->harvester_registry().Count(), 1u);
  input_->StopConfigs(Map({older, newer}));
  EXPECT_EQ(input_->harvester_registry().Count(), 0u);
}

TEST_F(ScannerTest, SecondStopIsFatal) {
  StartInput();
  Scanner s(input_.get());
  s.StartScanner();
  s.StopScanner();
  s.StopScanner();
  EXPECT_THAT(fatal_, ElementsAre("scanner already stopped"));
  fatal_.clear();
}

// The walk examines each entry through its directory (and skips the ones
// its directory types as never regular without asking): every entry is
// taken or skipped, with the same line, as its path alone would be.
TEST_F(ScannerTest, EntriesTakenOrSkippedAsTheirPaths) {
  const std::string m = dir_ / "m";
  std::filesystem::create_directories(m + "/sub.log");
  WriteFile(m + "/a.log", "a\n");
  WriteFile(m + "/target.txt", "t\n");
  WriteFile(m + "/empty.log", "");
  ASSERT_EQ(::mkfifo((m + "/pipe.log").c_str(), 0600), 0);
  std::filesystem::create_symlink(m + "/target.txt", m + "/link.log");
  std::filesystem::create_symlink(m + "/sub.log", m + "/dirlink.log");
  std::filesystem::create_symlink(m + "/gone", m + "/dangling.log");
  StartInput();
  Collect({m + "/*.log"});
  ASSERT_TRUE(AwaitSent(2));
  EXPECT_THAT(SortedSent(), ElementsAre("a", "t"));
  const std::string canonical = std::filesystem::canonical(m).string();
  for (const std::string& line : {
           "skip file: " + m + "/empty.log as it is directory or empty file",
           "skip file: " + m + "/sub.log as it is directory or empty file",
           "skip file: " + m + "/pipe.log as it is directory or empty file",
           "skip file: " + m + "/dirlink.log -> " + canonical + "/sub.log as it is directory or empty file",
           "skip file: " + m + "/dangling.log as resolve_symlink it fail: ",
       }) {
    EXPECT_EQ(log_.Count(line), 1) << line;
  }
  EXPECT_EQ(input_->harvester_registry().Count(), 2u);
}

// The scan sees the files through the input's Env: a directory whose
// listing fails gives no names while the others are still scanned, as a
// directory that cannot be read.
TEST_F(ScannerTest, ScansThroughTheInputsEnv) {
  for (const char* d : {"/scan", "/scan/a", "/scan/b", "/scan/c"}) {
    ASSERT_THAT(fault_env_.CreateDir(d, 0755), testsupport::IsOk());
  }
  fault_env_.PutDurable("/scan/a/1.log", "a\n");
  fault_env_.PutDurable("/scan/b/1.log", "b\n");
  fault_env_.PutDurable("/scan/c/1.log", "c\n");
  fault_env_.Inject(testsupport::FaultEnv::Op::kList, EACCES, "/scan/b", 0, -1);
  InputOptions o = Options();
  o.Env = &fault_env_;
  StartInput(std::move(o));
  Collect({"/scan/*/*.log"});
  ASSERT_TRUE(AwaitSent(2));
  AwaitScanPass();
  AwaitScanPass();
  EXPECT_THAT(SortedSent(), ElementsAre("a", "c"));
  EXPECT_EQ(log_.Count("/scan/b/1.log"), 0);
  EXPECT_EQ(input_->harvester_registry().Count(), 2u);
}

// The system's files, counting the directories listed.
class ListCountingEnv final : public osenv::EnvWrapper {
 public:
  ListCountingEnv() : osenv::EnvWrapper(osenv::Default()) {}
  kit::Result<std::unique_ptr<osenv::Directory>> OpenDir(const std::string& dir) override {
    ++lists_;
    return target().OpenDir(dir);
  }
  int Lists() const { return lists_.load(); }

  // Options of an input over these files that logs at info level into
  // `log` (debug lines, which name every file a walk meets, keep every
  // walk).
  InputOptions Over(InputOptions o, logp::MemoryLogger& log) {
    o.Env = this;
    o.Logger = logp::NewLoggerOver(logp::NewOutputCore(log.sink, logp::RecordLevel::kInfo));
    return o;
  }
  // One pass of `scanner`; whether it listed no directory.
  bool QuietPass(Scanner& scanner) {
    const int before = Lists();
    scanner.ScanOnce();
    return Lists() == before;
  }

 private:
  std::atomic<int> lists_{0};
};

// A pattern whose directory did not change since its last walk is not
// listed again while its files would all be skipped (here: left to their
// running harvesters); a file written there is noticed, and the next pass
// walks and finds it. Debug lines (which name every file a walk meets) are
// off, as they keep every walk.
TEST_F(ScannerTest, QuietDirectoryIsNotListedAgain) {
  if (!notify::ReportsEveryChange(dir_.path())) GTEST_SKIP() << "no change notices on this file system";
  ListCountingEnv env;
  logp::MemoryLogger quiet("input.log");
  StartInput(env.Over(Options(), quiet));
  WriteFile(dir_ / "a.log", Lines(0, 2));
  Collect({dir_ / "*.log"});
  ASSERT_TRUE(AwaitSent(2));
  Scanner& scanner = *input_->scanner();
  // Passes until one lists nothing: the directory watched from before a
  // walk, the file left to its harvester.
  const auto quiet_pass = [&] { return env.QuietPass(scanner); };
  ASSERT_TRUE(WaitUntil(quiet_pass));
  EXPECT_TRUE(quiet_pass());

  WriteFile(dir_ / "b.log", Lines(2, 3));
  ASSERT_TRUE(WaitUntil([&] { return !quiet_pass(); }));
  ASSERT_TRUE(AwaitSent(3));
  EXPECT_THAT(SortedSent(), ElementsAre("line 0", "line 1", "line 2"));
  ASSERT_TRUE(WaitUntil(quiet_pass));
  EXPECT_EQ(input_->harvester_registry().Count(), 2u);
}

// A quiet directory is not listed again, but its files are decided again
// when what a decision reads moves: a file whose harvester ended is then
// known unchanged at its end (no harvester starts), and once every file
// was found skipped that answer is trusted until a stored state moves
// (here set back, as another reader or a reload may), when the file is read
// on from there.
TEST_F(ScannerTest, QuietDirectoryIsDecidedAgainWhenADecisionsInputsMove) {
  if (!notify::ReportsEveryChange(dir_.path())) GTEST_SKIP() << "no change notices on this file system";
  ListCountingEnv env;
  logp::MemoryLogger quiet("input.log");
  std::string id;
  ASSERT_NO_FATAL_FAILURE(ReadAFileUntilQuietAndEndItsHarvester(env, quiet, &id));
  const auto quiet_pass = [&] { return env.QuietPass(*input_->scanner()); };
  ASSERT_TRUE(WaitUntil([&] {
    std::optional<file::State> s = input_->states().FindPreviousV2(id);
    return s && s->Finished && s->Offset == 14;
  }));
  EXPECT_TRUE(quiet_pass());
  EXPECT_TRUE(quiet_pass());
  EXPECT_EQ(input_->harvester_registry().Count(), 0u);
  EXPECT_THAT(Sent(), ElementsAre("line 0", "line 1"));

  std::optional<file::State> back = input_->states().FindPreviousV2(id);
  ASSERT_TRUE(back);
  back->Offset = 7;  // after "line 0"
  input_->states().Update(*back);
  EXPECT_TRUE(quiet_pass());
  ASSERT_TRUE(AwaitSent(3));
  EXPECT_THAT(SortedSent(), ElementsAre("line 0", "line 1", "line 1"));
}

// The decision after a harvester ended trusts its end only where the file
// ends: a stored state that is finished but short of the end (set back
// here before that decision, as a reload may) is read on from there.
TEST_F(ScannerTest, FileWhoseHarvesterEndedShortOfItsEndIsReadOn) {
  if (!notify::ReportsEveryChange(dir_.path())) GTEST_SKIP() << "no change notices on this file system";
  ListCountingEnv env;
  logp::MemoryLogger quiet("input.log");
  std::string id;
  ASSERT_NO_FATAL_FAILURE(ReadAFileUntilQuietAndEndItsHarvester(env, quiet, &id));
  const auto quiet_pass = [&] { return env.QuietPass(*input_->scanner()); };
  std::optional<file::State> back;
  ASSERT_TRUE(WaitUntil([&] {
    back = input_->states().FindPreviousV2(id);
    return back && back->Finished && back->Offset == 14;
  }));
  back->Offset = 7;  // after "line 0"
  input_->states().Update(*back);
  EXPECT_TRUE(quiet_pass());
  ASSERT_TRUE(AwaitSent(3));
  EXPECT_THAT(SortedSent(), ElementsAre("line 0", "line 1", "line 1"));
}

// A walk keeps what it saw in the room of the walk before it. After the
// first of three files went away, the next walk sees the other two, and the
// quiet passes after their harvesters ended decide each by its own name and
// match: both are known at their ends (no pass lists the directory, no
// harvester starts), and the one whose stored state is set back is read on
// from there, the other not.
TEST_F(ScannerTest, WalkAfterAFileWentAwayDecidesTheFilesItSaw) {
  if (!notify::ReportsEveryChange(dir_.path())) GTEST_SKIP() << "no change notices on this file system";
  ListCountingEnv env;
  logp::MemoryLogger quiet("input.log");
  StartInput(env.Over(Options(), quiet));
  for (const char* name : {"a", "b", "c"}) WriteFile(dir_ / (std::string(name) + ".log"), std::string(name) + "0\n");
  Collect({dir_ / "*.log"});
  ASSERT_TRUE(AwaitSent(3));
  Scanner& scanner = *input_->scanner();
  const auto quiet_pass = [&] { return env.QuietPass(scanner); };
  ASSERT_TRUE(WaitUntil(quiet_pass));

  std::filesystem::remove(dir_ / "a.log");
  ASSERT_TRUE(WaitUntil([&] { return !quiet_pass(); }));
  ASSERT_TRUE(WaitUntil(quiet_pass));
  input_->harvester_registry().ForRange([](const std::shared_ptr<Harvester>& h) {
    h->Stop();
    return true;
  });
  ASSERT_TRUE(WaitUntil([&] { return input_->harvester_registry().Count() == 0; }));
  const std::string b = testing::NewFileState(dir_ / "b.log").Id;
  const std::string c = testing::NewFileState(dir_ / "c.log").Id;
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& id : {b, c}) {
      std::optional<file::State> s = input_->states().FindPreviousV2(id);
      if (!s || !s->Finished || s->Offset != 3) return false;
    }
    return true;
  }));
  EXPECT_TRUE(quiet_pass());
  EXPECT_TRUE(quiet_pass());
  EXPECT_EQ(input_->harvester_registry().Count(), 0u);

  std::optional<file::State> back = input_->states().FindPreviousV2(c);
  ASSERT_TRUE(back);
  back->Offset = 0;
  input_->states().Update(*back);
  EXPECT_TRUE(quiet_pass());
  ASSERT_TRUE(AwaitSent(4));
  EXPECT_THAT(SortedSent(), ElementsAre("a0", "b0", "c0", "c0"));
}

// A watched directory removed, or moved away, and made again while a
// harvester holds a file of the old one open: the old directory's notices
// report nothing of the new one (the removed one lives on until that file
// is closed, the moved one is watched where it went), and a pass must not
// trust them. The pass after the change walks the new directory, and a
// file written there later is found by the next pass.
TEST_F(ScannerTest, DirectoryMadeAgainUnderItsNameIsWalked) {
  if (!notify::ReportsEveryChange(dir_.path())) GTEST_SKIP() << "no change notices on this file system";
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> replace;
  };
  const Case cases[] = {
      {"removed", [](const std::string& dir) { std::filesystem::remove_all(dir); }},
      {"moved_away", [](const std::string& dir) { std::filesystem::rename(dir, dir + ".old"); }},
  };
  ListCountingEnv env;
  logp::MemoryLogger quiet("input.log");
  StartInput(env.Over(Options(), quiet));
  std::vector<std::string> patterns;
  for (const Case& c : cases) {
    std::filesystem::create_directories(dir_ / c.name);
    WriteFile(dir_ / c.name + "/a.log", std::string(c.name) + " a\n");
    patterns.push_back(dir_ / c.name + "/*.log");
  }
  Collect(patterns);
  ASSERT_TRUE(AwaitSent(2));
  Scanner& scanner = *input_->scanner();
  const auto quiet_pass = [&] { return env.QuietPass(scanner); };
  ASSERT_TRUE(WaitUntil(quiet_pass));
  size_t sent = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ / c.name;
    c.replace(dir);
    std::filesystem::create_directories(dir);
    // Passes until the change was seen and the new directory is trusted.
    ASSERT_TRUE(WaitUntil([&] { return !quiet_pass(); }));
    ASSERT_TRUE(WaitUntil(quiet_pass));
    WriteFile(dir + "/b.log", std::string(c.name) + " b\n");
    ASSERT_TRUE(WaitUntil([&] {
      scanner.ScanOnce();
      return Sent().size() > sent;
    }));
    ++sent;
    EXPECT_EQ(Sent().back(), std::string(c.name) + " b");
  }
  ASSERT_TRUE(WaitUntil(quiet_pass));
}

// With change notifications on, a file written into a watched directory is
// handed on after the aggregation period, without a scan.
TEST_F(ScannerTest, FileFoundThroughTheWatcher) {
  cfg_.Input.Log.EnableScan = false;
  cfg_.Input.Log.EnableInotify = true;
  std::filesystem::create_directories(dir_ / "w");
  StartInput();
  ASSERT_NE(input_->watcher(), nullptr);
  Collect({dir_ / "w/*.log"});
  EXPECT_EQ(input_->JsonWatchNum(), 1);
  EXPECT_EQ(input_->JsonWatchPath(), dir_ / "w\n");
  WriteFile(dir_ / "w/new.log", Lines(0, 2));
  // The creation and the write may come as events of two periods: the
  // clock moves on whenever events wait.
  ASSERT_TRUE(WaitUntil([&] {
    if (input_->watcher()->PendingEvents() > 0) clock_->Advance(cfg_.Input.Log.WatchEventAggregationPeriod);
    return Sent().size() >= 2;
  }));
  EXPECT_THAT(Sent(), ElementsAre("line 0", "line 1"));
}

// Many files written at once are all collected at the default settings, on
// the real clock: every line arrives once.
TEST_F(ScannerTest, ThousandFilesWrittenAtOnce) {
  constexpr int kFiles = 1000;
  cfg_ = common::Config{};
  // The default stock (the memory budget start-up settles on without
  // max_mem or MAX_MEM): about 100 loans for 1,000 files.
  common::Config budget = cfg_;
  budget.MaxMem = resource::kDefaultMaxMem;
  kit::Result<int64_t> stock = resource::InitialStock(budget);
  ASSERT_THAT(stock, testsupport::IsOk());
  UseQuotaStock(*stock);
  InputOptions o = Options();
  o.Clock = &kit::SystemClock();
  o.Harvester.GroupSetup = nullptr;  // groups dated by the real clock
  StartInput(std::move(o));
  std::filesystem::create_directories(dir_ / "many");
  StartPipeline(32, [&](model::PipelineConfig& c) {
    c.TargetPaths = {dir_ / "many/*.log"};
    c.Hash = 1;
    // What rule pre-handling gives a rule without close settings.
    c.HandledCloserConfig = std::make_shared<model::CloserConfig>();
    c.HandledCloserConfig->CloseInactive = cfg_.Input.Log.DefaultCloseInactive;
    Publish({config_});
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> want;
  for (int i = 0; i < kFiles; ++i) {
    const std::string tag = "f" + std::to_string(i);
    WriteFile(dir_ / ("many/" + tag + ".log"), tag + "-a\n" + tag + "-b\n");
    want.insert(want.end(), {tag + "-a", tag + "-b"});
  }
  std::sort(want.begin(), want.end());
  const auto written = std::chrono::steady_clock::now();
  // A thousand harvester threads under a sanitizer on a busy machine take far
  // longer than WaitUntil's usual 30 s.
  constexpr auto kBound = std::chrono::minutes(5);
  ASSERT_TRUE(WaitUntil([&] { return input_->harvester_registry().Count() == kFiles; }, kBound));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return Sent().size() >= want.size() / 2; }, kBound));
  const auto half = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return Sent().size() >= want.size(); }, kBound));
  ASSERT_EQ(Sent().size(), want.size());
  const auto took = std::chrono::steady_clock::now() - start;
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("writing took %.0f ms, all harvesters running after %.0f ms, half the lines sent after %.0f ms\n",
              ms(written - start), ms(started - start), ms(half - start));
  EXPECT_EQ(SortedSent(), want);
  EXPECT_EQ(input_->harvester_registry().Count(), static_cast<size_t>(kFiles));
  std::printf("%d files written at once collected in %.0f ms\n", kFiles, ms(took));
}

}  // namespace
}  // namespace loginput
