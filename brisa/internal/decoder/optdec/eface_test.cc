/*
 * Checks that parsed JSON turns into the right dynamic values, lists and maps, and that errors
 * carry the right type and position. Some tests go through DecodeValue, which takes the caller's
 * whole text and a moving position; others parse into a Context and run one conversion on its root
 * node, where positions count from the parsed text. Several list and map tests start from filled
 * destinations, because what happens to old contents is part of the behavior being checked.
 */
#include "brisa/internal/decoder/optdec/eface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/rt/describe.h"

namespace brisa::optdec {
namespace {

using Arr = brisa::Value::Array;
using Obj = brisa::Value::Object;

// A decoding error is reported by a non-fatal EXPECT, so v is still returned and the caller's
// comparison runs as well. The final pos is dropped, so text after the value would go unnoticed
// here.
brisa::Value Decode(std::string_view text, consts::Options opts = 0) {
  int64_t pos = 0;
  brisa::Value v;
  kit::Error err = DecodeValue(text, &pos, opts, &v);
  EXPECT_FALSE(err) << err.Message();
  return v;
}

const errors::MismatchTypeError* Mismatch(const kit::Error& err) { return kit::As<errors::MismatchTypeError>(err); }

TEST(AsEface, ScalarsAndContainers) {
  brisa::Value v = Decode(R"({"n":null,"t":true,"f":false,"s":"x\u00e9","a":[1,{}],"o":{"k":[]}})");
  brisa::Value want =
      Obj{{"n", brisa::Value()},   {"t", true}, {"f", false}, {"s", "x\xc3\xa9"}, {"a", Arr{1.0, Obj{}}},
          {"o", Obj{{"k", Arr{}}}}};
  EXPECT_EQ(v, want);
}

TEST(AsEface, NumbersByOption) {
  EXPECT_EQ(Decode("[1,-2,3.5]"), brisa::Value(Arr{1.0, -2.0, 3.5}));
  EXPECT_EQ(Decode("[1,-2,3.5]", consts::UseNumber),
            brisa::Value(Arr{brisa::Number{"1"}, brisa::Number{"-2"}, brisa::Number{"3.5"}}));
  // Only the integers change type under UseInt64, so one list may mix int64_t and double.
  EXPECT_EQ(Decode("[1,-2,3.5]", consts::UseInt64), brisa::Value(Arr{int64_t{1}, int64_t{-2}, 3.5}));
  // Above the largest signed value an integer stays a float.
  EXPECT_EQ(Decode("18446744073709551615", consts::UseInt64), brisa::Value(18446744073709551615.0));
  // Number text is kept exactly as written.
  EXPECT_EQ(Decode("1.50e+400", consts::UseNumber), brisa::Value(brisa::Number{"1.50e+400"}));
  // "-0" keeps its sign as a float; as an integer it is 0.
  for (std::string_view text : {"-0", "[-0]", R"({"a":-0})"}) {
    SCOPED_TRACE(text);
    // v is a named local because zero points into it. The sign needs signbit, since -0.0 == 0.0
    // holds for doubles.
    const brisa::Value v = Decode(text);
    const brisa::Value* zero = v.is_array() ? &v.if_array()->at(0) : v.is_object() ? v.Find("a") : &v;
    ASSERT_TRUE(zero != nullptr && zero->is_double());
    EXPECT_TRUE(std::signbit(*zero->if_double()));
  }
  EXPECT_EQ(Decode("-0", consts::UseInt64), brisa::Value(int64_t{0}));
  EXPECT_EQ(Decode("-0", consts::UseNumber), brisa::Value(brisa::Number{"-0"}));
}

TEST(AsEface, DuplicateKeysKeepTheLastValue) {
  // The second object replaces the first instead of merging with it, so "x" must be gone.
  EXPECT_EQ(Decode(R"({"a":{"x":1},"a":{"y":2}})"), brisa::Value(Obj{{"a", Obj{{"y", 2.0}}}}));
}

TEST(AsEface, InvalidUTF8IsReplacedWhenAsked) {
  // The literals are split because a hex escape takes every hex digit that follows: "\xffb" would
  // be read as one escape, not as the byte FF and the letter b.
  const std::string text =
      "{\"k\xfe\":\"a\xff"
      "b\"}";
  EXPECT_EQ(Decode(text, consts::CompatOptions), brisa::Value(Obj{{"k\xef\xbf\xbd",
                                                                   "a\xef\xbf\xbd"
                                                                   "b"}}));
  EXPECT_EQ(Decode(text), brisa::Value(Obj{{"k\xfe",
                                            "a\xff"
                                            "b"}}));
}

TEST(AsEface, StringsOutliveTheParser) {
  brisa::Value v;
  {
    // One string is plain and one has an escape, so both places a string's text can come from are
    // covered: the JSON text and the buffer of unescaped text.
    std::string text = R"(["plain","esc\n"])";
    int64_t pos = 0;
    ASSERT_FALSE(DecodeValue(text, &pos, 0, &v));
    // Overwriting with the same length means a value that still pointed into the source would now
    // show '#'.
    text.assign(text.size(), '#');
  }
  // Reuse the pooled parser to overwrite its buffers.
  Decode(R"(["zzzzzzzzzzzzzzzzzzzzzzzz"])");
  EXPECT_EQ(v, brisa::Value(Arr{"plain", "esc\n"}));
}

// A dynamic value takes 4,095 levels; the 4,096th is the nesting error.
TEST(AsEface, DeepNestingNeedsNoRecursion) {
  int64_t pos = 0;
  brisa::Value deeper;
  // An error converts to true, so this demands a failure.
  EXPECT_TRUE(DecodeValue(std::string(4096, '[') + "1" + std::string(4096, ']'), &pos, 0, &deeper));
  std::string text = std::string(4095, '[') + "1" + std::string(4095, ']');
  brisa::Value v = Decode(text);
  const brisa::Value* cur = &v;
  int depth = 0;
  while (cur->is_array()) {
    cur = &(*cur->if_array())[0];
    depth++;
  }
  EXPECT_EQ(depth, 4095);
  EXPECT_EQ(*cur, brisa::Value(1.0));
}

TEST(AsEface, FastPathGivesTheSameValues) {
  const std::string text = R"({"a":[1,2.5,"s",{"b":[[],{}],"c":null}],"d":{"e":"f\t"},"a2":[true,false]})";
  // UseInt64 is left out because the non-recursive path does not serve it.
  for (consts::Options opts : {consts::Options{0}, consts::UseNumber}) {
    Context ctx;
    ASSERT_FALSE(ctx.Parse(text, 0, opts, rt::TypeOf<brisa::Value>()));
    brisa::Value slow, fast;
    // Each conversion moves its own cursor, so both start at the root; the checks below want both
    // on the node after the whole value.
    Node c1 = ctx.Root(), c2 = ctx.Root();
    ASSERT_FALSE(AsEfaceFallback(ctx, &c1, &slow));
    ASSERT_FALSE(AsEfaceFast(ctx, &c2, &fast));
    EXPECT_EQ(slow, fast);
    EXPECT_EQ(c1, ctx.Root().Next());
    EXPECT_EQ(c2, ctx.Root().Next());
  }
}

TEST(DecodeValue, AdvancesPastTheValueAndRelocatesErrors) {
  const std::string text = "xx {\"a\":[1,]}";
  int64_t pos = 0;
  brisa::Value v;
  pos = 3;
  kit::Error err = DecodeValue("xx [1] ", &pos, 0, &v);
  ASSERT_FALSE(err);
  // The array fills indexes 3 to 5, so pos stops at 6 and the trailing space stays unread.
  EXPECT_EQ(pos, 6);
  EXPECT_EQ(v, brisa::Value(Arr{1.0}));
  pos = 3;
  err = DecodeValue(text, &pos, 0, &v);
  const errors::SyntaxError* se = kit::As<errors::SyntaxError>(err);
  ASSERT_NE(se, nullptr);
  // The object starts at 3 and the ']' is at index 8 within it, giving 8 + 3 = 11.
  EXPECT_EQ(se->Pos, 11);  // the ']' in the whole text
  EXPECT_EQ(se->Src, text);
  EXPECT_EQ(se->Msg, "invalid chars");
}

TEST(DecodeValue, CorrectedTextIsHandedBack) {
  const std::string text = "[\"\xff\"] ";
  int64_t pos = 0;
  brisa::Value v;
  std::string corrected;
  ASSERT_FALSE(DecodeValue(text, &pos, consts::ValidateString, &v, &corrected));
  EXPECT_EQ(corrected, "[\"\xef\xbf\xbd\"] ");
  // The one bad byte becomes three, so the array grows from 5 to 7 bytes and pos counts in the
  // corrected text.
  EXPECT_EQ(pos, 7);
}

// Parses text and runs fn on the root node.
template <class Fn>
kit::Error OnRoot(std::string_view text, Fn fn) {
  Context ctx;
  kit::Error err = ctx.Parse(text, 0, 0, nullptr);
  EXPECT_FALSE(err);
  if (err) return err;
  Node c = ctx.Root();
  kit::Error r = fn(ctx, &c);
  // Checked for failing conversions too: the cursor must pass the whole value even on a mismatch,
  // or the caller would go on reading from inside it.
  EXPECT_EQ(c, ctx.Root().Next());
  return r;
}

TEST(AsSlice, BadElementLeavesItsSlotAndReportsFirstError) {
  // Four old entries shrink to three. Slot 1 keeps its 8 because "x" is rejected, and the 3 after
  // it is still stored.
  std::vector<int64_t> dst = {7, 8, 9, 10};
  kit::Error err = OnRoot(R"([1,"x",3])", [&](const Context& ctx, Node* c) { return AsSliceI64(ctx, c, &dst); });
  EXPECT_EQ(dst, (std::vector<int64_t>{1, 8, 3}));
  ASSERT_NE(Mismatch(err), nullptr);
  // Index 3 is the opening quote of "x", not its first character.
  EXPECT_EQ(Mismatch(err)->Pos, 3);
  EXPECT_EQ(Mismatch(err)->Type, rt::TypeOf<int64_t>());
}

TEST(AsSlice, RangesOfNarrowIntegers) {
  std::vector<int32_t> i32;
  kit::Error err = OnRoot("[2147483647,-2147483648,2147483648]",
                          [&](const Context& ctx, Node* c) { return AsSliceI32(ctx, c, &i32); });
  // Both limits fit and 2147483648 is one too large; its slot is new, so it holds 0. That number
  // starts at index 24.
  EXPECT_EQ(i32, (std::vector<int32_t>{2147483647, -2147483648, 0}));
  ASSERT_NE(Mismatch(err), nullptr);
  EXPECT_EQ(Mismatch(err)->Pos, 24);

  std::vector<uint32_t> u32;
  // Two elements fail, 4294967296 at index 12 and -1 at index 23; only the first is reported.
  err = OnRoot("[4294967295,4294967296,-1]", [&](const Context& ctx, Node* c) { return AsSliceU32(ctx, c, &u32); });
  EXPECT_EQ(u32, (std::vector<uint32_t>{4294967295u, 0, 0}));
  EXPECT_EQ(Mismatch(err)->Pos, 12);

  std::vector<uint64_t> u64;
  EXPECT_FALSE(OnRoot("[18446744073709551615]", [&](const Context& ctx, Node* c) { return AsSliceU64(ctx, c, &u64); }));
  EXPECT_EQ(u64, std::vector<uint64_t>{UINT64_MAX});

  std::vector<std::string> strs;
  // The inner list must be skipped as a whole, or its numbers would be taken for further elements
  // and "b" would miss slot 2.
  err = OnRoot(R"(["a",[1,2],"b"])", [&](const Context& ctx, Node* c) { return AsSliceString(ctx, c, &strs); });
  EXPECT_EQ(strs, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Mismatch(err)->Type, rt::TypeOf<std::string>());

  // Here the container itself does not fit, so the error names the vector type rather than the
  // element type.
  err = OnRoot(R"({"a":1})", [&](const Context& ctx, Node* c) { return AsSliceString(ctx, c, &strs); });
  ASSERT_NE(Mismatch(err), nullptr);
  EXPECT_EQ(Mismatch(err)->Type, rt::TypeOf<std::vector<std::string>>());
}

TEST(AsSlice, EfaceListFillsEveryElement) {
  brisa::Value::Array dst;
  EXPECT_FALSE(OnRoot(R"([1,"a",null])", [&](const Context& ctx, Node* c) { return AsSliceEface(ctx, c, &dst); }));
  EXPECT_EQ(dst, (Arr{1.0, "a", brisa::Value()}));
}

TEST(AsMap, EfaceMapKeepsEntriesTheDocumentDoesNotName) {
  // "old" must survive, "a" must be overwritten, and "b\n" is added under its unescaped key.
  Obj dst{{"old", "kept"}, {"a", "replaced"}};
  EXPECT_FALSE(
      OnRoot(R"({"a":1,"b\n":[true]})", [&](const Context& ctx, Node* c) { return AsMapEface(ctx, c, &dst); }));
  EXPECT_EQ(dst, (Obj{{"old", "kept"}, {"a", 1.0}, {"b\n", Arr{true}}}));
  kit::Error err = OnRoot("[1]", [&](const Context& ctx, Node* c) { return AsMapEface(ctx, c, &dst); });
  ASSERT_NE(Mismatch(err), nullptr);
  EXPECT_EQ(Mismatch(err)->Type, rt::TypeOf<Obj>());
}

TEST(AsMap, StringMapStoresEmptyTextForANonString) {
  std::map<std::string, std::string> dst;
  // Index 13 is the '{' of the value of "b". Its members are skipped, so "d" is still stored under
  // its own key.
  kit::Error err = OnRoot(R"({"a":"x","b":{"c":1},"d":"y"})",
                          [&](const Context& ctx, Node* c) { return AsMapString(ctx, c, &dst); });
  EXPECT_EQ(dst, (std::map<std::string, std::string>{{"a", "x"}, {"b", ""}, {"d", "y"}}));
  ASSERT_NE(Mismatch(err), nullptr);
  EXPECT_EQ(Mismatch(err)->Pos, 13);
}

TEST(AsSliceBytes, Base64) {
  std::string dst;
  // Four characters with one '=' give two bytes. The '!' further down is outside the base64
  // alphabet.
  EXPECT_FALSE(OnRoot(R"("AQI=")", [&](const Context& ctx, Node* c) { return AsSliceBytes(ctx, c, &dst); }));
  EXPECT_EQ(dst, std::string("\x01\x02"));
  kit::Error err = OnRoot(R"("A!I=")", [&](const Context& ctx, Node* c) { return AsSliceBytes(ctx, c, &dst); });
  ASSERT_NE(Mismatch(err), nullptr);
  err = OnRoot("[1]", [&](const Context& ctx, Node* c) { return AsSliceBytes(ctx, c, &dst); });
  ASSERT_NE(Mismatch(err), nullptr);
}

TEST(Relocate, FillsSourceAndShiftsPosition) {
  // Position 1 in a text that begins at 2 becomes 3, where the number 1 stands in the whole text.
  kit::Error err = Relocate(errors::ErrorMismatch("", 1, rt::TypeOf<int64_t>()), "ab[1,\"x\"]", 2);
  ASSERT_NE(Mismatch(err), nullptr);
  EXPECT_EQ(Mismatch(err)->Pos, 3);
  EXPECT_EQ(Mismatch(err)->Src, "ab[1,\"x\"]");
  EXPECT_EQ(err.Message().rfind("Mismatch type int64 with value number", 0), 0u);
}

TEST(DecodeValue, PooledParsersServeConcurrentCallers) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and the vector is sized before they start, so no lock is
  // needed; the counts are read after the joins.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 200; i++) {
        // The escape makes each decode use unescaped text, and t and i vary the content, so
        // buffers mixed up between threads would show as a wrong value.
        const std::string text = "{\"t\":" + std::to_string(t) + ",\"s\":\"v\\n" + std::to_string(i) + "\"}";
        int64_t pos = 0;
        brisa::Value v;
        if (!DecodeValue(text, &pos, consts::CompatOptions, &v).ok() ||
            !(v == brisa::Value(Obj{{"t", double(t)}, {"s", "v\n" + std::to_string(i)}}))) {
          bad[static_cast<size_t>(t)]++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace brisa::optdec
