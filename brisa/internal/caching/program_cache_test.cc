/*
 * Exercises the type-to-program cache from both sides: lookups that take no lock, and computations
 * that run one at a time under it. The tests build their own type records and often store a
 * record's address as its program, so a lookup that stops at a wrong slot returns a visibly wrong
 * pointer. Table sizes and hash steps are picked so that the half-full limit and the probing are
 * reached at known counts.
 */
#include "brisa/internal/caching/program_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace brisa::caching {
namespace {

// Stand-in descriptions: the cache reads only the address and the hash.
std::unique_ptr<rt::TypeRecord[]> FakeTypes(size_t n, uint32_t hash_step) {
  // The cache keeps the addresses of these records as keys, so the array must live as long as
  // lookups are made. The cache's destructor frees its tables without reading the records, so a
  // test may destroy the array first.
  auto types = std::make_unique<rt::TypeRecord[]>(n);
  for (size_t i = 0; i < n; ++i) types[i].Hash = static_cast<uint32_t>(i) * hash_step;
  return types;
}

TEST(ProgramCacheTest, ComputesOnceUnderConcurrentCallers) {
  constexpr int kThreads = 16;
  ProgramCache cache;
  auto types = FakeTypes(1, 1);
  const rt::TypeRecord* vt = &types[0];
  // The address is the program. The cache stores it and compares it with null but does not read
  // through it.
  static const int kProgram = 7;

  std::atomic<int> misses{0};
  std::atomic<int> compiles{0};
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<Program> got(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by copy because the loop changes it while earlier threads are running.
    threads.emplace_back([&, i] {
      Program p = cache.Get(vt);
      if (p == nullptr) {
        misses.fetch_add(1);
        auto r = cache.Compute(vt, [&](const rt::TypeRecord*) -> kit::Result<Program> {
          compiles.fetch_add(1);
          // Hold the lock until every caller has missed, so that all of them
          // really do ask at the same time.
          auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          // Misses are counted before a caller asks for the lock, so the count can reach 16 while
          // this thread holds it. The deadline turns a caller that never misses into a failed
          // expectation instead of a hang.
          while (misses.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
          }
          return static_cast<Program>(&kProgram);
        });
        // A failed assertion leaves the lambda, not the test; the thread's element then stays null
        // and fails the check below.
        ASSERT_TRUE(r.ok());
        p = *r;
      }
      got[i] = p;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(misses.load(), kThreads);
  // The other 15 callers wait for the lock, then find the stored program in the second lookup that
  // Compute makes before compiling.
  EXPECT_EQ(compiles.load(), 1);
  for (Program p : got) EXPECT_EQ(p, &kProgram);
  EXPECT_EQ(cache.Len(), 1u);
}

TEST(ProgramCacheTest, ReadersDoNotWaitForACompilation) {
  ProgramCache cache;
  auto types = FakeTypes(2, 1);
  static const int kDone = 1;
  static const int kSlow = 2;
  ASSERT_TRUE(cache
                  .Compute(&types[0],
                           [](const rt::TypeRecord*) -> kit::Result<Program> { return static_cast<Program>(&kDone); })
                  .ok());

  // A handshake: compiling is set inside the callback, which proves the lock is held, and release
  // lets the callback return.
  std::atomic<bool> compiling{false};
  std::atomic<bool> release{false};
  std::thread writer([&] {
    auto r = cache.Compute(&types[1], [&](const rt::TypeRecord*) -> kit::Result<Program> {
      compiling = true;
      while (!release.load()) std::this_thread::yield();
      return static_cast<Program>(&kSlow);
    });
    EXPECT_TRUE(r.ok());
  });
  while (!compiling.load()) std::this_thread::yield();
  // The writer holds the lock now; lookups still answer at once.
  EXPECT_EQ(cache.Get(&types[0]), &kDone);
  // A type still being compiled reads as absent, because its entry is inserted after the callback
  // returns.
  EXPECT_EQ(cache.Get(&types[1]), nullptr);
  // Must come before the join, or the writer would spin forever.
  release = true;
  writer.join();
  EXPECT_EQ(cache.Get(&types[1]), &kSlow);
}

TEST(ProgramCacheTest, FailureIsNotCached) {
  ProgramCache cache;
  auto types = FakeTypes(1, 1);
  int calls = 0;
  auto fail = [&](const rt::TypeRecord*) -> kit::Result<Program> {
    ++calls;
    return kit::Error::New("json: unsupported type: complex128");
  };
  for (int i = 0; i < 2; ++i) {
    auto r = cache.Compute(&types[0], fail);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "json: unsupported type: complex128");
  }
  // An error returns before anything is inserted, so the second call finds no entry and runs the
  // callback again.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cache.Get(&types[0]), nullptr);
  EXPECT_EQ(cache.Len(), 0u);
}

TEST(ProgramCacheTest, GrowsPastHalfFullAndKeepsEveryEntry) {
  ProgramCache cache(4096);
  // Colliding hashes make long probe runs; the table must still find all.
  auto types = FakeTypes(2049, 4096 * 3 + 1);
  for (size_t i = 0; i < 2048; ++i) {
    ASSERT_TRUE(cache
                    .Compute(&types[i],
                             [&](const rt::TypeRecord* t) -> kit::Result<Program> { return static_cast<Program>(t); })
                    .ok());
  }
  // Entry 2048 gives 2048 / 4096 = 0.5, which still fits; one more exceeds the limit and doubles
  // the table.
  EXPECT_EQ(cache.Slots(), 4096u);
  ASSERT_TRUE(cache
                  .Compute(&types[2048],
                           [](const rt::TypeRecord* t) -> kit::Result<Program> { return static_cast<Program>(t); })
                  .ok());
  EXPECT_EQ(cache.Slots(), 8192u);
  EXPECT_EQ(cache.Len(), 2049u);
  // Growth inserts every entry again under a wider mask, so slots can change and each type is
  // looked up anew.
  for (size_t i = 0; i < 2049; ++i) EXPECT_EQ(cache.Get(&types[i]), &types[i]) << i;
  rt::TypeRecord absent;
  absent.Hash = 5;
  EXPECT_EQ(cache.Get(&absent), nullptr);
}

TEST(ProgramCacheTest, FindsTypesWhoseHashesCollide) {
  // Four entries in eight slots are exactly half, so the table does not grow. They fill slots 0 to
  // 3, and finding the last one takes four probes.
  ProgramCache cache(8);
  auto types = FakeTypes(4, 0);  // all in slot 0
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(
        cache
            .Compute(&types[i], [](const rt::TypeRecord* t) -> kit::Result<Program> { return static_cast<Program>(t); })
            .ok());
  }
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(cache.Get(&types[i]), &types[i]);
}

}  // namespace
}  // namespace brisa::caching

namespace brisa::caching {
namespace {

// Memory in proportion to the number of types: a new type fills a slot of
// the table, and only doubling replaces it (the replaced tables together are
// smaller than the current one).
TEST(ProgramCacheTest, TablesTakeRoomInProportionToTheTypes) {
  ProgramCache cache(4096);
  const uint64_t first = cache.TableBytes();
  auto types = FakeTypes(8192, 7);
  for (size_t i = 0; i < 8192; ++i) {
    ASSERT_TRUE(
        cache
            .Compute(&types[i], [](const rt::TypeRecord* t) -> kit::Result<Program> { return static_cast<Program>(t); })
            .ok());
    if (i == 2047) {
      EXPECT_EQ(cache.TableBytes(), first);
    }
  }
  EXPECT_EQ(cache.Slots(), 16384u);
  // The tables had 4096, 8192 and 16384 slots, 28672 together, which is below twice the current
  // 16384, or 32768.
  EXPECT_LT(cache.TableBytes(), 2 * uint64_t{cache.Slots()} * sizeof(ProgramEntry));
  for (size_t i = 0; i < 8192; ++i) EXPECT_EQ(cache.Get(&types[i]), &types[i]) << i;
}

}  // namespace
}  // namespace brisa::caching
