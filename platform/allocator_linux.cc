#include "platform/allocator.h"

#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

bool LimitAllocatorArenas(int64_t n) {
  if (n < 1) return false;
#if defined(__GLIBC__)
  return mallopt(M_ARENA_MAX, static_cast<int>(n > INT_MAX ? INT_MAX : n)) == 1;
#else
  return false;
#endif
}

}  // namespace platform
