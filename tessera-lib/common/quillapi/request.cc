/*
 * Builds, signs and sends requests to the log service for one tenant, and turns each non-200
 * answer into an error record. The three public send functions feed one routine, which fetches the
 * tenant's credentials, completes the caller's header map, fills the request, signs it or marks it
 * anonymous, and hands it to the client's transport. What a failure leaves behind sits on the
 * tenant: its cached endpoint is blanked, and some 403 answers also clean its credential provider.
 * The order matters, because the signature is made over a request that must already be complete.
 */
#include "common/quillapi/request.h"

#include <openssl/evp.h>

#include <algorithm>

#include "basis/logp/logp.h"
#include "basis/metric/metric_list.h"
#include "brisa/api.h"
#include "common/credentials/config.h"
#include "common/host/host.h"
#include "kit/quote.h"
#include "kit/version.h"

namespace quillapi {

namespace {

// The match is exact, so a 403 record with an empty or unlisted code does not keep the
// credentials.
bool KeepsCredentials(std::string_view code) {
  return std::find(KeepCredentialErrorCodes.begin(), KeepCredentialErrorCodes.end(), code) !=
         KeepCredentialErrorCodes.end();
}

// Sets `*decoded` to true only when the body parsed as an error record and otherwise leaves it
// alone, so callers start it at false. An error comes back in every case, and the HTTP status is
// taken from the answer itself.
kit::Error DecodeError(const HttpResponse& resp, const logp::Logger& log, bool* decoded) {
  ErrorRecord rec;
  if (resp.body_error) {
    metric::RealRequestReadResponseBodyFail.Add(1);
    kit::Error err = kit::Errorf("read response body fail: {}", resp.body_error);
    log.Errorf("{}", err);
    rec.HTTPCode = resp.status;
    rec.ErrorMessage = err.Message();
    return NewError(std::move(rec));
  }
  if (kit::Error err = brisa::CompatConfig.Unmarshal(resp.body, &rec)) {
    metric::RealRequestUnmarshalResponseBodyFail.Add(1);
    kit::Error wrapped = kit::Errorf("unmarshal response body: {} fail: {}", BodyPrefix(resp.body), err);
    log.Errorf("{}", wrapped);
    // The failed parse may already have filled some fields, so the record starts afresh before the
    // status and message go in.
    rec = ErrorRecord{};
    rec.HTTPCode = resp.status;
    rec.ErrorMessage = wrapped.Message();
    return NewError(std::move(rec));
  }
  *decoded = true;
  // Set after parsing so that the real status replaces any the body carried.
  rec.HTTPCode = resp.status;
  // The header's id wins over one from the body. Without the header, the parsed value stays and
  // the headers received are logged as name:value pairs, e.g. "A:1 A:2 B:3" for a name with two
  // values and another with one.
  std::string id = resp.header.Get("x-quill-requestid");
  if (!id.empty()) {
    rec.RequestID = std::move(id);
  } else {
    std::string all;
    for (const auto& [name, values] : resp.header.map()) {
      for (const auto& v : values) all += (all.empty() ? "" : " ") + name + ":" + v;
    }
    log.Errorf("RequestID not found in response header: map[{}]", all);
  }
  return NewError(std::move(rec));
}

// Which of the two send paths runs.
enum class Path { kCommon, kPutLogs };

// Fills `req` (made anew, or one kept from an earlier request of the
// caller's: everything it held is replaced) and sends it.
kit::Result<HttpResponse> Send(Client& client, Path which, const kit::Context& ctx, std::string_view method,
                               std::string_view endpoint, std::string_view path, const StringMap* query,
                               StringMap& headers, const Body& body, credentials::ProviderWrapper& tenant,
                               HttpRequest& req) {
  const logp::Logger& log = client.logger();
  // Credentials come first: when they can't be had, nothing has been built or counted, and the
  // tenant's cached endpoint stays as it is.
  auto cred = ConstructCredential(tenant, ctx);
  if (!cred) {
    log.Errorf("construct credential fail: {}", cred.error());
    return cred.error();
  }
  // This writes into the caller's map, and has to happen before the map is copied into the request
  // below.
  HandleHeader(headers, body);

  req.method.assign(method);
  auto url = base::Url::Parse(ConstructURL(endpoint, path, query));
  if (!url || (req.method != "GET" && req.method != "POST" && req.method != "PUT" && req.method != "DELETE" &&
               req.method != "HEAD")) {
    kit::Error err = url ? kit::Errorf("net/http: invalid method {}", kit::Quote(req.method)) : url.error();
    log.Debugf("new request fail: {}, reset cached endpoint", err);
    tenant.CachedEndpoint.Store(std::string());
    log.Errorf("new request fail: {}", err);
    return err;
  }
  req.url = std::move(*url);
  // A kept request may still hold the host and body of its last use, so both are dropped. The new
  // body is only borrowed: the caller's bytes must stay valid and unchanged until the send
  // returns.
  req.host.clear();
  req.body.reset();
  req.borrowed_body = body;
  req.header.Clear();
  for (const auto& [name, value] : headers) req.header.Assign(name, value);

  if (!cred->anonymous_identity.empty()) {
    req.header.Set("x-quill-anonymous-identity", cred->anonymous_identity);
  } else {
    // Signing comes after method, URL and headers are in place, since a later change could
    // invalidate the signature. A missing body is signed as zero bytes.
    SignRequestWithNoCopyBody(req, body.value_or(std::span<const uint8_t>()), cred->credentials);
  }

  // Counted before the send, so requests that then fail in transport are included.
  const int64_t length = body ? static_cast<int64_t>(body->size()) : 0;
  metric::NetIoCount.Add(1);
  metric::NetWriteBytes.Add(length);
  if (tenant.StatusMetric) tenant.StatusMetric->SendNetBytes.fetch_add(length, std::memory_order_relaxed);
  // The per-topic count is added on top of the untagged one above. A query without "topic_id" is
  // counted under an empty tag, and no query at all gets no tagged count.
  if (which == Path::kPutLogs && query != nullptr) {
    auto topic = query->find("topic_id");
    metric::NetWriteBytes.WithTags({{"topic_id", topic == query->end() ? std::string() : topic->second}}).Add(length);
  }

  // A 200 answer of put_logs is not read; every other answer is.
  auto resp = client.transport().Do(req, ctx, which == Path::kPutLogs ? ReadBody::kUnlessOk : ReadBody::kAlways);
  if (!resp) {
    tenant.CachedEndpoint.Store(std::string());
    log.Errorf("do request fail, error is: {}", resp.error());
    return resp.error();
  }
  // A negative content length means it is not known, and the bytes actually read are counted
  // instead.
  metric::NetReadBytes.Add(resp->content_length >= 0 ? resp->content_length : static_cast<int64_t>(resp->body.size()));
  if (resp->status == 200) return resp;

  // A 429 is not logged here on either path, and a 403 only for put_logs; DecodeError may still
  // log a body it can't read or parse.
  if (resp->status != 429 && (which == Path::kPutLogs || resp->status != 403)) {
    log.Errorf("do request fail, status code is: {}", resp->status);
  }
  bool decoded = false;
  kit::Error err = DecodeError(*resp, log, &decoded);
  const auto* qe = kit::As<Error>(err);
  // Only the service's own refusal (a decoded error record) cleans the
  // credentials; a 403 page of something in between says nothing about them.
  if (qe->HTTPCode == 403 && decoded && !KeepsCredentials(qe->ErrorCode)) {
    if (which == Path::kPutLogs) {
      log.Warnf("http code is: {}, error code is: {}, clean provider cache for credentials information", qe->HTTPCode,
                qe->ErrorCode);
    }
    if (tenant.Provider) tenant.Provider->Clean();
  }
  if (which == Path::kCommon) {
    log.Debugf("http code is: {}, error code is: {}, reset cached endpoint", qe->HTTPCode, qe->ErrorCode);
  }
  // Done on both paths, although only the common one logs it.
  tenant.CachedEndpoint.Store(std::string());
  return err;
}

}  // namespace

// The limit applies to the raw bytes before quoting, so escapes can make the result longer. 512
// bytes come back whole; 513 give the first 512 quoted, then "...(513 bytes)".
std::string BodyPrefix(std::string_view body) {
  if (body.size() <= kMaxLoggedBody) return kit::Quote(body);
  return kit::Quote(body.substr(0, kMaxLoggedBody)) + "...(" + std::to_string(body.size()) + " bytes)";
}

// Keeps the address of `tenants`, not a copy. The host, agent, heartbeat, metric identity and
// alarm pointers stay null, and must be set before a Client is made, as it holds its settings
// const.
Settings SettingsOf(const common::Config& agent, const credentials::ProviderMap& tenants) {
  Settings s;
  s.quill = agent.Output.QUILL;
  s.heartbeat_max_req_size = agent.Heartbeat.MaxReqSize;
  s.last_read_timestamp_threshold = agent.Input.Log.LastReadTimestampThreshold;
  s.dynamic_machine_group_labels = tenants.Settings().EnableDynamicMachineGroupLabel;
  s.tenants = &tenants;
  return s;
}

Client::Client(Settings settings, ClientOptions transport)
    : settings_(std::move(settings)), logger_(logp::NewLogger("quillapi")), transport_(std::move(transport)) {}

std::string ConstructURL(std::string_view endpoint, std::string_view path, const StringMap* query) {
  std::string url = std::string(endpoint) + std::string(path);
  if (query == nullptr || query->empty()) return url;
  // The pairs are views into `query`, sorted without copying the strings.
  std::vector<std::pair<std::string_view, std::string_view>> pairs(query->begin(), query->end());
  std::sort(pairs.begin(), pairs.end());
  url += "?";
  bool first = true;
  for (const auto& [k, v] : pairs) {
    if (!first) url += "&";
    first = false;
    url += base::PercentEncode(k) + "=" + base::PercentEncode(v);
  }
  return url;
}

std::string ContentMd5(std::span<const uint8_t> body) {
  static const EVP_MD* const md5 = base::FetchedDigest("MD5", EVP_md5());
  unsigned char md[EVP_MAX_MD_SIZE];
  const unsigned int len =
      base::DigestOf(md5, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), md);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(len * 2, '0');
  // The high four bits come first: byte 0x3F becomes "3F", and the 16 bytes of an MD5 give 32
  // digits.
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kDigits[md[i] >> 4];
    out[2 * i + 1] = kDigits[md[i] & 15];
  }
  return out;
}

