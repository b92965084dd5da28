// Splitting a text at separators that lie outside quoted stretches.
//
// A quote is any non-empty text (usually one character); an empty quote
// turns quoting off. An occurrence of the quote is escaped when the byte
// just before it is a backslash; only that one byte is looked at, and only
// inside the stretch being searched, so an occurrence right at the start of
// the text or right after the previous opening or closing quote is never
// escaped. An unclosed quote protects the rest of the text. A quoted
// stretch runs from its opening quote to one byte past the first byte of
// its closing quote: with a quote of several characters, a separator that
// begins on a later byte of the closing quote separates.
//
//   std::vector<std::string_view> parts;
//   std::vector<commondelimiter::Span> spans;
//   commondelimiter::SplitWithBuffer(parts, spans, "a,'b,c',d", ",", "'");
//   // parts: a  'b,c'  d
//
// Parts are views into the split text and keep their quotes and escape
// backslashes; the text must outlive them. Both splitters append to the
// lists they are given (the caller empties them first) and allocate nothing
// while the lists have room, so a caller keeps its lists from call to call.
// The lists and the pattern engine's buffers are scratch state of one
// thread at a time; the functions themselves keep no state.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kit/errors.h"
#include "regex/regex.h"

namespace commondelimiter {

inline const kit::Error& ErrEmptyDelimiter = kit::Sentinel("empty delimiter");
inline const kit::Error& ErrNilDelimiter = kit::Sentinel("nil delimiter");

// A quoted stretch of the split text: the byte offset of its opening quote
// and the exclusive end.
struct Span {
  int64_t Start = 0;
  int64_t End = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// Splits `text` at every occurrence of the literal `sep` that does not begin
// inside a quoted stretch. n such occurrences give n + 1 parts, empty ones
// included (an empty text gives one empty part). The quoted stretches are
// appended to `spans`. The only error is ErrEmptyDelimiter, for an empty
// `sep`; the lists are then left as they were.
kit::Error SplitWithBuffer(std::vector<std::string_view>& parts, std::vector<Span>& spans, std::string_view text,
                           std::string_view sep, std::string_view quote);

// Splits `text` at the successive whole matches of `pattern`
// (regex::Regex::FindAllMatchedIndex, with its stepping over empty matches),
// skipping a match that lies wholly inside a quoted stretch; a match that
// begins inside one but reaches to its end or beyond separates. `indices` is
// the engine's offset vector (regex::NewTemporaryIndices) and `matches` the
// list the match offsets are appended to. Errors: ErrNilDelimiter without a
// pattern, or the engine's execution error; no parts are appended then.
kit::Error SplitByRegexWithBuffer(std::vector<std::string_view>& parts, std::vector<Span>& spans,
                                  std::vector<int>& indices, std::vector<int>& matches, std::string_view text,
                                  const regex::Regex* pattern, std::string_view quote);

}  // namespace commondelimiter
