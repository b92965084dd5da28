/*
 * Checks how C++ values map to JSON types on construction, and how objects are built, searched,
 * copied and compared.
 */
#include "brisa/value.h"

#include <gtest/gtest.h>

namespace brisa {
namespace {

TEST(Value, HoldsEachJSONType) {
  EXPECT_TRUE(Value().is_null());
  EXPECT_TRUE(Value(nullptr).is_null());
  EXPECT_EQ(*Value(true).if_bool(), true);
  EXPECT_EQ(*Value(-3).if_int64(), -3);
  EXPECT_EQ(*Value(int64_t{-3}).if_int64(), -3);
  // The largest uint64_t would not fit int64_t, so this shows that unsigned input keeps its own
  // type.
  EXPECT_EQ(*Value(uint64_t{18446744073709551615u}).if_uint64(), 18446744073709551615u);
  EXPECT_EQ(*Value(1.5).if_double(), 1.5);
  EXPECT_EQ(Value(Number{"12.50"}).if_number()->text, "12.50");
  // A character pointer is text, not a boolean.
  EXPECT_EQ(*Value("abc").if_string(), "abc");
  EXPECT_EQ(Value(std::string_view("x")).type(), Value::Type::kString);
  EXPECT_EQ(Value(Value::Array{1, "a"}).if_array()->size(), 2u);
  EXPECT_EQ(Value(true).if_int64(), nullptr);
  EXPECT_EQ(Value(3).AsDouble(), 3.0);
  // Text is not parsed as a number, so AsDouble falls to its default of 0.
  EXPECT_EQ(Value("3").AsDouble(), 0.0);
}

TEST(Value, BuildsAndReadsObjects) {
  Value v;
  v["b"] = 2;
  // Each index step turns a null into an object, so the missing "a" is inserted as null and then
  // becomes the object that holds "inner".
  v["a"]["inner"] = Value::Array{true, nullptr};
  ASSERT_TRUE(v.is_object());
  const Value* a = v.Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Find("inner")->if_array()->size(), 2u);
  EXPECT_EQ(v.Find("zz"), nullptr);
  EXPECT_EQ(Value(1).Find("a"), nullptr);
  // Keys iterate in sorted order.
  std::string keys;
  for (const auto& [k, _] : *v.if_object()) keys += k;
  EXPECT_EQ(keys, "ab");

  // Copies are deep.
  Value c = v;
  c["b"] = "changed";
  EXPECT_EQ(*v.Find("b")->if_int64(), 2);
  EXPECT_NE(c, v);
  // The literal is an int and is stored as int64 again, as in v, so type and content match once
  // more.
  c["b"] = 2;
  EXPECT_EQ(c, v);
  // int64 1 and uint64 1 are different values.
  EXPECT_NE(Value(1), Value(1u));
}

}  // namespace
}  // namespace brisa
