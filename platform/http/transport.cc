#include "platform/http/transport.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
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

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The request's fields as the library's header lines, built in `line`
// (kept by the caller, so that its room serves every line). The library
// reads "Name:" as "do not send Name", so a field with an empty value is
// written "Name;", which goes out as "Name:" with no value. "Expect:" keeps
// bodies from waiting for a 100-continue round.
kit::Result<Slist> HeaderLines(const Fields& header, bool default_fields, std::string& line) {
  Slist list;
  auto add = [&]() {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const Field& f : header) {
    line.assign(f.name);
    if (f.value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += f.value;
    }
    if (!add()) return kit::Error::New("http client: out of memory for headers");
  }
  line.assign("Expect:");
  if (!add()) return kit::Error::New("http client: out of memory for headers");
  if (!default_fields) {
    for (const char* name : {"Accept", "Content-Type"}) {
      if (Get(header, name)) continue;
      line.assign(name);
      line += ':';
      if (!add()) return kit::Error::New("http client: out of memory for headers");
    }
  }
  return list;
}

// What the library's callbacks fill in during one exchange.
struct Exchange {
  CURL* handle;
  const Options* opts;
  Response* resp;
  bool too_large = false;
  uint64_t received = 0;  // body bytes taken (kept or handed to the sink)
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

// The options that stay the same from one exchange of a client to the
// next: set on a handle once, and again only when they change.
struct Fixed {
  kit::Duration connect_timeout{0};
  bool follow_redirects = false;
  int max_redirects = 0;
  std::string proxy;
  std::string ca_file;
  std::string ca_pem;
  bool http1_only = false;
  kit::Duration tcp_keep_alive{0};
  long max_conns = 0;
  kit::Duration max_conn_idle{0};
};

// Whether `fixed` holds what `opts` asks; compared without a copy.
bool SameFixed(const Fixed& fixed, const Options& opts) {
  return fixed.connect_timeout == opts.connect_timeout && fixed.follow_redirects == opts.follow_redirects &&
         fixed.max_redirects == opts.max_redirects && fixed.proxy == opts.proxy && fixed.ca_file == opts.ca_file &&
         fixed.ca_pem == opts.ca_pem && fixed.http1_only == opts.http1_only &&
         fixed.tcp_keep_alive == opts.tcp_keep_alive && fixed.max_conns == opts.max_conns &&
         fixed.max_conn_idle == opts.max_conn_idle;
}

Fixed FixedOf(const Options& opts) {
  return Fixed{.connect_timeout = opts.connect_timeout,
               .follow_redirects = opts.follow_redirects,
               .max_redirects = opts.max_redirects,
               .proxy = opts.proxy,
               .ca_file = opts.ca_file,
               .ca_pem = opts.ca_pem,
               .http1_only = opts.http1_only,
               .tcp_keep_alive = opts.tcp_keep_alive,
               .max_conns = opts.max_conns,
               .max_conn_idle = opts.max_conn_idle};
}

// On a handle just made or reset: what every exchange has, and the fixed
// options of `opts`.
void SetFixedOptions(CURL* c, const Options& opts, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortOnceDone);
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
}

// What one exchange sets, every time: each of these replaces, or clears,
// what the exchange before it set.
void SetExchangeOptions(CURL* c, const Request& req, const Options& opts, curl_slist* header, Exchange* ex) {
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, ex);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, ex);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header);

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
  }
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<kit::Context*>(opts.ctx));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, opts.ctx ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout ? Millis(*timeout) : 0L);

  // The last exchange's body and method go: no body (setting one makes the
  // library's method a POST, so first), then a plain GET, which also ends a
  // HEAD's "no body".
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  if (req.method == "GET" && !req.body) return;
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.body || req.method == "POST" || req.method == "PUT") {
    // A null pointer would make the library read the body from a callback.
    const char* data = req.body && req.body->data() != nullptr ? req.body->data() : "";
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
  }
}

}  // namespace

// The library's handle and what it keeps between exchanges.
struct Conn::Handle {
  CURL* curl = nullptr;
  // The fixed options set on `curl`; none before the first exchange.
  std::optional<Fixed> fixed;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The room in which the header lines are written.
  std::string line;

  Handle() : curl(curl_easy_init()) {}
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

Conn::Conn() {
  GlobalInit();
  handle_ = std::make_unique<Handle>();
}

Conn::~Conn() = default;
Conn::Conn(Conn&& other) noexcept = default;
Conn& Conn::operator=(Conn&& other) noexcept = default;

kit::Result<Response> Conn::Do(const Request& req, const Options& opts) {
  if (opts.ctx) {
    if (kit::Error err = opts.ctx->Err()) return ErrorFromContext(err, req.method, req.url);
  }
  CURL* c = handle_ ? handle_->curl : nullptr;
  if (c == nullptr) return kit::Error::New("http client: cannot create a request handle");
  auto header = HeaderLines(req.header, opts.default_fields, handle_->line);
  if (!header) return header.error();

  // The fixed options are set once while they stay the same; any change
  // starts the handle's options over (its connections stay). What an
  // exchange sets of its own is set again at every one.
  if (!handle_->fixed || !SameFixed(*handle_->fixed, opts)) {
    curl_easy_reset(c);
    SetFixedOptions(c, opts, handle_->errbuf);
    handle_->fixed = FixedOf(opts);
  }
  Response resp;
  Exchange ex{.handle = c, .opts = &opts, .resp = &resp, .too_large = false, .received = 0, .sink_error = {}};
  char* errbuf = handle_->errbuf;
  errbuf[0] = 0;
  SetExchangeOptions(c, req, opts, header->get(), &ex);

  // The exchange may wait on the network: on a pooled task it runs off the
  // pool, the task parked until it ends.
  CURLcode rc = kit::Blocking([c] { return curl_easy_perform(c); });
  long status = 0;
  long os_errno = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // The handle outlives the header list.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);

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
