// Loading the agent's configuration: the YAML file of option -c, merged with
// the newest configuration the log service pushed into the ops directory,
// unpacked over the built-in defaults, migrated from the old "oldagent"
// layout and validated.
//
// A pushed configuration is trusted only as far as it works: one whose
// operation already failed (<N>.yml.fail exists) is not merged, and one that
// does not load, unpack or validate is marked failed (<N>.yml.fail holds the
// error) and the agent starts on the -c file alone, so a bad push cannot keep
// the agent from starting again and again.
//
// Main task only, during start-up; nothing here logs (logging is not yet
// configured). Results to report later are returned.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basis/config/config.h"
#include "basis/filepath/filepath.h"
#include "platform/osenv/env.h"
#include "brisa/describe.h"
#include "common/config.h"
#include "kit/result.h"

namespace instance {

// The path of the newest pushed configuration in `ops_dir`: the file
// "<N>.yml" with the largest N >= 0 (first in name order on equal numbers);
// none when the directory cannot be listed, has none, or holds a ".yml" file
// whose name before the suffix is not a whole number.
std::optional<std::string> FindLargestVersionYMLFile(const std::string& ops_dir, osenv::Env& env);

// The -c path as the agent reads it: as given when absolute, else relative
// to `base_dir`.
std::string ResolveConfigPath(const std::string& config_path, const std::string& base_dir);

// Loads the file at `path` (already resolved), merged with `pushed` when
// given (the pushed file's keys win), from `env`. Fails with
// "configuration path is empty" on an empty path; load errors are returned
// unchanged.
kit::Result<std::shared_ptr<config::C>> LoadYamlConfig(const std::string& path,
                                                       const std::optional<std::string>& pushed, osenv::Env& env);

// The old layout, read only to copy its values onto the current keys.
struct Advanced {
  std::optional<int64_t> CloseInactive;
  std::optional<bool> CloseRemoved;
  std::optional<bool> CloseRenamed;
  std::optional<bool> CloseEOF;
  std::optional<int64_t> CloseTimeout;
};
BRISA_DESCRIBE_BEGIN(Advanced, "instance.Advanced")
  BRISA_FIELD(CloseInactive, R"(config:"CloseInactive")")
  BRISA_FIELD(CloseRemoved, R"(config:"CloseRemoved")")
  BRISA_FIELD(CloseRenamed, R"(config:"CloseRenamed")")
  BRISA_FIELD(CloseEOF, R"(config:"CloseEOF")")
  BRISA_FIELD(CloseTimeout, R"(config:"CloseTimeout")")
BRISA_DESCRIBE_END()

struct Flush {
  std::optional<int64_t> LogCount;
  std::optional<cfgtype::ByteSize> LogBytes;
  std::optional<kit::Duration> Timeout;
};
BRISA_DESCRIBE_BEGIN(Flush, "instance.Flush")
  BRISA_FIELD(LogCount, R"(config:"log_count")")
  BRISA_FIELD(LogBytes, R"(config:"log_bytes")")
  BRISA_FIELD(Timeout, R"(config:"timeout")")
BRISA_DESCRIBE_END()

struct Registry {
  std::optional<std::string> Path;
  std::optional<kit::Duration> Flush;
};
BRISA_DESCRIBE_BEGIN(Registry, "instance.Registry")
  BRISA_FIELD(Path, R"(config:"path")")
  BRISA_FIELD(Flush, R"(config:"flush")")
BRISA_DESCRIBE_END()

struct Autodiscover {
  std::optional<common::Rename> Rename;
  std::optional<common::Drop> Drop;
  std::optional<common::Tag> Tag;
  std::optional<std::vector<std::shared_ptr<config::C>>> Providers;
};
BRISA_DESCRIBE_BEGIN(Autodiscover, "instance.Autodiscover")
  BRISA_FIELD(Rename, R"(config:"rename")")
  BRISA_FIELD(Drop, R"(config:"drop")")
  BRISA_FIELD(Tag, R"(config:"tag")")
  BRISA_FIELD(Providers, R"(config:"providers")")
BRISA_DESCRIBE_END()

struct Oldagent {
  std::optional<kit::Duration> ScanFrequency;
  std::optional<kit::Duration> ScanTimeout;
  std::optional<int64_t> MaxRotateQueueSize;
  std::optional<bool> EnableInotify;
  std::optional<int64_t> MaxInotifyUserWatches;
  std::optional<int64_t> MaxInotifyUserInstances;
  std::optional<instance::Advanced> Advanced;
  std::optional<instance::Flush> Flush;
  std::optional<bool> DeployInContainer;
  std::optional<bool> IsSidecar;
  std::optional<instance::Registry> Registry;
  std::optional<instance::Autodiscover> Autodiscover;
};
BRISA_DESCRIBE_BEGIN(Oldagent, "instance.Oldagent")
  BRISA_FIELD(ScanFrequency, R"(config:"scan_frequency")")
  BRISA_FIELD(ScanTimeout, R"(config:"scan_timeout")")
  BRISA_FIELD(MaxRotateQueueSize, R"(config:"max_rotate_queue_size")")
  BRISA_FIELD(EnableInotify, R"(config:"enable_inotify")")
  BRISA_FIELD(MaxInotifyUserWatches, R"(config:"max_inotify_user_watches")")
  BRISA_FIELD(MaxInotifyUserInstances, R"(config:"max_inotify_user_instances")")
  BRISA_FIELD(Advanced, R"(config:"advanced")")
  BRISA_FIELD(Flush, R"(config:"flush")")
  BRISA_FIELD(DeployInContainer, R"(config:"deploy_in_container")")
  BRISA_FIELD(IsSidecar, R"(config:"is_sidecar")")
  BRISA_FIELD(Registry, R"(config:"registry")")
  BRISA_FIELD(Autodiscover, R"(config:"autodiscover")")
BRISA_DESCRIBE_END()

struct OldagentConfig {
  std::optional<instance::Oldagent> Oldagent;
};
BRISA_DESCRIBE_BEGIN(OldagentConfig, "instance.OldagentConfig")
  BRISA_FIELD(Oldagent, R"(config:"oldagent")")
BRISA_DESCRIBE_END()

// Copies the members of the tree's "oldagent" section that are present onto
// their current keys in *cfg. When "oldagent.advanced" is present, the five
// close settings of input.log all take its members (absent ones unset).
kit::Error MigrateOldagentConfig(const config::C& tree, common::Config* cfg);

// The general rules, in order, first failure returned; normalises *cfg
// (quota_mem_size, the container-stdout times, the allow and block lists,
// the rule filters) and sets the mode metrics. Values that would make a
// component loop, never send or stop the process (zero sizes, zero worker
// counts, zero periods) are refused with the key's name.
kit::Error ValidateConfig(common::Config* cfg);

// What the platform rules look at besides the configuration.
struct PlatformFacts {
  filepath::Flavor flavor = filepath::kHostFlavor;
  bool log_to_stdout_flag = false;  // option -e
  bool has_stdout = true;           // platform::HasStdout()
};

// The rules of the Windows platform (nothing to check on other flavours).
// `logging` is the tree's logging section (null when absent).
kit::Error ValidatePlatformConfig(const common::Config& cfg, const config::C* logging, const PlatformFacts& facts);

// The outcome of LoadConfiguration.
struct LoadedConfig {
  std::shared_ptr<config::C> tree;
  common::Config config;
  // The pushed file that was merged, if any.
  std::optional<std::string> pushed;
  // A pushed file that was left out, and why; to be logged once logging is
  // up.
  std::optional<std::string> rejected_pushed;
  kit::Error rejected_reason;
};

struct LoadOptions {
  std::string config_path;  // option -c as given
  std::string base_dir;     // what a relative -c is relative to
  std::string ops_dir;      // empty: no pushed configuration is merged
  bool platform_rules = true;
  PlatformFacts facts;
};

// One pass of the sequence below with the given pushed file (none: the -c
// file alone); a failure is returned and nothing is marked. The supervisor
// checks a pushed file with it before it restarts the agent. The files are
// those of `env`.
kit::Result<LoadedConfig> LoadOnce(const LoadOptions& opts, const std::optional<std::string>& pushed, osenv::Env& env);

// The whole sequence: load (with the newest usable pushed file), unpack over
// the built-in defaults, migrate, validate by the general and, when asked,
// the platform rules. A pushed file that breaks any step is marked failed
// and the sequence is run again on the -c file alone.
kit::Result<LoadedConfig> LoadConfiguration(const LoadOptions& opts, osenv::Env& env);

}  // namespace instance
