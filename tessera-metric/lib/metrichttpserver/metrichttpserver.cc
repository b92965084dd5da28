/*
 * Sets up the flags and counters of the metrics HTTP server and holds helpers for its handlers:
 * errors that carry a status, client addresses and URIs made ready for logging, error replies, and
 * a response writer that can cut the connection. Reply and ResponseWriterWithAbort work together:
 * the writer remembers whether anything was sent, and Reply uses that to choose between a normal
 * error response and an abort.
 */
#include "lib/metrichttpserver/metrichttpserver.h"

#include <algorithm>

#include "kit/quote.h"
#include "lib/counters/counters.h"
#include "lib/flagutil/flagutil.h"

namespace metrichttpserver {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

void RegisterFlags(kit::FlagSet& fs) {
  flagutil::NewArrayBool(fs, "tls",
                         "Whether to enable TLS for incoming HTTP requests at the given -httpListenAddr (aka https). "
                         "-tlsCertFile and -tlsKeyFile must be set if -tls is set");
  flagutil::NewArrayString(fs, "tlsCertFile",
                           "Path to file with TLS certificate for the corresponding -httpListenAddr if -tls is set. "
                           "The certificate file is automatically re-read every second");
  flagutil::NewArrayString(fs, "tlsKeyFile",
                           "Path to file with TLS key for the corresponding -httpListenAddr if -tls is set. The key "
                           "file is automatically re-read every second");
  flagutil::NewArrayString(fs, "tlsCipherSuites",
                           "Optional list of TLS cipher suites for incoming requests over HTTPS if -tls is set");
  flagutil::NewArrayString(fs, "tlsMinVersion",
                           "Optional minimum TLS version to use for the corresponding -httpListenAddr if -tls is set. "
                           "Supported values: TLS10, TLS11, TLS12, TLS13");
  fs.String("http.pathPrefix", "", "An optional prefix to add to all the paths handled by the http server");
  fs.String("httpAuth.username", "",
            "Username for HTTP server's Basic Auth. The authentication is disabled if empty. See also "
            "-httpAuth.password");
  flagutil::NewPassword(fs, "httpAuth.password", "Password for HTTP server's Basic Auth");
  flagutil::NewPassword(fs, "metricsAuthKey",
                        "Auth key for /metrics endpoint. It must be passed via authKey query arg. It overrides "
                        "-httpAuth.*");
  flagutil::NewPassword(fs, "flagsAuthKey",
                        "Auth key for /flags endpoint. It must be passed via authKey query arg. It overrides "
                        "-httpAuth.*");
  flagutil::NewPassword(fs, "pprofAuthKey",
                        "Auth key for /debug/pprof/* endpoints. It must be passed via authKey query arg. It "
                        "overrides -httpAuth.*");
  fs.Bool("http.disableResponseCompression", false,
          "Disable compression of HTTP responses to save CPU resources. By default, compression is enabled to save "
          "network bandwidth");
  fs.DurationFlag("http.maxGracefulShutdownDuration", seconds(7),
                  "The maximum duration for a graceful shutdown of the HTTP server");
  fs.DurationFlag("http.shutdownDelay", seconds(0),
                  "Optional delay before http server shutdown. During this delay, the server returns non-OK "
                  "responses from /health page");
  fs.DurationFlag("http.idleConnTimeout", minutes(1), "Timeout for incoming idle http connections");
  fs.DurationFlag("http.connTimeout", minutes(2),
                  "Incoming connections to -httpListenAddr are closed after the configured timeout; 0 means no "
                  "timeout");
  fs.String("http.header.hsts", "", "Value for 'Strict-Transport-Security' header");
  fs.String("http.header.frameOptions", "", "Value for 'X-Frame-Options' header");
  fs.String("http.header.csp", "", "Value for 'Content-Security-Policy' header");
}

// Creates the series up front so that they exist before the first request. The labels are part of
// the name string, so code that counts a request should pass the same text, order and spacing
// included.
void RegisterCounters(counters::Set& cs) {
  cs.GetOrCreateHistogram("lumo_http_request_duration_seconds{path=\"/metrics\"}");
  for (const char* name : {
           "lumo_http_conn_timeout_closed_conns_total",
           "lumo_http_requests_total{path=\"/metrics\"}",
           "lumo_http_requests_total{path=\"/debug/pprof/\"}",
           "lumo_http_requests_total{path=\"/debug/pprof/cmdline\"}",
           "lumo_http_requests_total{path=\"/debug/pprof/profile\"}",
           "lumo_http_requests_total{path=\"/debug/pprof/symbol\"}",
           "lumo_http_requests_total{path=\"/debug/pprof/trace\"}",
           "lumo_http_requests_total{path=\"/debug/pprof/mutex\"}",
           "lumo_http_requests_total{path=\"/debug/pprof/default\"}",
           "lumo_http_requests_total{path=\"*/favicon.ico\"}",
           "lumo_http_request_errors_total{path=\"*\", reason=\"wrong_basic_auth\"}",
           "lumo_http_request_errors_total{path=\"*\", reason=\"wrong_auth_key\"}",
           "lumo_http_request_errors_total{path=\"*\", reason=\"unsupported\"}",
           "lumo_http_requests_all_total",
       }) {
    cs.GetOrCreateCounter(name);
  }
}

}  // namespace

