/*
 * Checks logging set-up end to end: YAML text is parsed and installed through Init, and the result
 * is read back from the day's log file or from captured standard output. The fixture gives each
 * test its own temporary directory and swaps in a quiet root afterwards, because the logging state
 * belongs to the process and outlives a test. Loggers are made after the Init under test, since a
 * logger keeps the root it came from. The last tests cover level and file mode text without
 * touching that state.
 */
#include "basis/logp/global.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "basis/config/config.h"
#include "basis/file/date_rotator.h"
#include "basis/logp/stdlog.h"

namespace logp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Falls back to a new tree when the text does not parse, so that callers still get a usable
// pointer while EXPECT fails the test. ASSERT cannot be used in a function that returns a value.
std::shared_ptr<config::C> Tree(const std::string& yaml) {
  auto t = config::NewConfigFrom(yaml);
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return t.ok() ? *t : config::C::New();
}

// Each test starts from the discarding state and a fresh logs directory.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, which takes a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/logp_init_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only named here, not created.
    logs_ = dir_ + "/logs";
    name_ = "tessera";
    SetLogToStdoutFlag(false);
    // Fixed so that the permission checks do not depend on the environment: a umask of 077 would
    // let just 0600 through from a requested 0644.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    SetLogToStdoutFlag(false);
    // Installs a root over standard output before the directory is deleted, so the global state no
    // longer logs to files in it. Configure leaves the trigger values alone, so a test that
    // changes them has to put them back.
    Config off = DefaultConfig();
    off.ToStdout = true;
    off.Level = CriticalLevel;  // quiet for the next test
    ASSERT_TRUE(Configure(off, osenv::Default()).ok());
    fs::remove_all(dir_);
    ::umask(old_umask_);
  }

  std::string TodaysFile() const {
    // Holds only for tests that keep the base name tessera; the date is the local one at the time
    // of the call.
    return logs_ + "/tessera-" + basisfile::LocalDate(std::chrono::system_clock::now()) + ".log";
  }

  std::string dir_, logs_, name_;
  mode_t old_umask_ = 0;
};

TEST(DefaultConfigTest, Values) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.Level, InfoLevel);
  EXPECT_TRUE(c.Selectors.empty());
  EXPECT_FALSE(c.ToStdout);
  EXPECT_TRUE(c.ToFiles);
  EXPECT_EQ(c.Files.Path, "");
  EXPECT_EQ(c.Files.Name, "");
  // 100 * 1024 * 1024, that is 100 MiB.
  EXPECT_EQ(c.Files.RotateEveryBytes, 104857600u);
  EXPECT_EQ(c.Files.KeepFiles, 10u);
  EXPECT_EQ(c.Files.Permissions, 0644u);
  EXPECT_EQ(c.Files.Interval, kit::Duration(0));
  EXPECT_TRUE(c.Files.RotateOnStartup);
  // These four equal the starting values of the atomics in global.h, so a read before Init gives
  // the same numbers as one after an Init without a section.
  EXPECT_EQ(c.ProcessorTriggerValue, 50000);
  EXPECT_EQ(c.MonitorTriggerValue, 100);
  EXPECT_EQ(c.CommonTriggerValue, 20);
  EXPECT_EQ(c.OutputQuill429TriggerValue, 50);
}

