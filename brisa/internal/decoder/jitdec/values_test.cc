#include "brisa/internal/decoder/jitdec/values.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <string_view>

#include "brisa/internal/native/types/types.h"
#include "brisa/value.h"

namespace brisa::jitdec {
namespace {

int64_t Len(std::string_view s) { return static_cast<int64_t>(s.size()); }
int64_t Neg(types::ParsingError e) { return -static_cast<int64_t>(e); }

Value* KeyOf(Value* obj, std::string_view k) { return Key(obj, k.data(), Len(k)); }

// The calls the routine makes for
//   {"a": [1, "x", true, []], "n": 12.50, "a": {"b": null}, "c": [{}]}
// (numbers as the default reads them, 12.50 kept as text to show both).
TEST(ValueCallOutsTest, BuildTheTreeTheRoutineWalks) {
  Value root;
  NewObject(&root);
  Value* a = KeyOf(&root, "a");
  Value* e0 = NewArray(a);
  SetFloat64(e0, std::bit_cast<uint64_t>(1.0));
  SetString(AppendElement(a), "x", 1);
  SetBool(AppendElement(a), true);
  Value* inner = AppendElement(a);
  NewArray(inner);
  EmptyArray(inner);  // "[]": the placeholder goes
  SetNumber(KeyOf(&root, "n"), "12.50", 5);
  // The repeated key replaces the earlier array with the later object.
  Value* again = KeyOf(&root, "a");
  EXPECT_EQ(again, a);
  NewObject(again);
  SetNull(KeyOf(again, "b"));
  Value* c = KeyOf(&root, "c");
  NewObject(NewArray(c));

  Value want;
  want["a"]["b"] = Value();
  want["n"] = Value(Number{"12.50"});
  want["c"] = Value(Value::Array{Value(Value::Object())});
  EXPECT_EQ(root, want);

  Value list;
  Value* first = NewArray(&list);
  SetInt64(first, -7);
  Value* empty = AppendElement(&list);
  NewArray(empty);
  EmptyArray(empty);
  ASSERT_TRUE(empty->if_array());
  EXPECT_TRUE(empty->if_array()->empty());
  EXPECT_GE(empty->if_array()->capacity(), 16u);  // an empty list, not an absent one
  EXPECT_EQ(list, Value(Value::Array{Value(int64_t{-7}), Value(Value::Array{})}));
}

// Appending past the first capacity moves the elements; the slot handed
// out for the new element must be the one the array keeps.
TEST(ValueCallOutsTest, ArraysGrowPastTheirFirstCapacity) {
  Value arr;
  Value* slot = NewArray(&arr);
  for (int i = 0; i < 100; i++) {
    if (i > 0) slot = AppendElement(&arr);
    SetString(NewArray(slot), "v", 1);
    EXPECT_EQ(slot, &arr.if_array()->back());
  }
  ASSERT_EQ(arr.if_array()->size(), 100u);
  for (const Value& v : *arr.if_array()) EXPECT_EQ(v, Value(Value::Array{Value("v")}));
}

// Strings and keys own their bytes: the text may change after the call.
TEST(ValueCallOutsTest, StringsKeysAndNumbersOwnTheirBytes) {
  std::string text = R"(key str 1e400)";
  Value root;
  NewObject(&root);
  Value* v = Key(&root, text.data(), 3);
  SetString(v, text.data() + 4, 3);
  Value* n = Key(&root, text.data() + 4, 3);
  SetNumber(n, text.data() + 8, 5);
  text.assign(text.size(), '#');
  Value want;
  want["key"] = "str";
  want["str"] = Value(Number{"1e400"});
  EXPECT_EQ(root, want);
}

TEST(ValueCallOutsTest, EscapedStringsAndKeys) {
  const struct {
    std::string_view body;
    uint64_t flags;
    int64_t code;  // 0, or the negated parsing error
    std::string_view want;
  } cases[] = {
      {R"(a\tb\u00e9\"\\\/)", 0, 0, "a\tb\xc3\xa9\"\\/"},
      {R"(\ud83d\ude00)", 0, 0, "\xf0\x9f\x98\x80"},
      {R"(x\ud800y)", types::kUnquoteReplaceBad, 0, "x\xef\xbf\xbdy"},
      {R"(x\ud800y)", 0, Neg(types::kErrInvalidUnicode), ""},
      {R"(bad\q)", types::kUnquoteReplaceBad, Neg(types::kErrInvalidEscape), ""},
      {R"(\u12)", types::kUnquoteReplaceBad, Neg(types::kErrEOF), ""},  // the body ends inside the escape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    Value s("before");
    const int64_t code = SetEscaped(&s, c.body.data(), Len(c.body), c.flags);
    if (code != 0) {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(s, Value("before"));  // left as it was
    } else {
      EXPECT_EQ(c.code, 0);
      EXPECT_EQ(s, Value(c.want));
    }

    Value obj;
    NewObject(&obj);
    int64_t kcode = 99;
    Value* m = EscapedKey(&obj, c.body.data(), Len(c.body), c.flags, &kcode);
    EXPECT_EQ(kcode, code);
    if (code != 0) {
      EXPECT_EQ(m, nullptr);
      EXPECT_TRUE(obj.if_object()->empty());
    } else {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m, obj.Find(c.want));
    }
  }
}

TEST(ValueCallOutsTest, NumbersAndBooleansReplaceWhatTheSlotHeld) {
  Value v;
  NewArray(&v);  // replaced below: nothing may leak
  SetFloat64(&v, std::bit_cast<uint64_t>(1.5));
  EXPECT_EQ(v, Value(1.5));
  SetInt64(&v, INT64_MIN);
  EXPECT_EQ(v, Value(INT64_MIN));
  SetBool(&v, false);
  EXPECT_EQ(v, Value(false));
  SetNumber(&v, "-0", 2);
  EXPECT_EQ(v, Value(Number{"-0"}));
}

// A failed decode resets its target: a deep partial tree goes with it
// (the address sanitizer build sees any leak).
TEST(ValueCallOutsTest, ResettingTheTargetDropsAPartialTree) {
  Value root;
  Value* slot = &root;
  for (int i = 0; i < 500; i++) {
    NewObject(slot);
    Value* arr = KeyOf(slot, "k");
    slot = NewArray(arr);
    SetString(AppendElement(arr), "s", 1);
  }
  SetNull(&root);
  EXPECT_TRUE(root.is_null());
}

TEST(ValueCallOutsTest, StubsLoadOnce) {
  auto a = GetValueCallOuts();
  ASSERT_TRUE(a) << a.error().Message();
  auto b = GetValueCallOuts();
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE((*a)->escaped_key.Entry(), 0u);
  EXPECT_NE((*a)->set_null.Entry(), 0u);
}

}  // namespace
}  // namespace brisa::jitdec
