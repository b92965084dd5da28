/*
 * Turns YAML files into a checked common::Config. LoadConfiguration picks the highest numbered
 * pushed file and runs LoadOnce, which loads the tree, unpacks it over the defaults, copies
 * old-layout values across and validates, in that order, because each step works on what the
 * previous one left in the config. If a pass with a pushed file fails, a second pass uses the main
 * file alone, and only when that succeeds is a ".fail" file written next to the pushed one. That
 * marker is the state kept between starts: a later start that finds it skips the pushed file.
 * Validation also changes the config and sets process-wide metrics, so it is more than a check.
 */
#include "cmd/instance/configuration.h"

#include <algorithm>
#include <charconv>

#include "basis/file/safe_file_rotate.h"
#include "basis/logp/config.h"
#include "basis/metric/metric_list.h"
#include "common/util/paths.h"

namespace instance {
namespace {

constexpr filepath::Flavor kF = filepath::kHostFlavor;
constexpr int64_t k20MiB = 20 * 1024 * 1024;
// A record shorter than this cannot hold a line and its terminator; the
// reader's buffers would be sized so that nothing is ever read.
constexpr int64_t kMinLogMaxBytes = 4;

// The whole text must be a decimal number: "12a", an empty string and a value beyond int64 all
// give nullopt. std::from_chars accepts a leading minus but no plus, so one plus is removed first
// and "+7" reads as 7.
std::optional<int64_t> ParseWholeNumber(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Makes a lookup set out of a list. Duplicates collapse into one key, and a listed key always maps
// to true, so presence alone carries the meaning.
std::map<std::string, bool> ToBoolMap(const std::vector<std::string>& v) {
  std::map<std::string, bool> m;
  for (const auto& s : v) m[s] = true;
  return m;
}

// Enforces a strictly rising chain: log_max_bytes < max_pb_log_size < max_pb_log_group_size <
// max_pb_log_group_list_size. Equal neighbours are refused, while log_max_bytes itself may be
// exactly 20 MiB (20971520).
kit::Error ValidateLogMaxBytes(common::Config* cfg) {
  int64_t max = cfg->LogMaxBytes;
  if (max <= 0) return kit::Errorf("log_max_bytes must be greater than 0");
  if (max < kMinLogMaxBytes) return kit::Errorf("log_max_bytes must be at least {} bytes", kMinLogMaxBytes);
  if (max > k20MiB) return kit::Errorf("log_max_bytes must be less than or equal to 20MiB");
  if (cfg->MaxPbLogSize <= max) return kit::Errorf("max_pb_log_size must be greater than log_max_bytes");
  if (cfg->MaxPbLogGroupSize <= cfg->MaxPbLogSize) {
    return kit::Errorf("max_pb_log_group_size must be greater than max_pb_log_size");
  }
  if (cfg->MaxPbLogGroupListSize <= cfg->MaxPbLogGroupSize) {
    return kit::Errorf("max_pb_log_group_list_size must be greater than max_pb_log_group_size");
  }
  // The quota is forced to equal log_max_bytes instead of being refused. With log_max_bytes
  // 1048576 and a quota of 2097152, the quota becomes 1048576 and the metric records that the
  // configured value was overridden.
  if (cfg->QuotaMemSize != max) {
    cfg->QuotaMemSize = cfg->LogMaxBytes;
    metric::TesseraQuotaMemSizeWarn.Store(1);
  }
  return {};
}

// An empty identifier passes and is left empty in the config. The comparison is exact, so "Native"
// is refused.
kit::Error ValidateCheckpointer(const common::Config& cfg) {
  const std::string& id = cfg.Checkpointer.StateIdentifier;
  if (!id.empty() && id != "native" && id != "inode_only") return kit::Errorf("unsupport state_identifier {}", id);
  return {};
}

// Replaces the list with the paths its entries resolve to. On failure the list keeps its old
// content, because it is assigned only after ResolvePaths has succeeded.
kit::Error ResolveList(const common::Config& cfg, std::vector<std::string>* list) {
  if (list->empty()) return {};
  std::vector<std::string> patterns;
  for (const auto& entry : *list) {
    std::string p;
    for (char c : entry) {
      // A bracket in an entry is meant literally, so it becomes a character class holding only
      // itself: "/var/app[1].log" turns into "/var/app[[]1].log". Other characters pass unchanged,
      // so "*" and "?" keep their pattern meaning.
      if (c == '[') {
        p += "[[]";
      } else {
        p += c;
      }
    }
    patterns.push_back(std::move(p));
  }
  util::ResolveOptions opts = util::ResolveOptionsOf(cfg);
  // Set after ResolveOptionsOf so that it overrides whatever the configuration gave: these lists
  // are resolved outside container mode even when the agent runs in one.
  opts.container_mode = false;
  auto resolved = util::ResolvePaths(patterns, util::kNoInputType, opts);
  if (!resolved) return resolved.error();
  *list = std::move(*resolved);
  return {};
}

// Unlike the periods in ValidatePositiveSettings, a zero or negative container-stdout time is not
// an error: it falls back to 5 s or 500 ms.
kit::Error ValidateInput(common::Config* cfg) {
  auto& cs = cfg->Input.Log.Reader.ContainerStdout;
  if (cs.EOFMaxTime <= kit::Duration::zero()) cs.EOFMaxTime = std::chrono::seconds(5);
  if (cs.EOFRetryTime <= kit::Duration::zero()) cs.EOFRetryTime = std::chrono::milliseconds(500);
  if (kit::Error err = ResolveList(*cfg, &cfg->Input.Blocklist)) return err;
  return ResolveList(*cfg, &cfg->Input.Allowlist);
}

void ValidateAdvance(common::Config* cfg) {
  auto& a = cfg->Advance;
  a.AllowedTopicID = ToBoolMap(a.TopicIDAllowlist);
  a.AllowedRuleID = ToBoolMap(a.RuleIDAllowlist);
  a.BlockedTopicID = ToBoolMap(a.TopicIDBlocklist);
  a.BlockedRuleID = ToBoolMap(a.RuleIDBlocklist);
  // One non-empty list of the four is enough to turn filtering on. With all four empty the flag is
  // false, so empty maps need not be read as "nothing allowed".
  a.ShouldFilterRule = !a.TopicIDAllowlist.empty() || !a.RuleIDAllowlist.empty() || !a.TopicIDBlocklist.empty() ||
                       !a.RuleIDBlocklist.empty();
}

// Counts and periods that components divide by, size queues with or drive
// tickers with: zero or less would loop without pause, leave batches unsent
// or stop the process later, so the start refuses them.
kit::Error ValidatePositiveSettings(const common::Config& cfg) {
  struct Count {
    const char* key;
    int64_t value;
  };
  const Count counts[] = {
      {"output.worker_num", cfg.Output.WorkerNum},
      {"eventloop.buffer_size", cfg.EventLoop.BufferSize},
      {"return_quota_queue_size", cfg.ReturnQuotaQueueSize},
  };
  for (const auto& c : counts) {
    if (c.value <= 0) return kit::Errorf("{} must be greater than 0, got {}", c.key, c.value);
  }
  // `used` ties a period to the switch of its feature. With EnableRetry off, a
  // get_rule.retry_interval of 0 passes; with it on, the same value is refused.
  struct Period {
    const char* key;
    kit::Duration value;
    bool used;
  };
  const auto& log = cfg.Input.Log;
  const Period periods[] = {
      {"get_rule.period", cfg.GetRule.Period, true},
      {"get_rule.retry_interval", cfg.GetRule.RetryInterval, cfg.GetRule.EnableRetry},
      {"heartbeat.period", cfg.Heartbeat.Period, true},
      {"service_logging.period", cfg.ServiceLogging.Period, true},
      {"qcm_meta.interval", cfg.QcmMeta.Interval, cfg.QcmMeta.Enable},
      {"return_quota_check_interval", cfg.ReturnQuotaCheckInterval, true},
      {"monitor.monitor_period", cfg.Monitor.MonitorPeriod, true},
      {"checkpointer.commit_frequency", cfg.Checkpointer.CommitFrequency, true},
      {"checkpointer.clean_frequency", cfg.Checkpointer.CleanFrequency, true},
      {"input.log.scan_frequency", log.ScanFrequency, log.EnableScan},
      {"input.log.close_frequency", log.CloseFrequency, true},
      {"input.log.watch_event_aggregation_period", log.WatchEventAggregationPeriod, log.EnableInotify},
      {"input.log.harvester_wait_check_frequency", log.HarvesterWaitCheckFrequency, true},
      {"input.log.metric_check_frequency", log.MetricCheckFrequency, true},
      {"input.log.harvester_check_frequency", log.HarvesterCheckFrequency, true},
      {"input.log.state_check_frequency", log.StateCheckFrequency, true},
  };
  // Table order decides which key is reported when several are bad, since the first failure
  // returns.
  for (const auto& p : periods) {
    if (p.used && p.value <= kit::Duration::zero()) {
      return kit::Errorf("{} must be greater than 0, got {}", p.key, kit::FormatDuration(p.value));
    }
  }
  return {};
}

// Only ever stores 1. A mode that is off leaves its metric as it was rather than clearing it.
void HandleMetricConfig(const common::Config& cfg) {
  if (cfg.DaemonsetMode) metric::TesseraDaemonsetMode.Store(1);
  if (cfg.SidecarMode) metric::TesseraSidecarMode.Store(1);
  if (cfg.Nuvex.QKC) metric::TesseraNuvexQkc.Store(1);
  if (cfg.Nuvex.QXI) metric::TesseraNuvexQxi.Store(1);
  if (cfg.Nuvex.QCM) metric::TesseraNuvexQcm.Store(1);
}

// Marks a pushed configuration as failed, so that it is not merged again
// and the heartbeat reports the failure to the log service.
void MarkPushedFailed(const std::string& pushed, const kit::Error& why, osenv::Env& env) {
  // Best effort: when even this write fails, the next start tries the
  // pushed file again and fails over to the -c file again. The reason may
  // quote a value of the pushed configuration: the agent's user reads it
  // only.
  (void)basisfile::WriteFileAtomic(env, pushed + ".fail", why.Message(), {.perm = 0600, .temp_path = {}});
}

}  // namespace

// One stray name voids the search: with "3.yml" and "notes.yml" present the result is none, not 3.
// Directories, negative numbers and names without the suffix are merely passed over.
std::optional<std::string> FindLargestVersionYMLFile(const std::string& ops_dir, osenv::Env& env) {
  auto entries = env.ListDir(ops_dir);
  if (!entries) return std::nullopt;
  std::vector<osenv::DirEntry> sorted = *entries;
  // Sorting makes ties independent of listing order: "007.yml" and "7.yml" both read as 7, and
  // "007.yml" comes first and wins.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::optional<int64_t> best;
  std::string best_name;
  for (const auto& e : sorted) {
    if (e.type == osenv::FileType::kDirectory) continue;
    std::string_view name = e.name;
    // The length test keeps size() - 4 from wrapping around on short names. Markers such as
    // "12.yml.fail" end differently and drop out here, so they never reach the number parse that
    // would void the search.
    if (name.size() < 4 || name.substr(name.size() - 4) != ".yml") continue;
    auto n = ParseWholeNumber(name.substr(0, name.size() - 4));
    if (!n) return std::nullopt;
    if (*n < 0) continue;
    // Compares numbers, not names, so 10 beats 9 although "10.yml" sorts first. The strict
    // comparison keeps the earlier name on equal numbers.
    if (!best || *n > *best) {
      best = *n;
      best_name = e.name;
    }
  }
  if (!best) return std::nullopt;
  return filepath::Join(kF, {ops_dir, best_name});
}

// An empty path is returned as is. Joining it would yield the base directory and hide the
// "configuration path is empty" error of LoadYamlConfig.
std::string ResolveConfigPath(const std::string& config_path, const std::string& base_dir) {
  if (config_path.empty() || filepath::IsAbs(kF, config_path)) return config_path;
  return filepath::Join(kF, {base_dir, config_path});
}

kit::Result<std::shared_ptr<config::C>> LoadYamlConfig(const std::string& path,
                                                       const std::optional<std::string>& pushed, osenv::Env& env) {
  if (path.empty()) return kit::Errorf("configuration path is empty");
  if (pushed) return config::LoadFiles({path, *pushed}, env);
  return config::LoadFile(path, env);
}

// Runs after the current keys were unpacked, so an old value that is present overwrites the
// current key even when both are set. A tree without the old section leaves *cfg untouched.
kit::Error MigrateOldagentConfig(const config::C& tree, common::Config* cfg) {
  OldagentConfig old;
  if (kit::Error err = tree.Unpack(old)) return err;
  if (!old.Oldagent) return {};
  const Oldagent& o = *old.Oldagent;
  auto& log = cfg->Input.Log;
  if (o.ScanFrequency) log.ScanFrequency = *o.ScanFrequency;
  if (o.ScanTimeout) log.ScanTimeout = *o.ScanTimeout;
  if (o.MaxRotateQueueSize) log.MaxRotateQueueSize = *o.MaxRotateQueueSize;
  if (o.EnableInotify) log.EnableInotify = *o.EnableInotify;
  // These five are copied without a presence test, unlike the other settings. A section naming
  // only CloseEOF therefore also clears a CloseInactive that input.log had set.
  if (o.Advanced) {
    log.CloseInactive = o.Advanced->CloseInactive;
    log.CloseRemoved = o.Advanced->CloseRemoved;
    log.CloseRenamed = o.Advanced->CloseRenamed;
    log.CloseEOF = o.Advanced->CloseEOF;
    log.CloseTimeout = o.Advanced->CloseTimeout;
  }
  if (o.Flush) {
    if (o.Flush->LogCount) log.FlushNum = *o.Flush->LogCount;
    if (o.Flush->LogBytes) log.FlushSize = *o.Flush->LogBytes;
    if (o.Flush->Timeout) log.FlushTimeout = *o.Flush->Timeout;
  }
  if (o.DeployInContainer) cfg->DaemonsetMode = *o.DeployInContainer;
  if (o.IsSidecar) cfg->SidecarMode = *o.IsSidecar;
  if (o.Registry) {
    if (o.Registry->Path) cfg->Checkpointer.Path = *o.Registry->Path;
    if (o.Registry->Flush) cfg->Checkpointer.CommitFrequency = *o.Registry->Flush;
  }
  if (o.Autodiscover) {
    const auto& a = *o.Autodiscover;
    if (a.Providers) cfg->Autodiscover.Providers = *a.Providers;
    if (a.Rename) cfg->Autodiscover.Rename = *a.Rename;
    if (a.Drop) cfg->Autodiscover.Drop = *a.Drop;
    if (a.Tag) cfg->Autodiscover.Tag = *a.Tag;
  }
  return {};
}

// Runs after migration, so values from the old layout meet the same rules. The mode metrics come
// last so that a config refused by an earlier rule does not set them.
kit::Error ValidateConfig(common::Config* cfg) {
  if (kit::Error err = ValidateLogMaxBytes(cfg)) return err;
  if (kit::Error err = ValidateCheckpointer(*cfg)) return err;
  if (kit::Error err = ValidateInput(cfg)) return err;
  ValidateAdvance(cfg);
  if (kit::Error err = ValidatePositiveSettings(*cfg)) return err;
  HandleMetricConfig(*cfg);
  return {};
}

kit::Error ValidatePlatformConfig(const common::Config& cfg, const config::C* logging, const PlatformFacts& facts) {
  if (facts.flavor != filepath::Flavor::kWindows) return {};
  // Either source is enough: the command-line flag or the logging section. A missing section
  // leaves the flag to decide.
  bool to_stdout = facts.log_to_stdout_flag;
  if (logging != nullptr) {
    logp::Config lc;
    if (kit::Error err = logging->Unpack(lc)) return err;
    to_stdout = to_stdout || lc.ToStdout;
  }
  if (to_stdout && !facts.has_stdout) {
    return kit::Errorf(
        "stdout logging requires a console or redirected output; use logging.to_stdout=false and "
        "logging.to_files=true for Windows services");
  }
  if (cfg.DaemonsetMode || cfg.DockerMode || cfg.SidecarMode)
    return kit::Errorf("Windows supports host file collection only");
  const auto& log = cfg.Input.Log;
  if (!log.EnableScan || log.EnableInotify || log.ScanFrequency <= kit::Duration::zero()) {
    return kit::Errorf("Windows requires input.log.enable_scan=true, enable_inotify=false and scan_frequency>0");
  }
  const std::string& id = cfg.Checkpointer.StateIdentifier;
  // Narrower than ValidateCheckpointer: "inode_only" passes there but is refused here, while empty
  // is accepted by both.
  if (!id.empty() && id != "native") {
    return kit::Errorf("Windows requires native checkpoint identity including the volume serial number");
  }
  return {};
}

// Writes no marker and does not retry, so a caller can try a pushed file without lasting effect on
// the ops directory.
kit::Result<LoadedConfig> LoadOnce(const LoadOptions& opts, const std::optional<std::string>& pushed, osenv::Env& env) {
  LoadedConfig out;
  out.pushed = pushed;
  auto tree = LoadYamlConfig(ResolveConfigPath(opts.config_path, opts.base_dir), pushed, env);
  if (!tree) return tree.error();
  out.tree = *tree;
  out.config = common::NewDefaultConfig();
  if (kit::Error err = common::UnpackConfig(*out.tree, &out.config)) return err;
  if (kit::Error err = MigrateOldagentConfig(*out.tree, &out.config)) return err;
  if (kit::Error err = ValidateConfig(&out.config)) return err;
  if (opts.platform_rules) {
    if (kit::Error err = ValidatePlatformConfig(out.config, out.config.Logging.get(), opts.facts)) return err;
  }
  return out;
}

kit::Result<LoadedConfig> LoadConfiguration(const LoadOptions& opts, osenv::Env& env) {
  std::optional<std::string> pushed;
  std::optional<std::string> skipped;
  kit::Error skipped_reason;
  // Without a main path no pushed file is looked up. LoadOnce then fails on the empty path, and no
  // pushed file gets blamed for it.
  if (!opts.ops_dir.empty() && !opts.config_path.empty()) {
    pushed = FindLargestVersionYMLFile(opts.ops_dir, env);
    // A marked file is not replaced by the next lower number: with 5.yml, 5.yml.fail and 4.yml,
    // the agent starts on the main file alone.
    if (pushed && env.Stat(*pushed + ".fail").ok()) {
      skipped = pushed;
      skipped_reason = kit::Errorf("its operation failed before ({}.fail exists)", *pushed);
      pushed.reset();
    }
  }
  auto loaded = LoadOnce(opts, pushed, env);
  if (!loaded && pushed) {
    kit::Error why = loaded.error();
    auto alone = LoadOnce(opts, std::nullopt, env);
    // When the -c file fails on its own too, the fault is not the pushed
    // file's: report the -c file's error and leave the pushed file alone.
    if (!alone) return alone.error();
    MarkPushedFailed(*pushed, why, env);
    alone->rejected_pushed = pushed;
    alone->rejected_reason = why;
    return alone;
  }
  // Reached with a skipped file only when the marker was found above. The rejection travels with a
  // successful result; if loading failed, the caller gets just the load error.
  if (loaded && skipped) {
    loaded->rejected_pushed = skipped;
    loaded->rejected_reason = skipped_reason;
  }
  return loaded;
}

}  // namespace instance
