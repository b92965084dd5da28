// The SDK's client of the platform's key-management service ("kms", API
// version "2021-02-18"): GetSecretValue reads a stored secret, Decrypt
// decrypts a ciphertext blob.
//
// Requests go out as JSON posts of the query protocol, signed, with the
// default retry policy. The text forms of the shapes and every debug
// message show Plaintext and SecretValue masked.
//
// A client is only read once built; calls on one client may run on
// several threads, each call with its own request.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "brisa/describe.h"
#include "kit/result.h"
#include "nubivo-sdk/client/client.h"
#include "nubivo-sdk/request/request.h"
#include "nubivo-sdk/response/response.h"

namespace kms {

inline constexpr char kServiceName[] = "kms";
inline constexpr char kAPIVersion[] = "2021-02-18";

struct DecryptInput {
  std::optional<std::string> CiphertextBlob;
  // Left out of the body when empty.
  std::map<std::string, std::string> EncryptionContext;

  DecryptInput& SetCiphertextBlob(std::string v);
  DecryptInput& SetEncryptionContext(std::map<std::string, std::string> v);
  // CiphertextBlob set and at least 19 bytes long ("InvalidParameter",
  // context "DecryptInput"). Requests are not checked on their own.
  kit::Error Validate() const;
  std::string String() const;
  std::string GoString() const { return String(); }
};
BRISA_DESCRIBE_BEGIN(DecryptInput, "kms.DecryptInput")
  BRISA_FIELD(CiphertextBlob, R"(min:"19" type:"string" json:",omitempty" required:"true")")
  BRISA_FIELD(EncryptionContext, R"(type:"map" json:",omitempty")")
BRISA_DESCRIBE_END()

struct DecryptOutput {
  response::ResponseMetadata Metadata;
  std::optional<std::string> Plaintext;

  DecryptOutput& SetPlaintext(std::string v);
  // Plaintext masked.
  std::string String() const;
  std::string GoString() const { return String(); }
};
BRISA_DESCRIBE_BEGIN(DecryptOutput, "kms.DecryptOutput")
  BRISA_FIELD(Metadata, "")
  BRISA_FIELD(Plaintext, R"(type:"string" json:",omitempty")")
BRISA_DESCRIBE_END()

struct GetSecretValueInput {
  std::optional<std::string> SecretName;
  std::optional<std::string> VersionID;

  GetSecretValueInput& SetSecretName(std::string v);
  GetSecretValueInput& SetVersionID(std::string v);
  // SecretName set, 2 to 31 bytes long ("InvalidParameter", context
  // "GetSecretValueInput").
  kit::Error Validate() const;
  std::string String() const;
  std::string GoString() const { return String(); }
};
BRISA_DESCRIBE_BEGIN(GetSecretValueInput, "kms.GetSecretValueInput")
  BRISA_FIELD(SecretName, R"(min:"2" max:"31" type:"string" json:",omitempty" required:"true")")
  BRISA_FIELD(VersionID, R"(type:"string" json:",omitempty")")
BRISA_DESCRIBE_END()

struct GetSecretValueOutput {
  response::ResponseMetadata Metadata;
  std::optional<int64_t> CreationDate;
  std::optional<std::string> SecretValue;
  std::optional<std::string> VersionID;
  std::optional<std::string> VersionStage;

  GetSecretValueOutput& SetCreationDate(int64_t v);
  GetSecretValueOutput& SetSecretValue(std::string v);
  GetSecretValueOutput& SetVersionID(std::string v);
  GetSecretValueOutput& SetVersionStage(std::string v);
  // SecretValue masked.
  std::string String() const;
  std::string GoString() const { return String(); }
};
BRISA_DESCRIBE_BEGIN(GetSecretValueOutput, "kms.GetSecretValueOutput")
  BRISA_FIELD(Metadata, "")
  BRISA_FIELD(CreationDate, R"(type:"int64" json:",omitempty")")
  BRISA_FIELD(SecretValue, R"(type:"string" json:",omitempty")")
  BRISA_FIELD(VersionID, R"(type:"string" json:",omitempty")")
  BRISA_FIELD(VersionStage, R"(type:"string" json:",omitempty")")
BRISA_DESCRIBE_END()

template <class Out>
using Call = client::Call<Out>;

class KMS {
 public:
  client::Client Client;

  // POST "/" with a JSON body; an absent input sends an empty object.
  Call<DecryptOutput> DecryptRequest(const DecryptInput* input) const;
  kit::Result<std::shared_ptr<DecryptOutput>> Decrypt(const DecryptInput* input) const;
  Call<GetSecretValueOutput> GetSecretValueRequest(const GetSecretValueInput* input) const;
  kit::Result<std::shared_ptr<GetSecretValueOutput>> GetSecretValue(const GetSecretValueInput* input) const;
};

// A client configured by `provider` (a session) for "kms".
KMS New(const client::ConfigProvider& provider, std::initializer_list<const nubivo::Config*> cfgs = {});

}  // namespace kms
