/*
 * Gets temporary credentials by assuming a role, trying two STS clients in turn. Fetch first runs
 * RetrieveFromNew and, if that fails, RetrieveFromOld; the first success wins, and only a double
 * failure reaches the caller, as one combined error. Both paths turn exceptions and incomplete
 * answers into logged errors through Fail, parse the expiry time, and finish in Accept.
 * NewAssumeRoleProviderV2 checks the required inputs before anything is built, since the
 * constructor does not.
 */
#include "common/credentials/assume_role/assume_role.h"

#include <exception>

#include "typeconv/time.h"

namespace assume_role {
namespace {

// Starts the messages of the first path's failures, so log lines tell the two paths apart.
constexpr std::string_view kNewPrefix = "[open-gate]";

// Several failures as one error: "<n> errors occurred:" and each cause on a
// line of its own; Is and As search every cause.
kit::Error Combined(const std::vector<kit::Error>& errs) {
  std::string text = fmt::format("{} errors occurred:\n\t", errs.size());
  for (size_t i = 0; i < errs.size(); ++i) {
    // The header already ends in a newline and tab, so only later causes need a separator: causes
    // a and b give "2 errors occurred:", then "* a" and "* b" on indented lines.
    if (i > 0) text += "\n\t";
    text += "* " + errs[i].Message();
  }
  text += "\n\n";
  auto rep = std::make_shared<kit::ErrorRep>(std::move(text));
  for (const kit::Error& e : errs) rep->joined_.push_back(e.shared_rep());
  return kit::Error::FromRep(std::move(rep));
}

std::string MetadataErrorText(const base::ErrorObj& e) {
  // Doubled braces are fmt's escape for literal ones: CodeN 5, Code X and Message Y give
  // "&{CodeN:5 Code:X Message:Y}".
  return fmt::format("&{{CodeN:{} Code:{} Message:{}}}", e.CodeN, e.Code, e.Message);
}

}  // namespace

// opts.clock must be set, as it is dereferenced here. The base is initialized before the members,
// so the clock is read before opts is moved into opts_. Account 12 and role r give the role name
// "trn:iam::12:role/r".
AssumeRoleProvider::AssumeRoleProvider(std::string region, std::string schema, std::string endpoint,
                                       std::string access_key_id, std::string secret_access_key,
                                       const std::string& account_id, const std::string& role_name,
                                       kit::Duration expiry_window, osenv::Env& env, Options opts)
    : CachingProvider("assume_role", expiry_window, *opts.clock),
      region_(std::move(region)),
      schema_(std::move(schema)),
      endpoint_(std::move(endpoint)),
      access_key_id_(std::move(access_key_id)),
      secret_access_key_(std::move(secret_access_key)),
      role_trn_(fmt::format("trn:iam::{}:role/{}", account_id, role_name)),
      env_(env),
      opts_(std::move(opts)) {}

kit::Result<credcommon::Fetched> AssumeRoleProvider::Fetch(const kit::Context& ctx) {
  kit::Result<credcommon::Fetched> from_new = RetrieveFromNew(ctx);
  if (from_new) return from_new;
  // RetrieveFromNew has logged its failure.
  kit::Result<credcommon::Fetched> from_old = RetrieveFromOld(ctx);
  if (from_old) return from_old;
  // Both causes are kept. When the second path succeeds instead, the first failure is visible only
  // in the log.
  return Combined({kit::Errorf("RetrieveFromNew failed: {}", from_new.error()),
                   kit::Errorf("RetrieveFromOld failed: {}", from_old.error())});
}

kit::Result<credcommon::Fetched> AssumeRoleProvider::Fail(kit::Error err) const {
  log().Error(err);
  return err;
}

kit::Result<credcommon::Fetched> AssumeRoleProvider::RetrieveFromNew(const kit::Context& ctx) {
  // schema_ is not part of this request; only MakeOldClient uses it.
  NewStsRequest req{region_,          endpoint_,
                    access_key_id_,   secret_access_key_,
                    role_trn_,        std::string(kRoleSessionName),
                    kDurationSeconds, opts_.connect_timeout,
                    opts_.timeout,    ctx};
  NewStsOutcome out;
  try {
    // A function supplied in the options replaces the real call. An exception from either becomes
    // an error result, which lets Fetch go on to the second path.
    out = opts_.new_sts ? opts_.new_sts(req) : CallNewSts(req, env_);
  } catch (const std::exception& e) {
    return Fail(kit::Errorf("{}panic recovered: {}", kNewPrefix, e.what()));
  }
  if (out.SessionErr) return Fail(kit::Errorf("{}new session fail, error is: {}", kNewPrefix, out.SessionErr));
  if (out.CallErr) return Fail(kit::Errorf("{}assume role fail, error is: {}", kNewPrefix, out.CallErr));
  if (!out.MetadataError.empty()) {
    return Fail(kit::Errorf("{}assume role fail, response metadata error is: {}", kNewPrefix, out.MetadataError));
  }
  // Must come before the dereference below: an outcome can be free of errors and still hold no
  // credentials.
  if (!out.Credentials) {
    return Fail(kit::Errorf("{}panic recovered: {}", kNewPrefix, "answer carries no credentials"));
  }
  NewStsCredentials& c = *out.Credentials;
  // Parsed before the keys are moved out, so an unreadable expiry rejects the whole answer.
  kit::Result<typeconv::Time> expired = typeconv::Time::ParseRFC3339(c.ExpiredTime);
  if (!expired) {
    return Fail(kit::Errorf("{}parse expired_time: {} fail: {}", kNewPrefix, c.ExpiredTime, expired.error()));
  }
  return Accept(credcommon::Value::Keys(std::move(c.AccessKeyId), std::move(c.SecretAccessKey),
                                        std::move(c.SessionToken), kProviderName),
                *expired, kNewPrefix);
}

oldsts::STS AssumeRoleProvider::MakeOldClient() const {
  oldsts::STS sts = opts_.transport != nullptr ? oldsts::NewInstance(env_, clock(), *opts_.transport)
                                               : oldsts::NewInstance(env_, clock());
  // An empty schema or endpoint leaves the client's own setting in place.
  if (!schema_.empty()) sts.SetSchema(schema_);
  if (!endpoint_.empty()) sts.SetHost(endpoint_);
  sts.Client.ConnectTimeout = opts_.connect_timeout;
  base::Credentials& keys = sts.Client.ServiceInfo.Credentials;
  keys.AccessKeyID = access_key_id_;
  keys.SecretAccessKey = secret_access_key_;
  keys.Region = region_;
  return sts;
}

kit::Result<credcommon::Fetched> AssumeRoleProvider::RetrieveFromOld(const kit::Context& ctx) {
  oldsts::AssumeRoleOutput out;
  try {
    out = MakeOldClient().AssumeRole(
        oldsts::AssumeRoleRequest{kDurationSeconds, "", role_trn_, std::string(kRoleSessionName)}, ctx);
  } catch (const std::exception& e) {
    return Fail(kit::Errorf("panic recovered: {}", e.what()));
  }
  if (out.Err) return Fail(kit::Errorf("assume role fail, error is: {}", out.Err));
  if (!out.Resp) return Fail(kit::Errorf("panic recovered: {}", "no answer"));
  // A call can return without Err and still report a failure in the answer's metadata, so both are
  // checked.
  if (const auto& md = out.Resp->ResponseMetadata.Error) {
    return Fail(kit::Errorf("assume role fail, response metadata error is: {}", MetadataErrorText(*md)));
  }
  // The order matters: the short-circuit keeps Credentials from being read through an absent
  // Result.
  if (!out.Resp->Result || !out.Resp->Result->Credentials) {
    return Fail(kit::Errorf("panic recovered: {}", "answer carries no credentials"));
  }
  oldsts::Credentials& c = *out.Resp->Result->Credentials;
  kit::Result<typeconv::Time> expired = typeconv::Time::ParseRFC3339(c.ExpiredTime);
  if (!expired) return Fail(kit::Errorf("parse expired_time: {} fail: {}", c.ExpiredTime, expired.error()));
  return Accept(credcommon::Value::Keys(std::move(c.AccessKeyId), std::move(c.SecretAccessKey),
                                        std::move(c.SessionToken), kProviderName),
                *expired);
}

kit::Result<std::shared_ptr<AssumeRoleProvider>> NewAssumeRoleProviderV2(
    std::string region, std::string schema, std::string endpoint, std::string access_key_id,
    std::string secret_access_key, const std::string& account_id, const std::string& role_name,
    kit::Duration expiry_window, osenv::Env& env, Options opts) {
  // The first missing input decides the message: with region and role_name both empty, the caller
  // sees "region must be set". Schema and endpoint are not checked because they may be empty.
  if (region.empty()) return kit::Error::New("region must be set");
  if (access_key_id.empty()) return kit::Error::New("access_key must be set");
  if (secret_access_key.empty()) return kit::Error::New("secret_key must be set");
  if (account_id.empty()) return kit::Error::New("account_id must be set");
  if (role_name.empty()) return kit::Error::New("role_name must be set");
  return std::make_shared<AssumeRoleProvider>(std::move(region), std::move(schema), std::move(endpoint),
                                              std::move(access_key_id), std::move(secret_access_key), account_id,
                                              role_name, expiry_window, env, std::move(opts));
}

}  // namespace assume_role
