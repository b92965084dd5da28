// The platform's token service (STS) on the first-generation client: one
// API, AssumeRole, which turns long-term keys and a role into temporary
// keys.
//
// An STS instance is made per use (NewInstance) and used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/errors.h"
#include "kit/timer.h"
#include "nuvex-sdk/base/client.h"

namespace oldsts {

// The general open-API endpoint and the signing region used when the
// caller sets none.
inline constexpr std::string_view kDefaultHost = "open.nubivoapi.com";
inline constexpr std::string_view kDefaultRegion = "cn-north-1";

struct AssumeRoleRequest {
  int64_t DurationSeconds = 0;  // sent only when > 0
  std::string Policy;           // sent only when not empty
  std::string RoleTrn;
  std::string RoleSessionName;
};

struct Credentials {
  std::string CurrentTime;
  std::string ExpiredTime;  // RFC 3339 with zone offset
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;
};

struct AssumeRoleUser {
  std::string Trn;
  std::string AssumedRoleId;
};

struct AssumeRoleResult {
  std::optional<oldsts::Credentials> Credentials;
  std::optional<oldsts::AssumeRoleUser> AssumedRoleUser;
};

struct AssumeRoleResp {
  base::ResponseMetadata ResponseMetadata;
  std::optional<AssumeRoleResult> Result;
};

// Outcome of AssumeRole: the answer (absent on error), the HTTP status and
// the error. An error reported inside a successful answer
// (ResponseMetadata.Error) is not an error of the call: check it.
struct AssumeRoleOutput {
  std::optional<AssumeRoleResp> Resp;
  int StatusCode = 0;
  kit::Error Err;
};

// Decodes an answer; keys match field names in any letter case, unknown
// keys are ignored.
kit::Result<AssumeRoleResp> DecodeAssumeRoleResp(std::string_view body);

class STS {
 public:
  explicit STS(base::Client client) : Client(std::move(client)) {}

  void SetSchema(std::string scheme) { Client.ServiceInfo.Scheme = std::move(scheme); }
  void SetHost(std::string host) { Client.ServiceInfo.Host = std::move(host); }

  AssumeRoleOutput AssumeRole(const AssumeRoleRequest& req, const kit::Context& ctx = kit::Background()) const;

  base::Client Client;
};

// The token service's description: https (the answer carries secret keys),
// the default host, "Accept: application/json", 5 s per call, no retry.
const base::ServiceInfo& ServiceInfo();
// AssumeRole: GET "/" with Action=AssumeRole and Version=2018-01-01.
std::shared_ptr<const base::ApiInfoMap> ApiInfoList();

// A new instance over the package description, signing for service "sts"
// in the default region; its keys and proxy come from `env` (NewClient).
STS NewInstance(osenv::Env& env, kit::Clock& clock = kit::SystemClock(),
                base::Transport& transport = base::SharedTransport());

}  // namespace oldsts
