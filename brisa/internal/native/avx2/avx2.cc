// The AVX2 build of the native routines. Only the functions defined inside
// the target region use AVX2; everything this file includes is compiled for
// the baseline, so no AVX2 code can leak into shared inline functions.
#include <immintrin.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "brisa/internal/native/native.h"
#include "brisa/internal/native/types/types.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#define BRISA_SIMD_WIDTH 32
namespace brisa::avx2 {
namespace {
#include "brisa/internal/native/routines_impl.inc"
}  // namespace
}  // namespace brisa::avx2
#undef BRISA_SIMD_WIDTH

#pragma GCC pop_options

namespace brisa::native::detail {
const Routines& AVX2Routines() { return brisa::avx2::kRoutines; }
}  // namespace brisa::native::detail
