// The word finder: keywords, expanded into their variants unless they are
// case-sensitive or stepped.
#include <charconv>

#include "kit/quote.h"
#include "ombra/detect/anchor/anchor.h"
#include "ombra/internal/util/expand.h"

namespace anchor {
namespace {

// A decimal integer with an optional sign.
kit::Result<int64_t> ParseStep(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  // On overflow `end` still moves past every digit, so trailing junk is reported as invalid syntax
  // before the range is considered: a long run of digits ending in "x" is a syntax error.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-' || end != digits.data() + digits.size() ||
      ec == std::errc::invalid_argument) {
    return kit::Errorf("parse step {}: invalid syntax", kit::Quote(text));
  }
  // The negative side reaches one further: "-9223372036854775808" parses, the same digits without
  // the sign are out of range.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return kit::Errorf("parse step {}: value out of range", kit::Quote(text));
  }
  // Negating while still unsigned keeps a magnitude of 2^63 from overflowing int64_t.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

// A step that does not parse returns before any word is registered, so a failed call leaves
// word2rules_ as it was.
kit::Error FinderWord::AddRule(const std::vector<std::string>& values, int64_t rule_id, bool in_value, ExtraRef extra) {
  bool case_sensitive = false;
  int step = 1;
  if (extra) {
    if (auto it = extra->find("case_sensitive"); it != extra->end()) {
      if (const bool* b = it->second.if_bool()) case_sensitive = *b;
    }
    if (auto it = extra->find("step"); it != extra->end()) {
      if (const std::string* s = it->second.if_string()) {
        auto parsed = ParseStep(*s);
        if (!parsed) return parsed.error();
        // A number outside the bounds is no error: the step stays 1, and the words are then
        // expanded as usual.
        if (*parsed >= kMinStep && *parsed <= kMaxStep) step = static_cast<int>(*parsed);
      }
    }
  }
  const std::vector<std::string> words = case_sensitive || step > 1 ? values : ombrautil::ExpandWords(values);
  for (const std::string& word : words) {
    if (word.empty()) continue;  // no machine reports an empty hit
    // A word given again gains another registration beside the earlier ones.
    word2rules_[word].push_back(std::make_shared<const MatchRule>(MatchRule{word, rule_id, in_value, step, extra}));
  }
  return {};
}

}  // namespace anchor
