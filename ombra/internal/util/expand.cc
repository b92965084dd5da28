/*
 * Splits a keyword at its underscores, builds one list of parts per style, and joins each list
 * twice into a TextSet that drops repeats. Case changes go through MapText, which decodes, maps
 * and re-encodes one character at a time. ExpandWords feeds a single set from its whole list, so a
 * variant shared by two keywords comes out once.
 */
#include "ombra/internal/util/expand.h"

#include <array>
#include <cstdint>
#include <unordered_set>

#include "kit/quote.h"
#include "kit/unicode.h"

namespace ombrautil {
namespace {

constexpr uint32_t kRuneError = 0xFFFD;

enum class Case { kLower, kUpper };

uint32_t MapRune(uint32_t r, Case c) { return c == Case::kLower ? kit::ToLowerRune(r) : kit::ToUpperRune(r); }

// The text with its first character mapped by `first` and every further one
// by `rest`; an invalid byte becomes U+FFFD.
std::string MapText(std::string_view s, Case first, Case rest) {
  std::string out;
  // Only a first estimate: one invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  bool at_first = true;
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = kit::DecodeRune(s, i, &r);
    // Zero marks undecodable input; stepping one byte keeps the loop from standing still.
    if (n == 0) {
      r = kRuneError;
      n = 1;
    }
    kit::AppendRune(&out, MapRune(r, at_first ? first : rest));
    at_first = false;
    i += n;
  }
  return out;
}

std::string Lower(std::string_view s) { return MapText(s, Case::kLower, Case::kLower); }
std::string Upper(std::string_view s) { return MapText(s, Case::kUpper, Case::kUpper); }
std::string Title(std::string_view s) { return MapText(s, Case::kUpper, Case::kLower); }

bool IsAbbreviation(std::string_view lower) {
  return lower == "db" || lower == "id" || lower == "ip" || lower == "api" || lower == "url";
}

// Collects texts once each, in the order first added.
class TextSet {
 public:
  void Add(std::string text) {
    if (seen_.insert(text).second) out_.push_back(std::move(text));
  }
  // Call last: seen_ keeps its texts, so adding one of them again would be ignored.
  std::vector<std::string> Take() { return std::move(out_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> out_;
};

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

void AddVariants(std::string_view word, TextSet* set) {
  std::string_view joiner = word.find('-') != std::string_view::npos ? "-" : "_";
  std::vector<std::string_view> parts;
  // The last part is pushed even when empty, so "" gives one empty part and "_" gives two.
  for (size_t start = 0;;) {
    size_t end = word.find('_', start);
    if (end == std::string_view::npos) {
      parts.push_back(word.substr(start));
      break;
    }
    parts.push_back(word.substr(start, end - start));
    start = end + 1;
  }

  // The styles in the order their texts are added.
  enum Style { kOriginal, kLower, kUpper, kTitle, kAbbr, kCamel, kStyles };
  std::array<std::vector<std::string>, kStyles> styled;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    std::string lower = Lower(p);
    std::string title = Title(p);
    styled[kOriginal].emplace_back(p);
    styled[kUpper].push_back(Upper(p));
    styled[kTitle].push_back(title);
    styled[kAbbr].push_back(IsAbbreviation(lower) ? Upper(p) : title);
    styled[kCamel].push_back(i == 0 ? lower : title);
    // Moved last, because the abbreviation and camel lines above still read lower.
    styled[kLower].push_back(std::move(lower));
  }
  // For user_id the abbreviation list is User, ID, giving User_ID and UserID. A single part joins
  // to the same text both times, and the set keeps one.
  for (const auto& style : styled) {
    set->Add(Join(style, joiner));
    set->Add(Join(style, ""));
  }
}

}  // namespace

std::vector<std::string> ExpandWord(std::string_view word) {
  TextSet set;
  AddVariants(word, &set);
  return set.Take();
}

std::vector<std::string> ExpandWords(const std::vector<std::string>& words) {
  TextSet set;
  for (const auto& w : words) AddVariants(w, &set);
  return set.Take();
}

}  // namespace ombrautil
