// Whole-text decimal integers, with the library's error texts, and the
// splitting of texts at a separator.
//
// Safe from any thread.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>
#include <vector>

#include "kit/errors.h"
#include "kit/quote.h"
#include "kit/result.h"

namespace strconv {

// The integer written in `s` (decimal, nothing else around it); fails with
// "parse \"s\" fail: invalid syntax" or "... fail: value out of range".
template <class T>
kit::Result<T> ParseInt(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return kit::Errorf("parse {} fail: invalid syntax", kit::Quote(s));
  }
  if (ec == std::errc::result_out_of_range) return kit::Errorf("parse {} fail: value out of range", kit::Quote(s));
  return v;
}

// The pieces of `s` between every `sep`: n separators give n + 1 pieces,
// empty ones included. The pieces point into `s`.
inline std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    const size_t at = s.find(sep, from);
    parts.push_back(s.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

}  // namespace strconv
