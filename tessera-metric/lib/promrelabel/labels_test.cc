/*
 * Checks the text form, the removal of empty labels and the sanitisers against exact expected
 * results, including quotes, newlines, invalid bytes and duplicate names.
 */
#include "lib/promrelabel/labels.h"

#include <gtest/gtest.h>

#include "lib/fasttime/fasttime_test_util.h"

namespace promrelabel {
namespace {

TEST(LabelsToStringTest, ByTable) {
  struct Case {
    LabelList in;
    std::string want;
  } cases[] = {
      {{{"__name__", "up"}}, "up"},
      {{{"job", "a"}, {"__name__", "up"}}, "up{job=\"a\"}"},
      {{}, "{}"},
      {{{"b", "line\nfeed"}, {"a", "q\"\\"}}, R"({a="q\"\\",b="line\nfeed"})"},
      {{{"__name__", "x"}, {"__name__", "y"}}, "x{__name__=\"y\"}"},
      {{{"__name__", ""}, {"j", "\xff"}}, R"({j="\xff"})"},
  };
  for (const Case& c : cases) {
    // Guards against sorting or erasing in the caller's list.
    const LabelList before = c.in;
    EXPECT_EQ(LabelsToString(c.in), c.want);
    EXPECT_EQ(c.in, before) << "the input is not changed";
  }
}

TEST(RemoveEmptyLabelsTest, KeepsTheHeadAndTheOrder) {
  LabelList l{{"", "x"}, {"a", "1"}, {"b", ""}, {"c", "3"}, {"", ""}};
  // Offset 1 shields the first label although its name is empty; the last call, with offset 0,
  // removes it.
  RemoveEmptyLabels(l, 1);
  EXPECT_EQ(l, (LabelList{{"", "x"}, {"a", "1"}, {"c", "3"}}));
  // Offset 5 lies past the three labels left, so the call must do nothing.
  RemoveEmptyLabels(l, 5);
  EXPECT_EQ(l.size(), 3u);
  RemoveEmptyLabels(l, 0);
  EXPECT_EQ(l, (LabelList{{"a", "1"}, {"c", "3"}}));
}

TEST(SanitizeTest, ByTable) {
  fasttime::TestClock();
  Init();
  EXPECT_EQ(SanitizeLabelName("a-b.c"), "a_b_c");
  EXPECT_EQ(SanitizeMetricName("a:b-c"), "a:b_c");
  EXPECT_EQ(SanitizeLabelName("a:b"), "a_b");
  EXPECT_EQ(SanitizeLabelName("caf\xc3\xa9\xff"), "caf__") << "one _ per character, an invalid byte included";
  EXPECT_EQ(SanitizeLabelName(""), "");
  EXPECT_EQ(SanitizeLabelName("a-b.c"), "a_b_c") << "from the cache";
}

}  // namespace
}  // namespace promrelabel
