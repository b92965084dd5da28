// Default endpoint hosts of the platform's services: a service-specific
// host in the bootstrap regions, the general open-API host elsewhere.
//
// The tables are built once and only read afterwards; every function is
// safe from any number of threads.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/osenv/env.h"

namespace nubivoutil {

// The platform's general open-API host (the fall-back endpoint).
inline constexpr std::string_view kGeneralOpenApiHost = "open.nubivoapi.com";
// Domain suffixes of service hosts ("sts" + ".cn-north-1" + suffix).
inline constexpr std::string_view kApiDomainSuffix = ".nubivoapi.com";
inline constexpr std::string_view kDualStackApiDomainSuffix = ".nubivo-api.com";

// The host of `service` in `region`. A region is a bootstrap region when
// it is listed in the file named by NUVEX_BOOTSTRAP_REGION_LIST_CONF (one
// per line, read at each call), is one of the built-in ones, or is in
// `extra_bootstrap`. Dual stack follows `use_dual_stack` when given, else
// NUVEX_ENABLE_DUALSTACK == "true". The variables and the file are those
// of `env`. Never empty.
std::string GetDefaultEndpointByServiceInfo(std::string_view service, std::string_view region,
                                            const std::set<std::string>* extra_bootstrap,
                                            std::optional<bool> use_dual_stack, osenv::Env& env);

}  // namespace nubivoutil
