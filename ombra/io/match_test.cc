/*
 * Checks the report order of matches, null entries included, and how call options build up a
 * context. The order is compared as (priority, start) pairs instead of pointers, so a failure
 * prints readable numbers.
 */
#include "ombra/io/match.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "ombra/io/call.h"

namespace io {
namespace {

MatchPtr M(int64_t priority, int64_t start) {
  auto m = std::make_shared<Match>();
  m->Priority = priority;
  m->ByteStart = start;
  return m;
}

// (priority, start) of each entry; null entries as (-1, -1) with a mark.
std::vector<std::pair<int64_t, int64_t>> Keys(const MatchList& l) {
  std::vector<std::pair<int64_t, int64_t>> out;
  // A null shows as (-100, -100), a pair no real match here has, though the sort ranks it as (-1,
  // -1). That keeps it apart from real matches of priority -1.
  for (const auto& m : l.Items) out.emplace_back(m ? m->Priority : -100, m ? m->ByteStart : -100);
  return out;
}

using Keyed = std::vector<std::pair<int64_t, int64_t>>;

TEST(MatchListTest, SortsByPriorityDescendingThenStartAscending) {
  struct Case {
    std::vector<MatchPtr> in;
    Keyed want;
  };
  const std::vector<Case> cases = {
      {{M(0, 10), M(5, 40), M(0, 3)}, {{5, 40}, {0, 3}, {0, 10}}},
      {{}, {}},
      // A null entry counts as priority -1 and start -1: after priority 0,
      // before a lower priority.
      {{nullptr, M(-2, 0), M(0, 0)}, {{0, 0}, {-100, -100}, {-2, 0}}},
      // At priority -1 it comes before any start from 0 on.
      {{M(-1, 0), nullptr, M(-1, -5)}, {{-1, -5}, {-100, -100}, {-1, 0}}},
  };
  for (const auto& c : cases) {
    MatchList l{c.in};
    l.Sort();
    EXPECT_EQ(Keys(l), c.want);
  }
}

TEST(MatchListTest, SortInterface) {
  MatchList l{{M(0, 10), M(5, 40)}};
  EXPECT_EQ(l.Len(), 2u);
  EXPECT_TRUE(l.Less(1, 0));
  EXPECT_FALSE(l.Less(0, 1));
  // An entry is not before itself; std::sort needs such a strict order.
  EXPECT_FALSE(l.Less(0, 0));
  l.Swap(0, 1);
  EXPECT_EQ(Keys(l), (Keyed{{5, 40}, {0, 10}}));
}

TEST(CallCtxTest, AppliesOptionsInOrderToAFreshContext) {
  auto params = std::make_shared<MaskParams>();
  params->LeftSkip = 3;
  // The null option sits between two that write the same key, so the final false shows that the
  // options after it still ran.
  std::vector<CallOption> options = {
      [](CallCtx& c) { c.OnlyEnableRules[1] = true; },
      nullptr,
      [](CallCtx& c) { c.OnlyEnableRules[1] = false; },
      [&](CallCtx& c) {
        c.DeidentifySpec = DeidentifySpec{"", params};
      },
  };
  CallCtx ctx = NewCallCtx(options);
  EXPECT_EQ(ctx.OnlyEnableRules.at(1), false);
  ASSERT_TRUE(ctx.DeidentifySpec.has_value());
  EXPECT_EQ(ctx.DeidentifySpec->MaskParams->LeftSkip, 3);

  CallCtx empty = NewCallCtx({});
  EXPECT_TRUE(empty.OnlyEnableRules.empty());
  EXPECT_FALSE(empty.DeidentifySpec.has_value());
}

}  // namespace
}  // namespace io
