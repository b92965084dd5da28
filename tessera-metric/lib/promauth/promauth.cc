/*
 * Applies a Config to an outgoing request and renders its settings as text. SetHeaders works in
 * rising precedence: the TLS server name, then the extra headers, then the Authorization value,
 * each replacing what an earlier step set under the same name. Header names are stored in
 * canonical case and compared without case.
 */
#include "lib/promauth/promauth.h"

#include <fmt/format.h>
#include <strings.h>

namespace promauth {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // True at the start and right after a "-", where a letter is raised; other letters are lowered,
  // so "x-API" becomes "X-Api".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Request::SetHeader(std::string_view name, std::string value) {
  std::string key = CanonicalHeaderKey(name);
  std::erase_if(headers, [&key](const auto& h) { return strcasecmp(h.first.c_str(), key.c_str()) == 0; });
  headers.emplace_back(std::move(key), std::move(value));
}

std::optional<std::string> Request::Header(std::string_view name) const {
  const std::string key(name);
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), key.c_str()) == 0) return v;
  }
  return std::nullopt;
}

kit::Result<std::string> Config::GetAuthHeader() const {
  if (!getAuthHeaderCached) return std::string();
  return getAuthHeaderCached();
}

std::string Config::HeadersNoAuthString() const {
  std::string out;
  for (const Header& h : headers) out += fmt::format("{}: {}\r\n", h.key, h.value);
  return out;
}

kit::Error Config::SetHeaders(Request& req, bool set_auth_header) const {
  if (!tlsServerName.empty()) req.host = tlsServerName;
  for (const Header& h : headers) {
    // Host goes to req.host and not into the header list, and overrides the TLS server name set
    // above.
    if (h.key == "Host") {
      req.host = h.value;
    } else {
      req.SetHeader(h.key, h.value);
    }
  }
  if (!set_auth_header) return {};
  kit::Result<std::string> ah = GetAuthHeader();
  // On this failure the host and the extra headers are already changed in req.
  if (!ah) return kit::Errorf("failed to obtain Authorization request header: {}", ah.error());
  // An empty value, which is also the result without a provider, leaves an Authorization header
  // from the extra headers in place.
  if (!ah->empty()) req.SetHeader("Authorization", std::move(*ah));
  return {};
}

std::string Config::String() const {
  return fmt::format(
      "AuthHeader={}, Headers={}, TLSRootCA={}, TLSCert={}, TLSServerName={}, TLSInsecureSkipVerify={}, "
      "TLSMinVersion={}",
      authHeaderDigest, headersDigest, tlsRootCADigest, tlsCertDigest, tlsServerName, tlsInsecureSkipVerify,
      tlsMinVersion);
}

}  // namespace promauth
