/*
 * Turns the text of a tenant token into its two numbers and back. Init parses into locals and
 * calls Set as its last step, so an early error return leaves the old values whole. String drops a
 * zero project, so "1:0" is printed as "1".
 */
#include "lib/auth/auth.h"

#include <fmt/format.h>

#include <vector>

#include "kit/quote.h"
#include "lib/strconv/strconv.h"

namespace auth {
kit::Error Token::Init(std::string_view text) {
  const std::vector<std::string_view> parts = strconv::Split(text, ':');
  if (parts.size() > 2) {
    return kit::Errorf("unexpected number of items in authToken {}; got {}; want 1 or 2", kit::Quote(text),
                       parts.size());
  }
  // Empty text fails here too, as an empty account part.
  kit::Result<uint32_t> account = strconv::ParseInt<uint32_t>(parts[0]);
  if (!account) return kit::Errorf("cannot parse accountID from {}: {}", kit::Quote(parts[0]), account.error());
  uint32_t project = 0;
  if (parts.size() == 2) {
    kit::Result<uint32_t> p = strconv::ParseInt<uint32_t>(parts[1]);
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
