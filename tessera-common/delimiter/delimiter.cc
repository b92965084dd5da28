#include "delimiter/delimiter.h"

#include <cstddef>

namespace commondelimiter {

namespace {

// text.find(needle, pos), by memchr alone for the usual needle of one byte.
size_t Find(std::string_view text, std::string_view needle, size_t pos) {
  return needle.size() == 1 ? text.find(needle[0], pos) : text.find(needle, pos);
}

// The offset in `text` of the first occurrence of `quote` at or after
// `from` that is not escaped, or npos. The stretch searched begins at
// `from`: an occurrence right there is never escaped.
size_t UnescapedIndex(std::string_view text, size_t from, std::string_view quote) {
  size_t pos = from;
  while (true) {
    const size_t at = Find(text, quote, pos);
    if (at == std::string_view::npos) return at;
    if (at == from || text[at - 1] != '\\') return at;
    pos = at + quote.size();
  }
}

// Appends the quoted stretches of `text` to `spans`.
void QuoteSpans(std::vector<Span>& spans, std::string_view text, std::string_view quote) {
  if (quote.empty()) return;
  size_t pos = 0;
  while (true) {
    const size_t open = UnescapedIndex(text, pos, quote);
    if (open == std::string_view::npos) return;
    const size_t close = UnescapedIndex(text, open + quote.size(), quote);
    if (close == std::string_view::npos) {
      spans.push_back({static_cast<int64_t>(open), static_cast<int64_t>(text.size())});
      return;
    }
    spans.push_back({static_cast<int64_t>(open), static_cast<int64_t>(close) + 1});
    pos = close + quote.size();
  }
}

// Walks the quoted stretches in step with the separators, which come in
// increasing order of their start.
class SpanCursor {
 public:
  SpanCursor(const std::vector<Span>& spans, size_t first) : spans_(spans), i_(first) {}

  // The stretch that may hold offset c: the first one ending after c, if
  // any. Stretches ending at or before c are passed for good.
  const Span* At(int64_t c) {
    while (i_ < spans_.size() && spans_[i_].End <= c) ++i_;
    return i_ < spans_.size() ? &spans_[i_] : nullptr;
  }

 private:
  const std::vector<Span>& spans_;
  size_t i_;
};

}  // namespace

kit::Error SplitWithBuffer(std::vector<std::string_view>& parts, std::vector<Span>& spans, std::string_view text,
                           std::string_view sep, std::string_view quote) {
  if (sep.empty()) return ErrEmptyDelimiter;
  const size_t first_span = spans.size();
  QuoteSpans(spans, text, quote);
  SpanCursor cursor(spans, first_span);
  size_t start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t c = Find(text, sep, pos);
    if (c == std::string_view::npos) break;
    const Span* span = cursor.At(static_cast<int64_t>(c));
    if (span == nullptr || span->Start > static_cast<int64_t>(c)) {
      parts.push_back(text.substr(start, c - start));
      start = c + sep.size();
    }
    pos = c + sep.size();
  }
  parts.push_back(text.substr(start));
  return {};
}

kit::Error SplitByRegexWithBuffer(std::vector<std::string_view>& parts, std::vector<Span>& spans,
                                  std::vector<int>& indices, std::vector<int>& matches, std::string_view text,
                                  const regex::Regex* pattern, std::string_view quote) {
  if (pattern == nullptr) return ErrNilDelimiter;
  const size_t first_span = spans.size();
  QuoteSpans(spans, text, quote);
  const size_t first_match = matches.size();
  if (kit::Error err = pattern->FindAllMatchedIndex(text, indices, matches)) return err;
  SpanCursor cursor(spans, first_span);
  size_t start = 0;
  for (size_t i = first_match; i + 1 < matches.size(); i += 2) {
    const int64_t c = matches[i];
    const int64_t d = matches[i + 1];
    // Matches come in order without overlap; anything else is not cut at.
    if (c < static_cast<int64_t>(start) || d < c || d > static_cast<int64_t>(text.size())) continue;
    const Span* span = cursor.At(c);
    if (span != nullptr && span->Start <= c && span->End > d) continue;
    parts.push_back(text.substr(start, static_cast<size_t>(c) - start));
    start = static_cast<size_t>(d);
  }
  parts.push_back(text.substr(start));
  return {};
}

}  // namespace commondelimiter