TEST_F(InitTest, NoSectionWritesTodaysFileInTheCallersDirectory) {
  Logger early = NewLogger("early");  // derived before Init: keeps discarding
  ASSERT_TRUE(Init(nullptr, logs_, name_, false, osenv::Default()).ok());
  EXPECT_EQ(logs_, dir_ + "/logs");
  EXPECT_EQ(name_, "tessera");
  Logger log = NewLogger("get_rule");
  // Goes to the root that was current before Init, so it must not show up in today's file.
  early.Error("lost");
  log.Debug("below the level");
  // Must stay directly above the Infof call, whose line number the log is expected to show.
  int line = __LINE__ + 1;
  log.Infof("starting {}...", "get_rule");
  L().Warn("unnamed");
  ASSERT_TRUE(Sync().ok());
  std::string text = ReadFile(TodaysFile());
  EXPECT_THAT(text, HasSubstr(fmt::format("\tINFO\t[get_rule]\tlogp/global_test.cc:{}\tstarting get_rule...\n", line)));
  // An unnamed logger writes no name column, so the caller follows the level at once.
  EXPECT_THAT(text, HasSubstr("\tWARN\tlogp/global_test.cc:"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("lost")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("below the level")));
  struct stat st;
  ASSERT_EQ(::stat(TodaysFile().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(InitTest, SectionOverridesAndWritesBackPathAndName) {
  std::string other = dir_ + "/elsewhere";
  // The trigger values differ from each other and from the defaults, so one stored in the wrong
  // atomic would be noticed.
  auto tree = Tree(fmt::format(R"(
level: WARNING
files:
  path: {}
  name: agent
  permissions: 0600
  keepfiles: 3
processor_trigger_value: 7
monitor_trigger_value: 8
common_trigger_value: 9
output_quill_429_trigger_value: 10
)",
                               other));
  kit::Error err = Init(tree.get(), logs_, name_, false, osenv::Default());
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(logs_, other);
  EXPECT_EQ(name_, "agent");
  EXPECT_EQ(ProcessorTriggerValue.load(), 7);
  EXPECT_EQ(MonitorTriggerValue.load(), 8);
  EXPECT_EQ(CommonTriggerValue.load(), 9);
  EXPECT_EQ(OutputQuill429TriggerValue.load(), 10);
  NewLogger("x").Info("info is below warning");
  NewLogger("x").Warn("kept");
  // Built by hand because the section's name replaces tessera, which TodaysFile() has fixed in its
  // text.
  std::string file = other + "/agent-" + basisfile::LocalDate(std::chrono::system_clock::now()) + ".log";
  std::string text = ReadFile(file);
  EXPECT_THAT(text, HasSubstr("\tkept\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("below")));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  // The directory did not exist before the Init; it is expected to be open to its owner alone,
  // with the search bit that the 0600 of the files lacks.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Defaults come back for the next Init without a section.
  Config defaults = DefaultConfig();
  // Copies, because InitWithConfig takes both by reference and may write to them. The defaults
  // leave path and name empty, so here these two fill the configuration.
  std::string p = logs_, n = name_;
  ASSERT_TRUE(InitWithConfig(defaults, p, n, false, osenv::Default()).ok());
  EXPECT_EQ(ProcessorTriggerValue.load(), 50000);
}

TEST_F(InitTest, LevelTextErrors) {
  // The prefixes show where a failure arose. Level and trigger errors come before any output is
  // built; rotator errors are wrapped twice, by BuildOutput and then by ConfigureWithOutputs. With
  // to_files off and to_stdout at its default of false, no output is left to build.
  struct {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"level: warn", "invalid level 'warn'"},
      {"level: verbose", "invalid level 'verbose'"},
      {"files:\n  permissions: 0o1777",
       "failed to build log output: failed to create file rotator: "
       "file rotator permissions mask of 1777 is invalid"},
      {"files:\n  rotateeverybytes: 0",
       "failed to build log output: failed to create file rotator: "
       "file rotator max file size must be greater than 0"},
      {"files:\n  keepfiles: 2000",
       "failed to build log output: failed to create file rotator: "
       "file rotator max backups 2000 is greater than the limit of 1024"},
      {"files:\n  interval: 500ms",
       "failed to build log output: failed to create file rotator: "
       "the minimum time interval for log rotation is 1 second"},
      {"to_files: false", "failed to build log output: invalid log output configuration"},
      {"common_trigger_value: 0", "invalid logging.common_trigger_value: 0, it must not be 0"},
  };
  // A working state first, which the failures must leave in place.
  ASSERT_TRUE(Init(nullptr, logs_, name_, false, osenv::Default()).ok());
  for (const auto& c : cases) {
    // Fresh copies for each case keep logs_ as it was for the check of today's file at the end.
    std::string p = logs_, n = name_;
    // The tree is a temporary that lives until the end of this statement, which covers the whole
    // Init call.
    kit::Error err = Init(Tree(c.yaml).get(), p, n, false, osenv::Default());
    EXPECT_THAT(err.Message(), HasSubstr(c.want)) << c.yaml;
  }
  // A new logger derives from the current root, so reaching the file shows that no failed case
  // replaced it.
  NewLogger("still").Info("working");
  EXPECT_THAT(ReadFile(TodaysFile()), HasSubstr("[still]"));
}

TEST_F(InitTest, StdoutOptionAndSetting) {
  // "-e" wins over to_files for the agent.
  SetLogToStdoutFlag(true);
  ASSERT_TRUE(Init(Tree("to_files: true").get(), logs_, name_, false, osenv::Default()).ok());
  ::testing::internal::CaptureStdout();
  NewLogger("agent").Info("to stdout");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("\tINFO\t[agent]\t"));
  EXPECT_THAT(out, HasSubstr("\tto stdout\n"));
  // Standard output needs no rotator, so the directory named in SetUp must still be missing.
  EXPECT_FALSE(fs::exists(logs_));

  // The daemon ignores it.
  ASSERT_TRUE(Init(nullptr, logs_, name_, true, osenv::Default()).ok());
  ::testing::internal::CaptureStdout();
  // The stdout flag is still set from above; files are used only because Init was told to ignore
  // it.
  NewLogger("daemon").Info("to files");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(ReadFile(TodaysFile()), HasSubstr("to files"));

  // The setting does the same as the option.
  SetLogToStdoutFlag(false);
  // Ignoring the flag does not cancel to_stdout in the section itself.
  ASSERT_TRUE(Init(Tree("to_stdout: true").get(), logs_, name_, true, osenv::Default()).ok());
  ::testing::internal::CaptureStdout();
  NewLogger("cfg").Info("setting");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("\tsetting\n"));
}

TEST_F(InitTest, DebugSelectors) {
  // debug_written lists which of the four loggers below may write debug records. A selector
  // matches the full name, so quillapi does not admit quillapi.sub; blanks around it are trimmed,
  // and * admits all four. Selecting only stdlog silences them, while an empty selector list
  // leaves debug unfiltered.
  struct Case {
    std::string yaml;
    std::vector<std::string> debug_written;
    bool stdlog;
  } cases[] = {
      {"level: debug\nselectors: [quillapi]", {"quillapi"}, false},
      {"level: debug\nselectors: [' quillapi ', get_rule]", {"quillapi", "get_rule"}, false},
      {"level: debug\nselectors: ['*']", {"quillapi", "quillapi.sub", "get_rule", "other"}, true},
      {"level: debug\nselectors: [stdlog]", {}, true},
      {"level: debug", {"quillapi", "quillapi.sub", "get_rule", "other"}, false},
      {"level: info\nselectors: ['*', stdlog]", {}, false},
  };
  for (const auto& c : cases) {
    SetLogToStdoutFlag(true);
    ASSERT_TRUE(Init(Tree(c.yaml).get(), logs_, name_, false, osenv::Default()).ok()) << c.yaml;
    // The cases run in one process, so this also shows that a true left by one case goes back to
    // false in the next.
    EXPECT_EQ(StdLogEnabled(), c.stdlog) << c.yaml;
    std::vector<std::string> written;
    for (std::string name : {"quillapi", "quillapi.sub", "get_rule", "other"}) {
      // Made anew after each Init, as a logger from the case before would still use that case's
      // filter.
      Logger l = NewLogger(name);
      ::testing::internal::CaptureStdout();
      l.Debug("d");
      l.Error("e");
      std::string out = ::testing::internal::GetCapturedStdout();
      if (out.find("\tDEBUG\t") != std::string::npos) written.push_back(name);
      // Selectors hold back debug records only; an error passes for each of the names.
      EXPECT_THAT(out, HasSubstr("\tERROR\t")) << c.yaml << " " << name;
      // IsDebug must agree with what was really written, filter included, and not just with the
      // configured level.
      EXPECT_EQ(l.IsDebug(), out.find("\tDEBUG\t") != std::string::npos);
    }
    EXPECT_EQ(written, c.debug_written) << c.yaml;
  }
}

TEST_F(InitTest, CriticalWritesErrorAndAbove) {
  SetLogToStdoutFlag(true);
  // Critical maps to the record level kError, so Error and DPanic pass while Warn is dropped.
  ASSERT_TRUE(Init(Tree("level: critical").get(), logs_, name_, false, osenv::Default()).ok());
  Logger l = NewLogger("c");
  ::testing::internal::CaptureStdout();
  l.Warn("w");
  l.Error("e");
  // With this configuration DPanic writes its record and returns; otherwise the checks below would
  // not be reached.
  l.DPanic("dp");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::Not(HasSubstr("\tWARN\t")));
  EXPECT_THAT(out, HasSubstr("\tERROR\t"));
  EXPECT_THAT(out, HasSubstr("\tDPANIC\t"));
}

