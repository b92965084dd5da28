/*
 * Implements the two calls of the key-management client together with the setters, checks and text
 * forms of their input and output records. For each call, the Request method builds a call object
 * and marks its body as JSON, and the short method builds the same object and sends it at once.
 * Callers who need to adjust a request first can take the longer way. New ties a client to its
 * service name and API version.
 */
#include "nubivo-sdk/service/kms/kms.h"

#include "nubivo-sdk/private/protocol/protocol.h"
#include "nubivo-sdk/request/params.h"

namespace kms {
namespace {

// Members masked in the text forms; a new field holding secret data has to be named here too.
const std::vector<std::string> kSecretMembers = {"Plaintext", "SecretValue"};
constexpr char kJsonContentType[] = "application/json; charset=utf-8";

template <class T>
std::string Text(const T& shape) {
  // The cast is there because the shape is built from a non-const pointer, while the String
  // methods are const.
  return client::ShapeString(protocol::Shape::Of(const_cast<T*>(&shape)), kSecretMembers);
}

}  // namespace

DecryptInput& DecryptInput::SetCiphertextBlob(std::string v) {
  CiphertextBlob = std::move(v);
  return *this;
}
DecryptInput& DecryptInput::SetEncryptionContext(std::map<std::string, std::string> v) {
  EncryptionContext = std::move(v);
  return *this;
}
std::string DecryptInput::String() const { return Text(*this); }

kit::Error DecryptInput::Validate() const {
  request::ErrInvalidParams invalid("DecryptInput");
  if (!CiphertextBlob) invalid.Add(request::NewErrParamRequired("CiphertextBlob"));
  // An absent blob is reported as missing only, while one set to an empty string is reported as
  // too short. 18 bytes fail and 19 pass.
  if (CiphertextBlob && CiphertextBlob->size() < 19) invalid.Add(request::NewErrParamMinLen("CiphertextBlob", 19));
  return invalid.AsError();
}

DecryptOutput& DecryptOutput::SetPlaintext(std::string v) {
  Plaintext = std::move(v);
  return *this;
}
std::string DecryptOutput::String() const { return Text(*this); }

GetSecretValueInput& GetSecretValueInput::SetSecretName(std::string v) {
  SecretName = std::move(v);
  return *this;
}
GetSecretValueInput& GetSecretValueInput::SetVersionID(std::string v) {
  VersionID = std::move(v);
  return *this;
}
std::string GetSecretValueInput::String() const { return Text(*this); }

kit::Error GetSecretValueInput::Validate() const {
  request::ErrInvalidParams invalid("GetSecretValueInput");
  if (!SecretName) invalid.Add(request::NewErrParamRequired("SecretName"));
  if (SecretName && SecretName->size() < 2) invalid.Add(request::NewErrParamMinLen("SecretName", 2));
  // Both limits are inclusive: 2 and 31 bytes pass, 1 and 32 fail. The test for presence comes
  // first, so the dereference is valid.
  if (SecretName && SecretName->size() > 31) invalid.Add(request::NewErrParamMaxLen("SecretName", 31, *SecretName));
  return invalid.AsError();
}

GetSecretValueOutput& GetSecretValueOutput::SetCreationDate(int64_t v) {
  CreationDate = v;
  return *this;
}
GetSecretValueOutput& GetSecretValueOutput::SetSecretValue(std::string v) {
  SecretValue = std::move(v);
  return *this;
}
GetSecretValueOutput& GetSecretValueOutput::SetVersionID(std::string v) {
  VersionID = std::move(v);
  return *this;
}
GetSecretValueOutput& GetSecretValueOutput::SetVersionStage(std::string v) {
  VersionStage = std::move(v);
  return *this;
}
std::string GetSecretValueOutput::String() const { return Text(*this); }

Call<DecryptOutput> KMS::DecryptRequest(const DecryptInput* input) const {
  auto call = client::NewCall<DecryptInput, DecryptOutput>(Client, "Decrypt", input);
  // Set on the built request before it is returned, so Decrypt sends it as well.
  call.Request.HTTPRequest.header.Set("Content-Type", kJsonContentType);
  return call;
}
kit::Result<std::shared_ptr<DecryptOutput>> KMS::Decrypt(const DecryptInput* input) const {
  return client::SendCall(DecryptRequest(input));
}
Call<GetSecretValueOutput> KMS::GetSecretValueRequest(const GetSecretValueInput* input) const {
  auto call = client::NewCall<GetSecretValueInput, GetSecretValueOutput>(Client, "GetSecretValue", input);
  call.Request.HTTPRequest.header.Set("Content-Type", kJsonContentType);
  return call;
}
kit::Result<std::shared_ptr<GetSecretValueOutput>> KMS::GetSecretValue(const GetSecretValueInput* input) const {
  return client::SendCall(GetSecretValueRequest(input));
}

KMS New(const client::ConfigProvider& provider, std::initializer_list<const nubivo::Config*> cfgs) {
  custom::ClientInfo info;
  info.ServiceName = kServiceName;
  info.ServiceID = kServiceName;
  info.APIVersion = kAPIVersion;
  // The info record is moved into the client, so it must be filled in before this.
  return KMS{client::NewQueryClient(provider, std::move(info), cfgs)};
}

}  // namespace kms
