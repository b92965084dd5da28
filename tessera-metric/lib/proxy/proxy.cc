/*
 * Parses a proxy address into scheme, user info and host, and sets the proxy headers on a request.
 * Parse accepts four schemes and stores the result only when every check has passed, so a failed
 * call keeps the earlier address. SetHeaders then prefers the address's user over the
 * Authorization value from the settings.
 */
#include "lib/proxy/proxy.h"

#include <openssl/evp.h>

#include <cctype>

#include "kit/quote.h"

namespace proxy {
namespace {

kit::Result<ParsedURL> ParseAddress(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return kit::Errorf("parse {}: missing protocol scheme", kit::Quote(text));
  }
  ParsedURL u;
  u.text = std::string(text);
  u.scheme = std::string(text.substr(0, sep));
  for (size_t i = 0; i < u.scheme.size(); i++) {
    const char c = u.scheme[i];
    // The cast is needed because isalpha and isdigit are undefined for negative char values.
    // Digits and + - . are allowed only after the first character, so tls+socks5 passes and 1a
    // does not.
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return kit::Errorf("parse {}: first path segment in URL cannot contain colon", kit::Quote(text));
  }
  std::string_view authority = text.substr(sep + 3);
  // Cut before looking for '@', so that one in a path or query is not mistaken for the end of the
  // user info.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' separates: u:a@b@h gives user info u:a@b and host h. The host keeps its port.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.user_info = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  u.host = std::string(authority);
  return u;
}

std::string Base64(std::string_view s) {
  // Four characters per started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes; its return value leaves the NUL out, so the resize drops it.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

kit::Error URL::Parse(std::string_view text) {
  kit::Result<ParsedURL> u = ParseAddress(text);
  if (!u) return kit::Errorf("cannot parse proxy_url={}: {}", kit::Quote(text), u.error());
  const std::string& s = u->scheme;
  if (s != "http" && s != "https" && s != "socks5" && s != "tls+socks5") {
    return kit::Errorf("cannot parse proxy_url={} unsupported scheme format={}, valid schemes: {}", kit::Quote(text),
                       kit::Quote(s), "[http https socks5 tls+socks5]");
  }
  url_ = std::move(*u);
  return {};
}

bool URL::IsHTTPOrHTTPS() const { return url_ && (url_->scheme == "http" || url_->scheme == "https"); }

kit::Error URL::SetHeaders(const promauth::Config& ac, promauth::Request& req) const {
  // Asked for first, so a failing provider fails the call even when the address names a user.
  kit::Result<std::string> ah = ac.GetAuthHeader();
  if (!ah) return kit::Errorf("cannot obtain Proxy-Authorization headers: {}", ah.error());
  std::string value = std::move(*ah);
  if (url_ && url_->user_info) {
    const std::string& ui = *url_->user_info;
    const std::string_view user = std::string_view(ui).substr(0, ui.find(':'));
    // The whole user info is encoded, password included. With an empty user, as in :p@proxy, the
    // settings' value stays.
    if (!user.empty()) value = "Basic " + Base64(ui);
  }
  if (!value.empty()) req.SetHeader("Proxy-Authorization", std::move(value));
  // The false keeps the settings' Authorization value out of the request's own Authorization
  // header, which is meant for the scraped server.
  return ac.SetHeaders(req, false);
}

}  // namespace proxy
