// The generic value decoder: one hand-assembled routine, "decode_value",
// that decodes any JSON value into a brisa::Value.
//
// The routine does not recurse. It walks the text with an explicit stack of
// levels in the caller's work area (Stack, frame.h): the scanner state
// machine `mm` holds the top level's index (Sp; -1 once the root value is
// complete) and each level's state (Vt), and `vp` the address of the Value
// each level's value goes into (the target, an array element or an object
// member). At most kMaxStackDepth (4096) levels exist at once: a push to
// level 4096 fails with code 7 just after the byte that caused it. Every
// token comes from the native scanner `_value` (with its separator kinds),
// and every finished value is built in place through the call-outs of
// values.h, so the Value owns everything it holds and the text may go away
// after the decode.
//
// The routine uses the frame and register roles of the typed decoders
// (frame.h): AX text, BX length, CX position, DI target, SI work area, R8
// option bits (consts: UseInt64, UseNumber, UseUnicodeErrors). It returns
// AX the position after the value (or where it failed), BX the parsing
// error code (0 on success) and CX zero. On a failure the target is left
// null and whatever was built is destroyed. Text after the value is the
// caller's business.
//
// Thread safety: the routine is built and loaded once for the process and
// may run in any number of tasks at once, each with its own work area and
// target.
#pragma once

#include <cstdint>
#include <string_view>

#include "brisa/internal/decoder/jitdec/frame.h"
#include "brisa/internal/native/types/types.h"
#include "brisa/loader/loader.h"
#include "brisa/value.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace brisa::jitdec {

// The loaded routine (built on first use).
const kit::Result<loader::Function>& ValueDecoderRoutine();

// Where a generic decode ended, its parsing error code (kErrOK on
// success), and a fault of the machinery (the routine would not load, or
// the stack ran short), in which case nothing was decoded.
struct ValueDecoded {
  int64_t pos = 0;
  types::ParsingError code = types::kErrOK;
  kit::Error err;
};

// Decodes the JSON value at text[pos..] into *target with the option bits
// flags, using stack as the work area.
ValueDecoded DecodeValue(std::string_view text, int64_t pos, Value* target, Stack* stack, uint64_t flags);

}  // namespace brisa::jitdec
