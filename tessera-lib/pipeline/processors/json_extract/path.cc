/*
 * Parses a path text once into steps and then walks a JSON text along them without building a
 * tree. The constructor cuts the text at separators and decides for each step whether it can act
 * as a count, an array position or a name; Walk picks the meaning by the kind of value it stands
 * on. The current value is a view, either into the caller's text or into a buffer that holds the
 * result of the last "#" step. For "#.rest" Walk calls itself on each element with a sub-range of
 * the same steps.
 */
#include "pipeline/processors/json_extract/path.h"

#include <charconv>

namespace json_extract {

namespace {

using brisa::scan::Item;
using brisa::scan::Kind;

// The length of the UTF-8 character that starts at s[i] (1 for a stray
// byte).
size_t CharLen(std::string_view s, size_t i) {
  // Continuation bytes are counted first and the lead byte decides afterwards, so a plain letter
  // followed by stray continuation bytes still has length 1, while the two bytes of an accented
  // letter give 2.
  size_t n = 1;
  while (i + n < s.size() && n < 4 && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return static_cast<unsigned char>(s[i]) >= 0xC0 ? n : 1;
}

// Walk and KindOf judge a value by its first byte, so leading white space has to go first.
std::string_view TrimLeadingSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return s.substr(i);
}

// Needs the first byte of a value that is not empty. Whatever fits no other kind counts as a
// number; the text is not checked here.
Kind KindOf(char first) {
  switch (first) {
    case '"':
      return Kind::kString;
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case 't':
      return Kind::kTrue;
    case 'f':
      return Kind::kFalse;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

}  // namespace

// The last step has no separator behind it and is closed after the loop, so even an empty text
// gives one step, with an empty name. "a.#|0" gives a, a count step marked pipe_after, and
// position 0.
Path::Path(std::string_view text) {
  Step step;
  bool escaped = false;
  auto finish = [&](bool pipe) {
    step.pipe_after = pipe;
    step.count = step.text == "#" && !escaped;
    step.index = !step.text.empty() && !step.has_wild;
    for (char c : step.text) step.index = step.index && c >= '0' && c <= '9';
    if (step.index) {
      // Leading zeros are accepted, so 007 is position 7. The text stays in the step, as the same
      // digits are a member name when the walk stands on an object.
      auto [end, ec] = std::from_chars(step.text.data(), step.text.data() + step.text.size(), step.position);
      // A position beyond any array selects nothing.
      step.index = ec == std::errc() && end == step.text.data() + step.text.size();
    }
    steps_.push_back(std::move(step));
    step = Step();
    escaped = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash at the very end has nothing to escape and is taken as an ordinary character.
    if (c == '\\' && i + 1 < text.size()) {
      step.text += text[++i];
      step.wild.push_back(false);
      escaped = true;
      continue;
    }
    if (c == '.' || c == '|') {
      finish(c == '|');
      continue;
    }
    const bool wild = c == '*' || c == '?';
    step.text += c;
    step.wild.push_back(wild);
    step.has_wild = step.has_wild || wild;
  }
  finish(false);
}

bool Path::Step::Matches(std::string_view name) const {
  if (!has_wild) return name == text;
  // Greedy matching that returns to the last '*' on a mismatch.
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    // A '*' first stands for nothing; its place is remembered. For the pattern st*\* and the name
    // star*, the literal '*' fails on a and on r, the wildcard grows by one byte each time, and
    // the match succeeds on the last byte.
    if (p < text.size() && wild[p] && text[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < text.size() && wild[p]) {  // '?'
      ++p;
      n += CharLen(name, n);
    } else if (p < text.size() && text[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < text.size() && wild[p] && text[p] == '*') ++p;
  return p == text.size();
}

std::optional<Found> Path::Get(std::string_view json) const { return Walk(json, 0, steps_.size()); }

std::optional<Found> Path::Walk(std::string_view json, size_t from, size_t to) const {
  std::string_view cur = TrimLeadingSpace(json);
  // The text of the value assembled by the last "#" step; cur refers into
  // it until the next one replaces it whole.
  std::string built;
  Item item;
  for (size_t i = from; i < to; ++i) {
    const Step& step = steps_[i];
    if (cur.empty()) return std::nullopt;
    if (cur.front() == '{') {
      if (step.count) return std::nullopt;
      // The scan stops at the first matching member, so with duplicate names the first one wins
      // and what follows it is not looked at.
      brisa::scan::Members members(cur);
      bool found = false;
      while (!found && members.Next(&item)) found = step.Matches(item.name);
      if (!found) return std::nullopt;
      cur = item.Raw();
      continue;
    }
    if (cur.front() != '[') return std::nullopt;
    brisa::scan::Elements elements(cur);
    // A "#" that ends the range or stands before '|' falls through to the plain count below.
    if (step.count && i + 1 < to && !step.pipe_after) {
      // "#.rest": rest runs to the first step followed by '|'.
      size_t last = i + 1;
      while (last + 1 < to && !steps_[last].pipe_after) ++last;
      // For a.#.b|0 the step # has index 1 and b, marked pipe_after, is the last step of rest.
      // Each element is walked with [2, 3), and the main loop goes on with step 3 on the assembled
      // array.
      std::string out = "[";
      while (elements.Next(&item)) {
        std::optional<Found> r = Walk(item.Raw(), i + 1, last + 1);
        if (!r) continue;
        if (out.size() > 1) out += ',';
        out += r->Raw;
      }
      // The scan also ends on malformed text, so the error is checked before the partial result is
      // used.
      if (!elements.err().ok()) return std::nullopt;
      out += ']';
      // Replaced only now, because the elements just scanned may themselves lie in the old buffer.
      built = std::move(out);
      cur = built;
      i = last;
      continue;
    }
    if (step.count) {
      size_t n = 0;
      while (elements.Next(&item)) ++n;
      if (!elements.err().ok()) return std::nullopt;
      built = std::to_string(n);
      cur = built;
      continue;
    }
    if (!step.index) return std::nullopt;
    size_t k = 0;
    bool found = false;
    while (!found && elements.Next(&item)) found = k++ == step.position;
    if (!found) return std::nullopt;
    cur = item.Raw();
  }
  if (cur.empty()) return std::nullopt;
  // The text is copied out, since cur may point into built, which ends with this call.
  return Found{KindOf(cur.front()), std::string(cur)};
}

}  // namespace json_extract
