#include "common/credentials/assume_role/new_sts.h"

#include "nubivo-sdk/nubivo/config.h"
#include "nubivo-sdk/service/sts/sts.h"
#include "nubivo-sdk/session/session.h"

namespace assume_role {

// A session of three settings (the permanent keys without a session token,
// the region and the endpoint) and its STS client. An empty endpoint is
// handed on as it is: the client then refuses the call for want of an
// endpoint and the provider falls back to the first-generation client,
// which keeps its own host.
NewStsOutcome CallNewSts(const NewStsRequest& req, osenv::Env& env) {
  NewStsOutcome out;
  nubivo::Config cfg;
  cfg.WithAkSk(req.AccessKeyID, req.SecretAccessKey).WithRegion(req.Region).WithEndpoint(req.Endpoint);
  cfg.WithConnectTimeout(req.ConnectTimeout).WithTimeout(req.Timeout);
  auto sess = session::NewSession(env, {&cfg});
  if (!sess.ok()) {
    out.SessionErr = sess.error();
    return out;
  }
  sts::STS client = sts::New(**sess);
  sts::AssumeRoleInput in;
  in.SetRoleTrn(req.RoleTrn).SetRoleSessionName(req.RoleSessionName);
  in.SetDurationSeconds(static_cast<int32_t>(req.DurationSeconds));
  auto answer = client.AssumeRoleWithContext(req.Ctx, &in);
  if (!answer.ok()) {
    out.CallErr = answer.error();
    return out;
  }
  const sts::AssumeRoleOutput& got = **answer;
  if (got.Metadata.Error && !got.Metadata.Error->Code.empty()) {
    const response::Error& e = *got.Metadata.Error;
    out.MetadataError = "&{CodeN:" + std::to_string(e.CodeN) + " Code:" + e.Code + " Message:" + e.Message + "}";
  }
  if (got.Credentials) {
    const sts::CredentialsForAssumeRoleOutput& c = *got.Credentials;
    out.Credentials = NewStsCredentials{c.ExpiredTime.value_or(""), c.AccessKeyId.value_or(""),
                                        c.SecretAccessKey.value_or(""), c.SessionToken.value_or("")};
  }
  return out;
}

}  // namespace assume_role
