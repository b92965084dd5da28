// The one HTTP client transport: every HTTP client of the programs (the log
// service's, the SDKs', the metadata and cluster look-ups, the daemon's and
// the installer's) sends its exchanges through it, and nothing else calls
// the HTTP library.
//
//   http::Conn conn;  // keep it to reuse its connection
//   auto resp = conn.Do({.method = "GET", .url = "http://127.0.0.1:8080/health"},
//                       {.timeout = std::chrono::seconds(10), .ctx = &ctx, .max_body = 1 << 20});
//   if (!resp) ... // a TransportError: http::IsFailure(resp.error(), http::TransportFailure::kTimeout)
//
// What the transport does on its own, whatever the options: it speaks http
// and https only; it verifies the peer's certificate and name; it never
// reads proxy settings from the environment; it sends no
// "Expect: 100-continue" (a body goes at once) and asks for no compression.
//
// Redirects and signed requests: a redirect is followed only when the
// options ask for it, then at most `max_redirects` times and to http or
// https only; Authorization and cookies go along only to the same host and
// port. A signed request's signature covers its URL, so a client that signs
// leaves following off and follows itself, one round trip at a time, so that
// it can sign each hop again or strip its credentials.
//
// Thread safety: a Conn runs one exchange at a time; different Conns may be
// used from different threads at once. Options and requests are borrowed
// for the call only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/duration.h"
#include "kit/result.h"
#include "kit/timer.h"
#include "platform/http/error.h"

namespace http {

// A header field. On a request, an empty value is sent as "Name:" with no
// value.
struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};
using Fields = std::vector<Field>;

struct Request {
  std::string method = "GET";
  std::string url{};  // "http://host[:port]/path?query" or https
  Fields header{};
  // The body, borrowed until Do returns: sent from the caller's buffer
  // without a copy. Absent: no body (POST and PUT then send an empty one).
  std::optional<std::string_view> body{};
};

struct Response {
  int status = 0;
  // The fields of the last answer (after interim and redirect answers), in
  // the order received, names as sent; none when skip_body said so.
  Fields header;
  std::string body;  // empty when skip_body said so
  // The answer's declared length; -1 when it declared none.
  int64_t content_length = -1;
  // Set when a status arrived but the body could not be read whole (a
  // TransportError: connection lost, time-out, over max_body; or the
  // error of the body sink); `body` then holds what was read.
  kit::Error body_error;
};

// How one exchange is bounded and what it may do. Zero durations and sizes
// mean "no limit" or "the library's default", as each field says.
struct Options {
  // The whole exchange, redirects included. 0: no limit.
  kit::Duration timeout{0};
  // Setting up a connection (name lookup, TCP and TLS hand-shakes).
  // 0: the library's own limit of 300 s.
  kit::Duration connect_timeout{0};
  // When set, the exchange does not start once ctx has ended, and one in
  // progress stops soon after it ends (checked as data moves, and about once
  // a second while the peer is silent): a kCanceled failure, or kTimeout
  // when ctx's deadline passed. A deadline also bounds `timeout`.
  const kit::Context* ctx = nullptr;
  // The clock of ctx's deadline.
  kit::Clock* clock = &kit::SystemClock();
  // A body longer than this ends the exchange with kTooLarge. 0: no cap.
  size_t max_body = 0;
  // When set and true for the answer's status, the body is read and
  // dropped (it does not count against max_body), and so are the answer's
  // fields.
  std::function<bool(int status)> skip_body{};
  // When set, a body that is not skipped is handed to the sink piece by
  // piece as it arrives (each piece at most the library's receive buffer)
  // and Response::body stays empty, so that a large body never sits in
  // memory; max_body counts the bytes handed on. An error of the sink ends
  // the exchange and is the answer's body_error as the sink returned it.
  std::function<kit::Error(std::string_view piece)> body_sink{};
  // Off: every answer, a redirect too, is returned as it is.
  bool follow_redirects = false;
  int max_redirects = 10;
  // The proxy URL ("http://proxy:3128"); empty: connect directly.
  std::string proxy{};
  // Trusted certificate authorities: a PEM file, or PEM text. Both empty:
  // the system's store.
  std::string ca_file{};
  std::string ca_pem{};
  // Off: the library's defaults "Accept: */*", and for a body without a
  // Content-Type "Content-Type: application/x-www-form-urlencoded", are
  // left out: only the caller's fields (and Host, Content-Length) are sent.
  bool default_fields = true;
  bool http1_only = false;
  // TCP keep-alive probes after this much idle time, and between probes.
  // 0: none.
  kit::Duration tcp_keep_alive{0};
  // Connections a Conn keeps open for reuse (0: 5), and how long one may sit
  // idle and still be reused (0: 118 s).
  long max_conns = 0;
  kit::Duration max_conn_idle{0};
};

// A client handle that keeps its connections open between exchanges, so a
// Conn kept (or pooled) and used again reuses them. Move-only.
class Conn {
 public:
  Conn();
  ~Conn();
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends `req` and reads the answer within the limits of `opts`. Fails
  // (a TransportError) when no answer arrived, or when a redirect to follow
  // could not be (over max_redirects, or to another scheme).
  kit::Result<Response> Do(const Request& req, const Options& opts);

  // The room an exchange fills again for the next (transport.cc).
  struct Kept;

 private:
  void* handle_;                // the library's handle; null when it could not be made
  std::unique_ptr<Kept> kept_;  // null only in a Conn moved from
};

// One exchange on a connection of its own, closed afterwards.
kit::Result<Response> Do(const Request& req, const Options& opts);

// The first value of `name` (compared without case) in `fields`, or none.
std::optional<std::string_view> Get(const Fields& fields, std::string_view name);

}  // namespace http
