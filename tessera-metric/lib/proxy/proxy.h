// The proxy address of scrape requests, with its Proxy-Authorization
// header.
//
// A URL is read-only once parsed: safe for concurrent reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/errors.h"
#include "lib/promauth/promauth.h"

namespace proxy {

// The parts of an address this package needs.
struct ParsedURL {
  std::string scheme;
  std::optional<std::string> user_info;  // as written: user or user:password
  std::string host;
  std::string text;  // the whole address
};

class URL {
 public:
  // Reads the text of the YAML key proxy_url: an address whose scheme is
  // http, https, socks5 or tls+socks5.
  kit::Error Parse(std::string_view text);

  const std::optional<ParsedURL>& GetURL() const { return url_; }
  bool IsHTTPOrHTTPS() const;
  // The address text; empty when absent.
  std::string String() const { return url_ ? url_->text : std::string(); }
  // Sets Proxy-Authorization (from the address's user, else the settings'
  // Authorization value), then the settings' server name and extra headers.
  kit::Error SetHeaders(const promauth::Config& ac, promauth::Request& req) const;

 private:
  std::optional<ParsedURL> url_;
};

}  // namespace proxy
