/*
 * Picks a host name for a service call. The region is checked first, then the service is looked up
 * in a fixed table, and the general host is the answer when either step finds nothing. Otherwise
 * the host is composed from the service code, the region and a suffix chosen by the dual-stack
 * setting, unless the table row names a host of its own. Variables and the region file are read
 * through the given env during the call, so a change to them takes effect on the next one.
 */
#include "nubivo-sdk/nubivoutil/default_endpoints.h"

#include <algorithm>
#include <array>
#include <map>

namespace nubivoutil {

namespace {

struct ServiceEndpointInfo {
  std::string Service;
  bool IsGlobal = false;
  std::string GlobalEndpoint;
  // Complete hosts keyed by exact region name; a match is returned as it stands, without the
  // dual-stack suffix.
  std::map<std::string, std::string> RegionEndpointMap;
};

constexpr std::array<std::string_view, 4> kBootstrapRegions = {"cn-north-1", "cn-east-1", "cn-south-1",
                                                               "ap-southeast-1"};

// "sts" and "kms" are the services this agent calls; a global and an
// underscore-named regional service stand for the platform's other rows.
const std::map<std::string, ServiceEndpointInfo, std::less<>>& Table() {
  // A function-local static is initialised once even when threads race to the first call. The
  // transparent std::less<> lets find take a string_view without building a string.
  static const auto table = [] {
    std::map<std::string, ServiceEndpointInfo, std::less<>> t;
    t["sts"] = ServiceEndpointInfo{"sts", false, "", {}};
    t["kms"] = ServiceEndpointInfo{"kms", false, "", {}};
    t["iam"] = ServiceEndpointInfo{"iam", true, "", {}};
    t["cloud_monitor"] = ServiceEndpointInfo{"cloud_monitor", false, "", {}};
    return t;
  }();
  return table;
}

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// Tries the file, then the built-in list, then the caller's set. Only the region is trimmed for
// the last two, so their entries must carry no surrounding blanks to match.
bool InBootstrapRegionList(std::string_view region, const std::set<std::string>* extra, osenv::Env& env) {
  std::string r = Trim(region);
  if (std::optional<std::string> path = env.Getenv("NUVEX_BOOTSTRAP_REGION_LIST_CONF"); path && !path->empty()) {
    // A list that cannot be read adds no region.
    kit::Result<std::string> list = osenv::ReadFileToString(env, *path);
    std::string_view rest = list ? std::string_view(*list) : std::string_view();
    while (!rest.empty()) {
      size_t end = std::min(rest.find('\n'), rest.size());
      std::string l = Trim(rest.substr(0, end));
      if (!l.empty() && l == r) return true;
      // A last line without a newline has end equal to rest.size(); the clamp keeps remove_prefix
      // within the view and ends the loop.
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  for (auto b : kBootstrapRegions) {
    if (b == r) return true;
  }
  return extra && extra->count(r) > 0;
}

// Host labels use lower case and hyphens, so "cloud_monitor" becomes "cloud-monitor"; the table is
// still searched with the code as the caller wrote it.
std::string StandardizeDomainServiceCode(std::string_view code) {
  std::string s(code);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return s;
}

}  // namespace

std::string GetDefaultEndpointByServiceInfo(std::string_view service, std::string_view region,
                                            const std::set<std::string>* extra_bootstrap,
                                            std::optional<bool> use_dual_stack, osenv::Env& env) {
  std::string host(kGeneralOpenApiHost);
  if (!InBootstrapRegionList(region, extra_bootstrap, env)) return host;
  auto it = Table().find(service);
  if (it == Table().end()) return host;
  // An unset variable is an empty optional, which compares unequal to "true" and so means off.
  bool dual = use_dual_stack ? *use_dual_stack : env.Getenv("NUVEX_ENABLE_DUALSTACK") == "true";
  std::string suffix(dual ? kDualStackApiDomainSuffix : kApiDomainSuffix);
  const ServiceEndpointInfo& info = it->second;
  std::string code = StandardizeDomainServiceCode(service);
  if (info.IsGlobal) return info.GlobalEndpoint.empty() ? code + suffix : info.GlobalEndpoint;
  auto r = info.RegionEndpointMap.find(std::string(region));
  if (r != info.RegionEndpointMap.end()) return r->second;
  return code + "." + std::string(region) + suffix;
}

}  // namespace nubivoutil
