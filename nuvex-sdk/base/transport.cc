#include "nuvex-sdk/base/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "nuvex-sdk/base/curl_headers.h"
#include "nuvex-sdk/base/transport_error.h"

namespace base {

namespace {

constexpr size_t kMaxIdleHandles = 1000;
constexpr long kMaxConnectsPerHandle = 100;
constexpr long kIdleConnectionSeconds = 10;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Splits "host:port" / "[v6]:port" into host and port ("" when none).
std::pair<std::string, std::string> SplitHostPort(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return {std::string(hp), ""};
    std::string host(hp.substr(1, close - 1));
    std::string port = close + 2 <= hp.size() && hp[close + 1] == ':' ? std::string(hp.substr(close + 2)) : "";
    return {host, port};
  }
  size_t colon = hp.find(':');
  if (colon == std::string_view::npos || hp.find(':', colon + 1) != std::string_view::npos) {
    return {std::string(hp), ""};  // no port, or a bare IPv6 address
  }
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

struct Ip {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

std::optional<Ip> ParseIp(const std::string& s) {
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = ParseIp(host);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static const std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kV6Loopback;
}

bool InCidr(const Ip& ip, const std::string& cidr) {
  size_t slash = cidr.find('/');
  auto net = ParseIp(cidr.substr(0, slash));
  if (!net || net->family != ip.family) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  int max = ip.family == AF_INET ? 32 : 128;
  if (bits < 0 || bits > max) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((ip.bytes[byte] >> bit) & 1) != ((net->bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool NoProxyMatches(const std::string& host, const std::string& port, const std::string& no_proxy) {
  auto ip = ParseIp(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string entry = LowerAscii(Trim(std::string_view(no_proxy).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start)));
    start = comma == std::string::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && InCidr(*ip, entry)) return true;
      continue;
    }
    auto [ehost, eport] = SplitHostPort(entry);
    if (!eport.empty() && eport != port) continue;
    if (auto eip = ParseIp(ehost)) {
      if (ip && ip->family == eip->family && ip->bytes == eip->bytes) return true;
      continue;
    }
    if (ehost.starts_with(".")) {
      if (host.ends_with(ehost)) return true;
    } else if (host == ehost || host.ends_with("." + ehost)) {
      return true;
    }
  }
  return false;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t OnData(char* ptr, size_t size, size_t nmemb, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * nmemb);
  return size * nmemb;
}

// Collects the header fields of each answer; a new status line (after an
// interim answer) starts them over.
size_t OnHeader(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* h = static_cast<Header*>(user);
  std::string_view line(ptr, size * nmemb);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    *h = Header();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    h->Add(Trim(std::string(line.substr(0, colon))), Trim(std::string(line.substr(colon + 1))));
  }
  return size * nmemb;
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  ProxyEnv e;
  e.http_proxy = Env("NUVEX_HTTP_PROXY");
  e.https_proxy = Env("NUVEX_HTTPS_PROXY");
  e.no_proxy = Env("NUVEX_NO_PROXY");
  e.cgi = std::getenv("REQUEST_METHOD") != nullptr;
  return e;
}

kit::Result<std::optional<std::string>> ProxyFor(const Url& url, const ProxyEnv& env) {
  std::string proxy = url.scheme == "https" ? env.https_proxy : url.scheme == "http" ? env.http_proxy : "";
  proxy = Trim(proxy);
  if (proxy.empty()) return std::optional<std::string>();
  auto [host, port] = SplitHostPort(url.host);
  host = LowerAscii(host);
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  if (IsLoopback(host) || NoProxyMatches(host, port, env.no_proxy)) return std::optional<std::string>();
  if (url.scheme == "http" && env.cgi) {
    return kit::Error::New("refusing to use NUVEX_HTTP_PROXY in a CGI process (REQUEST_METHOD is set)");
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return std::optional<std::string>(proxy);
}

Transport::~Transport() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Transport::Acquire() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  GlobalInit();
  return curl_easy_init();
}

void Transport::Release(void* handle) {
  std::lock_guard<std::mutex> l(mu_);
  if (idle_.size() < kMaxIdleHandles) {
    idle_.push_back(handle);
  } else {
    curl_easy_cleanup(static_cast<CURL*>(handle));
  }
}

kit::Result<HttpResponse> Transport::Do(HttpRequest& req, kit::Duration timeout, const kit::Context* ctx) {
  auto proxy = ProxyFor(req.url, ProxyEnv::FromEnvironment());
  if (!proxy) return proxy.error();

  auto read = ReadAndReplaceBody(req);
  if (!read) return read.error();
  const std::string& body = **read;

  CURL* c = static_cast<CURL*>(Acquire());
  if (c == nullptr) return kit::Error::New("http client: cannot create a request handle");
  curl_easy_reset(c);

  std::string host_line;
  if (!req.host.empty() && req.header.Values("Host") == nullptr) host_line = "Host: " + req.host;
  CurlHeaderList headers = CurlHeaders(req.header, {"Expect:", host_line});  // send bodies at once

  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url = req.url.String();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.header);
  if (!root_ca_pem_.empty()) {
    curl_blob ca{const_cast<char*>(root_ca_pem_.data()), root_ca_pem_.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, kMaxConnectsPerHandle);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  // An explicit empty proxy keeps curl from reading proxies of its own
  // from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy->value_or("").c_str());
  if (req.method == "GET" && body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!body.empty() || req.method == "POST" || req.method == "PUT") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  if (ctx) AbortWhenDone(c, ctx);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  long os_errno = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  Release(c);

  if (rc != CURLE_OK) {
    kit::Error err = rc == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->Err()
                         ? TransportErrorFromContext(ctx->Err(), req.method, url)
                         : TransportErrorFromCurl(rc, os_errno, req.method, url, errbuf);
    if (status <= 0) return err;
    resp.body_error = err;
  }
  resp.status = static_cast<int>(status);
  return resp;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

Transport& SharedTransport() {
  static Transport* t = new Transport();  // lives for the whole process
  return *t;
}

}  // namespace base
