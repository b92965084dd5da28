// The starting point of every SDK session: the built-in configuration and
// a fresh set of handler lists holding the core handlers.
//
// Both are plain constructors: each call gives new values that share
// nothing with earlier ones (only the shared empty credentials, transport
// and handler values, which are never changed).
#pragma once

#include "nubivo-sdk/nubivo/config.h"
#include "nubivo-sdk/request/handlers.h"
#include "platform/osenv/env.h"

namespace defaults {

// The time limits of every attempt, those of the log-service client. The
// platform's default client these stand in for has no overall limit, so a
// silent endpoint would hold a call for ever.
inline constexpr kit::Duration kConnectTimeout = std::chrono::seconds(10);
inline constexpr kit::Duration kTimeout = std::chrono::seconds(60);

// Credentials: the shared empty credentials; Region: NUVEXSTACK_REGION of
// `env` (set, possibly empty); HTTPClient: the shared transport (redirects are
// followed unless a request sets DisableFollowRedirects); ConnectTimeout
// and Timeout: kConnectTimeout and kTimeout per attempt; MaxRetries:
// not configured (-1); Logger: one line per message on standard output
// behind the local date and time; LogLevel: off. Nothing else is set.
nubivo::Config Config(osenv::Env& env);

// Validate: "core.ValidateEndpointHandler"; Build:
// "core.CustomerRequestHandler" (both lists stop at the first error);
// Sign: "core.BuildContentLengthHandler" (the length is settled before the
// signature covers it); Send: "core.ValidateReqSigHandler",
// "core.SendHandler"; ValidateResponse: "core.ValidateResponseHandler";
// AfterRetry: "core.AfterRetryHandler". The other lists are empty. The
// send handler's proxy comes from the variables of `env`, which must
// outlive the lists.
request::Handlers Handlers(osenv::Env& env);

}  // namespace defaults