// Overwrites the entries it sets and returns the same map. A body that is present but empty still
// gets a "Content-MD5"; with no body, an entry already in the map is left there.
StringMap& HandleHeader(StringMap& headers, const Body& body) {
  headers["User-Agent"] = std::string(kit::VersionText());
  if (body) headers["Content-MD5"] = ContentMd5(*body);
  return headers;
}

// An anonymous identity takes precedence: when the provider gives one, any keys beside it are
// ignored and `credentials` stays default, which is how Send knows not to sign.
kit::Result<TenantCredential> ConstructCredential(credentials::ProviderWrapper& tenant, const kit::Context& ctx) {
  if (!tenant.Provider) return kit::Error::New("tenant has no credential provider");
  auto v = tenant.Provider->RetrieveWithContext(ctx);
  if (!v) return v.error();
  TenantCredential out;
  if (!v->AnonymousIdentity.empty()) {
    out.anonymous_identity = v->AnonymousIdentity;
    return out;
  }
  out.credentials =
      base::Credentials{v->AccessKeyID, v->SecretAccessKey, std::string(kServiceName), tenant.Region, v->SessionToken};
  return out;
}

void SignRequestWithNoCopyBody(HttpRequest& req, std::span<const uint8_t> body, const base::Credentials& cred,
                               kit::Clock& clock) {
  cred.SignOverBody(req, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), clock);
}

