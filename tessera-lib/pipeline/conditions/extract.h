// Conversions of configured values and of record texts for comparisons.
//
// Configured values arrive as brisa::Value scalars, record values as text.
// Each Extract* returns the converted value or an error: "unknown type <T>
// passed to ExtractInt" (and so on) for a value of a kind it does not take,
// or the parser's error for text that does not parse. The Parse* functions
// are the allocation-free parsers behind them, used on the per-record path.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brisa/value.h"
#include "kit/result.h"

namespace conditions {

// Integers of any kind as unsigned 64 bits (signed values keep their
// two's-complement bits); text as an unsigned decimal number (digits only,
// no sign, at most 2^64 - 1).
kit::Result<uint64_t> ExtractInt(const brisa::Value& v);
kit::Result<uint64_t> ExtractInt(std::string_view text);
// Integers and floats as a double; text as a decimal floating-point number.
kit::Result<double> ExtractFloat(const brisa::Value& v);
kit::Result<double> ExtractFloat(std::string_view text);
// Floats as a double; text as a decimal floating-point number; integers
// are refused.
kit::Result<double> ExtractFloatV2(const brisa::Value& v);
kit::Result<double> ExtractFloatV2(std::string_view text);
// A bool; text "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F",
// "FALSE", "false", "False".
kit::Result<bool> ExtractBool(const brisa::Value& v);
kit::Result<bool> ExtractBool(std::string_view text);
// Text only.
kit::Result<std::string> ExtractString(const brisa::Value& v);

enum class ParseStatus { kOk, kSyntax, kRange };

// The texts of ExtractBool.
ParseStatus ParseBool(std::string_view s, bool* out);
// Unsigned decimal digits, no sign.
ParseStatus ParseUint(std::string_view s, uint64_t* out);
// An optional "-" or "+" and decimal digits, within the signed 64-bit range.
ParseStatus ParseInt(std::string_view s, int64_t* out);
// An optional sign, digits with an optional fraction (at least one digit in
// all), and an optional exponent. A value beyond the double range is
// kRange.
ParseStatus ParseFloat(std::string_view s, double* out);

// The name of a configured value's kind, for messages: "null", "bool",
// "int", "uint", "float", "number", "string", "array" or "object".
std::string_view TypeName(const brisa::Value& v);
// The default text form of a scalar for messages: decimal integers, the
// shortest text of a float, "true"/"false", the text itself, "null".
std::string ValueText(const brisa::Value& v);

}  // namespace conditions
