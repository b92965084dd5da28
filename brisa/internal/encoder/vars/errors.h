// The encoder's error values and small helpers shared by the interpreter,
// the algorithms and generated encoders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brisa/internal/rt/type.h"
#include "kit/errors.h"

namespace brisa::vars {

// "json: unsupported value: <reason>". `value` is the offending value's text
// when there is one (the number text of an invalid number literal).
class UnsupportedValueError : public kit::ErrorRep {
 public:
  UnsupportedValueError(std::string value, std::string reason);
  const std::string& Value() const { return value_; }
  const std::string& Reason() const { return reason_; }

 private:
  std::string value_;
  std::string reason_;
};

// "json: unsupported type: <type name>".
class UnsupportedTypeError : public kit::ErrorRep {
 public:
  explicit UnsupportedTypeError(const rt::TypeRecord* type);
  const rt::TypeRecord* Type() const { return type_; }

 private:
  const rt::TypeRecord* type_;
};

// The recursion stack is full: "json: unsupported value: Value nesting too deep".
const kit::Error& ErrNestingTooDeep();
// A NaN or infinite float without EncodeNullForInfOrNan:
// "json: unsupported value: NaN or ±Infinite".
const kit::Error& ErrFloatNaNInf();

// An unsupported-value error for a number-text value that is not a valid
// JSON number: reason "invalid number literal: " and the text quoted.
kit::Error Error_number(std::string_view text);

// An unsupported-type error for `type`.
kit::Error ErrorUnsupportedType(const rt::TypeRecord* type);

// Stops the program from generated code. Code 1: a string or list header
// at `ptr` whose storage pointer is null while its length is not zero
// ("val: ... has nil pointer while its length is not zero!" and advice to
// look for a data race); any other code: "encoder error!".
[[noreturn]] void RaisePanic(int64_t code, const void* ptr);

// True when `t` is of the byte kind (uint8) and neither it nor its pointer
// type offers the JSON or the text form: a list of such elements is written
// as base64.
bool IsSimpleByte(const rt::TypeRecord* t);

}  // namespace brisa::vars
