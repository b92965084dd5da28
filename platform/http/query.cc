/*
 * Escapes bytes for URLs and joins parameters into a query; both public escapers share one loop
 * and differ in the bytes kept and in how a space is written.
 */
#include "platform/http/query.h"

namespace http {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

constexpr char kHex[] = "0123456789ABCDEF";

// Every byte that is not unreserved, not in `also_keep` and not a space
// written as "+" becomes "%XX".
std::string Escape(std::string_view s, std::string_view also_keep, bool space_as_plus) {
  std::string out;
  out.reserve(s.size());
  // Taken as unsigned so that the shift below gives an index of 0 to 15: byte 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if (IsUnreserved(c) || also_keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view s, std::string_view also_keep) { return Escape(s, also_keep, false); }

// A literal "+" becomes "%2B", so it stays distinct from a space.
std::string QueryEscape(std::string_view s) { return Escape(s, {}, true); }

std::string EncodeQuery(const Values& v) {
  std::string out;
  for (const auto& [name, values] : v) {  // std::map: sorted by name
    std::string k = QueryEscape(name);
    // A name without values adds nothing, while an empty value still gives "name=".
    for (const auto& value : values) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace http
