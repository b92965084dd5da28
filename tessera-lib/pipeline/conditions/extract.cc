/*
 * Turns configured values and record texts into integers, floats and bools, and gives the type
 * names and texts that messages use. The numeric and bool extractors try the kinds they hold
 * directly, then pass a string to a text overload, which runs the matching Parse function and
 * words a failed status as an error. The Parse functions build no error and write through their
 * out pointer on success alone, so after a failure the target keeps its old value.
 */
#include "pipeline/conditions/extract.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "basis/config/internal.h"
#include "kit/quote.h"

namespace conditions {

namespace {

kit::Error UnknownType(const brisa::Value& v, std::string_view fn) {
  return kit::Errorf("unknown type {} passed to {}", TypeName(v), fn);
}

// Keeps the two failures apart for the reader: "18446744073709551616" as an unsigned integer is
// out of range, while "1.0" is invalid syntax.
kit::Error ParseError(std::string_view what, std::string_view text, ParseStatus st) {
  return kit::Errorf("parse {} {}: {}", what, kit::Quote(text),
                     st == ParseStatus::kRange ? "value out of range" : "invalid syntax");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ParseStatus ParseUint(std::string_view s, uint64_t* out) {
  if (s.empty()) return ParseStatus::kSyntax;
  uint64_t v = 0;
  // The whole text is checked before any arithmetic, so a bad character wins over overflow: twenty
  // nines followed by "x" give kSyntax, not kRange.
  for (char c : s) {
    if (!IsDigit(c)) return ParseStatus::kSyntax;
  }
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161, a next digit 5 gives that same limit and passes; a 6 lowers the limit
    // to 1844674407370955160 and gives kRange.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return ParseStatus::kRange;
    v = v * 10 + d;
  }
  *out = v;
  return ParseStatus::kOk;
}

ParseStatus ParseInt(std::string_view s, int64_t* out) {
  bool neg = false;
  // Takes off one sign at most. What is left goes to ParseUint, which refuses "-" (now empty) and
  // "--1" (now "-1") as kSyntax.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t mag = 0;
  if (ParseStatus st = ParseUint(s, &mag); st != ParseStatus::kOk) return st;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // The negative side reaches one further than the positive. The magnitude 9223372036854775808
    // is set as the minimum directly, since it has no positive int64_t to negate.
    if (mag > kMaxPos + 1) return ParseStatus::kRange;
    *out = mag == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    if (mag > kMaxPos) return ParseStatus::kRange;
    *out = static_cast<int64_t>(mag);
  }
  return ParseStatus::kOk;
}

ParseStatus ParseFloat(std::string_view s, double* out) {
  // Check the notation first: from_chars also takes "inf", "nan" and hex
  // forms, which are not numbers here.
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point together, so "2." and ".5" pass while "." and "e5"
  // fail.
  size_t digits = 0;
  while (i < n && IsDigit(s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return ParseStatus::kSyntax;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return ParseStatus::kSyntax;
  }
  // Anything left over refuses the text, such as a trailing blank or the "x1p3" of "0x1p3".
  if (i != n) return ParseStatus::kSyntax;
  // from_chars takes a leading minus but not a plus. Reading s[0] is valid because at least one
  // digit was found above.
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) return ParseStatus::kRange;
  if (ec != std::errc() || ptr != body.data() + body.size()) return ParseStatus::kSyntax;
  *out = v;
  return ParseStatus::kOk;
}

kit::Result<uint64_t> ExtractInt(std::string_view text) {
  uint64_t v = 0;
  if (ParseStatus st = ParseUint(text, &v); st != ParseStatus::kOk) {
    return ParseError("unsigned integer", text, st);
  }
  return v;
}

kit::Result<uint64_t> ExtractInt(const brisa::Value& v) {
  // The sign is lost here: -1 becomes 18446744073709551615. A caller that cares must look at the
  // configured value itself.
  if (const auto* i = v.if_int64()) return static_cast<uint64_t>(*i);
  if (const auto* u = v.if_uint64()) return *u;
  if (const auto* s = v.if_string()) return ExtractInt(std::string_view(*s));
  return UnknownType(v, "ExtractInt");
}

kit::Result<double> ExtractFloat(std::string_view text) {
  double v = 0;
  if (ParseStatus st = ParseFloat(text, &v); st != ParseStatus::kOk) return ParseError("float", text, st);
  return v;
}

kit::Result<double> ExtractFloat(const brisa::Value& v) {
  // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
  if (const auto* i = v.if_int64()) return static_cast<double>(*i);
  if (const auto* u = v.if_uint64()) return static_cast<double>(*u);
  if (const auto* d = v.if_double()) return *d;
  if (const auto* s = v.if_string()) return ExtractFloat(std::string_view(*s));
  return UnknownType(v, "ExtractFloat");
}

kit::Result<double> ExtractFloatV2(std::string_view text) { return ExtractFloat(text); }

// Integer kinds fall through to the error, which lets a caller tell them from floats; the string
// "3" still gives 3.0.
kit::Result<double> ExtractFloatV2(const brisa::Value& v) {
  if (const auto* d = v.if_double()) return *d;
  if (const auto* s = v.if_string()) return ExtractFloat(std::string_view(*s));
  return UnknownType(v, "ExtractFloatV2");
}

// Never answers kRange, which is why ExtractBool can word its error without looking at the status.
ParseStatus ParseBool(std::string_view s, bool* out) {
  auto b = config::internal::ParseBoolText(s);
  if (!b) return ParseStatus::kSyntax;
  *out = *b;
  return ParseStatus::kOk;
}

kit::Result<bool> ExtractBool(std::string_view text) {
  bool b = false;
  if (ParseBool(text, &b) == ParseStatus::kOk) return b;
  return kit::Errorf("parse bool {}: invalid syntax", kit::Quote(text));
}

kit::Result<bool> ExtractBool(const brisa::Value& v) {
  if (const auto* b = v.if_bool()) return *b;
  if (const auto* s = v.if_string()) return ExtractBool(std::string_view(*s));
  return UnknownType(v, "ExtractBool");
}

kit::Result<std::string> ExtractString(const brisa::Value& v) {
  if (const auto* s = v.if_string()) return *s;
  return UnknownType(v, "ExtractString");
}

std::string_view TypeName(const brisa::Value& v) {
  switch (v.type()) {
    case brisa::Value::Type::kNull:
      return "null";
    case brisa::Value::Type::kBool:
      return "bool";
    case brisa::Value::Type::kInt64:
      return "int";
    case brisa::Value::Type::kUint64:
      return "uint";
    case brisa::Value::Type::kDouble:
      return "float";
    case brisa::Value::Type::kNumber:
      return "number";
    case brisa::Value::Type::kString:
      return "string";
    case brisa::Value::Type::kArray:
      return "array";
    case brisa::Value::Type::kObject:
      return "object";
  }
  return "unknown";
}

std::string ValueText(const brisa::Value& v) {
  switch (v.type()) {
    case brisa::Value::Type::kBool:
      return *v.if_bool() ? "true" : "false";
    case brisa::Value::Type::kInt64:
      return fmt::format("{}", *v.if_int64());
    case brisa::Value::Type::kUint64:
      return fmt::format("{}", *v.if_uint64());
    case brisa::Value::Type::kDouble:
      return fmt::format("{}", *v.if_double());
    case brisa::Value::Type::kNumber:
      // Gives the number's stored text as it is, without a conversion that could change its
      // digits.
      return v.if_number()->text;
    case brisa::Value::Type::kString:
      return *v.if_string();
    case brisa::Value::Type::kNull:
      return "null";
    case brisa::Value::Type::kArray:
      return "[...]";
    case brisa::Value::Type::kObject:
      return "{...}";
  }
  return {};
}

}  // namespace conditions
