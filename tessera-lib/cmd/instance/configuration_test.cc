/*
 * Checks how a configuration is chosen, merged, migrated and validated. Rule tests turn a YAML
 * string into a Config through Loaded and pass it to ValidateConfig or ValidatePlatformConfig, so
 * they need no files. The end-to-end tests build a Home directory and call LoadConfiguration,
 * which ties the same steps together and records a bad pushed file in a ".fail" file beside it. A
 * kit::Error tests true when it holds a failure, so ASSERT_FALSE around a call demands success.
 */
#include "cmd/instance/configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basis/metric/metric_list.h"
#include "platform/osenv/env.h"
#include "testsupport/temp_dir.h"

namespace instance {
namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Prefix of the agent.yml files that are meant to load. The tests that go through Loaded do
// without it.
constexpr const char* kBase = "output:\n  quill:\n    region: r1\n";

TEST(ConfigurationTest, NewestPushedFile) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::optional<std::string> want;
  } cases[] = {
      {{"3.yml", "10.yml", "9.yml"}, {}, "10.yml"},
      {{"05.yml", "5.yml"}, {}, "05.yml"},
      {{"7.yml", "notes.yml"}, {}, std::nullopt},
      {{"4.yml"}, {"12.yml"}, "4.yml"},
      {{"-3.yml"}, {}, std::nullopt},
      {{"+8.yml", "2.yml", "1.restart", "9.yml.fail"}, {}, "+8.yml"},
      {{}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps the files of one case from competing in the next.
    testsupport::TempDir dir;
    for (const auto& f : c.files) testsupport::WriteFileText(dir / f, "a: 1\n");
    for (const auto& d : c.dirs) ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
    auto got = FindLargestVersionYMLFile(dir.path(), osenv::Default());
    std::optional<std::string> want;
    // The result is the path including the directory, so the bare name in the table is joined to
    // it first.
    if (c.want) want = dir / *c.want;
    EXPECT_EQ(got, want) << (c.files.empty() ? "" : c.files[0]);
  }
  // A directory that does not exist means "nothing pushed", not an error.
  EXPECT_EQ(FindLargestVersionYMLFile("/nonexistent/ops", osenv::Default()), std::nullopt);
}

// The merge works key by key: the pushed file replaces heartbeat.period (10s becomes 40s), and
// get_rule.period, which it does not mention, keeps the 20s of the base file.
TEST(ConfigurationTest, PushedKeysWinAndRelativePathIsFromTheBase) {
  testsupport::TempDir dir;
  testsupport::WriteFileText(dir / "agent.yml",
                             std::string(kBase) + "heartbeat:\n  period: 10s\nget_rule:\n  period: 20s\n");
  testsupport::WriteFileText(dir / "ops.yml", "heartbeat:\n  period: 40s\n");
  EXPECT_EQ(ResolveConfigPath("agent.yml", dir.path()), dir / "agent.yml");
  EXPECT_EQ(ResolveConfigPath("/abs/x.yml", dir.path()), "/abs/x.yml");
  // The second argument is the pushed file, or std::nullopt when there is none; its keys are laid
  // over those of the first.
  auto tree = LoadYamlConfig(ResolveConfigPath("agent.yml", dir.path()), dir / "ops.yml", osenv::Default());
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  common::Config cfg = common::NewDefaultConfig();
  ASSERT_FALSE(common::UnpackConfig(**tree, &cfg));
  EXPECT_EQ(cfg.Heartbeat.Period, std::chrono::seconds(40));
  EXPECT_EQ(cfg.GetRule.Period, std::chrono::seconds(20));

  // An empty path has its own message instead of surfacing as a failure to open a file.
  auto empty = LoadYamlConfig("", std::nullopt, osenv::Default());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "configuration path is empty");
}

