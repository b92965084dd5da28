// URL query and form encoding, shared by every HTTP client and by the pages
// that write links: query values, percent-encoding and the encoded query.
//
// Pure functions over plain values; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Query or form parameters: name -> values in the order given.
using Values = std::map<std::string, std::vector<std::string>>;

// Percent-encoding with upper-case hex: unreserved bytes (A-Z a-z 0-9
// - _ . ~) and the bytes of `also_keep` stay, every other byte is "%XX".
std::string PercentEncode(std::string_view s, std::string_view also_keep = {});

// Escaping as in a URL query: unreserved bytes (A-Z a-z 0-9 - _ . ~) stay,
// a space becomes "+", every other byte "%XX" with upper-case hex.
std::string QueryEscape(std::string_view s);

// Name-sorted "a=1&b=2&b=3" with both parts query-escaped.
std::string EncodeQuery(const Values& v);

}  // namespace http
