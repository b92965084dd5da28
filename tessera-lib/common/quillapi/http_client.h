// The HTTP client of the log-service requests: one per log-service client
// (quillapi::Client, request.h), shared by the rule, heartbeat, service-log
// and put_logs requests of every tenant and every output worker.
//
// Connections are pooled per host (scheme, host and port). A connection
// goes back to the pool after its exchange unless the host already keeps
// `max_idle_conns_per_host` idle ones or the pool `max_idle_conns` in all,
// in which case it is closed; idle connections older than
// `idle_conn_timeout` are closed rather than reused. There is no limit on
// connections in use. The client never uses a proxy, speaks HTTP/1.1 only,
// adds no "Accept-Encoding" and never decompresses answers.
//
// Request bodies are borrowed: the bytes are sent from the caller's buffer,
// never copied, and must stay alive until Do returns.
//
// Thread safety: Do, the idle counts and CloseIdleConnections may be called
// from any number of threads at once, each Do with a request of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/context.h"
#include "kit/duration.h"
#include "kit/result.h"
#include "kit/timer.h"
#include "nuvex-sdk/base/http.h"
#include "platform/http/transport.h"

namespace quillapi {

struct ClientOptions {
  size_t max_idle_conns = 1000;
  size_t max_idle_conns_per_host = 50;
  kit::Duration idle_conn_timeout = std::chrono::seconds(10);
  kit::Duration connect_timeout = std::chrono::seconds(10);
  kit::Duration keep_alive = std::chrono::seconds(10);  // TCP keep-alive period
  kit::Duration timeout = std::chrono::seconds(60);     // a whole exchange
  // Decides the idle time of pooled connections; must outlive the client.
  kit::Clock* clock = &kit::SystemClock();
};

// Method, URL and headers as the platform signer takes them; the inherited
// `body` is not used: the bytes sent are `borrowed_body`.
struct HttpRequest : base::HttpRequest {
  // Absent: no body. Borrowed, see above.
  std::optional<std::span<const uint8_t>> borrowed_body;
  // The request as the transport takes it, written again by every Do: a
  // request filled again for each send (the put_logs sender's) thus reuses
  // the room of its URL and fields. Nothing in it outlives the Do that
  // wrote it; a request is therefore sent by one Do at a time.
  mutable http::Request wire;
};

struct HttpResponse {
  int status = 0;
  base::Header header;
  std::string body;  // empty when the caller asked not to read it
  // The answer's declared length; -1 when it declared none.
  int64_t content_length = -1;
  // Set when the status arrived but the body could not be read whole.
  kit::Error body_error;
};

// Whether Do reads the answer body.
enum class ReadBody {
  kAlways,
  kUnlessOk,  // a 200 answer's body is discarded unread, and its header not kept
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `req` and waits for the answer, within the client's time-out and
  // until `ctx` ends. Fails (an http::TransportError) when no answer
  // arrived.
  kit::Result<HttpResponse> Do(const HttpRequest& req, const kit::Context& ctx, ReadBody read = ReadBody::kAlways);

  // Idle pooled connections, in all or to one host ("http://127.0.0.1:8080"),
  // after closing those past the idle time-out.
  size_t IdleConnections();
  size_t IdleConnections(const std::string& host_key);
  void CloseIdleConnections();

  const ClientOptions& options() const { return options_; }

 private:
  struct Idle {
    http::Conn conn;  // holds at most one connection
    kit::TimePoint since;
  };
  http::Conn Acquire(const std::string& host_key);
  void Release(const std::string& host_key, http::Conn conn);
  // Closes idle connections past the idle time-out; the caller holds mu_.
  void SweepLocked(kit::TimePoint now);

  const ClientOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Idle>> idle_;  // guarded by mu_; newest last
  size_t idle_count_ = 0;                          // guarded by mu_
};

}  // namespace quillapi
