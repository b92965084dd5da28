/*
 * Reads and tunes glibc's malloc through mallopt, mallinfo2 and malloc_trim; built against another
 * C library, the calls report false and the reading stays zero.
 */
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

AllocatorMemory ReadAllocatorMemory() {
  AllocatorMemory m;
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  // Blocks that malloc maps one by one are counted in hblkhd, not in uordblks, hence the sum.
  m.in_use = static_cast<int64_t>(info.uordblks + info.hblkhd);
  m.free = static_cast<int64_t>(info.fordblks);
#endif
  return m;
}

bool GiveBackFreeMemory(int64_t min_free) {
#if defined(__GLIBC__)
  if (ReadAllocatorMemory().free < min_free) return false;
  return malloc_trim(0) == 1;
#else
  (void)min_free;
  return false;
#endif
}

}  // namespace platform
