/*
 * Checks the lookup tables that turn a JSON key into a field's position, asking for exact hits,
 * case-folded hits and misses. One parameterised test holds three table classes to the same
 * expectations, while the others pin the byte layout of the normal map, the class that
 * NewFieldLookup picks and the sizes that abort. Fields and Padded turn plain name lists into
 * input, so an expected result is the name's position in the padded list.
 */
#include "brisa/internal/optcaching/optcaching.h"

#include <gtest/gtest.h>

#include "brisa/internal/envs/envs.h"

namespace brisa::optcaching {
namespace {

std::vector<resolver::FieldMeta> Fields(const std::vector<std::string>& names) {
  std::vector<resolver::FieldMeta> out;
  for (const std::string& n : names) {
    resolver::FieldMeta f;
    f.Name = n;
    out.push_back(f);
  }
  return out;
}

// `names` padded with distinct filler fields to `total`.
std::vector<std::string> Padded(std::vector<std::string> names, size_t total) {
  // A filler's number equals its position, so Get("filler_5") should give 5 whatever precedes it.
  // A list already at or above `total` comes back unchanged.
  for (size_t i = names.size(); i < total; ++i) names.push_back("filler_" + std::to_string(i));
  return names;
}

template <class Map>
std::unique_ptr<FieldLookup> Make(const std::vector<std::string>& names) {
  auto m = std::make_unique<Map>();
  m->Set(Fields(names));
  return m;
}

// The matching rule is the same in every shape.
class ShapesTest : public testing::TestWithParam<int> {
 protected:
  std::unique_ptr<FieldLookup> Table(std::vector<std::string> names) {
    switch (GetParam()) {
      case 0:
        return Make<SmallFieldMap>(names);
      case 1:
        // This shape aborts on eight names, so short lists are padded to nine. Fillers go after
        // the given names, which keeps the expected positions equal in the three shapes.
        return Make<NormalFieldMap>(Padded(names, 9));
      default:
        return Make<FallbackFieldMap>(names);
    }
  }
};

TEST_P(ShapesTest, ExactFirstThenLowestCaseInsensitive) {
  auto t = Table({"Name", "name", "Zone"});
  EXPECT_EQ(t->Get("name"), 1);
  EXPECT_EQ(t->Get("Name"), 0);
  // "NAME" has no exact match and folds to both "Name" (0) and "name" (1), so the lower position
  // wins.
  EXPECT_EQ(t->Get("NAME"), 0);
  EXPECT_EQ(t->Get("zONE"), 2);
  EXPECT_EQ(t->Get("ZONE"), 2);
  EXPECT_EQ(t->Get("nam"), -1);
  EXPECT_EQ(t->Get(""), -1);

  auto ab = Table({"Ab", "ab"});
  EXPECT_EQ(ab->Get("aB"), 0);
  EXPECT_EQ(ab->Get("ab"), 1);
}

INSTANTIATE_TEST_SUITE_P(AllShapes, ShapesTest, testing::Values(0, 1, 2));

TEST(NormalFieldMapTest, LongNamesAndTheShortKeyLimit) {
  // At 33 bytes this name is one longer than `limit`, so the two stand on either side of the
  // limit.
  std::string long_name(33, 'k');
  long_name[0] = 'L';
  std::string limit(32, 'q');
  auto names = Padded({long_name, limit, "", "x"}, 9);
  NormalFieldMap m;
  m.Set(Fields(names));
  EXPECT_EQ(m.Get(long_name), 0);
  std::string upper = long_name;
  upper[5] = 'K';
  EXPECT_EQ(m.Get(upper), 0);
  EXPECT_EQ(m.Get(long_name + "k"), -1);
  EXPECT_EQ(m.Get(limit), 1);
  EXPECT_EQ(m.Get(std::string(32, 'Q')), 1);
  // The empty string is a real name here, at position 2. Without such a name the lookup gives -1,
  // as in ShapesTest.
  EXPECT_EQ(m.Get(""), 2);
  EXPECT_EQ(m.Get("X"), 3);
  for (size_t i = 4; i < names.size(); ++i) EXPECT_EQ(m.Get(names[i]), static_cast<int64_t>(i));
}

TEST(NormalFieldMapTest, Layout) {
  NormalFieldMap m;
  m.Set(Fields(Padded({"ab", "Cd", "e"}, 9)));  // fillers are "filler_3" ... "filler_8"
  std::string_view k = m.Keys();
  // A = (2+1)*2 + (1+1) + (8+1)*6 = 62.
  EXPECT_EQ(k.size(), 2u * 62 + 165);
  // The 62 bytes of names as given follow the 165 header bytes, and the lower-case copy follows
  // them.
  EXPECT_EQ(m.LowOffset(), 165 + 62);
  // A header entry takes five bytes per name length: the count first, then a little-endian offset.
  // Length 8 starts at 8 because "e" takes 1+1 bytes and the two-letter names take 2*(2+1).
  auto header = [&](size_t l, size_t* off) {
    *off = static_cast<uint8_t>(k[5 * l + 1]) | static_cast<uint8_t>(k[5 * l + 2]) << 8;
    return static_cast<uint8_t>(k[5 * l]);
  };
  size_t off = 0;
  EXPECT_EQ(header(1, &off), 1);
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(header(2, &off), 2);
  EXPECT_EQ(off, 2u);
  EXPECT_EQ(header(8, &off), 6);
  EXPECT_EQ(off, 8u);
  // Each name is followed by its position as one byte. The explicit length 8 is needed because
  // position 0 is a NUL, which would otherwise end the literal.
  EXPECT_EQ(k.substr(165, 8), std::string_view("e\2ab\0Cd\1", 8));
  EXPECT_EQ(k.substr(m.LowOffset(), 8), std::string_view("e\2ab\0cd\1", 8));
}

TEST(NewFieldLookupTest, ShapeFollowsSizeNamesAndSwitch) {
  auto small = NewFieldLookup(Fields({"a", "b"}));
  EXPECT_NE(dynamic_cast<SmallFieldMap*>(small.get()), nullptr);

  auto nine = NewFieldLookup(Fields(Padded({}, 9)));
  auto wide = NewFieldLookup(Fields(Padded({}, 129)));
  // Nine names would suit the normal map, but the UTF-8 bytes of the last letter lead to the
  // fallback.
  auto accented = NewFieldLookup(Fields(Padded({"caf\xc3\xa9"}, 9)));
  EXPECT_NE(dynamic_cast<FallbackFieldMap*>(wide.get()), nullptr);
  EXPECT_NE(dynamic_cast<FallbackFieldMap*>(accented.get()), nullptr);
  if (envs::UseFastMap()) {
    EXPECT_NE(dynamic_cast<NormalFieldMap*>(nine.get()), nullptr);
  } else {
    EXPECT_NE(dynamic_cast<FallbackFieldMap*>(nine.get()), nullptr);
  }
  EXPECT_EQ(accented->Get("CAF\xc3\x89"), 0);  // É folds to é
  EXPECT_EQ(wide->Get("FILLER_128"), 128);
}

TEST(FieldLookupDeathTest, ShapesRefuseWrongSizes) {
  EXPECT_DEATH(Make<SmallFieldMap>(Padded({}, 9)), "small field map shoud use in small struct");
  EXPECT_DEATH(Make<NormalFieldMap>(Padded({}, 8)), "normal field map shoud use in small struct");
  EXPECT_DEATH(Make<NormalFieldMap>(Padded({}, 129)), "normal field map shoud use in small struct");
}

}  // namespace
}  // namespace brisa::optcaching
