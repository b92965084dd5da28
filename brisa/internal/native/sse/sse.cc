// The SSE build of the native routines: SSE2 only, the x86-64 baseline.
#include <immintrin.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "brisa/internal/native/native.h"
#include "brisa/internal/native/types/types.h"

#define BRISA_SIMD_WIDTH 16
namespace brisa::sse {
namespace {
#include "brisa/internal/native/routines_impl.inc"
}  // namespace
}  // namespace brisa::sse
#undef BRISA_SIMD_WIDTH

namespace brisa::native::detail {
const Routines& SSERoutines() { return brisa::sse::kRoutines; }
}  // namespace brisa::native::detail