// Runs the steps before validation in the order they depend on: defaults first, so that absent
// keys have values; then the document's own keys; then the migration, which reads the same tree
// again and overrides what was unpacked. It does not validate, so a test can load a bad value and
// see which check refuses it.
kit::Result<common::Config> Loaded(const std::string& yaml) {
  auto tree = config::NewConfigFrom(yaml);
  if (!tree) return tree.error();
  common::Config cfg = common::NewDefaultConfig();
  if (kit::Error err = common::UnpackConfig(**tree, &cfg)) return err;
  if (kit::Error err = MigrateOldagentConfig(**tree, &cfg)) return err;
  return cfg;
}

// An oldagent section takes precedence over input.log and also reaches settings outside it: the
// registry's path and flush end up in Checkpointer, and deploy_in_container in DaemonsetMode.
TEST(ConfigurationTest, MigrationOfTheOldLayout) {
  auto cfg = Loaded(R"(
input:
  log:
    close_inactive: 60
    close_removed: true
    close_renamed: true
    close_timeout: 9
    scan_frequency: 5s
oldagent:
  scan_frequency: 3s
  enable_inotify: false
  advanced:
    CloseEOF: true
  flush:
    log_count: 77
    log_bytes: 1KiB
  deploy_in_container: true
  registry:
    path: /old/registry
    flush: 7s
  max_inotify_user_watches: 5
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const auto& log = cfg->Input.Log;
  // Both sections set this one: 5s under input.log, 3s under oldagent. The migrated value wins.
  EXPECT_EQ(log.ScanFrequency, std::chrono::seconds(3));
  EXPECT_FALSE(log.EnableInotify);
  EXPECT_EQ(log.CloseEOF, std::optional<bool>(true));
  // The four close options below are set under input.log but not under oldagent, and they come
  // back unset instead of keeping their input.log values. The plain document at the end shows that
  // close_inactive: 60 survives when there is no oldagent section.
  EXPECT_EQ(log.CloseInactive, std::nullopt);
  EXPECT_EQ(log.CloseRemoved, std::nullopt);
  EXPECT_EQ(log.CloseRenamed, std::nullopt);
  EXPECT_EQ(log.CloseTimeout, std::nullopt);
  EXPECT_EQ(log.FlushNum, 77);
  EXPECT_EQ(static_cast<int64_t>(log.FlushSize), 1024);
  EXPECT_TRUE(cfg->DaemonsetMode);
  EXPECT_EQ(cfg->Checkpointer.Path, "/old/registry");
  EXPECT_EQ(cfg->Checkpointer.CommitFrequency, std::chrono::seconds(7));

  // Without an oldagent section nothing changes.
  auto plain = Loaded("input:\n  log:\n    close_inactive: 60\n");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Input.Log.CloseInactive, std::optional<int64_t>(60));
}

