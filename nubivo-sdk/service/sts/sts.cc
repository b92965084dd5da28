/*
 * Implements the token service client and its data shapes. Setters fill optional fields,
 * AssumeRoleRequest turns an input into a call that is not yet sent, and both sending methods hand
 * such a call to client::SendCall. New fixes the service name and API version and builds the
 * client on the query protocol. The text forms share one helper, so the list of masked members
 * applies to each shape.
 */
#include "nubivo-sdk/service/sts/sts.h"

#include "nubivo-sdk/private/protocol/protocol.h"
#include "nubivo-sdk/request/params.h"

namespace sts {
namespace {

// Matched against member names, so renaming one of these fields, or adding another secret one,
// needs a change here too.
const std::vector<std::string> kSecretMembers = {"SecretAccessKey", "SessionToken"};

template <class T>
std::string Text(const T& shape) {
  // The cast only satisfies the parameter type of Shape::Of. The object may really be const, so
  // nothing may write through this pointer.
  return client::ShapeString(protocol::Shape::Of(const_cast<T*>(&shape)), kSecretMembers);
}

}  // namespace

TagForAssumeRoleInput& TagForAssumeRoleInput::SetKey(std::string v) {
  Key = std::move(v);
  return *this;
}
TagForAssumeRoleInput& TagForAssumeRoleInput::SetValue(std::string v) {
  Value = std::move(v);
  return *this;
}
std::string TagForAssumeRoleInput::String() const { return Text(*this); }

// Setting makes the field present whatever the value: 0 is sent as "0", while an unset duration is
// left out.
AssumeRoleInput& AssumeRoleInput::SetDurationSeconds(int32_t v) {
  DurationSeconds = v;
  return *this;
}
AssumeRoleInput& AssumeRoleInput::SetPolicy(std::string v) {
  Policy = std::move(v);
  return *this;
}
AssumeRoleInput& AssumeRoleInput::SetRoleSessionName(std::string v) {
  RoleSessionName = std::move(v);
  return *this;
}
AssumeRoleInput& AssumeRoleInput::SetRoleTrn(std::string v) {
  RoleTrn = std::move(v);
  return *this;
}
// Replaces the whole list. An empty vector still counts as present and is sent as an empty Tags
// parameter.
AssumeRoleInput& AssumeRoleInput::SetTags(std::vector<TagForAssumeRoleInput> v) {
  Tags = std::move(v);
  return *this;
}
std::string AssumeRoleInput::String() const { return Text(*this); }

// Tests presence, not content, so a RoleTrn set to "" passes. Both checks run before returning, so
// one error can report both fields, in this order.
kit::Error AssumeRoleInput::Validate() const {
  request::ErrInvalidParams invalid("AssumeRoleInput");
  if (!RoleSessionName) invalid.Add(request::NewErrParamRequired("RoleSessionName"));
  if (!RoleTrn) invalid.Add(request::NewErrParamRequired("RoleTrn"));
  return invalid.AsError();
}

AssumedRoleUserForAssumeRoleOutput& AssumedRoleUserForAssumeRoleOutput::SetAssumedRoleId(std::string v) {
  AssumedRoleId = std::move(v);
  return *this;
}
AssumedRoleUserForAssumeRoleOutput& AssumedRoleUserForAssumeRoleOutput::SetTrn(std::string v) {
  Trn = std::move(v);
  return *this;
}
std::string AssumedRoleUserForAssumeRoleOutput::String() const { return Text(*this); }

CredentialsForAssumeRoleOutput& CredentialsForAssumeRoleOutput::SetAccessKeyId(std::string v) {
  AccessKeyId = std::move(v);
  return *this;
}
CredentialsForAssumeRoleOutput& CredentialsForAssumeRoleOutput::SetCurrentTime(std::string v) {
  CurrentTime = std::move(v);
  return *this;
}
CredentialsForAssumeRoleOutput& CredentialsForAssumeRoleOutput::SetExpiredTime(std::string v) {
  ExpiredTime = std::move(v);
  return *this;
}
CredentialsForAssumeRoleOutput& CredentialsForAssumeRoleOutput::SetSecretAccessKey(std::string v) {
  SecretAccessKey = std::move(v);
  return *this;
}
CredentialsForAssumeRoleOutput& CredentialsForAssumeRoleOutput::SetSessionToken(std::string v) {
  SessionToken = std::move(v);
  return *this;
}
std::string CredentialsForAssumeRoleOutput::String() const { return Text(*this); }

AssumeRoleOutput& AssumeRoleOutput::SetAssumedRoleUser(AssumedRoleUserForAssumeRoleOutput v) {
  AssumedRoleUser = std::move(v);
  return *this;
}
AssumeRoleOutput& AssumeRoleOutput::SetCredentials(CredentialsForAssumeRoleOutput v) {
  Credentials = std::move(v);
  return *this;
}
std::string AssumeRoleOutput::String() const { return Text(*this); }

// Sends nothing, which leaves the caller free to adjust the request first, as
// AssumeRoleWithContext does.
AssumeRoleCall STS::AssumeRoleRequest(const AssumeRoleInput* input) const {
  return client::NewCall<AssumeRoleInput, AssumeRoleOutput>(Client, "AssumeRole", input);
}

kit::Result<std::shared_ptr<AssumeRoleOutput>> STS::AssumeRole(const AssumeRoleInput* input) const {
  return client::SendCall(AssumeRoleRequest(input));
}

kit::Result<std::shared_ptr<AssumeRoleOutput>> STS::AssumeRoleWithContext(const kit::Context& ctx,
                                                                          const AssumeRoleInput* input) const {
  AssumeRoleCall call = AssumeRoleRequest(input);
  // The context must be in place before SendCall, which runs the request; call is moved from
  // afterwards and must not be used again.
  call.Request.SetContext(ctx);
  return client::SendCall(std::move(call));
}

STS New(const client::ConfigProvider& provider, std::initializer_list<const nubivo::Config*> cfgs) {
  custom::ClientInfo info;
  info.ServiceName = kServiceName;
  info.ServiceID = kServiceName;
  info.APIVersion = kAPIVersion;
  // The query client is what makes the input travel as form fields.
  return STS{client::NewQueryClient(provider, std::move(info), cfgs)};
}

}  // namespace sts
