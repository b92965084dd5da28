#include "platform/http/transport.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "kit/tasks.h"
#include "platform/http/curl_error.h"

namespace http {

namespace {

void GlobalInit() {
  // The library's global set-up is not thread safe; do it once, before any
  // handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A time limit as the library's millisecond options take it: at least 1 ms,
// as 0 would mean no limit.
long Millis(kit::Duration d) {
  return static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

long Seconds(kit::Duration d) {
  return static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// What a Conn keeps from one exchange to the next so that the next one
// allocates nothing for its header lines: the lines, each ended by a NUL,
// and the library's list nodes pointing into them. The library only reads
// the list and never frees it.
struct Conn::Kept {
  std::string lines;
  std::vector<size_t> starts;
  std::vector<curl_slist> nodes;
};

namespace {

// The request's fields as the library's header lines, written into `kept`
// (whatever it held is replaced). The library reads "Name:" as "do not send
// Name", so a field with an empty value is written "Name;", which goes out
// as "Name:" with no value. "Expect:" keeps bodies from waiting for a
// 100-continue round.
curl_slist* HeaderLines(const Fields& header, bool default_fields, Conn::Kept& kept) {
  kept.lines.clear();
  kept.starts.clear();
  auto add = [&](std::string_view name, std::string_view sep, std::string_view value) {
    kept.starts.push_back(kept.lines.size());
    kept.lines.append(name).append(sep).append(value).push_back('\0');
  };
  for (const Field& f : header) {
    if (f.value.empty()) {
      add(f.name, ";", "");
    } else {
      add(f.name, ": ", f.value);
    }
  }
  add("Expect:", "", "");
  if (!default_fields) {
    for (const char* name : {"Accept", "Content-Type"}) {
      if (!Get(header, name)) add(name, ":", "");
    }
  }
  // The lines stay where they are from here on: the nodes may point in.
  kept.nodes.resize(kept.starts.size());
  for (size_t i = 0; i < kept.nodes.size(); ++i) {
    kept.nodes[i].data = kept.lines.data() + kept.starts[i];
    kept.nodes[i].next = i + 1 < kept.nodes.size() ? &kept.nodes[i + 1] : nullptr;
  }
  return kept.nodes.data();
}

// What the library's callbacks fill in during one exchange.
struct Exchange {
  CURL* handle;
  const Options* opts;
  Response* resp;
  bool too_large = false;
  bool skip_fields = false;  // the answer's body is skipped: its fields too
  uint64_t received = 0;     // body bytes taken (kept or handed to the sink)
  kit::Error sink_error;
};

size_t OnData(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * nmemb;
  if (ex->opts->skip_body) {
    long status = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
    if (ex->opts->skip_body(static_cast<int>(status))) return n;
  }
  if (ex->opts->max_body > 0 && ex->received + n > ex->opts->max_body) {
    ex->too_large = true;
    return 0;  // makes the library stop with a write error
  }
  ex->received += n;
  if (ex->opts->body_sink) {
    if (kit::Error err = ex->opts->body_sink(std::string_view(ptr, n))) {
      ex->sink_error = std::move(err);
      return 0;
    }
    return n;
  }
  ex->resp->body.append(ptr, n);
  return n;
}

// Collects the fields of each answer; a new status line (after an interim or
// a followed redirect answer) starts them over.
size_t OnHeader(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(ptr, size * nmemb);
  if (line.starts_with("HTTP/")) {
    ex->resp->header.clear();
    if (ex->opts->skip_body) {
      // "HTTP/1.1 200 OK": the status follows the first space.
      int status = 0;
      const size_t sp = std::min(line.find(' '), line.size());
      const std::string_view code = line.substr(sp).substr(sp < line.size() ? 1 : 0, 3);
      const bool read = std::from_chars(code.data(), code.data() + code.size(), status).ec == std::errc();
      ex->skip_fields = read && ex->opts->skip_body(status);
    }
  } else if (ex->skip_fields) {
    // Dropped with the body.
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    ex->resp->header.push_back({std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
  }
  return size * nmemb;
}

int AbortOnceDone(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const kit::Context*>(user)->Err().ok() ? 0 : 1;  // non-zero aborts the transfer
}

// The error of an exchange that ctx ended: a time-out when its deadline
// passed, a cancellation otherwise.
kit::Error ErrorFromContext(const kit::Error& cause, std::string_view method, std::string url) {
  const TransportFailure failure =
      kit::Is(cause, kit::ErrDeadlineExceeded) ? TransportFailure::kTimeout : TransportFailure::kCanceled;
  return NewTransportError(failure, std::string(method), std::move(url), cause.Message());
}

bool DeadlinePassed(const Options& opts) {
  if (!opts.ctx) return false;
  std::optional<kit::TimePoint> deadline = opts.ctx->Deadline();
  return deadline && opts.clock->Now() >= *deadline;
}

void SetOptions(CURL* c, const Request& req, const Options& opts, curl_slist* header, Exchange* ex, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, ex);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());
  if (!opts.ca_pem.empty()) {
    curl_blob ca{const_cast<char*>(opts.ca_pem.data()), opts.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  // An explicit proxy, or an explicit none: the library never reads proxy
  // variables of its own from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, opts.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, opts.proxy.empty() ? "*" : "");
  if (opts.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(opts.max_redirects));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (opts.http1_only) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (opts.tcp_keep_alive.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, Seconds(opts.tcp_keep_alive));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, Seconds(opts.tcp_keep_alive));
  }
  if (opts.max_conns > 0) curl_easy_setopt(c, CURLOPT_MAXCONNECTS, opts.max_conns);
  if (opts.max_conn_idle.count() > 0) curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, Seconds(opts.max_conn_idle));
  if (opts.connect_timeout.count() > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, Millis(opts.connect_timeout));

  std::optional<kit::Duration> timeout;
  if (opts.timeout.count() > 0) timeout = opts.timeout;
  if (opts.ctx) {
    if (auto deadline = opts.ctx->Deadline()) {
      // Rounded up, so the library's limit falls at or after the deadline
      // and a time-out at it is the deadline's (DeadlinePassed).
      kit::Duration left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - opts.clock->Now()) + std::chrono::milliseconds(1);
      timeout = timeout ? std::min(*timeout, left) : left;
    }
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortOnceDone);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<kit::Context*>(opts.ctx));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, Millis(*timeout));

  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body || req.method == "POST" || req.method == "PUT") {
      // A null pointer would make the library read the body from a callback.
      const char* data = req.body && req.body->data() != nullptr ? req.body->data() : "";
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
    }
  }
}

}  // namespace

