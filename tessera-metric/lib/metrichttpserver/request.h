// The library's view of one HTTP exchange: the request as the server
// received it and the writer of its answer. The agent's local HTTP interface
// fills a Request for every request under /metric/ and answers through a
// ResponseWriter of its own; tests build both by hand.
//
// Plain values and single-request objects: a Request is read-only while a
// page runs; a ResponseWriter serves one request on one task.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/errors.h"
#include "lib/pagewriter/pagewriter.h"
#include "platform/http/query.h"

namespace metrichttpserver {

// Header fields in the order received; names compare without case.
class Header {
 public:
  // The first value of the name, or "" when it has none.
  std::string Get(std::string_view name) const;
  // Replaces every value of the name by one.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string request_uri;  // as received: the path and the query
  std::string path;         // the decoded path
  std::string remote_addr;  // host and port as the server saw them
  Header header;
  // The values of a form-encoded body (POST, PUT and PATCH requests), and
  // those of the query string.
  http::Values post_form;
  http::Values query;

  // The first value of the key: the body's values come before the query's;
  // a missing key reads as "".
  std::string FormValue(const std::string& key) const;
};

// The answer to one request. Headers are set before the first Write, which
// sends them with status 200 unless WriteHeader came first; a second
// WriteHeader has no effect.
class ResponseWriter : public pagewriter::Output {
 public:
  virtual Header& header() = 0;
  virtual void WriteHeader(int status) = 0;
};

// A ResponseWriter that keeps the whole answer, for a server that sends it
// after the page is written, and for tests.
class BufferedResponse final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  kit::Error Write(std::string_view b) override;

  // 200 when nothing set another.
  int status() const { return status_; }
  const Header& sent_header() const { return header_; }
  const std::string& body() const { return body_; }
  bool headers_sent() const { return headers_sent_; }

 private:
  Header header_;
  int status_ = 200;
  bool headers_sent_ = false;
  std::string body_;
};

}  // namespace metrichttpserver
