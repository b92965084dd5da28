/*
 * Writes requests and answers as text for logs, masking secret values on the way. Query strings go
 * through MaskQuery, headers are judged by name, and bodies go through MaskBody, which picks JSON
 * or form masking by what the body parses as.
 */
#include "nubivo-sdk/request/dump.h"

#include <fmt/format.h>

#include "nubivo-sdk/nubivoutil/values.h"

namespace request {

std::string MaskBody(const std::string& body, const std::vector<std::string>& sensitive) {
  // Without exceptions a failed parse gives a discarded value, which is neither object nor array
  // and so falls through to the form masking; a bare JSON number or string does too.
  nubivoutil::Json parsed = nubivoutil::Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object() || parsed.is_array()) {
    return nubivoutil::BodyToMap(parsed, sensitive, true)->dump();
  }
  return nubivoutil::MaskQuery(body, sensitive);
}

kit::Result<std::string> DumpRequest(base::HttpRequest& req, bool with_body,
                                     const std::vector<std::string>& sensitive) {
  std::string target = base::EscapePath(req.url.path.empty() ? "/" : req.url.path);
  if (!req.url.raw_query.empty()) target += "?" + nubivoutil::MaskQuery(req.url.raw_query, sensitive);
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", req.method, target);
  // A Host header is printed by the loop below, so this line is written only when there is none.
  if (req.header.Values("Host") == nullptr) {
    out += fmt::format("Host: {}\r\n", req.host.empty() ? req.url.host : req.host);
  }
  for (const auto& [name, values] : req.header.map()) {
    bool secret = nubivoutil::IsSecretName(name, sensitive);
    for (const auto& v : values) out += fmt::format("{}: {}\r\n", name, secret ? "****" : v);
  }
  out += "\r\n";
  if (with_body) {
    auto body = base::ReadAndReplaceBody(req);
    if (!body) return body.error();
    out += MaskBody(**body, sensitive);
  }
  return out;
}

std::string DumpResponse(const base::HttpResponse& resp, bool with_body, const std::vector<std::string>& sensitive) {
  std::string_view reason = resp.status_text.empty() ? base::StatusText(resp.status) : resp.status_text;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n\r\n", resp.status, reason);
  if (with_body) out += MaskBody(resp.body, sensitive);
  return out;
}

}  // namespace request
