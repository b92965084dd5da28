/*
 * Splits URL text into its components and query strings into grouped parameters. Parse narrows one
 * view step by step: the fragment is cut off first, then the scheme, then the query, and what is
 * left is read as opaque text or as an authority and a path. Parts that get decoded are cut out
 * while still escaped, so within Parse and ParseQuery an escaped delimiter does not split
 * anything. The first failure ends the call with an error, and no state outlives a call.
 */
#include "pipeline/processors/url_parse/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "kit/quote.h"
#include "nuvex-sdk/base/http.h"

namespace url_parse {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// ":" followed by digits only, or nothing at all.
bool IsOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  return std::all_of(colon_port.begin() + 1, colon_port.end(), IsDigit);
}

// '%' is let through so that escapes reach the decoder. '@' is let through because the authority
// is split at its last '@': "a@b@h" has the user info "a@b".
bool IsUserInfoChar(char c) {
  return IsAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// Bytes of UTF-8 sequences are allowed in host names; of ASCII only the
// characters that may stand in a registered name or an IP literal.
bool IsHostChar(char c) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as negative.
  return static_cast<unsigned char>(c) >= 0x80 || IsAlnum(c) ||
         std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

// Holds a view of the whole input, so a message quotes the full URL even when the failing step
// sees only a slice of it. The text must outlive the Fail.
struct Fail {
  std::string_view text;
  kit::Error operator()(std::string_view reason) const {
    return kit::Error::New(fmt::format("parse {}: {}", kit::Quote(text), reason));
  }
  kit::Error operator()(const kit::Error& cause) const { return kit::Errorf("parse {}: {}", kit::Quote(text), cause); }
};

kit::Result<std::string> ParseHost(std::string_view host, const Fail& fail) {
  std::string_view colon_port;
  // In a bracketed host the port is looked for after ']' only, since the literal has colons of its
  // own: "[::1]:80" leaves ":80", and "[::1]x" leaves "x", which is refused as a port. Without
  // brackets the last colon starts the port.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    colon_port = host.substr(close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colon_port = host.substr(colon);
  }
  if (!IsOptionalPort(colon_port)) return fail(fmt::format("invalid port {} after host", kit::Quote(colon_port)));
  for (char c : host) {
    if (!IsHostChar(c)) return fail(fmt::format("invalid character {} in host name", kit::Quote(std::string(1, c))));
  }
  // The character check above saw the escaped text, so the decoded host may hold characters it
  // refuses: "a%20b" becomes "a b".
  auto decoded = base::PathUnescape(host);
  if (!decoded) return fail(decoded.error());
  return std::move(*decoded);
}

kit::Error ParseAuthority(std::string_view authority, Url& u, const Fail& fail) {
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    if (!std::all_of(info.begin(), info.end(), IsUserInfoChar)) return fail("invalid userinfo");
    // The first colon splits, and it is sought before decoding: "u:p:q" is user "u" with password
    // "p:q", while "%3A" stays inside the name. Without a colon, substr takes the whole text as
    // the name.
    const size_t colon = info.find(':');
    UserInfo user;
    auto name = base::PathUnescape(info.substr(0, colon));
    if (!name) return fail(name.error());
    user.username = std::move(*name);
    if (colon != std::string_view::npos) {
      auto password = base::PathUnescape(info.substr(colon + 1));
      if (!password) return fail(password.error());
      user.password = std::move(*password);
      user.has_password = true;
    }
    u.user = std::move(user);
  }
  auto host = ParseHost(authority.substr(at == std::string_view::npos ? 0 : at + 1), fail);
  if (!host) return host.error();
  u.host = std::move(*host);
  return {};
}

}  // namespace

kit::Result<Url> Parse(std::string_view text) {
  const Fail fail{text};
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail("invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  // The fragment goes first, so that a '?', ':' or '/' after the '#' is not taken for a delimiter
  // by the steps below.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = base::PathUnescape(rest.substr(hash + 1));
    if (!fragment) return fail(fragment.error());
    u.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  // A scheme is a letter, then letters, digits, '+', '-' or '.', then ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](char ch) { return IsAlpha(ch) ? static_cast<char>(ch | 0x20) : ch; });
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // The query is already gone here: "mailto:a@b?x=1" gives the opaque text "a@b" and the raw query
  // "x=1". "h:80/p" also lands here, with scheme "h" and opaque text "80/p", which is kept
  // undecoded.
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // "a:b/c" would read as a scheme a.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    // For "//h:80/p" the slash is at 6, so the authority is the 4 characters "h:80" and the rest
    // is "/p". With no further slash the authority takes everything and the path is empty.
    const size_t slash = rest.find('/', 2);
    const std::string_view authority = rest.substr(2, slash == std::string_view::npos ? rest.npos : slash - 2);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (kit::Error err = ParseAuthority(authority, u, fail)) return err;
  }
  auto path = base::PathUnescape(rest);
  if (!path) return fail(path.error());
  u.path = std::move(*path);
  return u;
}

// The result is a view into the caller's host and must not outlive it. For "[::1]" the last colon
// is followed by "1]", which is not all digits, so the port is empty; "h:" gives an empty port
// too.
std::string_view Port(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || !IsOptionalPort(host.substr(colon))) return {};
  return host.substr(colon + 1);
}

kit::Result<std::vector<Param>> ParseQuery(std::string_view raw) {
  std::vector<Param> params;
  std::unordered_map<std::string, size_t> index;  // name to its place in params
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return kit::Error::New("invalid semicolon separator in query");
    const size_t eq = pair.find('=');
    auto name = base::QueryUnescape(pair.substr(0, eq));
    if (!name) return name.error();
    auto value = base::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return value.error();
    // The map gets a copy of the name, as the original is moved into params next. Places are
    // stored rather than pointers, because params may reallocate as it grows. Names are matched
    // once decoded, so "a" and "%61" share one entry.
    auto [it, added] = index.try_emplace(*name, params.size());
    if (added) params.push_back(Param{std::move(*name), {}});
    params[it->second].values.push_back(std::move(*value));
  }
  return params;
}

}  // namespace url_parse
