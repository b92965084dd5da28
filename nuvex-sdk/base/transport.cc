/*
 * Sends HTTP requests over pooled connections, picks a proxy for each hop and follows redirects
 * under one shared deadline. Transport::Do reads the body once and then loops: RoundTrip makes a
 * single exchange, RedirectTarget decides whether the answer leads elsewhere, and FollowRedirect
 * builds the next request. RoundTrip reads the proxy settings from the environment on each hop,
 * takes an idle connection and returns it whether or not the exchange worked. The mutex guards the
 * idle list and is held just for taking or returning a connection, so exchanges can run in
 * parallel.
 */
#include "nuvex-sdk/base/transport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "kit/quote.h"
#include "platform/http/error.h"

namespace base {

namespace {

// Limits the idle handles that are kept, not the exchanges in progress: Acquire makes a new handle
// whenever the list is empty.
constexpr size_t kMaxIdleHandles = 1000;
constexpr long kMaxConnectsPerHandle = 100;
constexpr kit::Duration kIdleConnectionTime = std::chrono::seconds(10);

// Changes only A to Z, independent of the locale; other bytes pass through. Host comparisons below
// rely on both sides having gone through it.
std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Strips spaces and tabs only. Text made up of nothing else gives an empty string, so a blank
// proxy setting counts as unset.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Splits "host:port" / "[v6]:port" into host and port ("" when none).
std::pair<std::string, std::string> SplitHostPort(std::string_view hp) {
  // "[::1]:80" gives "::1" and "80": the brackets are dropped so that ParseIp can read the host.
  // Without a closing bracket the text is returned whole, with no port.
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return {std::string(hp), ""};
    std::string host(hp.substr(1, close - 1));
    std::string port = close + 2 <= hp.size() && hp[close + 1] == ':' ? std::string(hp.substr(close + 2)) : "";
    return {host, port};
  }
  size_t colon = hp.find(':');
  // A second colon means that the last group of an IPv6 address would be mistaken for a port.
  if (colon == std::string_view::npos || hp.find(':', colon + 1) != std::string_view::npos) {
    return {std::string(hp), ""};  // no port, or a bare IPv6 address
  }
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

// An IPv4 address fills the first four bytes and the rest stay zero, so whole arrays can be
// compared once the families match.
struct Ip {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

// Reads numeric addresses only and makes no name lookup; a host name gives nullopt.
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

// `cidr` must contain a slash, which the caller checks. Addresses of different families never
// match.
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

// Tries the comma-separated entries in turn; the first match means a direct connection. Entries
// are lower-cased here, but `host` must already be.
bool NoProxyMatches(const std::string& host, const std::string& port, const std::string& no_proxy) {
  auto ip = ParseIp(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string entry = LowerAscii(
        Trim(std::string_view(no_proxy).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    // One past the end marks the last entry as done, since a start equal to the size is still
    // processed as an empty entry, as after a trailing comma.
    start = comma == std::string::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Handled before the port is split off, because a network such as "fe80::/10" has colons of
    // its own.
    if (entry.find('/') != std::string::npos) {
      if (ip && InCidr(*ip, entry)) return true;
      continue;
    }
    auto [ehost, eport] = SplitHostPort(entry);
    // An entry with a port covers that port alone: "h.test:8080" does not exempt h.test on port
    // 80.
    if (!eport.empty() && eport != port) continue;
    // Addresses are compared as bytes, so two spellings of one IPv6 address match. They never
    // reach the suffix rules for names below.
    if (auto eip = ParseIp(ehost)) {
      if (ip && ip->family == eip->family && ip->bytes == eip->bytes) return true;
      continue;
    }
    // ".example.test" covers hosts below the domain but not example.test itself; "example.test"
    // covers both. The dot put in front of the suffix keeps "myexample.test" from matching.
    if (ehost.starts_with(".")) {
      if (host.ends_with(ehost)) return true;
    } else if (host == ehost || host.ends_with("." + ehost)) {
      return true;
    }
  }
  return false;
}

// The statuses a redirect is followed for.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "/a/./b/../c" -> "/a/c".
std::string RemoveDotSegments(const std::string& path) {
  std::vector<std::string> out;
  // Skips the leading slash, which the path must have.
  size_t start = 1;
  bool trailing = false;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A path ending in a dot segment names a directory and keeps a final slash: "/a/b/.." becomes
    // "/a/", not "/a".
    trailing = seg == "." || seg == ".." || (seg.empty() && slash == std::string::npos);
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../x" gives "/x".
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(std::move(seg));
    }
    start = slash == std::string::npos ? path.size() + 1 : slash + 1;
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    // An empty first segment is left out, so "//a" becomes "/a"; empty segments further in are
    // kept.
    if (i > 0 || !out[i].empty()) joined += "/" + out[i];
  }
  if (trailing && !joined.ends_with("/")) joined += "/";
  return joined.empty() ? "/" : joined;
}

// The Location of `resp` resolved against the URL of `req`: none when the
// answer is not a redirect to follow; an error when the Location is no URL
// of http or https.
std::optional<kit::Result<Url>> RedirectTarget(const HttpRequest& req, const HttpResponse& resp) {
  if (!IsRedirect(resp.status)) return std::nullopt;
  std::string loc = resp.header.Get("Location");
  // A redirect status without a Location is handed to the caller as an ordinary answer.
  if (loc.empty()) return std::nullopt;
  // A fragment is meant for the client and is not sent to a server.
  if (size_t hash = loc.find('#'); hash != std::string::npos) loc.resize(hash);
  const std::string origin = req.url.scheme + "://" + req.url.host;
  std::string text;
  size_t sep = loc.find("://");
  if (sep != std::string::npos && sep > 0 && loc.find_first_of("/?") > sep) {
    text = loc;
  } else if (loc.starts_with("//")) {
    text = req.url.scheme + ":" + loc;
  } else if (loc.starts_with("/")) {
    text = origin + loc;
  } else if (loc.starts_with("?")) {
    text = origin + EscapePath(req.url.path.empty() ? "/" : req.url.path) + loc;
  } else {
    std::string dir = EscapePath(req.url.path.empty() ? "/" : req.url.path);
    // Cuts after the last slash, so "next" against "/a/b" resolves to "/a/next".
    dir.resize(dir.rfind('/') + 1);
    text = origin + dir + loc;
  }
  kit::Result<Url> url = Url::Parse(text);
  if (!url) return kit::Result<Url>(kit::Errorf("redirect to an unusable location: {}", url.error()));
  if (url->scheme != "http" && url->scheme != "https") {
    return kit::Result<Url>(
        kit::Error::New(fmt::format("redirect to unsupported protocol scheme {}", kit::Quote(url->scheme))));
  }
  url->path = RemoveDotSegments(url->path.empty() ? "/" : url->path);
  return url;
}

// host:port with the scheme's default port filled in, lower-cased.
std::string HostWithPort(const Url& u) {
  auto [host, port] = SplitHostPort(u.host);
  // With the port filled in, "h.test" and "h.test:80" compare as the same http host.
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return LowerAscii(host) + ":" + port;
}

// The request a redirect of `prev` (status `status`) to `target` makes.
// `first` is the request as the caller made it: credentials go along only
// to its host or a host below it. The body goes along with 307 and 308.
HttpRequest FollowRedirect(const HttpRequest& first, const HttpRequest& prev, int status, Url target,
                           std::shared_ptr<const std::string>& body) {
  HttpRequest next;
  next.method = prev.method;
  next.header = prev.header;
  // The old Host would otherwise be sent to the new server.
  next.header.Del("Host");
  // These statuses turn a request such as POST into a GET without a body, so the headers
  // describing the body go too. `body` is the caller's variable, so later hops stay without a body
  // as well.
  if ((status == 301 || status == 302 || status == 303) && prev.method != "GET" && prev.method != "HEAD") {
    next.method = "GET";
    body = std::make_shared<const std::string>();
    next.header.Del("Content-Length");
    next.header.Del("Content-Type");
  }
  const std::string from = HostWithPort(first.url), to = HostWithPort(target);
  // The port is part of the comparison: from "a.test:80", "b.a.test:80" keeps the credentials and
  // "a.test:443" loses them. Since headers are copied from the previous hop, credentials once
  // removed do not come back on a later hop.
  if (to != from && !to.ends_with("." + from)) {
    for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.header.Del(name);
  }
  next.url = std::move(target);
  return next;
}

}  // namespace

// An unset proxy variable and an empty one mean the same; for REQUEST_METHOD mere presence counts,
// even with an empty value.
ProxyEnv ProxyEnv::FromEnvironment(osenv::Env& env) {
  ProxyEnv e;
  e.http_proxy = env.Getenv("NUVEX_HTTP_PROXY").value_or("");
  e.https_proxy = env.Getenv("NUVEX_HTTPS_PROXY").value_or("");
  e.no_proxy = env.Getenv("NUVEX_NO_PROXY").value_or("");
  e.cgi = env.Getenv("REQUEST_METHOD").has_value();
  return e;
}

// An empty optional means a direct connection, and an error means that the request must not be
// sent at all.
kit::Result<std::optional<std::string>> ProxyFor(const Url& url, const ProxyEnv& env) {
  std::string proxy = url.scheme == "https" ? env.https_proxy : url.scheme == "http" ? env.http_proxy : "";
  proxy = Trim(proxy);
  if (proxy.empty()) return std::optional<std::string>();
  auto [host, port] = SplitHostPort(url.host);
  host = LowerAscii(host);
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  // Decided before the CGI refusal, so a loopback or exempted host still works in a CGI process.
  if (IsLoopback(host) || NoProxyMatches(host, port, env.no_proxy)) return std::optional<std::string>();
  if (url.scheme == "http" && env.cgi) {
    return kit::Error::New("refusing to use NUVEX_HTTP_PROXY in a CGI process (REQUEST_METHOD is set)");
  }
  // A bare "proxy.test:3128" is taken as an http proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return std::optional<std::string>(proxy);
}

Transport::~Transport() = default;

// Takes the handle returned last, whose connections are the likeliest to be still open.
http::Conn Transport::Acquire() {
  std::lock_guard<std::mutex> l(mu_);
  if (idle_.empty()) return http::Conn();
  http::Conn c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

// Takes ownership; beyond the limit the handle is destroyed with the parameter.
void Transport::Release(http::Conn conn) {
  std::lock_guard<std::mutex> l(mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(conn));
}

kit::Result<HttpResponse> Transport::Do(HttpRequest& req, const DoOptions& opts, osenv::Env& env) {
  auto read = ReadAndReplaceBody(req);
  if (!read) return read.error();
  std::optional<kit::TimePoint> deadline;
  // Fixed once, before the first hop, so all redirects share the time limit. A timeout of zero or
  // less sets none.
  if (opts.timeout.count() > 0) deadline = kit::SystemClock().Now() + opts.timeout;

  const HttpRequest* hop = &req;
  std::shared_ptr<const std::string> body = *read;
  HttpRequest next;
  for (int redirects = 0;; ++redirects) {
    auto resp = RoundTrip(*hop, *body, opts, env, deadline);
    if (!resp || !opts.follow_redirects) return resp;
    auto target = RedirectTarget(*hop, *resp);
    if (!target) return resp;
    std::string url = hop->url.String();
    // Checked only once another redirect is due: kMaxRedirects of them are followed, and an
    // ordinary answer after the last one is still returned.
    if (redirects == kMaxRedirects) {
      return http::NewTransportError(http::TransportFailure::kOther, hop->method, std::move(url),
                                     fmt::format("stopped after {} redirects", kMaxRedirects));
    }
    if (!*target) {
      return http::NewTransportError(http::TransportFailure::kOther, hop->method, std::move(url),
                                     target->error().Message());
    }
    // `hop` may already point at `next`. That works because FollowRedirect builds a separate
    // object, which is assigned only after the old one has been read. Credentials are judged
    // against `req`, the caller's own request, not against the previous hop.
    next = FollowRedirect(req, *hop, resp->status, std::move(**target), body);
    hop = &next;
  }
}

kit::Result<HttpResponse> Transport::RoundTrip(const HttpRequest& req, const std::string& body, const DoOptions& opts,
                                               osenv::Env& env, std::optional<kit::TimePoint> deadline) {
  auto proxy = ProxyFor(req.url, ProxyEnv::FromEnvironment(env));
  if (!proxy) return proxy.error();
  // Stops before a connection is taken when earlier hops have used up the time.
  if (deadline && kit::SystemClock().Now() >= *deadline) {
    return http::NewTransportError(http::TransportFailure::kTimeout, req.method, req.url.String(),
                                   "time-out: the exchange's time limit passed");
  }

  http::Request hreq{.method = req.method, .url = req.url.String(), .header = ToFields(req.header)};
  // An explicit Host header wins over `req.host`, so two are not sent.
  if (!req.host.empty() && req.header.Values("Host") == nullptr) hreq.header.push_back({"Host", req.host});
  if (!body.empty()) hreq.body = body;
  http::Options hopts{.connect_timeout = opts.connect_timeout,
                      .ctx = opts.ctx,
                      .proxy = proxy->value_or(""),
                      .ca_pem = root_ca_pem_,
                      .max_conns = kMaxConnectsPerHandle,
                      .max_conn_idle = kIdleConnectionTime};
  // At least a millisecond: no time left is a limit, not none.
  if (deadline)
    hopts.timeout = std::max<kit::Duration>(*deadline - kit::SystemClock().Now(), std::chrono::milliseconds(1));

  http::Conn conn = Acquire();
  auto got = conn.Do(hreq, hopts);
  // Returned before the result is checked, so a failed exchange does not cost the pool a handle.
  Release(std::move(conn));
  if (!got) return got.error();
  HttpResponse resp;
  resp.status = got->status;
  resp.header = FromFields(got->header);
  resp.body = std::move(got->body);
  // A body error travels inside the response, so the caller still gets the status and headers and
  // must check it separately.
  resp.body_error = std::move(got->body_error);
  return resp;
}

// An unlisted code gives an empty text, not an error. The views point at string literals and stay
// valid.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// The first call creates the object, and C++ makes that safe between threads. It is never
// destroyed, so code running during static destruction can still use the reference.
Transport& SharedTransport() {
  static Transport* t = new Transport();  // lives for the whole process
  return *t;
}

}  // namespace base
