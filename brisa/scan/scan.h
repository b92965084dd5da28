// Walking the members of a JSON object, or the elements of a JSON array, in
// document order without decoding them.
//
// A cursor hands out one member (or element) per call of Next: its name,
// unescaped, and its value as the raw JSON text that stands in the input,
// with the value's kind. Nothing is copied except names that hold escapes;
// a caller that wants a string's text unescapes it (brisa/unquote).
//
//   brisa::scan::Members members(line);
//   brisa::scan::Item m;
//   while (members.Next(&m)) Use(m.name, m.value, m.kind);
//   if (members.err()) ...  // malformed, or not an object
//
// What is checked: the container itself (the opening bracket after leading
// white space, names as strings, ':' between name and value, ',' between
// entries) and the extent of each value. A value is delimited, not
// validated: an object or array is taken up to its matching closing bracket
// by counting brackets outside strings, a string up to its closing quote
// (backslashes honoured, escapes not checked), a number by its characters,
// and true, false and null must be spelled out. Two leniencies suit log
// lines: a ',' just before the closing bracket is accepted, and text after
// the closing bracket is not looked at. Nesting costs no stack: any depth
// is delimited in one pass.
//
// An error is a decoder SyntaxError at the offending byte. Entries handed
// out before it stay valid. A cursor is used by one thread; the text must
// outlive it and the items it hands out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/errors.h"

namespace brisa::scan {

enum class Kind : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kObject, kArray };

// One member of an object or element of an array.
struct Item {
  // Members only: the name, unescaped. Refers into the text, or, for a name
  // with escapes, into the cursor until its next call of Next.
  std::string_view name;
  // The value as written. For a string, the text between its quotes, still
  // escaped; for every other kind the whole value (an object with its
  // braces, a number as its digits).
  std::string_view value;
  Kind kind = Kind::kNull;
  // Strings only: whether `value` holds a backslash (an escape to undo).
  bool escaped = false;

  // The value's whole JSON text: for a string `value` with its quotes.
  std::string_view Raw() const;
};

// What Members and Elements share: the position in the text, the walk's
// state and the error that ended it.
class Cursor {
 public:
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // What ended the walk early: the text does not start with the opening
  // bracket, or breaks off or is malformed. Empty while walking and after a
  // complete container.
  const kit::Error& err() const { return err_; }

 protected:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Moves past the opening bracket or the separator after the last entry.
  // Returns the position where the next entry starts, or -1 when the
  // container ended (closed, or failed: see err_).
  int64_t Enter(char open, char close);
  // Delimits the value at or after p into *item and moves past it; false
  // (with err_ set) when there is none.
  bool TakeValue(int64_t p, Item* item);
  // Ends the walk with a syntax error at pos; returns false.
  bool Fail(int64_t pos, uint64_t code);

  std::string_view text_;

 private:
  // Fail for Enter: -1.
  int64_t FailEntry(int64_t pos, uint64_t code);

  enum class State : uint8_t { kStart, kNext, kDone };

  int64_t pos_ = 0;
  State state_ = State::kStart;
  kit::Error err_;
};

// The members of the JSON object at the start of a text.
class Members : public Cursor {
 public:
  explicit Members(std::string_view text) : Cursor(text) {}

  // The next member into *item; false at the end of the object, and on an
  // error (see err).
  bool Next(Item* item);

 private:
  std::string name_;
};

// The elements of the JSON array at the start of a text. Items have no
// name.
class Elements : public Cursor {
 public:
  explicit Elements(std::string_view text) : Cursor(text) {}

  bool Next(Item* item);
};

}  // namespace brisa::scan
