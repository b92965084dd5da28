// Service endpoints: an optional YAML endpoint-config file that names the
// endpoint of a service (globally or per region), and the scheme put in
// front of an endpoint that has none.
//
// A FileEndpointConfigResolver is written once by Load before use and only
// read afterwards: EndpointFor may then run on any number of threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/result.h"
#include "platform/osenv/env.h"

namespace endpoints {

struct Options {
  bool DisableSSL = false;
  bool UseDualStack = false;
  bool StrictMatching = false;
  bool ResolveUnknownService = false;

  void Set(const std::vector<std::function<void(Options&)>>& opts);
};

struct ResolvedEndpoint {
  std::string URL;
  std::string SigningRegion;
  std::string SigningName;
  bool SigningNameDerived = false;
  std::string SigningMethod;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual kit::Result<ResolvedEndpoint> EndpointFor(const std::string& service, const std::string& region,
                                                    const std::vector<std::function<void(Options&)>>& opts = {}) = 0;
};

struct ServiceEndpointInfo {
  std::string Service;  // read, not used for the lookup
  bool IsGlobal = false;
  std::string GlobalEndpoint;
  std::map<std::string, std::string> RegionEndpointMap;
};

// The endpoint-config file: a YAML mapping from service name to a mapping
// with the keys "Service", "IsGlobal", "GlobalEndpoint" and
// "RegionEndpointMap" (keys match exactly; others are ignored).
class FileEndpointConfigResolver final : public Resolver {
 public:
  // Reads and decodes the file at Path of `env`; on failure the former
  // content is kept and the error returned.
  kit::Error Load(osenv::Env& env);
  // The entry's global endpoint (also when empty) for a global service,
  // else the region's entry, else the general open-API host. Never fails;
  // the options are not applied.
  kit::Result<ResolvedEndpoint> EndpointFor(const std::string& service, const std::string& region,
                                            const std::vector<std::function<void(Options&)>>& opts = {}) override;

  std::string Path;
  std::optional<std::map<std::string, std::shared_ptr<ServiceEndpointInfo>>> EndpointConfig;
};

// `endpoint` unchanged when it starts with a scheme ("<not ':'>+://"),
// else "https://" (or "http://" with disable_ssl) in front of it.
std::string AddScheme(const std::string& endpoint, bool disable_ssl);

}  // namespace endpoints
