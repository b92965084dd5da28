#include "nuvex-sdk/base/sign.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace base {

const EVP_MD* FetchedDigest(const char* name, const EVP_MD* legacy) {
  const EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
  return fetched != nullptr ? fetched : legacy;
}

unsigned int DigestOf(const EVP_MD* md, std::string_view data, unsigned char* out) {
  struct Context {
    Context() : ctx(EVP_MD_CTX_new()) {}
    ~Context() { EVP_MD_CTX_free(ctx); }
    EVP_MD_CTX* ctx;
  };
  thread_local Context kept;
  unsigned int len = 0;
  if (kept.ctx != nullptr && EVP_DigestInit_ex(kept.ctx, md, nullptr) == 1 &&
      EVP_DigestUpdate(kept.ctx, data.data(), data.size()) == 1 && EVP_DigestFinal_ex(kept.ctx, out, &len) == 1) {
    return len;
  }
  len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return len;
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

void AppendHex(std::string& out, const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
}

std::string Hex(const unsigned char* p, size_t n) {
  std::string s;
  s.reserve(n * 2);
  AppendHex(s, p, n);
  return s;
}

void AppendSha256Hex(std::string& out, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  const unsigned int len = DigestOf(Sha256(), data, md.data());
  AppendHex(out, md.data(), len);
}

// Each "/"-separated piece escaped on its own; nothing else normalised.
void AppendNormUri(std::string& out, std::string_view path) {
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out += PercentEncode(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
}

void AppendNormQuery(std::string& out, const Values& v) {
  for (char c : EncodeQuery(v)) {
    if (c == '+') out += "%20";
    else out.push_back(c);
  }
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool IsSignedHeader(std::string_view name) {
  return name == "Host" || name == "Content-Md5" || name == "Content-Type" || name == "X-Security-Token" ||
         name.starts_with("X-");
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

Digest SignatureDigest(std::string_view secret, std::string_view short_date, std::string_view region,
                       std::string_view service, std::string_view string_to_sign) {
  return Hmac(AsView(SigningKey(secret, short_date, region, service)), string_to_sign);
}

// What one signature is made of, borrowed for the call: from a SignRequest,
// or straight from the request being signed (its header is not copied).
struct SignInput {
  bool is_sign_url = false;
  std::string_view body;
  std::string_view method;
  kit::WallTime date;
  std::string_view path;
  std::string_view host;
  const Values* query = nullptr;
  const Header* headers = nullptr;
  std::string_view access_key_id;
  std::string_view secret;
  std::string_view service;
  std::string_view region;
  std::string_view session_token;
};

// The texts a thread builds its header-form signatures in, kept from one
// signature to the next: a sender that signs request after request makes
// them once. Each signature starts them over (Start).
struct Scratch {
  // (lower-case name, value as given) of each signed header; the first
  // `used` are the current signature's.
  std::vector<std::pair<std::string, std::string_view>> headers;
  size_t used = 0;
  std::string canonical;
  std::string to_sign;

  void Start() {
    used = 0;
    canonical.clear();
    to_sign.clear();
  }
  void Add(std::string_view name, std::string_view value) {
    if (used == headers.size()) headers.emplace_back();
    auto& [lower, v] = headers[used++];
    lower.assign(name);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    v = value;
  }
  std::span<std::pair<std::string, std::string_view>> Signed() { return {headers.data(), used}; }
};

// The headers the signature sets itself, in place of any the request has.
bool SetBySigner(std::string_view name) {
  return name == "X-Date" || name == "Host" || name == "Content-Type" || name == "X-Content-Sha256";
}

// The header form: what GetSignRequest says, built in the thread's scratch
// texts.
void SignHeaderForm(const SignInput& in, std::string_view scope, std::string_view short_date, SignResult& res) {
  thread_local Scratch scratch;
  Scratch& s = scratch;
  s.Start();
  const Header::Map& given = in.headers->map();
  auto ct = given.find("Content-Type");
  res.ContentType =
      ct != given.end() && !ct->second.empty() ? std::string_view(ct->second.front()) : kDefaultContentType;
  res.XContentSha256.clear();
  AppendSha256Hex(res.XContentSha256, in.body);
  res.Host = in.host;

  // The request's headers, over a session token the signer would add, under
  // the four the signer sets.
  bool token_given = false;
  for (const auto& [name, values] : given) {
    if (SetBySigner(name) || !IsSignedHeader(name)) continue;
    if (name == "X-Security-Token") token_given = true;
    s.Add(name, values.empty() ? std::string_view() : std::string_view(values.front()));
  }
  if (!token_given && !in.session_token.empty()) s.Add("X-Security-Token", in.session_token);
  s.Add("X-Date", res.XDate);
  s.Add("Host", res.Host);
  s.Add("Content-Type", res.ContentType);
  s.Add("X-Content-Sha256", res.XContentSha256);
  std::span<std::pair<std::string, std::string_view>> signed_headers = s.Signed();
  std::sort(signed_headers.begin(), signed_headers.end());

  std::string& c = s.canonical;
  c.append(in.method).push_back('\n');
  AppendNormUri(c, in.path.empty() ? std::string_view("/") : in.path);
  c.push_back('\n');
  AppendNormQuery(c, *in.query);
  c.push_back('\n');
  for (const auto& [name, value] : signed_headers) {
    std::string_view v = TrimSpace(value);
    if (name == "host") {
      size_t colon = v.find(':');
      if (colon != std::string_view::npos) {
        std::string_view port = v.substr(colon + 1);
        if (port == "80" || port == "443") v = v.substr(0, colon);
      }
    }
    c.append(name).append(":").append(v).push_back('\n');
  }
  c.push_back('\n');
  const size_t names_at = c.size();
  for (const auto& [name, value] : signed_headers) {
    if (c.size() != names_at) c.push_back(';');
    c.append(name);
  }
  const size_t names_len = c.size() - names_at;
  c.push_back('\n');
  c.append(res.XContentSha256);

  std::string& t = s.to_sign;
  t.append(kSignAlgorithm).append("\n").append(res.XDate).append("\n").append(scope).append("\n");
  AppendSha256Hex(t, c);
  const Digest sig = SignatureDigest(in.secret, short_date, in.region, in.service, t);

  std::string& auth = res.Authorization;
  auth.clear();
  auth.append(kSignAlgorithm)
      .append(" Credential=")
      .append(in.access_key_id)
      .append("/")
      .append(scope)
      .append(", SignedHeaders=")
      .append(std::string_view(c).substr(names_at, names_len))
      .append(", Signature=");
  AppendHex(auth, sig.data(), sig.size());
}

// The query form: the signature in "X-" query parameters, covering no
// header and no body.
void SignQueryForm(const SignInput& in, std::string_view scope, std::string_view short_date, SignResult& res) {
  Values q;
  if (!in.session_token.empty()) q["X-Security-Token"] = {std::string(in.session_token)};
  for (const auto& [name, values] : *in.query) q[name] = values;
  q["X-Date"] = {res.XDate};
  q["X-NotSignBody"] = {""};
  q["X-Credential"] = {std::string(in.access_key_id) + "/" + std::string(scope)};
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
  res.XCredential = q["X-Credential"].front();
  res.XAlgorithm = std::string(kSignAlgorithm);
  res.XSignedQueries = names;
  // Canonical headers are a lone line feed and the signed header list is
  // empty, so four line feeds stand between the query and the hash.
  std::string canonical(in.method);
  canonical += "\n";
  AppendNormUri(canonical, in.path);
  canonical += "\n";
  AppendNormQuery(canonical, last);
  canonical += "\n\n\n\n";
  AppendSha256Hex(canonical, "");
  std::string string_to_sign = std::string(kSignAlgorithm) + "\n" + res.XDate + "\n" + std::string(scope) + "\n";
  AppendSha256Hex(string_to_sign, canonical);
  const Digest sig = SignatureDigest(in.secret, short_date, in.region, in.service, string_to_sign);
  res.XSignature = Hex(sig.data(), sig.size());
}

SignResult Compute(const SignInput& in) {
  SignResult res;
  res.XDate = FormatXDate(in.date);
  const std::string_view short_date = std::string_view(res.XDate).substr(0, 8);
  std::string scope;
  scope.reserve(short_date.size() + in.region.size() + in.service.size() + 10);
  scope.append(short_date).append("/").append(in.region).append("/").append(in.service).append("/request");
  if (in.is_sign_url) {
    SignQueryForm(in, scope, short_date, res);
  } else {
    SignHeaderForm(in, scope, short_date, res);
  }
  res.XSecurityToken = in.session_token;
  return res;
}

SignInput InputOf(const Credentials& c, const HttpRequest& req, bool is_sign_url, std::string_view body,
                  const Values& query, kit::Clock& clock) {
  SignInput in;
  in.is_sign_url = is_sign_url;
  in.body = body;
  in.method = req.method;
  in.date = clock.WallNow();
  in.path = req.url.path;
  in.host = req.host.empty() ? req.url.host : req.host;
  in.query = &query;
  in.headers = &req.header;
  in.access_key_id = c.AccessKeyID;
  in.secret = c.SecretAccessKey;
  in.service = c.Service;
  in.region = c.Region;
  in.session_token = c.SessionToken;
  return in;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  std::string out;
  out.reserve(64);
  AppendSha256Hex(out, data);
  return out;
}

std::string FormatXDate(kit::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

SignResult GetSignRequest(const SignRequest& req) {
  SignInput in;
  in.is_sign_url = req.IsSignUrl;
  in.body = req.Body;
  in.method = req.Method;
  in.date = req.Date;
  in.path = req.Path;
  in.host = req.Host;
  in.query = &req.QueryList;
  in.headers = &req.Headers;
  in.access_key_id = req.AccessKeyID;
  in.secret = req.SecretAccessKey;
  in.service = req.Service;
  in.region = req.Region;
  in.session_token = req.SessionToken;
  return Compute(in);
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
  // The request's header is read where it lies, not copied: it changes
  // only once the signature is made.
  SignResult r = Compute(InputOf(*this, req, false, body, query, clock));

  req.header.Set("Host", std::move(r.Host));
  req.header.Set("Content-Type", std::move(r.ContentType));
  req.header.Set("X-Date", std::move(r.XDate));
  req.header.Set("X-Content-Sha256", std::move(r.XContentSha256));
  req.header.Set("Authorization", std::move(r.Authorization));
  if (!r.XSecurityToken.empty()) req.header.Set("X-Security-Token", std::move(r.XSecurityToken));
}

kit::Result<std::string> Credentials::SignUrl(HttpRequest& req, kit::Clock& clock) const {
  Values query = ParseQuery(req.url.raw_query);
  // The query form does not cover the body, but reads it as Sign does.
  auto body = ReadAndReplaceBody(req);
  if (!body) return kit::Errorf("sign request fail: {}", body.error());
  SignResult r = Compute(InputOf(*this, req, true, "", query, clock));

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
