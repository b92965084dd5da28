// The `mode` / `chars` trimming settings that several processors share.
//
//   trim:
//     mode: right      # none, left, right or all
//     chars: " \t"     # the set of characters to remove
//
// Characters are UTF-8 characters, not bytes: a character of `chars` is
// removed only whole. Plain value; safe for concurrent reads.
#pragma once

#include <string>
#include <string_view>

#include "brisa/describe.h"
#include "kit/errors.h"

namespace procutil {

inline constexpr std::string_view kTrimNone = "none";
inline constexpr std::string_view kTrimLeft = "left";
inline constexpr std::string_view kTrimRight = "right";
inline constexpr std::string_view kTrimAll = "all";

struct TrimConfig {
  std::string Mode;
  std::string Chars;

  // A mode other than exactly "none", "left", "right" or "all" (the empty
  // mode included) is the error "unknown mode: <mode>". Runs when the
  // record is read from a configuration tree; hold the record in an
  // optional where the section may be absent.
  kit::Error Validate() const;

  // `text` without the leading ("left"), trailing ("right") or both ("all")
  // runs of characters from Chars; unchanged for "none" and any other mode.
  // The result is a part of `text`.
  std::string_view Trim(std::string_view text) const {
    // The usual case, settled here: a set of one ASCII character (the
    // default quote) that neither end of the text holds.
    if (Chars.size() == 1 && static_cast<unsigned char>(Chars[0]) < 0x80 &&
        (text.empty() || (text.front() != Chars[0] && text.back() != Chars[0]))) {
      return text;
    }
    return TrimEnds(text);
  }

 private:
  std::string_view TrimEnds(std::string_view text) const;
};
BRISA_DESCRIBE_BEGIN(TrimConfig, "procutil.TrimConfig")
  BRISA_FIELD(Mode, R"(config:"mode")")
  BRISA_FIELD(Chars, R"(config:"chars")")
BRISA_DESCRIBE_END()

}  // namespace procutil
