/*
 * Fetches a role's temporary keys with one GET to the metadata service. Fetch checks the base
 * address, builds the URL, sends the request, then decodes the JSON body and passes keys and
 * expiry to the base class's Accept. Each failure is logged and returned, with a prefix that names
 * the step: new request, do request, response status or decode.
 */
#include "common/credentials/qcm_role/qcm_role.h"

#include "common/credentials/common/secret_json.h"
#include "common/util/http_get.h"
#include "kit/version.h"

namespace qcm_role {

// The base class is initialised first, so opts.clock is read before opts is moved into opts_.
QCMRoleProvider::QCMRoleProvider(std::string role_name, kit::Duration expiry_window, Options opts)
    : CachingProvider("qcm", expiry_window, *opts.clock), role_name_(std::move(role_name)), opts_(std::move(opts)) {}

kit::Result<credcommon::Fetched> QCMRoleProvider::Fetch(const kit::Context&) {
  const std::string& base = opts_.metadata_base_url;
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    kit::Error err = kit::Errorf("new request fail: {}", kit::Errorf("unsupported metadata service address: {}", base));
    log().Error(err);
    return err;
  }
  util::HttpGetRequest req;
  req.url = base;
  // A base with or without its final slash leads to the same URL. The role name is escaped, so "my
  // role" becomes "my%20role".
  if (!req.url.ends_with('/')) req.url += '/';
  req.url += "nuvexstack/latest/iam/security_credentials/" + util::EscapePath(role_name_, false);
  req.headers = {{"User-Agent", std::string(kit::VersionText())}};
  req.timeout = opts_.timeout;
  kit::Result<util::HttpGetResponse> resp = util::HttpGet(req);
  if (!resp) {
    kit::Error err = kit::Errorf("do request fail: {}", resp.error());
    log().Error(err);
    return err;
  }
  if (resp->status != 200) {
    kit::Error err = kit::Errorf("response status code is: {}", resp->status);
    log().Error(err);
    return err;
  }
  Credentials creds;
  // A body_error takes precedence: the body is parsed only when there is none.
  kit::Error err = resp->body_error;
  if (!err) err = credcommon::UnmarshalSecret(resp->body, &creds, "role credentials");
  if (err) {
    err = kit::Errorf("decode response body fail: {}", err);
    log().Error(err);
    return err;
  }
  return Accept(credcommon::Value::Keys(std::move(creds.AccessKeyId), std::move(creds.SecretAccessKey),
                                        std::move(creds.SessionToken), kProviderName),
                creds.ExpiredTime);
}

kit::Result<std::shared_ptr<QCMRoleProvider>> NewQCMRoleProvider(std::string role_name, kit::Duration expiry_window,
                                                                 Options opts) {
  if (role_name.empty()) return kit::Error::New("role_name must be set");
  return std::make_shared<QCMRoleProvider>(std::move(role_name), expiry_window, std::move(opts));
}

}  // namespace qcm_role