// Each document breaks or just meets one rule on top of the defaults. The sizes form a chain in
// which each limit must exceed the one before: log_max_bytes, max_pb_log_size,
// max_pb_log_group_size, max_pb_log_group_list_size. So 20971521, one byte over 20MiB, fails the
// fixed ceiling, while exactly 20MiB passes it and then fails against the default max_pb_log_size.
// Intervals of a feature that is switched off are not checked.
TEST(ConfigurationTest, GeneralRules) {
  struct Case {
    const char* yaml;
    const char* want;  // empty: passes
  } cases[] = {
      {"log_max_bytes: 0", "log_max_bytes must be greater than 0"},
      {"log_max_bytes: 3", "log_max_bytes must be at least 4 bytes"},
      {"log_max_bytes: 4", ""},
      {"log_max_bytes: 20971521", "log_max_bytes must be less than or equal to 20MiB"},
      {"log_max_bytes: 20MiB", "max_pb_log_size must be greater than log_max_bytes"},
      {"max_pb_log_group_size: 8912896", "max_pb_log_group_size must be greater than max_pb_log_size"},
      {"max_pb_log_group_list_size: 9437184", "max_pb_log_group_list_size must be greater than max_pb_log_group_size"},
      {"checkpointer:\n  state_identifier: inode", "unsupport state_identifier inode"},
      {"checkpointer:\n  state_identifier: inode_only", ""},
      {"output:\n  worker_num: 0", "output.worker_num must be greater than 0, got 0"},
      {"eventloop:\n  buffer_size: -1", "eventloop.buffer_size must be greater than 0, got -1"},
      {"return_quota_queue_size: 0", "return_quota_queue_size must be greater than 0, got 0"},
      {"heartbeat:\n  period: 0s", "heartbeat.period must be greater than 0, got 0s"},
      {"get_rule:\n  period: -1s", "get_rule.period must be greater than 0, got -1s"},
      {"get_rule:\n  retry_interval: 0s", ""},  // unused without enable_retry
      {"get_rule:\n  enable_retry: true\n  retry_interval: 0s",
       "get_rule.retry_interval must be greater than 0, got 0s"},
      {"checkpointer:\n  commit_frequency: 0s", "checkpointer.commit_frequency must be greater than 0, got 0s"},
      {"monitor:\n  monitor_period: 0s", "monitor.monitor_period must be greater than 0, got 0s"},
      {"input:\n  log:\n    scan_frequency: 0s", "input.log.scan_frequency must be greater than 0, got 0s"},
      {"input:\n  log:\n    enable_scan: false\n    scan_frequency: 0s", ""},
  };
  for (const auto& c : cases) {
    auto cfg = Loaded(c.yaml);
    // A zero or negative value must get through parsing and unpacking, so that the error compared
    // below can come from ValidateConfig alone.
    ASSERT_TRUE(cfg.ok()) << c.yaml << ": " << cfg.error().Message();
    kit::Error err = ValidateConfig(&*cfg);
    // No error reads as an empty string, which is how the table marks a passing case. Comparing
    // the whole message also pins which rule reports first when a value breaks several.
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.yaml;
  }
}

// ValidateConfig takes a pointer because it also rewrites the configuration: some values are
// adjusted or replaced by a fallback instead of being refused.
TEST(ConfigurationTest, NormalisationOfValidValues) {
  // The metric is shared by the whole process, so it is cleared before its value can say something
  // about this call.
  metric::TesseraQuotaMemSizeWarn.Store(0);
  auto cfg = Loaded(R"(
quota_mem_size: 1MiB
advance:
  topic_id_allowlist: [t1, t2]
input:
  log:
    reader:
      container_stdout:
        eof_max_time: 0s
        eof_retry_time: -1s
  blocklist: ["/var/log/[x]/*.log"]
)");
  ASSERT_TRUE(cfg.ok());
  ASSERT_FALSE(ValidateConfig(&*cfg));
  // 1MiB is 1048576 bytes; it comes out as 524288, half of that, and the warning metric is set.
  EXPECT_EQ(static_cast<int64_t>(cfg->QuotaMemSize), 524288);
  EXPECT_EQ(metric::TesseraQuotaMemSizeWarn.Load(), 1);
  // Naming topics in the allowlist is enough to switch filtering on. The list becomes a map keyed
  // by topic, and the blocked side stays empty.
  EXPECT_TRUE(cfg->Advance.ShouldFilterRule);
  EXPECT_EQ(cfg->Advance.AllowedTopicID, (std::map<std::string, bool>{{"t1", true}, {"t2", true}}));
  EXPECT_TRUE(cfg->Advance.BlockedRuleID.empty());
  // Zero and negative times are not errors here: 0s becomes 5s and -1s becomes 500ms.
  EXPECT_EQ(cfg->Input.Log.Reader.ContainerStdout.EOFMaxTime, std::chrono::seconds(5));
  EXPECT_EQ(cfg->Input.Log.Reader.ContainerStdout.EOFRetryTime, std::chrono::milliseconds(500));
  // Brackets in a blocklist entry stand for themselves. "[" is rewritten as "[[]", a class holding
  // only that character, so "[x]" matches a directory of that very name; the "*" remains a
  // wildcard.
  EXPECT_EQ(cfg->Input.Blocklist, std::vector<std::string>{"/var/log/[[]x]/*.log"});
}

