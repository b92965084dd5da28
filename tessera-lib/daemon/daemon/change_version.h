// Version changes: the operation N.change_version that the agent writes
// into the operation directory names the version the host shall run
// ("tessera-2.5.0"). Once a minute (daemon.change_version.check_interval)
// the daemon's watch looks at the newest such operation without a result
// and, when changes are allowed here and
// the target differs from its own version, writes N.change_version.data and
// launches a copy of the installer as `run-upgrade` in an upgrade worker
// directory, its output appended to N.change_version.log. The installer
// writes N.change_version.success or .fail; the daemon writes the .fail
// itself when the launch fails or the installer ends unsuccessfully without
// a result.
//
// At most one installer runs at a time: the one-upgrade lock is taken by
// the watch task when it launches one and released by the waiter task when
// that installer has ended, so it has no owning task (an atomic flag).
//
// The pieces here are plain functions and records; the watch and the launch
// are methods of TesseraDaemon (daemon.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basis/config/config.h"
#include "common/config.h"
#include "kit/result.h"
#include "kit/version.h"
#include "platform/osenv/env.h"

namespace tesseradaemon {

// What the launch hands on to the installer, from the daemon's command
// line, and the daemon's own version.
struct ChangeVersionOptions {
  std::string version_text = std::string(kit::VersionText());
  std::string cpu = "200%";
  std::string memory = "2G";
  std::string package_url_template;
  std::string package_public_key;
  // The configuration as loaded at start (null: an empty one).
  std::shared_ptr<const config::C> raw_config;
};

// The state of version changes. The texts are the watch task's alone; the
// lock is shared with the waiter task that releases it.
struct ChangeVersionConfig {
  std::atomic_flag upgrading;  // the one-upgrade lock: set while an installer runs

  std::string quill_region;
  std::string obrix_region;
  // The operation being handled and its files.
  std::string path;
  std::string success_path;
  std::string fail_path;
  std::string log_path_pattern;  // <ops>/%d.change_version.log
  std::string log_path;
  std::string data_path_pattern;  // <ops>/%d.change_version.data
  std::string data_path;
  std::string target_version;   // without its prefix: 2.5.0
  std::string current_version;  // the daemon's, without its prefix
  // The script of the version change of other systems: logged, not used
  // here.
  std::string sh_path;
  std::string debug_sh_path;
  std::string debug_download_address;

  // Takes the lock without waiting: false when it is held.
  bool TryLock() { return !upgrading.test_and_set(std::memory_order_acquire); }
  void Unlock() { upgrading.clear(std::memory_order_release); }
};

// The content of N.change_version.data.
struct ChangeVersionData {
  std::string StartTime;  // RFC 3339, local time, nanoseconds without trailing zeros
  std::string QuillRegion;
  std::string ObrixRegion;
  std::string CurrentVersion;
  std::string TargetVersion;
};

// The JSON object, one member per line indented by a tab, keys in the order
// of the record; bytes that are not UTF-8 become U+FFFD.
std::string MarshalChangeVersionData(const ChangeVersionData& data);

// -1, 0 or 1 as the dotted version `a` is below, equal to or above `b`;
// missing or unreadable parts count as 0 (2.4.6 equals 2.4.6.0, 2.x equals
// 2.0).
int CompareVersions(std::string_view a, std::string_view b);

struct PackageRegions {
  std::string quill;
  std::string obrix;
};

// The package regions of a log-service region: the test environment's
// names for the regions of the two test sets, else the region itself.
PackageRegions MapRegion(const common::VersionChange& settings, const std::string& region);

// The package addresses of the target version: the one address of a
// template when one is given, else one per domain of the settings' built-in
// addresses (the regions must be lower-case words joined by hyphens:
// "invalid package Region"). Every address is checked as the installer
// checks it.
kit::Result<std::vector<std::string>> WindowsUpgradeURLs(const common::VersionChange& settings,
                                                         const std::string& version, const PackageRegions& regions,
                                                         const std::string& url_template);

// Records that the installer of the operation `path` ended unsuccessfully
// (`failure`): writes path.fail, unless path.success or path.fail exists.
kit::Error RecordWindowsUpgradeFailure(osenv::Env& env, const std::string& path, const std::string& failure);

}  // namespace tesseradaemon
