// Unescaping of JSON string bodies, over the native unquote routine.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brisa/internal/native/types/types.h"

namespace brisa::unquote {

struct Result {
  std::string text;
  types::ParsingError err = types::kErrOK;
  int64_t pos = -1;  // the offending index when err is set
};

// Unescapes the body of a JSON string (without its quotes). flags: see
// types::kUnquoteReplaceBad and types::kUnquoteDouble.
Result String(std::string_view body, uint64_t flags);

// Appends the unescaped body to out; on failure out is left as it was and
// the error and its position are returned.
types::ParsingError IntoBytes(std::string* out, std::string_view body, uint64_t flags, int64_t* pos);

}  // namespace brisa::unquote
