/*
 * Works out which IP, host name and labels the agent goes by. Init unpacks the optional section,
 * copies the labels, takes the fixed IP or asks GetIP, and then calls GetHostname; SourceIP comes
 * last of the fields because it copies the settled IP. GetIP picks one address family from the
 * machine's interfaces and hands it to ByPolicy, which tries the source the policy names and logs
 * a failure before falling back to any interface. Nothing is kept between calls beyond the
 * compiled label pattern; results go into the caller's Identity.
 */
#include "common/host/host.h"

#include <fmt/format.h>

#include "basis/config/config.h"
#include "basis/logp/global.h"
#include "common/config.h"
#include "regex/regex.h"

namespace host {

namespace {

const regex::Regex& LabelPattern() {
  // Compiled on first use and kept for the life of the process; since it is never destroyed, it
  // stays usable while other statics are torn down.
  static const regex::Regex* re = new regex::Regex(regex::MustCompile("^[a-z0-9-_]{2,128}$"));
  return *re;
}

bool ValidLabel(const std::string& piece) {
  // The pattern's "$" also matches before a final line feed; a label must
  // not end in one.
  if (!piece.empty() && piece.back() == '\n') return false;
  return LabelPattern().MatchString(piece);
}

// Keeps empty pieces: "web,,db" gives "web", "" and "db", and "web," ends in an empty piece.
// ValidLabel then refuses those, which is how stray commas in the configuration are caught.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(',', start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string JoinSpace(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += v[i];
  }
  return out;
}

// The result points into s, so it lives no longer than the text passed in.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// A flag read from text the usual way; anything unreadable is false.
bool ParseFlag(const std::optional<std::string>& v) {
  if (!v) return false;
  static const char* const kTrue[] = {"1", "t", "T", "true", "True", "TRUE"};
  for (const char* t : kTrue) {
    if (*v == t) return true;
  }
  return false;
}

logp::Logger HostLogger() { return logp::NewLogger("host"); }

kit::Result<std::string> AnyValidateIP(int family, const System& sys, const logp::Logger& log) {
  auto ip = GetAnyValidateIP(family, sys);
  if (!ip) log.Errorf("get any validate ip fail: {}", ip.error());
  return ip;
}

// Returns NODE_IP exactly as written once it parses, unlike GetByEnv, which rewrites it: "FD00::9"
// stays in capitals here. The value is not checked against family, which matters just for the
// fallback.
kit::Result<std::string> ByNodeIP(int family, const System& sys, const logp::Logger& log) {
  std::string v = sys.Getenv("NODE_IP").value_or("");
  if (ParseIP(v)) return v;
  log.Errorf("get invalidate ip: {} from environment variables NODE_IP", v);
  return AnyValidateIP(family, sys, log);
}

// The order of the tests decides: the "env:" prefix and the word "hostname" are taken before
// interface names, so an interface called hostname cannot be selected by name. Each policy branch
// ends in a return, so a named source that fails goes on to any interface and never to NODE_IP.
kit::Result<std::string> ByPolicy(std::string_view policy, int family, bool daemonset_mode, const System& sys,
                                  const logp::Logger& log) {
  if (policy.starts_with("env:")) {
    std::string_view name = TrimSpace(policy.substr(4));
    auto ip = GetByEnv(name, sys);
    if (ip) return ip;
    log.Errorf("get ip by environment variable `{}` fail: {}", name, ip.error());
    return AnyValidateIP(family, sys, log);
  }
  if (policy == "hostname") {
    auto ip = GetByHostname(family, sys);
    if (ip) return ip;
    log.Errorf("get ip by hostname fail: {}", ip.error());
    for (const char* name : {"eth0", "bond0"}) {
      ip = GetByName(name, family, sys);
      if (ip) return ip;
      log.Errorf("get ip by notwork interface `{}` fail: {}", name, ip.error());
    }
    return AnyValidateIP(family, sys, log);
  }
  if (!policy.empty()) {
    auto ip = GetByName(policy, family, sys);
    if (ip) return ip;
    log.Errorf("get ip by notwork interface `{}` fail: {}", policy, ip.error());
    return AnyValidateIP(family, sys, log);
  }
  if (daemonset_mode || ParseFlag(sys.Getenv("IS_STS_FLAG"))) return ByNodeIP(family, sys, log);
  return AnyValidateIP(family, sys, log);
}

}  // namespace

