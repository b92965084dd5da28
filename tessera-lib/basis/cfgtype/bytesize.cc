/*
 * Turns size text such as "1.5 mib" into a signed 64-bit byte count. ParseByteSize splits the text
 * after its leading number, looks the rest up in a table of unit factors, multiplies as a double
 * and checks the range before converting to an integer. ByteSize::Unpack runs the same parse and
 * stores the result only when it succeeds.
 */
#include "basis/cfgtype/bytesize.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

namespace cfgtype {
namespace {

struct Unit {
  std::string_view name;
  double factor;
};

constexpr double kKilo = 1000.0;
constexpr double kKibi = 1024.0;

// Names must be lower case, since the unit is lowered before the comparison. The empty name lets a
// bare number count bytes.
constexpr Unit kUnits[] = {
    {"", 1},
    {"b", 1},
    {"k", kKilo},
    {"kb", kKilo},
    {"ki", kKibi},
    {"kib", kKibi},
    {"m", kKilo* kKilo},
    {"mb", kKilo* kKilo},
    {"mi", kKibi* kKibi},
    {"mib", kKibi* kKibi},
    {"g", kKilo* kKilo* kKilo},
    {"gb", kKilo* kKilo* kKilo},
    {"gi", kKibi* kKibi* kKibi},
    {"gib", kKibi* kKibi* kKibi},
    {"t", kKilo* kKilo* kKilo* kKilo},
    {"tb", kKilo* kKilo* kKilo* kKilo},
    {"ti", kKibi* kKibi* kKibi* kKibi},
    {"tib", kKibi* kKibi* kKibi* kKibi},
    {"p", kKilo* kKilo* kKilo* kKilo* kKilo},
    {"pb", kKilo* kKilo* kKilo* kKilo* kKilo},
    {"pi", kKibi* kKibi* kKibi* kKibi* kKibi},
    {"pib", kKibi* kKibi* kKibi* kKibi* kKibi},
    {"e", kKilo* kKilo* kKilo* kKilo* kKilo* kKilo},
    {"eb", kKilo* kKilo* kKilo* kKilo* kKilo* kKilo},
    {"ei", kKibi* kKibi* kKibi* kKibi* kKibi* kKibi},
    {"eib", kKibi* kKibi* kKibi* kKibi* kKibi* kKibi},
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

kit::Result<ByteSize> ParseByteSize(std::string_view text) {
  size_t end = 0;
  // Only digits, dots and commas belong to the number. A leading space or sign therefore leaves it
  // empty and is an error, and the "e" in "1e" is read as a unit, not an exponent.
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.' || text[end] == ',')) {
    ++end;
  }
  std::string number;
  number.reserve(end);
  for (char c : text.substr(0, end)) {
    if (c != ',') number += c;
  }

  double count = 0;
  const char* first = number.data();
  const char* last = number.data() + number.size();
  auto [ptr, ec] = std::from_chars(first, last, count, std::chars_format::fixed);
  // Stopping short of the end is an error too: "1.2.3" parses as 1.2 and leaves ".3".
  if (number.empty() || ec == std::errc::invalid_argument || ptr != last) {
    return kit::Errorf("invalid size number \"{}\" in \"{}\"", number, text);
  }
  // A result out of range is a number far too large for any unit; let the
  // range check below report it with the whole text.
  if (ec == std::errc::result_out_of_range) count = HUGE_VAL;

  // Only the outer white space goes, so "mb extra" stays one name and matches no unit.
  std::string unit(Trim(text.substr(end)));
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  const Unit* found = nullptr;
  for (const Unit& u : kUnits) {
    if (u.name == unit) {
      found = &u;
      break;
    }
  }
  if (found == nullptr) return kit::Errorf("unhandled size name: {}", unit);

  // The count is stored signed: anything from 2^63 on would wrap negative.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  double bytes = count * found->factor;
  // The limit itself is refused: "8ei" is 8 * 2^60 = 2^63, while "7ei" passes.
  if (!(bytes < kLimit)) return kit::Errorf("too large: {}", text);
  return ByteSize(static_cast<int64_t>(bytes));
}

kit::Error ByteSize::Unpack(const std::string& text) {
  auto parsed = ParseByteSize(text);
  if (!parsed) return parsed.error();
  value = parsed->value;
  return {};
}

}  // namespace cfgtype
