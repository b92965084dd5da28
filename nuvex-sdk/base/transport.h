// The shared HTTP client of the first-generation package: a pool of
// connections (idle ones closed after 10 s) and a proxy chosen per request
// from NUVEX_HTTP_PROXY, NUVEX_HTTPS_PROXY and NUVEX_NO_PROXY of the
// environment the caller hands with the request.
//
// Transport is safe to use from any number of threads at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/duration.h"
#include "kit/result.h"
#include "nuvex-sdk/base/http.h"
#include "platform/http/transport.h"
#include "platform/osenv/env.h"

namespace base {

// The proxy settings of the process, read from its environment variables
// (those of `env`).
struct ProxyEnv {
  std::string http_proxy;   // NUVEX_HTTP_PROXY
  std::string https_proxy;  // NUVEX_HTTPS_PROXY
  std::string no_proxy;     // NUVEX_NO_PROXY
  bool cgi = false;         // REQUEST_METHOD is set

  static ProxyEnv FromEnvironment(osenv::Env& env);
};

// The proxy URL for a request to `url`, or none to go direct.
// NUVEX_NO_PROXY is a comma-separated list of entries: "*" (everything), a
// host name ("example.test" also covers its sub-domains, ".example.test"
// only those), an IP address, a CIDR range ("10.0.0.0/8"), each optionally
// with ":port". localhost and loopback addresses never use a proxy. A
// proxy without a scheme is an "http://" address. In a CGI process (the
// environment has REQUEST_METHOD) a request that would use the HTTP proxy
// is refused: the variable may have come from the client's "Proxy" header.
kit::Result<std::optional<std::string>> ProxyFor(const Url& url, const ProxyEnv& env);

struct HttpResponse {
  int status = 0;
  // The answer's header fields (of the last answer when the transport went
  // through interim ones).
  Header header;
  // The reason phrase; set only on answers made up from a failure.
  std::string status_text;
  std::string body;
  // Set when a status arrived but the body could not be read whole.
  kit::Error body_error;
};

// The standard reason phrase of an HTTP status ("Moved Permanently"), ""
// when unknown.
std::string_view StatusText(int code);

// How one exchange is bounded and whether it follows redirects.
struct DoOptions {
  // The whole exchange, redirects included: connecting, sending and reading
  // the answer. 0: no limit.
  kit::Duration timeout{0};
  // Setting up each connection (name lookup, TCP and TLS hand-shakes).
  // 0: the library's own limit of 300 s.
  kit::Duration connect_timeout{0};
  // When set, the exchange also stops as soon as it is done: a
  // cancellation, or a time-out once its deadline has passed. Borrowed for
  // the call.
  const kit::Context* ctx = nullptr;
  // Follows redirect answers, as a browser does: at most kMaxRedirects of
  // them; 301, 302 and 303 go on as GET without a body (HEAD stays HEAD),
  // 307 and 308 repeat the method and the body. The request's headers go
  // along, except Authorization and cookies when the new host is neither
  // the old one nor below it. A redirect answer without a Location is
  // returned as it is. Off: every answer is returned as it is.
  bool follow_redirects = false;
};

inline constexpr int kMaxRedirects = 10;

class Transport {
 public:
  Transport() = default;
  // A transport that trusts only the certificate authorities of the PEM
  // text (the system's store when it is empty).
  explicit Transport(std::string root_ca_pem) : root_ca_pem_(std::move(root_ca_pem)) {}
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `req` and reads the whole answer within the limits of `opts`,
  // through the proxy the variables of `env` choose (ProxyEnv).
  // Fails when no answer arrived (connection failure, time-out, proxy
  // refusal, more than kMaxRedirects redirects, a cancelled context: an
  // http::TransportError). `req` is left as it was sent first.
  kit::Result<HttpResponse> Do(HttpRequest& req, const DoOptions& opts, osenv::Env& env);

  const std::string& root_ca_pem() const { return root_ca_pem_; }

 private:
  // One round trip of `req` (its body already read into `body`), ending by
  // `deadline` when one is given.
  kit::Result<HttpResponse> RoundTrip(const HttpRequest& req, const std::string& body, const DoOptions& opts,
                                      osenv::Env& env, std::optional<kit::TimePoint> deadline);
  http::Conn Acquire();
  void Release(http::Conn conn);

  const std::string root_ca_pem_;
  std::mutex mu_;
  std::vector<http::Conn> idle_;  // guarded by mu_; each keeps its connections
};

// The process-wide transport, made on first use.
Transport& SharedTransport();

}  // namespace base
