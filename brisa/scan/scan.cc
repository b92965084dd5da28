/*
 * Steps through a JSON container one entry per call. Next has Enter pass the opening bracket or
 * the comma, then TakeValue lets the native scanner find the value's end and sets the kind from
 * its first byte; an object member takes two such values, the name and what follows the colon. The
 * position advances only when a value was delimited. Errors go through Fail, which finishes the
 * cursor, so later calls return false and the first error stays.
 */
#include "brisa/scan/scan.h"

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/native/native.h"
#include "brisa/unquote/unquote.h"

namespace brisa::scan {

// Widening the view by a byte on each side works because TakeValue cut a string's value from
// between its two quotes. A string item must therefore still point into the original text.
std::string_view Item::Raw() const {
  if (kind != Kind::kString) return value;
  return std::string_view(value.data() - 1, value.size() + 2);
}

bool Cursor::Fail(int64_t pos, uint64_t code) {
  state_ = State::kDone;
  err_ = kit::Error::Make<errors::SyntaxError>(pos, std::string(text_), static_cast<types::ParsingError>(code));
  return false;
}

int64_t Cursor::FailEntry(int64_t pos, uint64_t code) {
  Fail(pos, code);
  return -1;
}

int64_t Cursor::Enter(char open, char close) {
  const char* s = text_.data();
  const int64_t n = static_cast<int64_t>(text_.size());
  if (state_ == State::kDone) return -1;
  int64_t i = native::Lspace(s, n, pos_);
  if (i >= n) return FailEntry(n, types::kErrEOF);
  // The opening bracket, or what follows an entry: ',' or the closing one.
  if (state_ == State::kStart) {
    if (s[i] != open) return FailEntry(i, types::kErrInvalidChar);
  } else if (s[i] == close) {
    state_ = State::kDone;
    return -1;
  } else if (s[i] != ',') {
    return FailEntry(i, types::kErrInvalidChar);
  }
  state_ = State::kNext;
  // An entry, or the closing bracket: of an empty container, or just after
  // a ','.
  i = native::Lspace(s, n, i + 1);
  if (i >= n) return FailEntry(n, types::kErrEOF);
  if (s[i] == close) {
    state_ = State::kDone;
    return -1;
  }
  // A stray comma is not caught here but returned as the start of an entry, which the caller then
  // refuses: {"a":1,,} fails at index 7.
  return i;
}

bool Cursor::TakeValue(int64_t p, Item* item) {
  types::Text t(text_);
  const int64_t start = native::SkipOneFast(&t, &p);
  // A negative start is the error code negated, and p then holds the position to report.
  if (start < 0) return Fail(p, static_cast<uint64_t>(-start));
  const std::string_view raw = text_.substr(static_cast<size_t>(start), static_cast<size_t>(p - start));
  item->value = raw;
  item->escaped = false;
  switch (raw.front()) {
    case '"':
      item->kind = Kind::kString;
      item->value = raw.substr(1, raw.size() - 2);
      item->escaped = item->value.find('\\') != std::string_view::npos;
      break;
    case '{':
      item->kind = Kind::kObject;
      break;
    case '[':
      item->kind = Kind::kArray;
      break;
    case 't':
      item->kind = Kind::kTrue;
      break;
    case 'f':
      item->kind = Kind::kFalse;
      break;
    case 'n':
      item->kind = Kind::kNull;
      break;
    default:
      item->kind = Kind::kNumber;
      break;
  }
  pos_ = p;
  return true;
}

bool Members::Next(Item* item) {
  int64_t i = Enter('{', '}');
  if (i < 0) return false;
  if (text_[static_cast<size_t>(i)] != '"') return Fail(i, types::kErrInvalidChar);
  Item name;
  if (!TakeValue(i, &name)) return false;
  item->name = name.value;
  if (name.escaped) {
    name_.clear();
    int64_t bad = -1;
    types::ParsingError code = unquote::IntoBytes(&name_, name.value, 0, &bad);
    // bad counts from the first byte inside the quotes, one past i. In {"a\q":1}, i is 1 and bad
    // is 2, so the error is at 4.
    if (code != types::kErrOK) return Fail(i + 1 + bad, code);
    // The view is taken only after unescaping is done, since growing name_ may move its buffer.
    item->name = name_;
  }
  const char* s = text_.data();
  const int64_t n = static_cast<int64_t>(text_.size());
  // Steps over the name by its escaped length plus two quotes; the unescaped length could be
  // shorter and land inside the name.
  i = native::Lspace(s, n, i + static_cast<int64_t>(name.value.size()) + 2);
  if (i >= n) return Fail(n, types::kErrEOF);
  if (s[i] != ':') return Fail(i, types::kErrInvalidChar);
  return TakeValue(i + 1, item);
}

bool Elements::Next(Item* item) {
  int64_t i = Enter('[', ']');
  if (i < 0) return false;
  // TakeValue leaves the name alone, so a reused item would otherwise keep an old one.
  item->name = {};
  return TakeValue(i, item);
}

}  // namespace brisa::scan
