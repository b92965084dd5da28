#include "common/util/http_get.h"

#include <fmt/format.h>

#include "platform/http/transport.h"

namespace util {

kit::Result<HttpGetResponse> HttpGet(const HttpGetRequest& req) {
  http::Request get{.method = "GET", .url = req.url};
  for (const auto& [k, v] : req.headers) get.header.push_back({k, v});
  http::Options opts{.max_body = req.max_body, .ca_file = req.ca_file};
  if (req.timeout.count() > 0) opts.timeout = req.timeout;

  auto got = http::Do(get, opts);
  if (!got) {
    const http::TransportError* te = http::AsTransportError(got.error());
    return kit::Errorf("get {}: {}", req.url, te != nullptr ? te->detail() : got.error().Message());
  }
  HttpGetResponse resp;
  resp.status = got->status;
  resp.body = std::move(got->body);
  if (got->body_error) {
    const http::TransportError* te = http::AsTransportError(got->body_error);
    resp.body_error = kit::Error::New(te != nullptr ? te->detail() : got->body_error.Message());
  }
  return resp;
}

std::string EscapePath(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                 ch == '.' || ch == '_' || ch == '~' || (keep_slash && ch == '/');
    if (plain) {
      out += static_cast<char>(ch);
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", ch);
    }
  }
  return out;
}

}  // namespace util