// Only decodes: unlike the send paths, it touches neither the tenant's credentials nor its cached
// endpoint.
kit::Error ConstructError(const Client& client, const HttpResponse& resp) {
  bool decoded = false;
  return DecodeError(resp, client.logger(), &decoded);
}

kit::Result<HttpResponse> RealRequest(Client& client, const kit::Context& ctx, std::string_view method,
                                      std::string_view endpoint, std::string_view path, const StringMap* query,
                                      StringMap& headers, const Body& body, credentials::ProviderWrapper& tenant) {
  HttpRequest req;
  return Send(client, Path::kCommon, ctx, method, endpoint, path, query, headers, body, tenant, req);
}

kit::Result<HttpResponse> RealRequestForPutLogs(Client& client, const kit::Context& ctx, std::string_view method,
                                                std::string_view endpoint, std::string_view path,
                                                const StringMap* query, StringMap& headers, const Body& body,
                                                credentials::ProviderWrapper& tenant) {
  HttpRequest req;
  return Send(client, Path::kPutLogs, ctx, method, endpoint, path, query, headers, body, tenant, req);
}

kit::Result<HttpResponse> RealRequestForPutLogsIn(HttpRequest& req, Client& client, const kit::Context& ctx,
                                                  std::string_view method, std::string_view endpoint,
                                                  std::string_view path, const StringMap* query, StringMap& headers,
                                                  const Body& body, credentials::ProviderWrapper& tenant) {
  return Send(client, Path::kPutLogs, ctx, method, endpoint, path, query, headers, body, tenant, req);
}

// Host labels come first and duplicates are kept: host {"a"} and tenant {"", "a"} give {"a", "a"}
// with dynamic labels on, and {"a"} with them off.
std::vector<std::string> Client::GetLabels(const credentials::ProviderWrapper* tenant) const {
  std::vector<std::string> out = settings_.host != nullptr ? settings_.host->Labels : std::vector<std::string>();
  if (!settings_.dynamic_machine_group_labels) return out;
  if (tenant != nullptr) {
    for (auto& l : tenant->MachineGroupLabels.Load()) {
      if (!l.empty()) out.push_back(std::move(l));
    }
  }
  return out;
}

std::string Client::ClientIp() const { return settings_.host != nullptr ? settings_.host->IP : std::string(); }

std::string Client::AgentUuid() const { return settings_.agent != nullptr ? settings_.agent->UUID : std::string(); }

}  // namespace quillapi
