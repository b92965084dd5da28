// Whole-text patterns. A PromRegex matches a text only when the pattern
// covers all of it, with `.` matching any character including a line feed.
// The common shapes (a literal, a literal prefix followed by any text, a
// literal inside any text, a short list of alternatives) are decided by
// comparisons and substring searches; only the rest runs the pattern
// engine, whose results are remembered per input text.
//
// A PromRegex is immutable once built; MatchString is safe from any number
// of tasks at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/result.h"
#include "lib/bytesutil/bytesutil.h"

namespace regexutil {

class PromRegex {
 public:
  // The engine's own error when it refuses the pattern.
  static kit::Result<PromRegex> New(std::string_view expr);

  bool MatchString(std::string_view s) const;

  // The pattern exactly as passed to New.
  const std::string& String() const { return expr_; }

  // What the fast paths see (for tests and diagnostics).
  const std::string& prefix() const { return prefix_; }
  const std::vector<std::string>& or_values() const { return or_values_; }
  bool uses_engine() const;

 private:
  std::string expr_;
  std::string prefix_;
  bool is_only_prefix_ = false;
  bool is_suffix_dot_star_ = false;
  bool is_suffix_dot_plus_ = false;
  std::string substr_dot_star_;
  std::string substr_dot_plus_;
  std::vector<std::string> or_values_;
  std::shared_ptr<bytesutil::FastStringMatcher> suffix_matcher_;
};

// The (literal prefix, remainder pattern) pair that PromRegex works from:
// the remainder matches what may follow the prefix. A pattern that is a
// plain literal gives (literal, ""); an empty pattern gives ("", "").
// A pattern the front end cannot take whole gives ("", pattern).
std::pair<std::string, std::string> SimplifyPromRegex(std::string_view expr);

}  // namespace regexutil
