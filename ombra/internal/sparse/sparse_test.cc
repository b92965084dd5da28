#include "ombra/internal/sparse/sparse.h"

#include <gtest/gtest.h>

namespace sparse {
namespace {

TEST(SetTest, AddHasResetKeepOrder) {
  Set s(10);
  for (uint32_t i : {7u, 2u, 7u, 9u, 0u}) s.Add(i);
  EXPECT_EQ(s.Dense(), (std::vector<uint32_t>{7, 2, 9, 0}));
  EXPECT_EQ(s.Len(), 4u);
  EXPECT_TRUE(s.Has(9));
  EXPECT_FALSE(s.Has(3));
  // Clearing leaves stale positions behind; they must not count as members.
  s.Reset();
  for (uint32_t i = 0; i < 10; ++i) EXPECT_FALSE(s.Has(i)) << i;
  s.Add(3);
  EXPECT_FALSE(s.Has(7));
  EXPECT_TRUE(s.Has(3));
  EXPECT_EQ(s.Dense(), (std::vector<uint32_t>{3}));
}

}  // namespace
}  // namespace sparse
