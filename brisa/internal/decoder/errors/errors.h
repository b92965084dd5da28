// Error values of the decoders.
//
// SyntaxError reports malformed input with an excerpt of the text and a caret
// under the offending byte; MismatchTypeError reports a well-formed value
// that does not fit its target type; UnmarshalTypeError and
// InvalidUnmarshalError are the reader's plain type and target errors. The
// builders at the end are what the decoders (generated code included) call
// to make them.
//
// Every error owns a copy of the text it quotes, so it stays printable after
// the decoder's input is gone. Error values are immutable once made and safe
// to share between threads. Printing never fails: unknown codes and
// positions outside the text are printed as such.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brisa/internal/native/types/types.h"
#include "brisa/internal/rt/type.h"
#include "kit/errors.h"

namespace brisa::errors {

// Malformed input. Pos is a byte index in Src (may be -1 or past the end);
// Msg, when not empty, replaces the message of Code.
class SyntaxError : public kit::ErrorRep {
 public:
  SyntaxError(int64_t pos, std::string src, types::ParsingError code, std::string msg = {})
      : Pos(pos), Src(std::move(src)), Code(code), Msg(std::move(msg)) {}

  int64_t Pos;
  std::string Src;
  types::ParsingError Code;
  std::string Msg;
  // -1: Src is the whole text. Otherwise Src is only a window of it that
  // starts at text offset Base (the document tree keeps no more), shown
  // whole with the caret at Pos.
  int64_t Base = -1;

  // The error at pos of text with a window of at most 32 bytes of it around
  // pos (the caret 16 bytes in where the text allows), which is all the
  // record keeps.
  static SyntaxError Windowed(std::string_view text, int64_t pos, types::ParsingError code, std::string msg = {});

  // Msg when set, else the message of Code ("eof", "unknown error 11", ...).
  std::string ErrMessage() const;
  // "Syntax error at index <pos>: <message>\n\n\t<excerpt>\n\t....^....\n".
  std::string Description() const;
  // The description as one double-quoted line, so a logged error stays on
  // one line. This is the error's text.
  std::string Message() const override;
};

// A value that does not fit the target type. Type may be null (printed
// as "<nil>").
class MismatchTypeError : public kit::ErrorRep {
 public:
  MismatchTypeError(int64_t pos, std::string src, const rt::TypeRecord* type)
      : Pos(pos), Src(std::move(src)), Type(type) {}

  int64_t Pos;
  std::string Src;
  const rt::TypeRecord* Type;

  // "Mismatch type <type> with value <kind> <description>".
  std::string Description() const;
  // The same with the description double-quoted. This is the error's text.
  std::string Message() const override;
};

// The reader's type error: a JSON value (described by Value, possibly
// empty) cannot be stored in a value of type Type.
class UnmarshalTypeError : public kit::ErrorRep {
 public:
  UnmarshalTypeError(std::string value, const rt::TypeRecord* type) : Value(std::move(value)), Type(type) {}

  std::string Value;
  const rt::TypeRecord* Type;

  std::string Message() const override;
};

// The decode target is absent (Type null) or a null reference of Type.
class InvalidUnmarshalError : public kit::ErrorRep {
 public:
  explicit InvalidUnmarshalError(const rt::TypeRecord* type) : Type(type) {}

  const rt::TypeRecord* Type;

  std::string Message() const override;
};

// The kind word of the JSON value starting at src[pos]: "string", "number",
// "array", "bool", "object", or "" (any other byte, or pos outside src).
std::string_view KindWordAt(std::string_view src, int64_t pos);

// The excerpt window around pos in a text of `size` bytes: the excerpt is
// [lbound, rbound), with lwidth dots before the caret and rwidth after it.
struct Bounds {
  int64_t lbound, lwidth, rbound, rwidth;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};
Bounds CalcBounds(int64_t size, int64_t pos);

// `s` as a double-quoted literal: \a \b \f \n \r \t \v \" \\ escapes, \xHH
// for other control bytes and bytes that are not valid UTF-8, \uHHHH (or
// \UHHHHHHHH) for other characters that do not print; printable
// characters, beyond ASCII too, as they are.
std::string Quote(std::string_view s);

// Builders.
kit::Error ErrorWrap(std::string_view src, int64_t pos, types::ParsingError code);
kit::Error ErrorMismatch(std::string_view src, int64_t pos, const rt::TypeRecord* type);
kit::Error ErrorType(const rt::TypeRecord* type);
kit::Error ErrorValue(std::string_view value, const rt::TypeRecord* type);
// `json: unknown field "<name>"`.
kit::Error ErrorField(std::string_view name);

}  // namespace brisa::errors
