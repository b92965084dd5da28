/*
 * Runs HTTP exchanges over a pool of idle connections keyed by scheme and host. Do takes a
 * connection out with Acquire, runs the exchange without holding the lock, and gives it back
 * through Release when answer and body arrived without error. The idle lists and their total count
 * share one mutex and must change together. No timer expires connections: acquiring, releasing and
 * counting first sweep out those idle too long.
 */
#include "common/quillapi/http_client.h"

#include <algorithm>
#include <memory>

#include "platform/http/error.h"

namespace quillapi {

HttpClient::HttpClient(ClientOptions options) : options_(options) {}

HttpClient::~HttpClient() { CloseIdleConnections(); }

// The stable partition keeps each list newest last, which Acquire relies on. An entry exactly as
// old as the time-out goes: with 10 seconds, one idle for 9 stays and one idle for 10 is closed.
void HttpClient::SweepLocked(kit::TimePoint now) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& v = it->second;
    auto keep = std::stable_partition(v.begin(), v.end(),
                                      [&](const Idle& i) { return now - i.since < options_.idle_conn_timeout; });
    idle_count_ -= static_cast<size_t>(v.end() - keep);
    v.erase(keep, v.end());  // closes them
    it = v.empty() ? idle_.erase(it) : std::next(it);
  }
}

http::Conn HttpClient::Acquire(const std::string& host_key) {
  std::lock_guard<std::mutex> l(mu_);
  SweepLocked(options_.clock->Now());
  auto it = idle_.find(host_key);
  // An empty Conn is not a failure: the exchange then opens a connection of its own.
  if (it == idle_.end() || it->second.empty()) return http::Conn();
  http::Conn c = std::move(it->second.back().conn);
  it->second.pop_back();
  --idle_count_;
  if (it->second.empty()) idle_.erase(it);
  return c;
}

void HttpClient::Release(const std::string& host_key, http::Conn conn) {
  std::lock_guard<std::mutex> l(mu_);
  kit::TimePoint now = options_.clock->Now();
  // Sweeping first keeps expired connections from counting against the limits below.
  SweepLocked(now);
  auto& v = idle_[host_key];
  if (v.size() >= options_.max_idle_conns_per_host || idle_count_ >= options_.max_idle_conns) {
    // The lookup above creates a missing entry, so a connection refused by the total limit would
    // otherwise leave an empty list behind.
    if (v.empty()) idle_.erase(host_key);
    return;  // `conn` closes
  }
  v.push_back({std::move(conn), now});
  ++idle_count_;
}

size_t HttpClient::IdleConnections() {
  std::lock_guard<std::mutex> l(mu_);
  SweepLocked(options_.clock->Now());
  return idle_count_;
}

size_t HttpClient::IdleConnections(const std::string& host_key) {
  std::lock_guard<std::mutex> l(mu_);
  SweepLocked(options_.clock->Now());
  auto it = idle_.find(host_key);
  return it == idle_.end() ? 0 : it->second.size();
}

void HttpClient::CloseIdleConnections() {
  std::lock_guard<std::mutex> l(mu_);
  idle_.clear();
  idle_count_ = 0;
}

kit::Result<HttpResponse> HttpClient::Do(const HttpRequest& req, const kit::Context& ctx, ReadBody read) {
  http::Request& hreq = req.wire;
  hreq.method.assign(req.method);
  req.url.String(hreq.url);
  base::ToFields(req.header, hreq.header);
  // A request sent before may still hold a view of its last body here.
  hreq.body.reset();
  if (req.borrowed_body) {
    hreq.body = std::string_view(reinterpret_cast<const char*>(req.borrowed_body->data()), req.borrowed_body->size());
  }
  // Only what the caller set: no default Accept or form content type. One
  // connection per Conn: the pool counts connections by Conn.
  http::Options opts{.timeout = options_.timeout,
                     .connect_timeout = options_.connect_timeout,
                     .ctx = &ctx,
                     .default_fields = false,
                     .http1_only = true,
                     .tcp_keep_alive = options_.keep_alive,
                     .max_conns = 1,
                     .max_conn_idle = options_.idle_conn_timeout};
  if (read == ReadBody::kUnlessOk) opts.skip_body = [](int status) { return status == 200; };

  const std::string host_key = req.url.scheme + "://" + req.url.host;
  http::Conn conn = Acquire(host_key);
  auto got = conn.Do(hreq, opts);
  // A connection whose exchange failed is in an unknown state: it closes.
  if (got && !got->body_error) Release(host_key, std::move(conn));
  // Only a missing answer fails Do. An answer whose body broke off still returns its status, with
  // body_error set.
  if (!got) return got.error();
  HttpResponse resp;
  resp.status = got->status;
  // The put_logs path reads nothing of a 200 answer.
  if (read != ReadBody::kUnlessOk || got->status != 200) resp.header = base::FromFields(got->header);
  resp.body = std::move(got->body);
  resp.content_length = got->content_length;
  resp.body_error = std::move(got->body_error);
  return resp;
}

}  // namespace quillapi
