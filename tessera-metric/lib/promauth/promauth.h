// Authorisation settings of outgoing requests: the Authorization header
// (from a provider, so that a rotated secret takes effect), extra headers
// and the TLS server name. Secrets appear in the text form only as digests.
//
// The builder that fills a Config from a scrape configuration, and the
// TLS-following request sender, belong to the scrape code, which this
// system does not contain; Config is the record they share.
//
// A Config is read-only once built: safe from any thread. A Request is a
// plain value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/errors.h"
#include "kit/result.h"

namespace promauth {

// The parts of an outgoing request that the settings edit.
struct Request {
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;

  // Sets the header `name` (written in canonical case, "x-a" as "X-A") to
  // the single value, replacing earlier values.
  void SetHeader(std::string_view name, std::string value);
  // The value of a header, by any case of its name.
  std::optional<std::string> Header(std::string_view name) const;
};

// "x-forwarded-for" -> "X-Forwarded-For".
std::string CanonicalHeaderKey(std::string_view name);

struct Header {
  std::string key;
  std::string value;
};

struct Config {
  std::string tlsServerName;
  bool tlsInsecureSkipVerify = false;
  uint16_t tlsMinVersion = 0;
  std::string tlsRootCADigest;
  std::string tlsCertDigest;
  // Gives the current Authorization header value; may be absent.
  std::function<kit::Result<std::string>()> getAuthHeaderCached;
  std::string authHeaderDigest;
  std::vector<Header> headers;
  std::string headersDigest;

  // The Authorization value; empty without a provider.
  kit::Result<std::string> GetAuthHeader() const;
  // "key: value\r\n" per extra header.
  std::string HeadersNoAuthString() const;
  // Sets the server name as host, the extra headers ("Host" sets the host)
  // and, when asked, the Authorization header.
  kit::Error SetHeaders(Request& req, bool set_auth_header) const;
  std::string String() const;
};

}  // namespace promauth
