/*
 * Wraps RE2 so that a refused pattern comes back as an error value and a match as byte offsets.
 */
#include "ombra/internal/util/re2.h"

namespace ombrautil {

kit::Result<RE2Ptr> CompileRE2(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (!re->ok()) return kit::Errorf("regexp.Compile(): {}", re->error());
  return RE2Ptr(std::move(re));
}

std::optional<MatchSpan> FindRE2(const re2::RE2& re, std::string_view text) {
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  if (!re.Match(whole, 0, whole.size(), re2::RE2::UNANCHORED, &m, 1)) return std::nullopt;
  // m points into text, so the pointer difference is the offset: "b" in "aab" gives 2 to 3.
  const auto start = static_cast<size_t>(m.data() - whole.data());
  return MatchSpan{start, start + m.size()};
}

}  // namespace ombrautil