// The platform is passed in as facts, so the Windows rules can be checked on any host. The stdout
// cases vary the two flags: with true, false even an empty document is refused; with false, false
// "to_stdout: true" is refused; with false, true it passes.
TEST(ConfigurationTest, WindowsRules) {
  const PlatformFacts windows{filepath::Flavor::kWindows, false, true};
  struct Case {
    const char* yaml;
    PlatformFacts facts;
    const char* want;
  } cases[] = {
      {"", windows, ""},
      {"docker_mode: true", windows, "Windows supports host file collection only"},
      {"oldagent:\n  deploy_in_container: true", windows, "Windows supports host file collection only"},
      {"oldagent:\n  is_sidecar: true", windows, "Windows supports host file collection only"},
      {"input:\n  log:\n    enable_inotify: true", windows,
       "Windows requires input.log.enable_scan=true, enable_inotify=false and scan_frequency>0"},
      {"input:\n  log:\n    enable_scan: false", windows,
       "Windows requires input.log.enable_scan=true, enable_inotify=false and scan_frequency>0"},
      {"checkpointer:\n  state_identifier: inode_only", windows,
       "Windows requires native checkpoint identity including the volume serial number"},
      {"checkpointer:\n  state_identifier: native", windows, ""},
      {"",
       {filepath::Flavor::kWindows, true, false},
       "stdout logging requires a console or redirected output; use logging.to_stdout=false and "
       "logging.to_files=true for Windows services"},
      {"logging:\n  to_stdout: true",
       {filepath::Flavor::kWindows, false, false},
       "stdout logging requires a console or redirected output; use logging.to_stdout=false and "
       "logging.to_files=true for Windows services"},
      {"logging:\n  to_stdout: true", windows, ""},
      // The same configurations pass on other platforms.
      {"docker_mode: true\ncheckpointer:\n  state_identifier: inode_only", {filepath::Flavor::kPosix, true, false}, ""},
  };
  for (const auto& c : cases) {
    auto cfg = Loaded(c.yaml);
    ASSERT_TRUE(cfg.ok()) << c.yaml;
    // The general rules must accept the document first, which leaves ValidatePlatformConfig as the
    // source of the error. The oldagent cases also rely on Loaded having migrated their keys by
    // now.
    ASSERT_FALSE(ValidateConfig(&*cfg)) << c.yaml;
    // The logging section is lent as a raw pointer; cfg still owns it and has to outlive the call.
    kit::Error err = ValidatePlatformConfig(*cfg, cfg->Logging.get(), c.facts);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.yaml;
  }
}

// An agent directory with a good agent.yml and an empty ops directory. Its heartbeat of 10s serves
// as a marker: a test that reads back 10s knows that the pushed file was not applied.
struct Home {
  testsupport::TempDir dir;
  LoadOptions Options() const {
    LoadOptions o;
    // Relative on purpose, so loading depends on base_dir and not on the directory the test runs
    // in.
    o.config_path = "agent.yml";
    o.base_dir = dir.path();
    o.ops_dir = dir / "ops";
    // Fixed, so that the Windows rules stay out of these tests whatever the host is.
    o.facts.flavor = filepath::Flavor::kPosix;
    return o;
  }
  // EXPECT and not ASSERT, because the fatal form returns from the function and GoogleTest does
  // not allow it in a constructor.
  Home() {
    EXPECT_EQ(mkdir((dir / "ops").c_str(), 0755), 0);
    testsupport::WriteFileText(dir / "agent.yml", std::string(kBase) + "heartbeat:\n  period: 10s\n");
  }
};

