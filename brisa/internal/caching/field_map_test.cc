/*
 * Covers the field table through its public calls, then the character helpers that its
 * case-insensitive lookup rests on. The table tests fill a map with Set and check both kinds of
 * lookup, including misses, ties between names that differ only in case, and a table with no
 * slots.
 */
#include "brisa/internal/caching/field_map.h"

#include <gtest/gtest.h>

#include "brisa/internal/caching/unicode.h"

namespace brisa::caching {
namespace {

TEST(FieldMapTest, ExactAndCaseInsensitiveLookup) {
  FieldMap m(3);
  m.Set("Name", 0);
  m.Set("name", 1);
  m.Set("Zone", 2);
  // Three fields get two slots each.
  EXPECT_EQ(m.N(), 6u);

  EXPECT_EQ(m.Get("Name"), 0);
  EXPECT_EQ(m.Get("name"), 1);
  EXPECT_EQ(m.Get("NAME"), -1);
  EXPECT_EQ(m.Get("zone"), -1);
  EXPECT_EQ(m.Get(""), -1);

  // The smallest index among fields of the same lower-case name.
  EXPECT_EQ(m.GetCaseInsensitive("NAME"), 0);
  EXPECT_EQ(m.GetCaseInsensitive("zONE"), 2);
  EXPECT_EQ(m.GetCaseInsensitive("names"), -1);
}

TEST(FieldMapTest, LaterSmallerIndexWinsTheLowerCaseEntry) {
  FieldMap m(2);
  // The larger index goes in first, so the second Set has to replace the entry rather than merely
  // keep it.
  m.Set("ab", 5);
  m.Set("Ab", 1);
  EXPECT_EQ(m.GetCaseInsensitive("aB"), 1);
}

TEST(FieldMapTest, EmptyTableFindsNothing) {
  FieldMap m(0);
  EXPECT_EQ(m.Get("x"), -1);
  EXPECT_EQ(m.GetCaseInsensitive("x"), -1);
}

TEST(FieldMapTest, SlotsHoldNamesAndHashes) {
  FieldMap m(1);
  m.Set("id", 0);
  int found = 0;
  // The slot depends on the hash, so the test scans the whole table instead of expecting a
  // position.
  for (size_t i = 0; i < m.N(); ++i) {
    const FieldEntry& e = m.At(i);
    if (e.Hash == 0) continue;
    ++found;
    EXPECT_EQ(e.Name, "id");
    EXPECT_EQ(e.ID, 0);
  }
  EXPECT_EQ(found, 1);
}

TEST(UnicodeTest, LowerCaseMapsEveryCharacter) {
  EXPECT_EQ(LowerCase("HeLLo_1"), "hello_1");
  EXPECT_EQ(LowerCase("\xC3\x84"
                      "B"),
            "\xC3\xA4"
            "b");                                // ÄB -> äb
  EXPECT_EQ(LowerCase("\xCE\xA3"), "\xCF\x83");  // Σ -> σ
  // The byte 0xFF never occurs in valid UTF-8, and the letter after it must still be lowered.
  EXPECT_EQ(LowerCase("a\xFF"
                      "B"),
            "a\xEF\xBF\xBD"
            "b");  // invalid byte -> U+FFFD
}

TEST(UnicodeTest, LettersAndDigits) {
  EXPECT_TRUE(IsLetter('a'));
  EXPECT_TRUE(IsLetter(0x00E9));  // é
  EXPECT_TRUE(IsLetter(0x4E2D));  // 中
  EXPECT_FALSE(IsLetter('-'));
  EXPECT_FALSE(IsLetter(0xFFFD));
  EXPECT_TRUE(IsDigit('7'));
  EXPECT_FALSE(IsDigit('x'));
}

}  // namespace
}  // namespace brisa::caching