TEST_F(InitTest, ExtraCoresSeeEveryRecord) {
  auto sink = std::make_shared<MemorySink>();
  Config cfg = DefaultConfig();
  // Set by hand, because ConfigureWithOutputs does not take path and name from the caller as
  // InitWithConfig does.
  cfg.Files.Path = logs_;
  cfg.Files.Name = name_;
  ASSERT_TRUE(ConfigureWithOutputs(cfg, {NewOutputCore(sink, RecordLevel::kDebug)}, osenv::Default()).ok());
  NewLogger("both").Debug("debug only in the extra core");
  NewLogger("both").Info("info in both");
  // Each core applies its own level: the memory core, at debug, takes both records, and the file
  // output, at the default info, takes one.
  EXPECT_EQ(sink->Lines().size(), 2u);
  std::string text = ReadFile(TodaysFile());
  EXPECT_THAT(text, HasSubstr("info in both"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("debug only")));
}

TEST(LevelTest, NamesAndText) {
  struct {
    std::string text;
    Level want;
  } ok[] = {{"debug", DebugLevel},
            {"info", InfoLevel},
            {"WARNING", WarnLevel},
            {"Error", ErrorLevel},
            {"critical", CriticalLevel}};
  for (const auto& c : ok) {
    // Starts from a value that no case expects, so an Unpack that changed nothing would be caught.
    Level l(9);
    ASSERT_TRUE(l.Unpack(c.text).ok()) << c.text;
    EXPECT_EQ(l, c.want);
  }
  Level l = ErrorLevel;
  // The accepted word is warning, the same one that String() gives. The refused text must also
  // leave the level as it was.
  EXPECT_EQ(l.Unpack("warn").Message(), "invalid level 'warn'");
  EXPECT_EQ(l, ErrorLevel);
  EXPECT_EQ(WarnLevel.String(), "warning");
  EXPECT_EQ(Level(7).String(), "Level(7)");
  EXPECT_EQ(*WarnLevel.MarshalJSON(), "\"warning\"");
  EXPECT_EQ(*CriticalLevel.MarshalYAML(), "critical");
  // A value without a name can still be printed by String(), but marshalling it is an error, so it
  // does not end up in written configuration.
  EXPECT_EQ(Level(-2).MarshalJSON().error().Message(), "invalid level '-2'");
  EXPECT_EQ(Level(4).MarshalYAML().error().Message(), "invalid level '4'");
  // The receiver is the threshold and the argument is the level asked about.
  EXPECT_TRUE(InfoLevel.Enabled(ErrorLevel));
  EXPECT_FALSE(InfoLevel.Enabled(DebugLevel));
  EXPECT_EQ(DebugLevel.ToRecordLevel(), RecordLevel::kDebug);
  EXPECT_EQ(WarnLevel.ToRecordLevel(), RecordLevel::kWarn);
  EXPECT_EQ(CriticalLevel.ToRecordLevel(), RecordLevel::kError);
  // A value that is no known level falls back to info.
  EXPECT_EQ(Level(42).ToRecordLevel(), RecordLevel::kInfo);
  EXPECT_EQ(CapitalName(RecordLevel::kFatal), "FATAL");
}

TEST(FileModeTest, Text) {
  // A leading 0 or 0o means octal and other digits are decimal: "420" gives 420, which is the same
  // mode as 0644.
  struct {
    std::string text;
    uint32_t want;
  } cases[] = {{"0644", 0644}, {"0o600", 0600}, {"420", 420}, {"0", 0}, {"00", 0}};
  for (const auto& c : cases) {
    FileMode m;
    ASSERT_TRUE(m.Unpack(c.text).ok()) << c.text;
    EXPECT_EQ(m.value, c.want) << c.text;
  }
  // Refused are empty text, a prefix without digits, an 8 or 9 in octal, letters, a sign, and
  // 99999999999, which exceeds the 32-bit maximum of 4294967295.
  for (std::string bad : {"", "0o", "0689", "rw-r--r--", "-1", "99999999999"}) {
    // Starts from 0644 so that the last check shows a failed Unpack keeping the former mode.
    FileMode m(0644);
    EXPECT_EQ(m.Unpack(bad).Message(), "invalid file mode '" + bad + "'");
    EXPECT_EQ(m.value, 0644u);
  }
}

}  // namespace
}  // namespace logp
