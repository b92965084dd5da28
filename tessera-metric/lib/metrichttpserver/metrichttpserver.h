// The library's HTTP error reply and the error that carries its status.
//
//   if (kit::Error err = WriteTargetResponse(w, r)) metrichttpserver::Errorf(w, r, "{}", err);
//
// Errorf logs one WARN line "remoteAddr: <quoted address>; requestURI:
// <uri>; <message>", attributed to its caller, and answers the request with
// that line: status 400, or the status of the first argument whose error
// chain holds an ErrorWithStatusCode. It never fails; a failed write to the
// client is ignored.
//
// The functions keep no state and are safe from any number of request
// tasks at once; Init belongs to start-up.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "kit/errors.h"
#include "kit/result.h"
#include "lib/logger/logger.h"
#include "lib/metrichttpserver/request.h"

namespace metrichttpserver {

// An error to be answered with `status_code`. Its text is the cause's text
// and the cause stays reachable (kit::Is, kit::As).
class ErrorWithStatusCode : public kit::ErrorRep {
 public:
  ErrorWithStatusCode(kit::Error err, int status_code);
  int status_code() const { return status_code_; }

 private:
  int status_code_;
};

kit::Error NewErrorWithStatusCode(kit::Error err, int status_code);

// Registers the package's flags on the library's flag set and its counters.
// Called by startup::Init.
void Init();

// The client's address as a JSON string literal, with ", X-Forwarded-For: "
// and the header's first value when the request carries one.
std::string GetQuotedRemoteAddr(const Request& r);

// The request URI as received; a POST request's body form is appended as
// an encoded query (after "?", or "&" when the URI has a query already).
std::string GetRequestURI(const Request& r);

// A connection taken over from the server.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual kit::Error Write(std::string_view b) = 0;
  // Flushes what was written and closes the connection.
  virtual kit::Error Close() = 0;
};

// The server's own response writer: it knows whether the headers went out
// and can cut the connection afterwards, so that a failure found in the
// middle of a streamed answer is not mistaken for its end.
class ResponseWriterWithAbort final : public ResponseWriter {
 public:
  // Takes over the connection from the server, or fails.
  using Hijacker = std::function<kit::Result<std::unique_ptr<Conn>>()>;
  // `inner` must outlive the writer; an empty hijacker cannot take over.
  ResponseWriterWithAbort(ResponseWriter& inner, Hijacker hijack);

  Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override;
  kit::Error Write(std::string_view b) override;

  bool sent_headers() const { return sent_headers_; }
  bool aborted() const { return aborted_; }

  // Cuts the connection after the headers were sent, with a last line that
  // says so (calling it earlier is a program fault). A second call, or one
  // whose take-over fails, logs a WARN line and returns.
  void Abort();

 private:
  ResponseWriter& inner_;
  Hijacker hijack_;
  bool sent_headers_ = false;
  bool aborted_ = false;
};

namespace detail {

// Logs `line` and answers with it (Errorf without the formatting).
void Reply(ResponseWriter& w, const std::source_location& caller, const std::string& line, int status);

inline void StatusOf(int*) {}
template <class A, class... Rest>
void StatusOf(int* status, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, kit::Error>) {
    if (const auto* e = kit::As<ErrorWithStatusCode>(a)) {
      *status = e->status_code();
      return;
    }
  }
  StatusOf(status, rest...);
}

}  // namespace detail

// Formats the message (an fmt pattern), logs it and answers the request.
template <class... Args>
void Errorf(ResponseWriter& w, const Request& r, logger::Pattern format, const Args&... args) {
  std::string msg = fmt::vformat(format.text, fmt::make_format_args(args...));
  std::string line = fmt::format("remoteAddr: {}; requestURI: {}; {}", GetQuotedRemoteAddr(r), GetRequestURI(r), msg);
  int status = 400;
  detail::StatusOf(&status, args...);
  detail::Reply(w, format.loc, line, status);
}

}  // namespace metrichttpserver
