#include "common/quillapi/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "nuvex-sdk/base/curl_headers.h"
#include "nuvex-sdk/base/transport_error.h"
#include "kit/tasks.h"

namespace quillapi {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  HttpResponse* resp;
  ReadBody read;
  CURL* handle;
};

size_t OnData(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->read == ReadBody::kUnlessOk) {
    long status = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) return size * nmemb;
  }
  ex->resp->body.append(ptr, size * nmemb);
  return size * nmemb;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t OnHeader(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(ptr, size * nmemb);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer): start over.
    ex->resp->header = base::Header();
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->resp->header.Add(TrimSpace(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return line.size();
}

}  // namespace

HttpClient::HttpClient(ClientOptions options) : options_(options) {}

HttpClient::~HttpClient() { CloseIdleConnections(); }

void HttpClient::SweepLocked(kit::TimePoint now) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& v = it->second;
    auto keep = std::stable_partition(v.begin(), v.end(),
                                      [&](const Idle& i) { return now - i.since < options_.idle_conn_timeout; });
    for (auto j = keep; j != v.end(); ++j) curl_easy_cleanup(static_cast<CURL*>(j->handle));
    idle_count_ -= static_cast<size_t>(v.end() - keep);
    v.erase(keep, v.end());
    it = v.empty() ? idle_.erase(it) : std::next(it);
  }
}

void* HttpClient::Acquire(const std::string& host_key) {
  {
    std::lock_guard<std::mutex> l(mu_);
    SweepLocked(options_.clock->Now());
    auto it = idle_.find(host_key);
    if (it != idle_.end() && !it->second.empty()) {
      void* h = it->second.back().handle;
      it->second.pop_back();
      --idle_count_;
      if (it->second.empty()) idle_.erase(it);
      return h;
    }
  }
  GlobalInit();
  return curl_easy_init();
}

void HttpClient::Release(const std::string& host_key, void* handle) {
  std::lock_guard<std::mutex> l(mu_);
  kit::TimePoint now = options_.clock->Now();
  SweepLocked(now);
  auto& v = idle_[host_key];
  if (v.size() >= options_.max_idle_conns_per_host || idle_count_ >= options_.max_idle_conns) {
    if (v.empty()) idle_.erase(host_key);
    curl_easy_cleanup(static_cast<CURL*>(handle));
    return;
  }
  v.push_back({handle, now});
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
  for (auto& [key, v] : idle_) {
    for (const Idle& i : v) curl_easy_cleanup(static_cast<CURL*>(i.handle));
  }
  idle_.clear();
  idle_count_ = 0;
}

kit::Result<HttpResponse> HttpClient::Do(const HttpRequest& req, const kit::Context& ctx, ReadBody read) {
  std::string url = req.url.String();
  if (kit::Error err = ctx.Err()) {
    return base::NewTransportError(
        kit::Is(err, kit::ErrDeadlineExceeded) ? base::TransportFailure::kTimeout : base::TransportFailure::kCanceled,
        req.method, url, err.Message());
  }
  kit::Duration timeout = options_.timeout;
  if (auto deadline = ctx.Deadline()) timeout = std::min(timeout, *deadline - kit::SystemClock().Now());

  const std::string host_key = req.url.scheme + "://" + req.url.host;
  CURL* c = static_cast<CURL*>(Acquire(host_key));
  if (c == nullptr) return kit::Error::New("http client: cannot create a request handle");
  curl_easy_reset(c);

  // Only what the caller set: no 100-continue round, no default Accept or
  // form content type.
  base::CurlHeaderList headers =
      base::CurlHeaders(req.header, {"Expect:", req.header.Values("Accept") ? "" : "Accept:",
                                     req.header.Values("Content-Type") ? "" : "Content-Type:"});

  HttpResponse resp;
  Exchange ex{&resp, read, c};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  base::AbortWhenDone(c, &ctx);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // One connection per handle: the pool above counts connections by handle.
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(
      c, CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options_.idle_conn_timeout).count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, base::CurlMillis(options_.connect_timeout));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  long keep_alive = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options_.keep_alive).count());
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, keep_alive);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, keep_alive);
  // No proxy, whatever the environment says.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, base::CurlMillis(timeout));
  if (req.method == "GET" && !req.borrowed_body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.borrowed_body || req.method == "POST" || req.method == "PUT") {
      static const uint8_t kEmpty = 0;
      const uint8_t* data = req.borrowed_body && !req.borrowed_body->empty() ? req.borrowed_body->data() : &kEmpty;
      size_t size = req.borrowed_body ? req.borrowed_body->size() : 0;
      // POSTFIELDS sends from the caller's buffer without copying it.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(data));
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    }
  }

  // The exchange may wait on the network: off the pool on a pooled task.
  CURLcode rc = kit::Blocking([c] { return curl_easy_perform(c); });
  long status = 0;
  long os_errno = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (rc == CURLE_OK) {
    Release(host_key, c);
  } else {
    curl_easy_cleanup(c);  // the connection's state is unknown
  }

  if (rc != CURLE_OK) {
    kit::Error err;
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) {
      err = base::TransportErrorFromContext(ctx.Err(), req.method, url);
    } else {
      err = base::TransportErrorFromCurl(rc, os_errno, req.method, url, errbuf);
    }
    if (status <= 0) return err;
    resp.body_error = err;
  }
  resp.status = static_cast<int>(status);
  resp.content_length = static_cast<int64_t>(length);
  return resp;
}

}  // namespace quillapi
