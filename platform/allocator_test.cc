#include "platform/allocator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace platform {
namespace {

// Resident bytes of this process (/proc/self/statm); -1 when unknown.
int64_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long size = 0;
  long resident = -1;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

#if defined(__GLIBC__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
constexpr bool kGlibcAllocator = true;
#else
constexpr bool kGlibcAllocator = false;
#endif

constexpr int64_t kMiB = 1 << 20;

// A burst of small blocks, freed but for every 64th: the survivors pin the
// heap below its top, so the free pages between them stay resident until
// they are given back.
TEST(GiveBackFreeMemoryTest, FreedBurstBetweenSurvivorsLeavesResidentMemory) {
  if (!kGlibcAllocator) GTEST_SKIP() << "not the C library's allocator";
  constexpr size_t kBlock = 4000;
  constexpr size_t kBlocks = 64 * kMiB / kBlock;
  std::vector<std::unique_ptr<char[]>> burst(kBlocks);
  for (auto& b : burst) {
    b.reset(new char[kBlock]);
    std::memset(b.get(), 1, kBlock);
  }
  for (size_t i = 0; i < burst.size(); ++i) {
    if (i % 64 != 0) burst[i].reset();
  }
  const AllocatorMemory before = ReadAllocatorMemory();
  EXPECT_GE(before.free, 48 * kMiB);
  const int64_t resident = ResidentBytes();
  ASSERT_GT(resident, 0);

  // Below the threshold nothing is done.
  EXPECT_FALSE(GiveBackFreeMemory(before.free + 64 * kMiB));
  EXPECT_GE(ResidentBytes(), resident - 8 * kMiB);

  EXPECT_TRUE(GiveBackFreeMemory(32 * kMiB));
  EXPECT_LE(ResidentBytes(), resident - 40 * kMiB);
  // The memory stays the allocator's to serve from.
  EXPECT_GE(ReadAllocatorMemory().free, 48 * kMiB);
}

}  // namespace
}  // namespace platform
