// The SDK's client of the platform's token service ("sts", API version
// "2018-01-01"): AssumeRole gives temporary credentials of a role.
//
// Requests go out as the query protocol's form posts, signed, with the
// default retry policy. The text forms of the shapes and every debug
// message show the secret key and the session token masked.
//
// A client is only read once built; calls on one client may run on
// several threads, each call with its own request.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisa/describe.h"
#include "kit/result.h"
#include "nubivo-sdk/client/client.h"
#include "nubivo-sdk/request/request.h"
#include "nubivo-sdk/response/response.h"

namespace sts {

inline constexpr char kServiceName[] = "sts";
inline constexpr char kAPIVersion[] = "2018-01-01";

struct TagForAssumeRoleInput {
  std::optional<std::string> Key;
  std::optional<std::string> Value;

  TagForAssumeRoleInput& SetKey(std::string v);
  TagForAssumeRoleInput& SetValue(std::string v);
  std::string String() const;
  std::string GoString() const { return String(); }
};
BRISA_DESCRIBE_BEGIN(TagForAssumeRoleInput, "sts.TagForAssumeRoleInput")
  BRISA_FIELD(Key, R"(type:"string")")
  BRISA_FIELD(Value, R"(type:"string")")
BRISA_DESCRIBE_END()

struct AssumeRoleInput {
  std::optional<int32_t> DurationSeconds;
  std::optional<std::string> Policy;
  std::optional<std::string> RoleSessionName;
  std::optional<std::string> RoleTrn;
  std::optional<std::vector<TagForAssumeRoleInput>> Tags;

  AssumeRoleInput& SetDurationSeconds(int32_t v);
  AssumeRoleInput& SetPolicy(std::string v);
  AssumeRoleInput& SetRoleSessionName(std::string v);
  AssumeRoleInput& SetRoleTrn(std::string v);
  AssumeRoleInput& SetTags(std::vector<TagForAssumeRoleInput> v);
  // RoleSessionName and RoleTrn must be set ("InvalidParameter" with the
  // context "AssumeRoleInput"). Requests are not checked on their own.
  kit::Error Validate() const;
  std::string String() const;
  std::string GoString() const { return String(); }
};
BRISA_DESCRIBE_BEGIN(AssumeRoleInput, "sts.AssumeRoleInput")
  BRISA_FIELD(DurationSeconds, R"(type:"int32")")
  BRISA_FIELD(Policy, R"(type:"string")")
  BRISA_FIELD(RoleSessionName, R"(type:"string" required:"true")")
  BRISA_FIELD(RoleTrn, R"(type:"string" required:"true")")
  BRISA_FIELD(Tags, R"(type:"list")")
BRISA_DESCRIBE_END()

struct AssumedRoleUserForAssumeRoleOutput {
  std::optional<std::string> AssumedRoleId;
  std::optional<std::string> Trn;

  AssumedRoleUserForAssumeRoleOutput& SetAssumedRoleId(std::string v);
  AssumedRoleUserForAssumeRoleOutput& SetTrn(std::string v);
  std::string String() const;
  std::string GoString() const { return String(); }
};
BRISA_DESCRIBE_BEGIN(AssumedRoleUserForAssumeRoleOutput, "sts.AssumedRoleUserForAssumeRoleOutput")
  BRISA_FIELD(AssumedRoleId, R"(type:"string")")
  BRISA_FIELD(Trn, R"(type:"string")")
BRISA_DESCRIBE_END()

struct CredentialsForAssumeRoleOutput {
  std::optional<std::string> AccessKeyId;
  std::optional<std::string> CurrentTime;
  std::optional<std::string> ExpiredTime;
  std::optional<std::string> SecretAccessKey;
  std::optional<std::string> SessionToken;

  CredentialsForAssumeRoleOutput& SetAccessKeyId(std::string v);
  CredentialsForAssumeRoleOutput& SetCurrentTime(std::string v);
  CredentialsForAssumeRoleOutput& SetExpiredTime(std::string v);
  CredentialsForAssumeRoleOutput& SetSecretAccessKey(std::string v);
  CredentialsForAssumeRoleOutput& SetSessionToken(std::string v);
  // SecretAccessKey and SessionToken masked.
  std::string String() const;
  std::string GoString() const { return String(); }
};
BRISA_DESCRIBE_BEGIN(CredentialsForAssumeRoleOutput, "sts.CredentialsForAssumeRoleOutput")
  BRISA_FIELD(AccessKeyId, R"(type:"string")")
  BRISA_FIELD(CurrentTime, R"(type:"string")")
  BRISA_FIELD(ExpiredTime, R"(type:"string")")
  BRISA_FIELD(SecretAccessKey, R"(type:"string")")
  BRISA_FIELD(SessionToken, R"(type:"string")")
BRISA_DESCRIBE_END()

struct AssumeRoleOutput {
  response::ResponseMetadata Metadata;
  std::optional<AssumedRoleUserForAssumeRoleOutput> AssumedRoleUser;
  std::optional<CredentialsForAssumeRoleOutput> Credentials;

  AssumeRoleOutput& SetAssumedRoleUser(AssumedRoleUserForAssumeRoleOutput v);
  AssumeRoleOutput& SetCredentials(CredentialsForAssumeRoleOutput v);
  // SecretAccessKey and SessionToken masked.
  std::string String() const;
  std::string GoString() const { return String(); }
};
BRISA_DESCRIBE_BEGIN(AssumeRoleOutput, "sts.AssumeRoleOutput")
  BRISA_FIELD(Metadata, "")
  BRISA_FIELD(AssumedRoleUser, R"(type:"structure")")
  BRISA_FIELD(Credentials, R"(type:"structure")")
BRISA_DESCRIBE_END()

using AssumeRoleCall = client::Call<AssumeRoleOutput>;

class STS {
 public:
  client::Client Client;

  // POST "/" of the endpoint; an absent input sends no parameter. The
  // request holds its own copy of the input.
  AssumeRoleCall AssumeRoleRequest(const AssumeRoleInput* input) const;
  // Sends the request; the output, or the request's error (a service
  // error as a request failure with status and request id).
  kit::Result<std::shared_ptr<AssumeRoleOutput>> AssumeRole(const AssumeRoleInput* input) const;
  // The same under `ctx`: the call (its attempts and the pauses between
  // them) ends once ctx is done.
  kit::Result<std::shared_ptr<AssumeRoleOutput>> AssumeRoleWithContext(const kit::Context& ctx,
                                                                       const AssumeRoleInput* input) const;
};

// A client configured by `provider` (a session) for "sts"; `cfgs` are
// merged over the provider's configuration. Never fails: a bad endpoint
// fails each request.
STS New(const client::ConfigProvider& provider, std::initializer_list<const nubivo::Config*> cfgs = {});

}  // namespace sts
