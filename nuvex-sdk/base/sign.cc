#include "nuvex-sdk/base/sign.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace base {

const EVP_MD* FetchedDigest(const char* name, const EVP_MD* legacy) {
  const EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
  return fetched != nullptr ? fetched : legacy;
}

namespace {

using Digest = std::array<unsigned char, 32>;

const EVP_MD* Sha256() {
  static const EVP_MD* const md = FetchedDigest("SHA256", EVP_sha256());
  return md;
}

// HMAC-SHA-256 on a context the thread keeps, its MAC and digest fetched
// once: the one-shot HMAC() fetches both again at every call.
class HmacContext {
 public:
  HmacContext() {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return;
    ctx_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context holds a reference of its own
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (ctx_ != nullptr && EVP_MAC_CTX_set_params(ctx_, params) != 1) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~HmacContext() { EVP_MAC_CTX_free(ctx_); }
  HmacContext(const HmacContext&) = delete;
  HmacContext& operator=(const HmacContext&) = delete;

  // False when the context could not be made or did not sign.
  bool Sign(std::string_view key, std::string_view msg, Digest* out) {
    if (ctx_ == nullptr) return false;
    // A null key would sign with the context's last one.
    static const unsigned char kNoKey = 0;
    const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    size_t len = 0;
    return EVP_MAC_init(ctx_, k, key.size(), nullptr) == 1 &&
           EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1 &&
           EVP_MAC_final(ctx_, out->data(), &len, out->size()) == 1 && len == out->size();
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

Digest Hmac(std::string_view key, std::string_view msg) {
  thread_local HmacContext context;
  Digest out{};
  if (context.Sign(key, msg, &out)) return out;
  unsigned int len = 0;
  HMAC(Sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out.data(), &len);
  return out;
}

std::string_view AsView(const Digest& d) { return std::string_view(reinterpret_cast<const char*>(d.data()), d.size()); }

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 15];
  }
  return s;
}

// Each "/"-separated piece escaped on its own; nothing else normalised.
std::string NormUri(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out += PercentEncode(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::string NormQuery(const Values& v) {
  std::string q = EncodeQuery(v);
  std::string out;
  out.reserve(q.size());
  for (char c : q) {
    if (c == '+') out += "%20";
    else out.push_back(c);
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return std::string();
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

bool IsSignedHeader(const std::string& name) {
  return name == "Host" || name == "Content-Md5" || name == "Content-Type" || name == "X-Security-Token" ||
         name.starts_with("X-");
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct CanonicalHeaders {
  std::string lines;    // "name:value\n" per signed header
  std::string signed_;  // names joined by ";"
};

CanonicalHeaders GetCanonicalHeaders(const Header& h) {
  // (lower-case name, first value)
  std::vector<std::pair<std::string, std::string>> signed_headers;
  for (const auto& [name, values] : h.map()) {
    if (!IsSignedHeader(name)) continue;
    signed_headers.emplace_back(Lower(name), values.empty() ? std::string() : values.front());
  }
  std::sort(signed_headers.begin(), signed_headers.end());
  CanonicalHeaders out;
  for (auto& [name, value] : signed_headers) {
    std::string v = TrimSpace(value);
    if (name == "host") {
      size_t colon = v.find(':');
      if (colon != std::string::npos) {
        std::string_view port = std::string_view(v).substr(colon + 1);
        if (port == "80" || port == "443") v.resize(colon);
      }
    }
    out.lines += name + ":" + v + "\n";
    if (!out.signed_.empty()) out.signed_ += ";";
    out.signed_ += name;
  }
  return out;
}

// The signing key of a secret for one day, region and service. It changes
// once a day, so each thread keeps the last one it derived: a sender that
// signs request after request with the same credentials derives it once.
const Digest& SigningKey(std::string_view secret, std::string_view short_date, std::string_view region,
                         std::string_view service) {
  struct Derived {
    std::string secret, short_date, region, service;
    Digest key{};
    bool set = false;
  };
  thread_local Derived last;
  if (last.set && last.secret == secret && last.short_date == short_date && last.region == region &&
      last.service == service) {
    return last.key;
  }
  Digest k = Hmac(secret, short_date);
  k = Hmac(AsView(k), region);
  k = Hmac(AsView(k), service);
  last.key = Hmac(AsView(k), "request");
  last.secret.assign(secret);
  last.short_date.assign(short_date);
  last.region.assign(region);
  last.service.assign(service);
  last.set = true;
  return last.key;
}

std::string Signature(std::string_view secret, std::string_view short_date, std::string_view region,
                      std::string_view service, std::string_view string_to_sign) {
  Digest sig = Hmac(AsView(SigningKey(secret, short_date, region, service)), string_to_sign);
  return Hex(sig.data(), sig.size());
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, Sha256(), nullptr);
  return Hex(md.data(), len);
}

std::string FormatXDate(kit::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

SignResult GetSignRequest(const SignRequest& req) {
  SignResult res;
  res.XDate = FormatXDate(req.Date);
  const std::string short_date = res.XDate.substr(0, 8);
  const std::string scope = short_date + "/" + req.Region + "/" + req.Service + "/request";

  std::string canonical;
  std::string payload_hash;
  std::string signed_headers;
  if (!req.IsSignUrl) {
    Header h;
    if (!req.SessionToken.empty()) h.Set("X-Security-Token", req.SessionToken);
    for (const auto& [name, values] : req.Headers.map()) h.SetValues(name, values);
    const auto* ct = h.Values("Content-Type");
    std::string content_type = ct && !ct->empty() ? ct->front() : std::string(kDefaultContentType);
    payload_hash = Sha256Hex(req.Body);
    h.Set("X-Date", res.XDate);
    h.Set("Host", req.Host);
    h.Set("Content-Type", content_type);
    h.Set("X-Content-Sha256", payload_hash);
    res.Host = req.Host;
    res.ContentType = content_type;
    res.XContentSha256 = payload_hash;

    CanonicalHeaders ch = GetCanonicalHeaders(h);
    signed_headers = ch.signed_;
    std::string path = req.Path.empty() ? std::string("/") : req.Path;
    canonical = req.Method + "\n" + NormUri(path) + "\n" + NormQuery(req.QueryList) + "\n" + ch.lines + "\n" +
                signed_headers + "\n" + payload_hash;
  } else {
    Values q;
    if (!req.SessionToken.empty()) q["X-Security-Token"] = {req.SessionToken};
    for (const auto& [name, values] : req.QueryList) q[name] = values;
    q["X-Date"] = {res.XDate};
    q["X-NotSignBody"] = {""};
    q["X-Credential"] = {req.AccessKeyID + "/" + scope};
    q["X-Algorithm"] = {std::string(kSignAlgorithm)};
    q["X-SignedHeaders"] = {""};
    q["X-SignedQueries"] = {""};
    std::string names;
    for (const auto& [name, values] : q) {  // std::map: byte order
      if (!names.empty()) names += ";";
      names += name;
    }
    q["X-SignedQueries"] = {names};
    // Only the last value of each name is signed in this form.
    Values last;
    for (const auto& [name, values] : q) {
      last[name] = values.empty() ? std::vector<std::string>{} : std::vector<std::string>{values.back()};
    }
    payload_hash = Sha256Hex("");
    res.XCredential = q["X-Credential"].front();
    res.XAlgorithm = std::string(kSignAlgorithm);
    res.XSignedQueries = names;
    // Canonical headers are a lone line feed and the signed header list is
    // empty, so four line feeds stand between the query and the hash.
    canonical = req.Method + "\n" + NormUri(req.Path) + "\n" + NormQuery(last) + "\n\n\n\n" + payload_hash;
  }

  std::string string_to_sign =
      std::string(kSignAlgorithm) + "\n" + res.XDate + "\n" + scope + "\n" + Sha256Hex(canonical);
  std::string sig = Signature(req.SecretAccessKey, short_date, req.Region, req.Service, string_to_sign);
  if (!req.IsSignUrl) {
    res.Authorization = std::string(kSignAlgorithm) + " Credential=" + req.AccessKeyID + "/" + scope +
                        ", SignedHeaders=" + signed_headers + ", Signature=" + sig;
  } else {
    res.XSignature = sig;
  }
  res.XSecurityToken = req.SessionToken;
  return res;
}

SignRequest Credentials::NewSignRequest(const HttpRequest& req, bool is_sign_url, std::string_view body, Values query,
                                        kit::Clock& clock) const {
  SignRequest sr;
  sr.IsSignUrl = is_sign_url;
  sr.Body = body;
  sr.Method = req.method;
  sr.Date = clock.WallNow();
  sr.Path = req.url.path;
  sr.Host = req.host.empty() ? req.url.host : req.host;
  sr.QueryList = std::move(query);
  sr.Headers = req.header;
  sr.AccessKeyID = AccessKeyID;
  sr.SecretAccessKey = SecretAccessKey;
  sr.Service = Service;
  sr.Region = Region;
  sr.SessionToken = SessionToken;
  return sr;
}

kit::Error Credentials::Sign(HttpRequest& req, kit::Clock& clock) const {
  auto body = ReadAndReplaceBody(req);
  if (!body) return kit::Errorf("sign request fail: {}", body.error());
  SignOverBody(req, **body, clock);
  return kit::Error();
}

void Credentials::SignOverBody(HttpRequest& req, std::string_view body, kit::Clock& clock) const {
  Values query = ParseQuery(req.url.raw_query);
  req.url.raw_query = EncodeQuery(query);
  if (req.url.path.empty()) req.url.path = "/";
  SignResult r = GetSignRequest(NewSignRequest(req, false, body, std::move(query), clock));

  req.header.Set("Host", r.Host);
  req.header.Set("Content-Type", r.ContentType);
  req.header.Set("X-Date", r.XDate);
  req.header.Set("X-Content-Sha256", r.XContentSha256);
  req.header.Set("Authorization", r.Authorization);
  if (!r.XSecurityToken.empty()) req.header.Set("X-Security-Token", r.XSecurityToken);
}

kit::Result<std::string> Credentials::SignUrl(HttpRequest& req, kit::Clock& clock) const {
  Values query = ParseQuery(req.url.raw_query);
  // The query form does not cover the body, but reads it as Sign does.
  auto body = ReadAndReplaceBody(req);
  if (!body) return kit::Errorf("sign request fail: {}", body.error());
  SignResult r = GetSignRequest(NewSignRequest(req, true, "", query, clock));

  query["X-Date"] = {r.XDate};
  query["X-NotSignBody"] = {r.XNotSignBody};
  query["X-Credential"] = {r.XCredential};
  query["X-Algorithm"] = {r.XAlgorithm};
  query["X-SignedHeaders"] = {r.XSignedHeaders};
  query["X-SignedQueries"] = {r.XSignedQueries};
  query["X-Signature"] = {r.XSignature};
  if (!r.XSecurityToken.empty()) query["X-Security-Token"] = {r.XSecurityToken};
  return EncodeQuery(query);
}

}  // namespace base
