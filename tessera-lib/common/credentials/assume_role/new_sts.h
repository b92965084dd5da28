// The second-generation STS call of the assume-role provider, kept behind
// one function so that the provider does not depend on how that client is
// put together (session, client configuration, STS client).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kit/context.h"
#include "kit/duration.h"
#include "kit/errors.h"
#include "platform/osenv/env.h"

namespace assume_role {

// One AssumeRole call signed with the caller's permanent keys (no session
// token).
struct NewStsRequest {
  std::string Region;
  std::string Endpoint;  // the STS endpoint; may be empty
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string RoleTrn;
  std::string RoleSessionName;
  int64_t DurationSeconds = 0;
  // Limits of each attempt of the call: setting up the connection, and the
  // whole attempt.
  kit::Duration ConnectTimeout{0};
  kit::Duration Timeout{0};
  // The call gives up once this is done.
  kit::Context Ctx;
};

// The credentials of an answer.
struct NewStsCredentials {
  std::string ExpiredTime;  // RFC 3339
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;
};

// How the call went. At most one of the errors is set; with none set, the
// answer's metadata error and credentials are filled from the answer.
struct NewStsOutcome {
  kit::Error SessionErr;  // the session (or its configuration) could not be made
  kit::Error CallErr;     // the AssumeRole call failed
  // The answer's response-metadata error record written with its field
  // names; empty when the answer carries none.
  std::string MetadataError;
  // Absent when the answer carries no credentials.
  std::optional<NewStsCredentials> Credentials;
};

using NewStsAssumeRole = std::function<NewStsOutcome(const NewStsRequest&)>;

// The call the providers make unless told otherwise (Options::new_sts); its
// session reads the variables and files of `env`.
NewStsOutcome CallNewSts(const NewStsRequest& req, osenv::Env& env);

}  // namespace assume_role
