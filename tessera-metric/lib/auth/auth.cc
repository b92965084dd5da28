#include "lib/auth/auth.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "kit/quote.h"

namespace auth {
namespace {

kit::Result<uint32_t> ParseUint32(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return kit::Errorf("parse {} fail: invalid syntax", kit::Quote(s));
  }
  if (ec == std::errc::result_out_of_range) return kit::Errorf("parse {} fail: value out of range", kit::Quote(s));
  return v;
}

}  // namespace

kit::Error Token::Init(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    size_t colon = text.find(':', from);
    parts.push_back(text.substr(from, colon == std::string_view::npos ? colon : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (parts.size() > 2) {
    return kit::Errorf("unexpected number of items in authToken {}; got {}; want 1 or 2", kit::Quote(text),
                       parts.size());
  }
  kit::Result<uint32_t> account = ParseUint32(parts[0]);
  if (!account) return kit::Errorf("cannot parse accountID from {}: {}", kit::Quote(parts[0]), account.error());
  uint32_t project = 0;
  if (parts.size() == 2) {
    kit::Result<uint32_t> p = ParseUint32(parts[1]);
    if (!p) return kit::Errorf("cannot parse projectID from {}: {}", kit::Quote(parts[1]), p.error());
    project = *p;
  }
  Set(*account, project);
  return {};
}

std::string Token::String() const {
  if (ProjectID != 0) return fmt::format("{}:{}", AccountID, ProjectID);
  return std::to_string(AccountID);
}

std::string String(const Token* t) { return t == nullptr ? "multitenant" : t->String(); }

}  // namespace auth
