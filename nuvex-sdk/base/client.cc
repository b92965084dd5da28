/*
 * Turns an API name and the caller's parameters into a signed HTTP request and runs it, with
 * retries where allowed. NewClient clones the description first and then loads default keys over
 * it. Client::Query finds the API entry, merges headers and query, settles the time-out and retry
 * plan, and loops over MakeRequest. The request is built once, but signed again in each attempt;
 * MakeRequest also decides whether another attempt makes sense.
 */
#include "nuvex-sdk/base/client.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kit/chan.h"
#include "platform/osenv/env.h"

namespace base {

namespace {

// Keys from the environment, else from $HOME/.nuvex/config. A missing or
// malformed file sets nothing: the service then refuses the call.
void LoadDefaultKeys(Credentials& c, osenv::Env& env) {
  std::string ak = env.Getenv("NUVEX_ACCESSKEY").value_or("");
  std::string sk = env.Getenv("NUVEX_SECRETKEY").value_or("");
  // The variables count only as a pair. With one of them empty both are ignored and the file is
  // read, so an id and a secret from different sources are not mixed here.
  if (!ak.empty() && !sk.empty()) {
    c.AccessKeyID = ak;
    c.SecretAccessKey = sk;
    return;
  }
  kit::Result<std::string> text = osenv::ReadFileToString(env, env.Getenv("HOME").value_or("") + "/.nuvex/config");
  if (!text) return;
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Text that does not parse yields a discarded value rather than an exception, and that is not an
  // object either.
  if (!doc.is_object()) return;
  auto take = [&](const char* key, std::string& out) {
    auto it = doc.find(key);
    // An absent or non-string entry leaves the field alone, so a file with only "ak" replaces the
    // id and keeps the secret from the description.
    if (it != doc.end() && it->is_string()) out = it->get<std::string>();
  };
  take("ak", c.AccessKeyID);
  take("sk", c.SecretAccessKey);
}

// Service headers, then API headers; each name one value joined by ";".
Header MergeHeader(const Header& service, const Header& api) {
  Header h;
  auto put = [&](const Header& from) {
    for (const auto& [name, values] : from.map()) {
      std::string joined;
      for (size_t i = 0; i < values.size(); ++i) joined += (i ? ";" : "") + values[i];
      h.Set(name, joined);
    }
  };
  // Set replaces, so the order matters: an API header overrides the service header of the same
  // name instead of joining it.
  put(service);
  put(api);
  return h;
}

// Lists are appended, not replaced: a caller's Action "Mine" and the table's "AssumeRole" are both
// sent, the caller's first.
Values MergeQuery(const Values& caller, const Values& api) {
  Values q = caller;
  for (const auto& [name, values] : api) {
    auto& list = q[name];
    list.insert(list.end(), values.begin(), values.end());
  }
  return q;
}

}  // namespace

ServiceInfo ServiceInfo::Clone() const {
  base::ServiceInfo c;
  c.Timeout = Timeout;
  c.Scheme = Scheme;
  c.Host = Host;
  c.Header = Header;  // the map and its lists are values: a deep copy
  c.Credentials = Credentials;
  return c;
}

RetryPlan GetRetrySetting(const RetrySettings& service, const RetrySettings& api) {
  if (!(service.AutoRetry && api.AutoRetry)) return RetryPlan{};
  RetryPlan p;
  // Count and interval are resolved separately, so one may come from the service and the other
  // from the API. Presence is tested, not value: an explicit 0 means no retries and does not fall
  // through to the next choice.
  p.count = service.RetryTimes ? *service.RetryTimes : api.RetryTimes ? *api.RetryTimes : 2;
  p.interval = service.RetryInterval ? *service.RetryInterval
               : api.RetryInterval   ? *api.RetryInterval
                                     : kit::Duration(std::chrono::seconds(1));
  return p;
}

Client::Client(Transport& transport, base::ServiceInfo info, std::shared_ptr<const ApiInfoMap> apis, kit::Clock& clock,
               osenv::Env& env)
    : ServiceInfo(std::move(info)), ApiInfoList(std::move(apis)), transport_(&transport), clock_(&clock), env_(&env) {}

// An empty field means "keep", so this cannot clear a session token; assign
// ServiceInfo.Credentials for that.
void Client::SetCredential(const Credentials& c) {
  auto set = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  set(ServiceInfo.Credentials.AccessKeyID, c.AccessKeyID);
  set(ServiceInfo.Credentials.SecretAccessKey, c.SecretAccessKey);
  set(ServiceInfo.Credentials.Service, c.Service);
  set(ServiceInfo.Credentials.Region, c.Region);
  set(ServiceInfo.Credentials.SessionToken, c.SessionToken);
}

QueryResponse Client::Query(const std::string& api, const Values& query, const kit::Context& ctx) const {
  auto it = ApiInfoList ? ApiInfoList->find(api) : ApiInfoMap::const_iterator();
  // The null test must come first: without a table, `it` belongs to no map and may not be
  // compared.
  if (!ApiInfoList || it == ApiInfoList->end()) {
    return QueryResponse{"", 500, kit::Error::New("The related api does not exist")};
  }
  const ApiInfo& info = it->second;

  // Zero means unset at each level. The limit holds per attempt: 5 s with 2 retries 1 s apart can
  // take about 3 * 5 + 2 * 1 = 17 s.
  kit::Duration timeout = CustomTimeout.count() != 0         ? CustomTimeout
                          : info.Timeout.count() != 0        ? info.Timeout
                          : ServiceInfo.Timeout.count() != 0 ? ServiceInfo.Timeout
                                                             : kit::Duration(std::chrono::seconds(1));
  RetryPlan plan = GetRetrySetting(ServiceInfo.Retry, info.Retry);

  HttpRequest req;
  req.header = MergeHeader(ServiceInfo.Header, info.Header);
  // Set after the merge, so it replaces a User-Agent from either header map.
  req.header.Set("User-Agent", std::string(kSdkUserAgent));
  auto url = Url::Parse(ServiceInfo.Scheme + "://" + ServiceInfo.Host + info.Path);
  if (!url) return QueryResponse{"", 500, kit::Error::New("Failed to build request")};
  req.url = std::move(*url);
  req.url.raw_query = EncodeQuery(MergeQuery(query, info.Query));
  req.method = info.Method;
  std::transform(req.method.begin(), req.method.end(), req.method.begin(), ::toupper);

  Attempt a;
  for (uint64_t attempt = 0;; ++attempt) {
    a = MakeRequest(api, req, timeout, ctx);
    // `attempt` equals the retries already made: with count 2 the loop sends attempts 0, 1 and 2,
    // then stops.
    if (!a.resp.Err || !a.retryable || attempt >= plan.count || !ctx.Err().ok()) break;
    // Retries are off in this system's calls; the pause is not cut short.
    if (plan.interval.count() > 0) kit::After(plan.interval, *clock_).Recv();
    // The context may have ended during the pause; the last attempt's answer is then returned, not
    // the context's error.
    if (kit::Error err = ctx.Err()) break;
  }
  return a.resp;
}

Client::Attempt Client::MakeRequest(const std::string& api, HttpRequest& req, kit::Duration timeout,
                                    const kit::Context& ctx) const {
  // A body read by an earlier attempt must start from its first byte again; with no body the cast
  // gives null.
  if (auto* bytes = dynamic_cast<BytesBody*>(req.body.get())) bytes->Rewind();
  Attempt a;
  if (kit::Error err = ServiceInfo.Credentials.Sign(req, *clock_)) {
    a.resp = QueryResponse{"", 500, err};
    return a;
  }
  auto resp = transport_->Do(
      req, DoOptions{.timeout = timeout, .connect_timeout = ConnectTimeout, .ctx = &ctx, .follow_redirects = true},
      *env_);
  if (!resp) {
    a.resp = QueryResponse{"", 500, resp.error()};
    // No answer arrived, so 500 is only a placeholder status and another attempt is allowed. A
    // signing failure above is final.
    a.retryable = true;
    return a;
  }
  a.resp.StatusCode = resp->status;
  if (resp->body_error) {
    // The status received is kept, but a body that broke off is not retried.
    a.resp.Err = resp->body_error;
    return a;
  }
  a.resp.Body = std::move(resp->body);
  if (resp->status >= 200 && resp->status <= 299) return a;
  a.resp.Err = kit::Error::New(fmt::format("api {} http code {} body {}", api, resp->status, a.resp.Body));
  // A 503 may be tried again; a 403, or a 3xx that reaches this point, is final.
  a.retryable = resp->status >= 500;
  return a;
}

Client NewClient(const base::ServiceInfo& info, std::shared_ptr<const ApiInfoMap> apis, osenv::Env& env,
                 kit::Clock& clock, Transport& transport) {
  Client c(transport, info.Clone(), std::move(apis), clock, env);
  if (c.ServiceInfo.Scheme.empty()) c.ServiceInfo.Scheme = "http";
  // Runs after the clone, so keys found in the environment or file win over those in `info`.
  LoadDefaultKeys(c.ServiceInfo.Credentials, env);
  return c;
}

}  // namespace base
