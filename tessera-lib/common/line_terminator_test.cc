/*
 * Pins the number, name and line-end bytes of each setting, the strict parsing of the number, and
 * the type description registered for the setting.
 */
#include "common/line_terminator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brisa/describe.h"

namespace common {
namespace {

TEST(LineTerminatorTest, TableOfLineEnds) {
  struct Case {
    uint8_t value;
    std::string_view name;
    std::string_view bytes;
  };
  // 0 lands on the table's first entry, while 9 lies past its five entries; both must look the
  // same to callers.
  const Case cases[] = {
      {1, "auto", "\n"},      {2, "carriage_return", "\r"},
      {3, "line_feed", "\n"}, {4, "carriage_return_line_feed", "\r\n"},
      {0, "unknown", ""},     {9, "unknown", ""},
  };
  for (const Case& c : cases) {
    LineTerminator t(c.value);
    EXPECT_EQ(t.Name(), c.name) << int(c.value);
    EXPECT_EQ(LineTerminatorBytes(t), c.bytes) << int(c.value);
  }
  EXPECT_EQ(LineTerminator().value, LineTerminator::kAuto);
}

TEST(LineTerminatorTest, UnpackAcceptsOnlyTheNumbers) {
  LineTerminator t;
  // An error tests true when it is set, so false here means the text was accepted.
  EXPECT_FALSE(t.Unpack("3"));
  EXPECT_EQ(t, LineTerminator::kLineFeed);
  // The value is 3 by now, not the default 1, so a failed Unpack that reset it would show.
  for (const char* bad : {"0", "5", "line_feed", "auto", "", "33", "-1"}) {
    EXPECT_TRUE(t.Unpack(bad)) << bad;
    EXPECT_EQ(t, LineTerminator::kLineFeed) << bad;
  }
}

TEST(LineTerminatorTest, TypeDescription) {
  const auto* t = brisa::rt::TypeOf<LineTerminator>();
  EXPECT_EQ(t->Kind(), brisa::rt::Kind::kUint8);
  EXPECT_EQ(t->String(), "common.LineTerminator");
}

}  // namespace
}  // namespace common
