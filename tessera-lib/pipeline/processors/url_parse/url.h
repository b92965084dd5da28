// URL text split into its components, and query strings into parameters,
// as the "url_parse" processor reports them.
//
// Plain functions over the caller's text; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/result.h"

namespace url_parse {

struct UserInfo {
  std::string username;       // decoded
  std::string password;       // decoded
  bool has_password = false;  // a ':' followed the user name, even with nothing after it
};

struct Url {
  std::string scheme;  // lower case
  // The rest of "scheme:rest" when rest does not begin with '/'
  // ("mailto:a@b"); host and path are empty then.
  std::string opaque;
  std::optional<UserInfo> user;
  std::string host;       // decoded, with ":port" as written
  std::string path;       // decoded
  std::string raw_query;  // as written, without '?'
  std::string fragment;   // decoded, without '#'
};

// Parses "[scheme:][//[userinfo@]host][path][?query][#fragment]"; a bare
// path ("/a/b?x=1") and the empty text are URLs too. Fails with
// `parse "<text>": <reason>` on a control character, a scheme that is
// empty (":x"), a colon in the first segment of a relative path, a
// userinfo with a character that is not allowed there, a host with a
// character that is not allowed there, a missing ']' or a port that is
// not all digits, or a bad "%" escape in the decoded parts.
kit::Result<Url> Parse(std::string_view text);

// The port of a host as Url::host holds it: what follows the last ':'
// when only digits follow it; "" otherwise.
std::string_view Port(std::string_view host);

// A query parameter and its values, in the order given.
struct Param {
  std::string name;
  std::vector<std::string> values;
};

// Parses "a=1&b=2&a=3" into parameters in the order of their first
// appearance (a: 1, 3; b: 2). Pairs are separated by '&', name and value
// by the first '='; both are query-unescaped ('+' is a space). Empty
// pairs are skipped. A pair holding ';' or a bad "%" escape is an error.
kit::Result<std::vector<Param>> ParseQuery(std::string_view raw);

}  // namespace url_parse
