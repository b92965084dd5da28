/*
 * Makes a client for the AssumeRole call and turns its JSON answer into typed values. NewInstance
 * joins the service description and the API table, each built once per process, with the caller's
 * environment, clock and transport. STS::AssumeRole fills the query, sends it through that client
 * and decodes the body. The decoder takes a missing or null member as absent and rejects text and
 * object members of a wrong type; its errors name a field or a position, never a value.
 */
#include "nuvex-sdk/service/sts/sts.h"

#include <nlohmann/json.hpp>

#include <strings.h>

namespace oldsts {

namespace {

using nlohmann::json;

// The member named `key` in any letter case; an exact match wins.
const json* Member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  // Keys are visited in sorted order, so among several inexact matches the first in byte order is
  // taken: "CODE" comes before "code" when "Code" is asked for.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // The lengths must be compared too: over four characters alone, "CodeN" would pass for "Code".
    if (it.key().size() == key.size() && strncasecmp(it.key().data(), key.data(), key.size()) == 0) {
      return &it.value();
    }
  }
  return nullptr;
}

// Leaves `out` untouched when the member is missing or null, so the field keeps its empty default.
kit::Error Text(const json& obj, std::string_view key, std::string& out) {
  const json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return kit::Error::New(fmt::format("json: field {} is not a string", key));
  out = v->get<std::string>();
  return {};
}

// On a wrong type `*out` still points to the value. The caller may go on with it, because Member
// finds nothing in a non-object, and the returned error fails the decoding at the end.
kit::Error Object(const json& obj, std::string_view key, const json** out) {
  *out = Member(obj, key);
  if (*out != nullptr && (*out)->is_null()) *out = nullptr;
  if (*out != nullptr && !(*out)->is_object()) {
    return kit::Error::New(fmt::format("json: field {} is not an object", key));
  }
  return {};
}

}  // namespace

kit::Result<AssumeRoleResp> DecodeAssumeRoleResp(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::parse_error& e) {
    // The parser's own text quotes the answer, which holds a secret key.
    return kit::Error::New(fmt::format("decode AssumeRole answer fail: invalid JSON at byte {}", e.byte));
  }
  if (!doc.is_object()) return kit::Error::New("decode AssumeRole answer fail: not a JSON object");
  AssumeRoleResp r;
  std::vector<kit::Error> errs;
  const json* md = nullptr;
  errs.push_back(Object(doc, "ResponseMetadata", &md));
  if (md) {
    auto& m = r.ResponseMetadata;
    // Each pair couples a JSON key with the field it fills; the first one spells out its type,
    // which the braced ones after it take on.
    for (auto [k, p] : {std::pair{"RequestId", &m.RequestId},
                        {"Service", &m.Service},
                        {"Region", &m.Region},
                        {"Action", &m.Action},
                        {"Version", &m.Version}}) {
      errs.push_back(Text(*md, k, *p));
    }
    const json* e = nullptr;
    errs.push_back(Object(*md, "Error", &e));
    if (e) {
      base::ErrorObj eo;
      // A CodeN that is not an integer is passed over without an error, unlike the text fields.
      if (const json* n = Member(*e, "CodeN"); n && n->is_number_integer()) eo.CodeN = n->get<int64_t>();
      errs.push_back(Text(*e, "Code", eo.Code));
      errs.push_back(Text(*e, "Message", eo.Message));
      // Set even for an empty error object; a missing or null one leaves it unset.
      m.Error = eo;
    }
  }
  // An answer without a Result is still decoded: "{}" gives an AssumeRoleResp whose Result is
  // empty.
  const json* res = nullptr;
  errs.push_back(Object(doc, "Result", &res));
  if (res) {
    AssumeRoleResult out;
    const json* c = nullptr;
    errs.push_back(Object(*res, "Credentials", &c));
    if (c) {
      Credentials cr;
      for (auto [k, p] : {std::pair{"CurrentTime", &cr.CurrentTime},
                          {"ExpiredTime", &cr.ExpiredTime},
                          {"AccessKeyId", &cr.AccessKeyId},
                          {"SecretAccessKey", &cr.SecretAccessKey},
                          {"SessionToken", &cr.SessionToken}}) {
        errs.push_back(Text(*c, k, *p));
      }
      out.Credentials = cr;
    }
    const json* u = nullptr;
    errs.push_back(Object(*res, "AssumedRoleUser", &u));
    if (u) {
      AssumeRoleUser au;
      errs.push_back(Text(*u, "Trn", au.Trn));
      errs.push_back(Text(*u, "AssumedRoleId", au.AssumedRoleId));
      out.AssumedRoleUser = au;
    }
    r.Result = out;
  }
  // The first error in reading order is reported, so one in ResponseMetadata hides a later one in
  // Result.
  for (const auto& e : errs) {
    if (e) return kit::Errorf("decode AssumeRole answer fail: {}", e);
  }
  return r;
}

const base::ServiceInfo& ServiceInfo() {
  static const base::ServiceInfo info = [] {
    base::ServiceInfo i;
    i.Timeout = std::chrono::seconds(5);
    // The answer carries a secret key and a token: never default to clear
    // text.
    i.Scheme = "https";
    i.Host = std::string(kDefaultHost);
    i.Header.Set("Accept", "application/json");
    return i;
  }();
  return info;
}

std::shared_ptr<const base::ApiInfoMap> ApiInfoList() {
  static const auto apis = [] {
    base::ApiInfo a;
    a.Method = "GET";
    a.Path = "/";
    a.Query = {{"Action", {"AssumeRole"}}, {"Version", {"2018-01-01"}}};
    return std::make_shared<const base::ApiInfoMap>(base::ApiInfoMap{{"AssumeRole", a}});
  }();
  return apis;
}

STS NewInstance(osenv::Env& env, kit::Clock& clock, base::Transport& transport) {
  STS s(base::NewClient(ServiceInfo(), ApiInfoList(), env, clock, transport));
  // Set after NewClient, so these values replace whatever service and region the client was made
  // with.
  s.Client.ServiceInfo.Credentials.Service = "sts";
  s.Client.ServiceInfo.Credentials.Region = std::string(kDefaultRegion);
  return s;
}

AssumeRoleOutput STS::AssumeRole(const AssumeRoleRequest& req, const kit::Context& ctx) const {
  base::Values q;
  if (req.DurationSeconds > 0) q["DurationSeconds"] = {std::to_string(req.DurationSeconds)};
  if (!req.Policy.empty()) q["Policy"] = {req.Policy};
  // Unlike the two above, these are sent even when empty, as "RoleTrn=".
  q["RoleTrn"] = {req.RoleTrn};
  q["RoleSessionName"] = {req.RoleSessionName};
  base::QueryResponse r = Client.Query("AssumeRole", q, ctx);
  if (r.Err) return AssumeRoleOutput{std::nullopt, r.StatusCode, r.Err};
  auto decoded = DecodeAssumeRoleResp(r.Body);
  // The HTTP status is kept here as well: a 200 with an undecodable body yields StatusCode 200
  // together with an error.
  if (!decoded) return AssumeRoleOutput{std::nullopt, r.StatusCode, decoded.error()};
  return AssumeRoleOutput{std::move(*decoded), r.StatusCode, {}};
}

}  // namespace oldsts