// The good path: the pushed 45s replaces the 10s, the result names the file that was merged, and
// nothing is reported as rejected.
TEST(ConfigurationTest, GoodPushedConfigurationIsMerged) {
  Home h;
  testsupport::WriteFileText(h.dir / "ops/2.yml", "heartbeat:\n  period: 45s\n");
  auto loaded = LoadConfiguration(h.Options(), osenv::Default());
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->config.Heartbeat.Period, std::chrono::seconds(45));
  EXPECT_EQ(loaded->pushed, h.dir / "ops/2.yml");
  EXPECT_FALSE(loaded->rejected_pushed);
}

// A pushed file may fail at three stages (parsing, unpacking, validation), and each must end the
// same way: the agent starts on agent.yml alone and the reason is kept in "3.yml.fail".
TEST(ConfigurationTest, BadPushedConfigurationFallsBackAndIsNotMergedAgain) {
  const char* bad[] = {
      "output:\n  worker_num: 0\n",    // fails validation
      "heartbeat: [unclosed\n",        // does not parse
      "heartbeat:\n  period: soon\n",  // does not unpack
  };
  for (const char* pushed : bad) {
    // A new Home for each payload, since the ".fail" file of the previous one would cause 3.yml to
    // be skipped without being read.
    Home h;
    testsupport::WriteFileText(h.dir / "ops/3.yml", pushed);
    auto loaded = LoadConfiguration(h.Options(), osenv::Default());
    ASSERT_TRUE(loaded.ok()) << pushed << loaded.error().Message();
    EXPECT_EQ(loaded->config.Heartbeat.Period, std::chrono::seconds(10)) << pushed;
    EXPECT_EQ(loaded->pushed, std::nullopt);
    EXPECT_EQ(loaded->rejected_pushed, h.dir / "ops/3.yml");
    ASSERT_TRUE(Exists(h.dir / "ops/3.yml.fail")) << pushed;
    // The file holds exactly the reason returned to the caller, so the two must come from the same
    // error.
    EXPECT_EQ(testsupport::ReadFileText(h.dir / "ops/3.yml.fail"), loaded->rejected_reason.Message());
    struct stat st {};
    ASSERT_EQ(::stat((h.dir / "ops/3.yml.fail").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << pushed;  // the reason may quote a pushed value

    // The next start does not try it again.
    auto again = LoadConfiguration(h.Options(), osenv::Default());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->pushed, std::nullopt);
    EXPECT_EQ(again->rejected_pushed, h.dir / "ops/3.yml");
  }
}

// The pushed content is valid here, so only the ".fail" file beside it can explain the fallback to
// 10s.
TEST(ConfigurationTest, PushedFileWhoseOperationFailedIsSkipped) {
  Home h;
  testsupport::WriteFileText(h.dir / "ops/5.yml", "heartbeat:\n  period: 50s\n");
  testsupport::WriteFileText(h.dir / "ops/5.yml.fail", "load config fail");
  auto loaded = LoadConfiguration(h.Options(), osenv::Default());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->config.Heartbeat.Period, std::chrono::seconds(10));
  EXPECT_EQ(loaded->rejected_pushed, h.dir / "ops/5.yml");
  // Skipping must not overwrite the earlier reason.
  EXPECT_EQ(testsupport::ReadFileText(h.dir / "ops/5.yml.fail"), "load config fail");
}

TEST(ConfigurationTest, BrokenConfigFileFailsAndLeavesThePushedFileAlone) {
  Home h;
  testsupport::WriteFileText(h.dir / "agent.yml", "log_max_bytes: 0\n");
  testsupport::WriteFileText(h.dir / "ops/6.yml", "heartbeat:\n  period: 50s\n");
  auto loaded = LoadConfiguration(h.Options(), osenv::Default());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().Message(), "log_max_bytes must be greater than 0");
  EXPECT_FALSE(Exists(h.dir / "ops/6.yml.fail"));

  // A missing base file fails the load as well, even though the pushed file is still there.
  LoadOptions missing = h.Options();
  missing.config_path = "absent.yml";
  EXPECT_FALSE(LoadConfiguration(missing, osenv::Default()).ok());
}

}  // namespace
}  // namespace instance