ErrorWithStatusCode::ErrorWithStatusCode(kit::Error err, int status_code)
    : kit::ErrorRep(err.Message()), status_code_(status_code) {
  // The base class above took just the message text; keeping the original error as the cause
  // preserves what the text alone would lose, such as its type.
  cause_ = err.shared_rep();
}

kit::Error NewErrorWithStatusCode(kit::Error err, int status_code) {
  return kit::Error::Make<ErrorWithStatusCode>(std::move(err), status_code);
}

void Init() {
  RegisterFlags(flagutil::CommandLine());
  RegisterCounters(counters::Default());
}

std::string GetQuotedRemoteAddr(const Request& r) {
  std::string addr = r.remote_addr;
  // The header is free text from the client, so it is joined before the quoting and ends up inside
  // the same JSON string: peer a:1 with header b gives "a:1, X-Forwarded-For: b".
  if (std::string ff = r.header.Get("X-Forwarded-For"); !ff.empty()) addr += ", X-Forwarded-For: " + ff;
  return pagewriter::JSONString(addr);
}

std::string GetRequestURI(const Request& r) {
  if (r.method != "POST") return r.request_uri;
  // Uses post_form as it stands and does not parse the body, so the form has to be filled in
  // before.
  std::string form = http::EncodeQuery(r.post_form);
  if (form.empty()) return r.request_uri;
  // Form a=1 turns /x into /x?a=1, and /x?b=2 into /x?b=2&a=1.
  const char sep = r.request_uri.find('?') == std::string::npos ? '?' : '&';
  return r.request_uri + sep + form;
}

namespace detail {

// Logs the line under the caller's location, then answers in one of two ways, depending on whether
// w has already sent something. The control test needs c >= 0 because bytes of UTF-8 text from
// 0x80 up are negative where char is signed and would otherwise fall below 0x20.
void Reply(ResponseWriter& w, const std::source_location& caller, const std::string& line, int status) {
  // The line carries the client's own text (its URI, form values, headers):
  // one that holds control bytes is logged quoted, so that it cannot forge
  // log lines of its own. The client gets it as it is.
  const bool control = std::any_of(line.begin(), line.end(), [](char c) { return c >= 0 && c < 0x20; });
  logger::LogAt(logger::Level::kWarn, caller, "{}", control ? kit::Quote(line) : line);
  // Once headers are out the status cannot change, so the error goes into the body and the
  // connection is cut. Checking sent_headers first also meets Abort's precondition. Writers of
  // another class take the normal path below.
  if (auto* aw = dynamic_cast<ResponseWriterWithAbort*>(&w); aw != nullptr && aw->sent_headers()) {
    (void)aw->Write("\n" + line + "\n");
    aw->Abort();
    return;
  }
  // Headers have to be set before WriteHeader sends them. nosniff keeps a browser from treating
  // the echoed client text as HTML.
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(line + "\n");
}

}  // namespace detail

ResponseWriterWithAbort::ResponseWriterWithAbort(ResponseWriter& inner, Hijacker hijack)
    : inner_(inner), hijack_(std::move(hijack)) {}

void ResponseWriterWithAbort::WriteHeader(int status) {
  sent_headers_ = true;
  inner_.WriteHeader(status);
}

kit::Error ResponseWriterWithAbort::Write(std::string_view b) {
  // A body write counts as sent headers too, and the flag is set before the call, so a failed
  // write also rules out a fresh status.
  sent_headers_ = true;
  return inner_.Write(b);
}

void ResponseWriterWithAbort::Abort() {
  // Panicf throws or ends the process whatever loggerLevel says, so the code below can rely on
  // sent headers.
  if (!sent_headers_) logger::Panicf("BUG: abort can be called only after http response headers are sent");
  if (aborted_) {
    logger::Warnf("cannot abort the connection, since it has been already aborted");
    return;
  }
  if (!hijack_) {
    logger::Warnf("cannot hijack response connection: {}", "the response writer cannot hand over its connection");
    return;
  }
  // Takes over the connection itself, so the closing text bypasses the response writer and the
  // response ends in a cut rather than a regular finish.
  auto conn = hijack_();
  if (!conn.ok()) {
    logger::Warnf("cannot hijack response connection: {}", conn.error());
    return;
  }
  (void)(*conn)->Write(
      "\nthe connection has been aborted; see the last line in the response and/or in the server log for the "
      "reason\n");
  (void)(*conn)->Close();
  // Set only after a successful takeover: a failed attempt leaves it false, and a later Abort
  // tries again.
  aborted_ = true;
}

}  // namespace metrichttpserver