Conn::Conn() : kept_(std::make_unique<Kept>()) {
  GlobalInit();
  handle_ = curl_easy_init();
}

Conn::~Conn() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Conn::Conn(Conn&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), kept_(std::move(other.kept_)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

kit::Result<Response> Conn::Do(const Request& req, const Options& opts) {
  if (opts.ctx) {
    if (kit::Error err = opts.ctx->Err()) return ErrorFromContext(err, req.method, req.url);
  }
  CURL* c = static_cast<CURL*>(handle_);
  if (c == nullptr || kept_ == nullptr) return kit::Error::New("http client: cannot create a request handle");
  curl_slist* header = HeaderLines(req.header, opts.default_fields, *kept_);

  // Options of an earlier exchange do not carry over; the connections do.
  curl_easy_reset(c);
  Response resp;
  Exchange ex{.handle = c,
              .opts = &opts,
              .resp = &resp,
              .too_large = false,
              .skip_fields = false,
              .received = 0,
              .sink_error = {}};
  char errbuf[CURL_ERROR_SIZE] = {0};
  SetOptions(c, req, opts, header, &ex, errbuf);

  // The exchange may wait on the network: on a pooled task it runs off the
  // pool, the task parked until it ends.
  CURLcode rc = kit::Blocking([c] { return curl_easy_perform(c); });
  long status = 0;
  long os_errno = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // The handle outlives the error buffer, and the header lines change with
  // the next exchange.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  if (rc != CURLE_OK) {
    kit::Error err;
    if (rc == CURLE_ABORTED_BY_CALLBACK && opts.ctx && !opts.ctx->Err().ok()) {
      err = ErrorFromContext(opts.ctx->Err(), req.method, req.url);
    } else if (rc == CURLE_OPERATION_TIMEDOUT && DeadlinePassed(opts)) {
      // The limit came from ctx's deadline, which the library met a moment
      // before ctx's own timer did.
      err = ErrorFromContext(kit::ErrDeadlineExceeded, req.method, req.url);
    } else if (ex.sink_error) {
      err = ex.sink_error;
    } else if (ex.too_large) {
      err = NewTransportError(TransportFailure::kTooLarge, req.method, req.url,
                              fmt::format("response body exceeds {} bytes", opts.max_body));
    } else {
      err = TransportErrorFromCurl(rc, os_errno, req.method, req.url, errbuf);
    }
    // A redirect that could not be followed is no answer to the request.
    const bool unfollowed =
        rc == CURLE_TOO_MANY_REDIRECTS || (opts.follow_redirects && rc == CURLE_UNSUPPORTED_PROTOCOL);
    if (status <= 0 || unfollowed) return err;
    resp.body_error = err;
  }
  resp.status = static_cast<int>(status);
  resp.content_length = static_cast<int64_t>(length);
  return resp;
}

kit::Result<Response> Do(const Request& req, const Options& opts) {
  Conn conn;
  return conn.Do(req, opts);
}

std::optional<std::string_view> Get(const Fields& fields, std::string_view name) {
  for (const Field& f : fields) {
    if (SameName(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

}  // namespace http
