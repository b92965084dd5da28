/*
 * Checks the setting's number on input and uses it as an index into one constant table, which
 * supplies both the name for logs and the bytes that end a line.
 */
#include "common/line_terminator.h"

#include <array>

namespace common {
namespace {

struct Entry {
  std::string_view name;
  std::string_view bytes;
};

// Indexed by the setting's value; index 0 is no setting.
constexpr std::array<Entry, 5> kTable = {{
    {"unknown", ""},
    {"auto", "\n"},
    {"carriage_return", "\r"},
    {"line_feed", "\n"},
    {"carriage_return_line_feed", "\r\n"},
}};

}  // namespace

kit::Error LineTerminator::Unpack(const std::string& text) {
  // The size test comes first, so empty text is refused before its first character is examined,
  // and "33" is refused too.
  if (text.size() == 1 && text[0] >= '1' && text[0] <= '4') {
    value = static_cast<uint8_t>(text[0] - '0');
    return {};
  }
  return kit::Errorf("invalid line terminator \"{}\": want a number from 1 to 4", text);
}

// The converting constructor takes any uint8_t, so the index is checked here even though Unpack
// limits its input.
std::string_view LineTerminator::Name() const { return value < kTable.size() ? kTable[value].name : kTable[0].name; }

std::string_view LineTerminatorBytes(LineTerminator t) {
  return t.value < kTable.size() ? kTable[t.value].bytes : std::string_view();
}

}  // namespace common
