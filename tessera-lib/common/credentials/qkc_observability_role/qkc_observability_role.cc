/*
 * Gets keys from two sources in a fixed order: the token file first, then the node role's
 * provider. Fetch logs why a source failed and goes on; when both fail, the caller receives only
 * ErrNotConfigured and the causes are in the log. Values from the file pass through this
 * provider's Accept, while those of the node role are taken over from that provider's cache.
 */
#include "common/credentials/qkc_observability_role/qkc_observability_role.h"

#include "typeconv/time.h"
#include "common/credentials/common/secret_json.h"

namespace qkc_observability_role {

// The base class reads opts.clock before opts is moved into node_role_, which is initialised last.
// Both caches thus share one clock and one expiry window.
QKCObservabilityRoleProvider::QKCObservabilityRoleProvider(std::string path, kit::Duration expiry_window,
                                                           qcm_role::Options opts, osenv::Env& env)
    : CachingProvider("qkc", expiry_window, *opts.clock),
      path_(std::move(path)),
      env_(env),
      node_role_(std::string(kNodeRoleName), expiry_window, std::move(opts)) {}

kit::Result<credcommon::Fetched> QKCObservabilityRoleProvider::Fetch(const kit::Context& ctx) {
  kit::Result<credcommon::Fetched> got = RetrieveFromSecret();
  if (got) return got;
  log().Errorf("retrieve credentials from secret fail: {}", got.error());
  got = RetrieveFromMetadataServer(ctx);
  if (got) return got;
  log().Errorf("retrieve credentials from metadata server fail: {}", got.error());
  return credcommon::ErrNotConfigured;
}

kit::Result<credcommon::Fetched> QKCObservabilityRoleProvider::RetrieveFromSecret() {
  auto fail = [&](kit::Error err) -> kit::Result<credcommon::Fetched> {
    log().Error(err);
    return err;
  };
  kit::Result<std::string> text = osenv::ReadFileToString(env_, path_);
  if (!text) return fail(kit::Errorf("read file: {} fail: {}", path_, text.error()));
  SecretToken token;
  if (kit::Error err = credcommon::UnmarshalSecret(*text, &token, "a token")) {
    return fail(kit::Errorf("decode file: {} fail: {}", path_, err));
  }
  // The expiry must parse before the keys are used: "2030-01-01 12:00" is refused, and Fetch then
  // turns to the node role.
  kit::Result<typeconv::Time> expired = typeconv::Time::ParseRFC3339(token.Expiration);
  if (!expired) {
    return fail(kit::Errorf("parse file: {} expiration: {} fail: {}", path_, token.Expiration, expired.error()));
  }
  return Accept(credcommon::Value::Keys(std::move(token.AccessKeyID), std::move(token.AccessSecretKey),
                                        std::move(token.Token), kProviderName),
                *expired);
}

kit::Result<credcommon::Fetched> QKCObservabilityRoleProvider::RetrieveFromMetadataServer(const kit::Context& ctx) {
  // This call comes first because it fills or renews the cache that Cached() reads below. The
  // value keeps the name QCMRoleProvider, which tells its source.
  kit::Result<credcommon::Value> v = node_role_.RetrieveWithContext(ctx);
  if (!v) return v.error();
  // The node role's value and expiry as it cached them (its window already
  // applied).
  return node_role_.Cached();
}

kit::Result<std::shared_ptr<QKCObservabilityRoleProvider>> NewQKCObservabilityRoleProvider(std::string path,
                                                                                           kit::Duration expiry_window,
                                                                                           qcm_role::Options opts,
                                                                                           osenv::Env& env) {
  return std::make_shared<QKCObservabilityRoleProvider>(std::move(path), expiry_window, std::move(opts), env);
}

}  // namespace qkc_observability_role