kit::Error IpLabelConfig::Validate() {
  if (!Ip.empty() && !Label.empty()) {
    return kit::Errorf("ip: {} and label: {} are configured at the same time", Ip, Label);
  }
  if (Ip.empty() && Label.empty()) return {};
  if (!Ip.empty() && !ParseIP(Ip)) return kit::Errorf("invalid ip: {}", Ip);
  if (!Label.empty()) {
    // Filled before the pieces are checked, so after an "invalid label" error both fields still
    // hold the refused text.
    labels = SplitComma(Label);
    label = JoinSpace(labels);
    for (const auto& piece : labels) {
      if (!ValidLabel(piece)) return kit::Errorf("invalid label: {}", piece);
    }
  }
  return {};
}

kit::Error Init(const config::C* section, const System& sys, const common::Config& settings, Identity& id) {
  logp::Logger log = HostLogger();
  IpLabelConfig cfg;
  if (section != nullptr) {
    if (kit::Error err = section->Unpack(cfg)) return kit::Errorf("init host info fail: {}", err);
  }
  // Labels are stored before the IP and host name are known, so a later failure leaves id partly
  // filled.
  id.Labels = cfg.labels;
  id.Label = cfg.Label;
  id.JoinedLabel = cfg.label;
  // A fixed IP is kept as written and skips GetIP, so no interface list is needed on this path.
  if (!cfg.Ip.empty()) {
    id.IP = cfg.Ip;
  } else if (kit::Error err = GetIP(cfg.IpPolicy, sys, settings.DaemonsetMode, id)) {
    return kit::Errorf("init host info fail: {}", err);
  }
  if (kit::Error err = GetHostname(sys, settings.DaemonsetMode, id)) {
    return kit::Errorf("init host info fail: {}", err);
  }
  id.SourceIP = settings.Advance.DisableSource ? std::string() : id.IP;
  log.Infof("host ip is: {}", id.IP);
  log.Infof("host name is: {}", id.Hostname);
  log.Infof("host label is: [{}]", JoinSpace(id.Labels));
  return {};
}

kit::Error GetHostname(const System& sys, bool daemonset_mode, Identity& id) {
  if (daemonset_mode) {
    std::string node = sys.Getenv("NODE_NAME").value_or("");
    if (!node.empty()) {
      id.Hostname = std::move(node);
      return {};
    }
  }
  auto name = sys.Hostname();
  if (!name) {
    HostLogger().Errorf("get hostname fail: {}", name.error());
    return name.error();
  }
  id.Hostname = std::move(*name);
  return {};
}

// The interface list is needed for the family even under an "env:" or "hostname" policy, so a
// failure to list it ends the call before any policy is tried.
kit::Error GetIP(std::string_view policy, const System& sys, bool daemonset_mode, Identity& id) {
  auto addrs = sys.InterfaceAddrs();
  if (!addrs) return addrs.error();
  auto ip = ByPolicy(policy, PreferredFamily(*addrs), daemonset_mode, sys, HostLogger());
  if (!ip) return ip.error();
  id.IP = std::move(*ip);
  return {};
}

kit::Result<std::string> GetByEnv(std::string_view name, const System& sys) {
  if (name.empty()) return kit::Error::New("empty environment variable name");
  std::string v = sys.Getenv(std::string(name)).value_or("");
  auto ip = ParseIP(v);
  if (!ip) return kit::Errorf("get invalid ip: {} from environment variable {}", v, name);
  return ip->String();
}

kit::Result<std::string> GetByHostname(int family, const System& sys) {
  auto name = sys.Hostname();
  if (!name) return kit::Errorf("get hostname fail: {}", name.error());
  auto addrs = sys.LookupHost(*name);
  if (!addrs) return kit::Errorf("look up ip of hostname: {} fail: {}", *name, addrs.error());
  return FirstValidIP(*addrs, family);
}

kit::Result<std::string> GetByName(std::string_view name, int family, const System& sys) {
  std::string n(name);
  // Asked first so that a missing interface gives its own error instead of the one for an
  // interface without a suitable address.
  if (kit::Error err = sys.InterfaceByName(n)) {
    return kit::Errorf("get specific network interface by name: {} fail: {}", name, err);
  }
  auto all = sys.InterfaceAddrs();
  if (!all) return kit::Errorf("list addresses for specific network interface by name: {} fail: {}", name, all.error());
  std::vector<InterfaceAddr> mine;
  for (auto& a : *all) {
    if (a.interface == n) mine.push_back(std::move(a));
  }
  return FirstValidIP(mine, family);
}

kit::Result<std::string> GetAnyValidateIP(int family, const System& sys) {
  auto all = sys.InterfaceAddrs();
  if (!all) return kit::Errorf("list addresses for all network interfaces fail: {}", all.error());
  return FirstValidIP(*all, family);
}

}  // namespace host
