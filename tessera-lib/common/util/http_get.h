// A small blocking HTTP GET for start-up and background look-ups (cluster
// API, instance metadata). It is not the log-service client: no pooling, no
// retries, one request per call.
//
// Every call is independent and safe from several threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "kit/duration.h"
#include "kit/result.h"

namespace util {

struct HttpGetRequest {
  std::string url;  // http:// or https:// only; redirects are not followed
  std::vector<std::pair<std::string, std::string>> headers;
  // Limit for the whole request (connect, send, receive); zero or below
  // means no limit.
  kit::Duration timeout{0};
  // For https: a PEM file of trusted roots. Empty uses the system's trust
  // store. The peer's certificate and name are always verified.
  std::string ca_file;
  // Bodies longer than this are refused (see HttpGetResponse::body_error);
  // 0: no cap.
  size_t max_body = 4 << 20;
};

struct HttpGetResponse {
  long status = 0;
  std::string body;
  // Set when the status line arrived but the body could not be read whole
  // (connection lost, time-out, body over max_body); `body` then holds what
  // was read.
  kit::Error body_error;
};

// Sends the request. Fails when no response arrived (bad URL, connection
// refused, time-out before the status line, TLS failure).
kit::Result<HttpGetResponse> HttpGet(const HttpGetRequest& req);

// Percent-encodes `s` for use inside a URL path: everything except
// unreserved characters (letters, digits, "-", ".", "_", "~") and, when
// keep_slash is set, "/".
std::string EscapePath(std::string_view s, bool keep_slash);

}  // namespace util
