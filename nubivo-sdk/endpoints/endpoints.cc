#include "nubivo-sdk/endpoints/endpoints.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <system_error>
#include <fstream>
#include <sstream>

#include "nubivo-sdk/nubivoutil/default_endpoints.h"

namespace endpoints {

void Options::Set(const std::vector<std::function<void(Options&)>>& opts) {
  for (const auto& f : opts) f(*this);
}

namespace {

kit::Result<std::map<std::string, std::shared_ptr<ServiceEndpointInfo>>> Decode(const std::string& text) {
  std::map<std::string, std::shared_ptr<ServiceEndpointInfo>> out;
  try {
    YAML::Node doc = YAML::Load(text);
    if (doc.IsNull()) return out;
    if (!doc.IsMap()) return kit::Error::New("yaml: the endpoint config is not a mapping");
    for (const auto& kv : doc) {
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

kit::Error FileEndpointConfigResolver::Load() {
  std::ifstream in(Path, std::ios::binary);
  if (!in) {
    return kit::Error::New(
        fmt::format("open {} fail: {}", Path, std::error_code(errno, std::generic_category()).message()));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return kit::Error::New(fmt::format("read {} fail", Path));
  auto m = Decode(text.str());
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
