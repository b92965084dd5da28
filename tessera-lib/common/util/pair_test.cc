/*
 * Checks that keys sort by unsigned byte value, so "\xc3" follows ASCII, and that equal keys keep
 * their order.
 */
#include "common/util/pair.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(PairList, SortByKeyBytewiseAndStable) {
  PairList l = {{"b", "1"}, {"B", "2"}, {"a", "3"}, {"b", "4"}, {"", "5"}, {"\xc3\xa9", "6"}};
  SortPairList(l);
  PairList want = {{"", "5"}, {"B", "2"}, {"a", "3"}, {"b", "1"}, {"b", "4"}, {"\xc3\xa9", "6"}};
  EXPECT_EQ(l, want);
}

}  // namespace
}  // namespace util
