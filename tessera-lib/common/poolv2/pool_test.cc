/*
 * Exercises the pools from pools.h and then Pool itself with functions made in each test. Reuse is
 * seen indirectly, through bucket counts, capacities, data pointers, a count of objects made and
 * Idle(). The last test runs eight threads against one pool.
 */
#include "common/poolv2/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/poolv2/pools.h"

namespace poolv2 {
namespace {

TEST(PoolsTest, StringMapComesBackEmptyWithItsStorage) {
  Pool<StringMap> pool = NewStringMapPool();
  StringMap m = pool.Get();
  EXPECT_TRUE(m.empty());
  for (int i = 0; i < 100; ++i) m["key" + std::to_string(i)] = "value";
  const size_t buckets = m.bucket_count();
  pool.Put(std::move(m));

  StringMap again = pool.Get();
  EXPECT_TRUE(again.empty());
  // 100 entries need at least 100 buckets at the default load factor of 1, while a new map
  // reserves for only 10, so an equal count points to reuse.
  EXPECT_EQ(again.bucket_count(), buckets);  // the same map, storage kept
  pool.Put(std::move(again));
}

TEST(PoolsTest, InterfaceMapComesBackEmpty) {
  Pool<InterfaceMap> pool = NewInterfaceMapPool();
  InterfaceMap m = pool.Get();
  m["n"] = brisa::Value(int64_t{1});
  m["s"] = brisa::Value(std::string("x"));
  pool.Put(std::move(m));
  EXPECT_TRUE(pool.Get().empty());
}

TEST(PoolsTest, StringSliceComesBackWithLengthZeroAndItsCapacity) {
  Pool<StringSlice> pool = NewStringSlicePool();
  StringSlice s = pool.Get();
  EXPECT_TRUE(s.empty());
  for (int i = 0; i < 5; ++i) s.push_back(std::string(100, 'a' + i));
  s.reserve(64);
  // Read after reserve, which moves the list to new storage; an earlier pointer would not match
  // below.
  const std::string* storage = s.data();
  pool.Put(std::move(s));

  StringSlice again = pool.Get();
  EXPECT_EQ(again.size(), 0u);
  EXPECT_EQ(again.capacity(), 64u);
  EXPECT_EQ(again.data(), storage);
  // The former elements are gone: growing the list again yields empty
  // strings, not the old texts.
  again.resize(5);
  for (const auto& str : again) EXPECT_EQ(str, "");
  pool.Put(std::move(again));
}

TEST(PoolTest, EmptyPoolMakesNewObjectsWithRoomForTen) {
  auto pool = NewPool<StringSlice>(
      [] {
        StringSlice s;
        s.reserve(kInitialRoom);
        return s;
      },
      nullptr, nullptr);
  EXPECT_EQ(pool.Idle(), 0u);
  StringSlice s = pool.Get();
  EXPECT_EQ(s.capacity(), 10u);
  EXPECT_EQ(s.size(), 0u);

  // The log-service client's pools hand out objects of the same shape.
  Pool<StringMap> maps(
      [] {
        StringMap m;
        m.reserve(kInitialRoom);
        return m;
      },
      nullptr, nullptr);
  // Bucket counts are rounded up by the library, hence a lower bound and not an exact number.
  EXPECT_GE(maps.Get().bucket_count(), 10u);
}

TEST(PoolTest, GetAndPutFunctionsApply) {
  int made = 0;
  Pool<std::vector<int>> pool(
      [&] {
        ++made;
        return std::vector<int>{};
      },
      [](std::vector<int> v) {
        v.push_back(1);  // marks objects handed out
        return v;
      },
      [](std::vector<int> v) {
        v.clear();
        return v;
      });
  auto a = pool.Get();
  EXPECT_EQ(a, std::vector<int>{1});
  a.push_back(2);
  pool.Put(std::move(a));
  auto b = pool.Get();
  // Put clears {1, 2} and Get appends 1; without the clear this would be {1, 2, 1}.
  EXPECT_EQ(b, std::vector<int>{1});  // reset by put, marked by get
  EXPECT_EQ(made, 1);
}

TEST(PoolTest, KeepsAtMostMaxIdle) {
  Pool<std::string> pool([] { return std::string(); }, nullptr, nullptr, 2);
  // The first two strings are kept; the other three find the pool full and are freed.
  for (int i = 0; i < 5; ++i) pool.Put(std::string("x"));
  EXPECT_EQ(pool.Idle(), 2u);
  (void)pool.Get();
  EXPECT_EQ(pool.Idle(), 1u);
}

TEST(PoolTest, LeaseGivesBackOnceOnEveryWayOut) {
  Pool<StringMap> pool([] { return StringMap{}; }, nullptr,
                       [](StringMap m) {
                         m.clear();
                         return m;
                       });
  {
    auto lease = pool.Borrow();
    (*lease)["a"] = "b";
    EXPECT_EQ(lease->size(), 1u);
  }
  EXPECT_EQ(pool.Idle(), 1u);

  auto moved_from = pool.Borrow();
  EXPECT_EQ(pool.Idle(), 0u);
  // The move leaves moved_from without a pool, so its destructor at the end of the test returns
  // nothing.
  auto moved_to = std::move(moved_from);
  moved_to.Release();
  moved_to.Release();  // second release does nothing
  EXPECT_EQ(pool.Idle(), 1u);
  {
    auto l = std::move(moved_to);  // empty lease: nothing to give back
  }
  EXPECT_EQ(pool.Idle(), 1u);

  try {
    auto lease = pool.Borrow();
    (*lease)["x"] = "y";
    throw std::runtime_error("request failed");
  } catch (const std::runtime_error&) {
  }
  // Unwinding destroys the lease before the handler runs, so the map is already back and cleared.
  EXPECT_EQ(pool.Idle(), 1u);
  EXPECT_TRUE(pool.Get().empty());
}

// Objects taken concurrently are never handed to two takers at once.
TEST(PoolTest, ConcurrentTakersOwnTheirObjects) {
  std::atomic<int> made{0};
  // An atomic cannot be moved, so the pool holds pointers and each counter stays at one address.
  Pool<std::shared_ptr<std::atomic<int>>> pool(
      [&] {
        ++made;
        return std::make_shared<std::atomic<int>>(0);
      },
      nullptr, nullptr, 8);
  std::atomic<bool> shared_use{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        auto obj = pool.Get();
        // fetch_add returns the count before it: 0 for a sole holder, 1 or more if another thread
        // holds the same object.
        if (obj->fetch_add(1) != 0) shared_use = true;
        // Must come before Put, or the next taker could still see 1 and report sharing falsely.
        obj->fetch_sub(1);
        pool.Put(std::move(obj));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(shared_use.load());
  // A loose bound: each Get makes at most one object.
  EXPECT_LE(made.load(), 8 * 5000);
  EXPECT_LE(pool.Idle(), 8u);
}

}  // namespace
}  // namespace poolv2
