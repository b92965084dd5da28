/*
 * Checks that a view made from bytes shares their storage, so later writes show through, and that
 * an empty span gives empty text.
 */
#include "common/hack/hack.h"

#include <gtest/gtest.h>

#include <vector>

namespace hack {
namespace {

TEST(ToString, SharesMemory) {
  std::vector<uint8_t> bytes = {'a', 'b', 'c'};
  std::string_view s = ToString(bytes);
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(static_cast<const void*>(s.data()), static_cast<const void*>(bytes.data()));
  bytes[1] = 'X';
  EXPECT_EQ(s, "aXc");
  EXPECT_EQ(ToString(std::span<const uint8_t>()), "");
}

}  // namespace
}  // namespace hack
