/*
 * Finds the endpoint of a service from a YAML file and completes endpoints that lack a scheme.
 * Load reads the file, Decode turns it into a map, and EndpointFor looks services up in that map.
 * A resolver that was never loaded still answers, with the general host. AddScheme is independent
 * of the resolver, whose URLs are returned as written in the file.
 */
#include "nubivo-sdk/endpoints/endpoints.h"

#include <yaml-cpp/yaml.h>

#include <string>

#include "nubivo-sdk/nubivoutil/default_endpoints.h"
#include "platform/osenv/env.h"
#include "platform/osenv/error.h"

namespace endpoints {

void Options::Set(const std::vector<std::function<void(Options&)>>& opts) {
  for (const auto& f : opts) f(*this);
}

namespace {

// Works on a local map, so a bad entry late in the text leaves nothing half done. yaml-cpp reports
// syntax errors and failed conversions by exception; the catch below turns both into an error
// value.
kit::Result<std::map<std::string, std::shared_ptr<ServiceEndpointInfo>>> Decode(const std::string& text) {
  std::map<std::string, std::shared_ptr<ServiceEndpointInfo>> out;
  try {
    YAML::Node doc = YAML::Load(text);
    // An empty document is valid and gives an empty map.
    if (doc.IsNull()) return out;
    if (!doc.IsMap()) return kit::Error::New("yaml: the endpoint config is not a mapping");
    for (const auto& kv : doc) {
      // An entry without a value keeps these defaults: not global and no regions, so its lookups
      // end at the general host.
      auto info = std::make_shared<ServiceEndpointInfo>();
      const YAML::Node& v = kv.second;
      if (!v.IsNull() && !v.IsMap()) {
        return kit::Error::New(fmt::format("yaml: entry {} is not a mapping", kv.first.as<std::string>()));
      }
      if (v.IsMap()) {
        if (v["Service"]) info->Service = v["Service"].as<std::string>();
        if (v["IsGlobal"]) info->IsGlobal = v["IsGlobal"].as<bool>();
        if (v["GlobalEndpoint"]) info->GlobalEndpoint = v["GlobalEndpoint"].as<std::string>();
        if (v["RegionEndpointMap"] && !v["RegionEndpointMap"].IsNull()) {
          info->RegionEndpointMap = v["RegionEndpointMap"].as<std::map<std::string, std::string>>();
        }
      }
      out[kv.first.as<std::string>()] = std::move(info);
    }
  } catch (const YAML::Exception& e) {
    return kit::Error::New(fmt::format("yaml: {}", e.what()));
  }
  return out;
}

}  // namespace

kit::Error FileEndpointConfigResolver::Load(osenv::Env& env) {
  auto file = env.NewReadableFile(Path);
  if (!file) return kit::Errorf("open {} fail: {}", Path, osenv::Errno(osenv::ErrnoOf(file.error())));
  kit::Result<std::string> text = osenv::ReadAll(**file);
  if (!text) return kit::Errorf("read {} fail: {}", Path, text.error());
  auto m = Decode(*text);
  if (!m) return m.error();
  EndpointConfig = std::move(*m);
  return {};
}

kit::Result<ResolvedEndpoint> FileEndpointConfigResolver::EndpointFor(
    const std::string& service, const std::string& region, const std::vector<std::function<void(Options&)>>&) {
  ResolvedEndpoint r;
  r.URL = std::string(nubivoutil::kGeneralOpenApiHost);
  if (EndpointConfig) {
    auto it = EndpointConfig->find(service);
    if (it != EndpointConfig->end() && it->second) {
      const ServiceEndpointInfo& info = *it->second;
      if (info.IsGlobal) {
        r.URL = info.GlobalEndpoint;
      } else if (auto e = info.RegionEndpointMap.find(region); e != info.RegionEndpointMap.end()) {
        r.URL = e->second;
      }
    }
  }
  return r;
}

std::string AddScheme(const std::string& endpoint, bool disable_ssl) {
  size_t sep = endpoint.find("://");
  if (sep != std::string::npos && sep > 0 && endpoint.find(':') == sep) return endpoint;
  return fmt::format("{}://{}", disable_ssl ? "http" : "https", endpoint);
}

}  // namespace endpoints
