/*
 * Cuts templates into part lists once, so that matching and expanding are single walks from left
 * to right. Match appends the whole name and then the text of each star; Expand picks from that
 * list by index. Match numbers therefore hold only if the list was empty before Match ran.
 */
#include "lib/promrelabel/graphite.h"

#include <fmt/format.h>

#include <cctype>

#include "kit/errors.h"
#include "kit/quote.h"

namespace promrelabel {

// Literal parts are never empty and two stars are never neighbours, so a star is followed by a
// literal or by the end. Match relies on this.
kit::Result<GraphiteMatchTemplate> GraphiteMatchTemplate::New(std::string_view s) {
  GraphiteMatchTemplate t;
  t.orig_ = std::string(s);
  for (std::string_view rest = s; !rest.empty();) {
    if (rest.front() == '*') {
      if (!t.parts_.empty() && t.parts_.back() == "*") {
        return kit::Errorf("cannot parse graphite match template {}: two stars side by side", kit::Quote(s));
      }
      t.parts_.emplace_back("*");
      rest.remove_prefix(1);
      continue;
    }
    const size_t star = rest.find('*');
    t.parts_.emplace_back(rest.substr(0, star));
    rest = star == std::string_view::npos ? std::string_view() : rest.substr(star);
  }
  return t;
}

bool GraphiteMatchTemplate::Match(std::vector<std::string>* matches, std::string_view name) const {
  matches->emplace_back(name);
  // A cheap check of the ending rejects many names before the walk; the list already holds the
  // whole name by then.
  if (!parts_.empty() && parts_.back() != "*" && !name.ends_with(parts_.back())) return false;
  std::string_view rest = name;
  for (size_t i = 0; i < parts_.size(); i++) {
    const std::string& p = parts_[i];
    if (p != "*") {
      if (!rest.starts_with(p)) return false;
      rest.remove_prefix(p.size());
      continue;
    }
    if (i + 1 == parts_.size()) {
      if (rest.find('.') != std::string_view::npos) return false;
      matches->emplace_back(rest);
      return true;
    }
    // Steps over the literal too, since finding it is what ends the star. For "*.x" on "a.x.x" the
    // star takes "a", ".x" is consumed, and the leftover ".x" makes the match fail.
    const std::string& lit = parts_[++i];
    const size_t at = rest.find(lit);
    if (at == std::string_view::npos) return false;
    const std::string_view piece = rest.substr(0, at);
    if (piece.find('.') != std::string_view::npos) return false;
    matches->emplace_back(piece);
    rest.remove_prefix(at + lit.size());
  }
  return rest.empty();
}

GraphiteReplaceTemplate GraphiteReplaceTemplate::New(std::string_view s) {
  GraphiteReplaceTemplate t;
  t.orig_ = std::string(s);
  std::string lit;
  auto flush = [&] {
    if (!lit.empty()) t.parts_.push_back(Part{-1, std::move(lit)});
    lit.clear();
  };
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '$') {
      lit += s[i++];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '$') {
      lit += '$';
      i += 2;
      continue;
    }
    const bool braced = i + 1 < s.size() && s[i + 1] == '{';
    size_t j = i + (braced ? 2 : 1);
    // At most nine digits are read, which keeps std::stoi within int: "$1234567890" is reference
    // 123456789 followed by a literal "0".
    const size_t digits = j;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])) && j - digits < 9) j++;
    const bool closed = !braced || (j < s.size() && s[j] == '}');
    // Only the "$" is taken as text here; what follows is scanned again as usual.
    if (j == digits || !closed) {
      lit += s[i++];
      continue;
    }
    const size_t end = braced ? j + 1 : j;
    flush();
    t.parts_.push_back(Part{std::stoi(std::string(s.substr(digits, j - digits))), std::string(s.substr(i, end - i))});
    i = end;
  }
  flush();
  return t;
}

void GraphiteReplaceTemplate::Expand(std::string* dst, const std::vector<std::string>& matches) const {
  for (const Part& p : parts_) {
    // Literals, with n at -1, and references past the list both fall through to the stored text.
    if (p.n >= 0 && static_cast<size_t>(p.n) < matches.size()) {
      dst->append(matches[static_cast<size_t>(p.n)]);
    } else {
      dst->append(p.s);
    }
  }
}

std::string GraphiteLabelRule::String() const {
  return fmt::format("replaceTemplate={}, targetLabel={}", grt.String(), targetLabel);
}

}  // namespace promrelabel
