/*
 * Checks the encoder's helper routines against exact expected bytes, and map iteration against a
 * known key order. Raw and Color supply types with their own JSON and text forms, including forms
 * that fail. Small starting buffers push the append routines through their growth paths, and
 * existing content shows that appends keep what was there. SortedKeys walks a map through
 * IteratorStart, IteratorNext and IteratorStop, while SortWithPairs calls the pair sort directly,
 * so large key sets can be compared with std::sort.
 */
#include "brisa/internal/encoder/alg/alg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "brisa/internal/encoder/alg/mapiter.h"
#include "brisa/internal/encoder/options.h"
#include "brisa/internal/encoder/vars/errors.h"
#include "brisa/internal/rt/describe.h"

namespace alg_test {

// A type whose own JSON form is whatever the test sets.
struct Raw {
  std::string json;
  kit::Error err;
  kit::Result<std::string> MarshalJSON() const {
    // A set err wins over json, so one type covers both good output and a failing form.
    if (err) return err;
    return json;
  }
};
BRISA_DESCRIBE_BEGIN(Raw, "alg_test.Raw")
BRISA_DESCRIBE_END()

// A type with a text form, usable as a map key.
struct Color {
  int code = 0;
  kit::Result<std::string> MarshalText() const {
    if (code < 0) return kit::Error::New("bad color");
    static const char* kNames[] = {"red", "green", "blue", "cyan"};
    // Codes wrap around the four names, so 2 and 6 both give blue; negative codes were turned away
    // above.
    return std::string(kNames[code % 4]);
  }
  // std::map needs an order. This one goes by code, which differs from the order of the names, so
  // sorting by text is visible.
  bool operator<(const Color& o) const { return code < o.code; }
};
BRISA_DESCRIBE_BEGIN(Color, "alg_test.Color")
  BRISA_FIELD(code, "")
BRISA_DESCRIBE_END()

}  // namespace alg_test

namespace brisa::alg {
namespace {

using alg_test::Color;
using alg_test::Raw;

std::string Q(std::string_view s, bool dbl) {
  Bytes b;  // starts without storage: growth is part of the test
  Quote(&b, s, dbl);
  return b.Str();
}

TEST(Quote, WritesJsonStrings) {
  EXPECT_EQ(Q("", false), "\"\"");
  // Six characters: the outer quotes and two escaped inner ones.
  EXPECT_EQ(Q("", true), "\"\\\"\\\"\"");
  EXPECT_EQ(Q("a\tb\x01\"c", false), "\"a\\tb\\u0001\\\"c\"");
  // The same string inside a string: one more backslash before each escape.
  EXPECT_EQ(Q("a\tb\x01\"c", true), "\"\\\"a\\\\tb\\\\u0001\\\\\\\"c\\\"\"");
  // The inner quote takes four characters: it is first escaped as \", then both of those
  // characters are escaped again.
  EXPECT_EQ(Q("a\"b", true), "\"\\\"a\\\\\\\"b\\\"\"");
  EXPECT_EQ(Q("\\", false), "\"\\\\\"");
  EXPECT_EQ(Q("\\", true), "\"\\\"\\\\\\\\\\\"\"");
  // Quote passes angle brackets and the invalid UTF-8 byte through; HTML escaping is a separate
  // step.
  EXPECT_EQ(Q("<\xff>", false), "\"<\xff>\"");
}

TEST(Quote, GrowsThroughLongEscapedText) {
  std::string s;
  std::string want = "\"";
  // Every third byte turns into six, so 5000 source bytes give 13337 with the quotes. That is far
  // beyond the n + 3 bytes Quote reserves and leads to further rounds.
  for (int i = 0; i < 5000; i++) {
    s += (i % 3 == 0) ? '\x02' : 'k';
    want += (i % 3 == 0) ? "\\u0002" : "k";
  }
  want += "\"";
  Bytes b(8);
  // Bytes already in the buffer must survive the regrowth.
  b.Append("pre", 3);
  Quote(&b, s, false);
  EXPECT_EQ(b.View(), "pre" + want);
}

TEST(HtmlEscape, EscapesFinishedText) {
  Bytes b;
  HtmlEscape(&b, "{\"a\":\"<&>\xe2\x80\xa8\"}");
  EXPECT_EQ(b.View(), "{\"a\":\"\\u003c\\u0026\\u003e\\u2028\"}");
  std::string many(3000, '<');
  Bytes big(4);
  HtmlEscape(&big, many);
  // The first growth asks for 4564 bytes, well short of the 18000 needed, so escaping has to stop
  // and resume.
  EXPECT_EQ(big.len, 3000 * 6);
}

TEST(Numbers, AppendText) {
  Bytes b;
  F64toa(&b, -0.0);
  b.Push(',');
  F64toa(&b, 0.0);
  b.Push(',');
  // 1e21 is the first power of ten written with an exponent; 1e20 below is still written out in
  // full.
  F64toa(&b, 1e21);
  b.Push(',');
  F64toa(&b, 1e20);
  b.Push(',');
  F64toa(&b, 1e-7);
  b.Push(',');
  F32toa(&b, -0.0f);
  b.Push(',');
  F32toa(&b, 0.1f);
  b.Push(',');
  // The extremes are the longest integers, 20 characters each, and fit the 32 bytes set aside for
  // them.
  I64toa(&b, std::numeric_limits<int64_t>::min());
  b.Push(',');
  U64toa(&b, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(b.View(),
            "0,0,1e+21,100000000000000000000,1e-7,0,0.1,-9223372036854775808,"
            "18446744073709551615");
}

TEST(Valid, ReportsWhereTheValueStartsOrFails) {
  struct Case {
    std::string_view in;
    bool ok;
    int64_t pos;
  };
  // A failure names the offending byte, such as the x at 2 or the bracket at 3 in [1,]. Text that
  // ends too soon gives its length, as with nul at 3, and a valid value gives its start, which is
  // 2 behind two spaces.
  const Case cases[] = {
      {"1 x", false, 2},      {"  [1, 2]  ", true, 2}, {"", false, -1},   {"[1,", false, 3},   {"[1,]", false, 3},
      {"{\"a\":1}", true, 0}, {"\"a\nb\"", false, 2},  {"nul", false, 3}, {" \t\n", false, 3},
  };
  for (const Case& c : cases) {
    ValidResult r = Valid(c.in);
    EXPECT_EQ(r.ok, c.ok) << c.in;
    EXPECT_EQ(r.pos, c.pos) << c.in;
  }
}

TEST(Valid, NumberLiterals) {
  for (std::string_view s : {"0", "-0", "1.5e3", "12", "1E+2", "0.001", "-1.0e-9"}) {
    EXPECT_TRUE(IsValidNumber(s)) << s;
  }
  // Covers a missing digit after the sign, point or exponent, a leading zero, and bytes left over
  // behind a number.
  for (std::string_view s : {"", "-", "01", "1.", ".5", "1e", "+1", "abc", "1.5e3x", " 1", "0x10"}) {
    EXPECT_FALSE(IsValidNumber(s)) << s;
  }
}

TEST(Compact, RemovesInsignificantSpace) {
  Bytes b;
  b.Append("x", 1);
  // The second array element holds an escaped quote, a space and a brace, which must be copied as
  // string content and not read as structure.
  ASSERT_FALSE(Compact(&b, " { \"a b\" : [ 1 , \"\\\" }\" ] ,\n\t\"c\" : { } } "));
  EXPECT_EQ(b.View(), "x{\"a b\":[1,\"\\\" }\"],\"c\":{}}");
  kit::Error err = Compact(&b, "{\"a\" 1}");
  ASSERT_TRUE(err);
  EXPECT_EQ(b.View(), "x{\"a b\":[1,\"\\\" }\"],\"c\":{}}");  // unchanged
  const SyntaxError* se = kit::As<SyntaxError>(err);
  ASSERT_NE(se, nullptr);
  // Index 5 is the 1 that stands where a colon was expected; the space at 4 is skipped.
  EXPECT_EQ(se->Offset(), 5);
  EXPECT_EQ(err.Message(), "invalid character '1' at offset 5");
  // This error code is not the invalid-character one, so the message comes from the parser's own
  // text and the offset.
  EXPECT_EQ(Compact(&b, "\"\\x\"").Message(), "invalid escape char at offset 2");
  EXPECT_EQ(Compact(&b, "[1").Message(), "unexpected end of JSON input");
}

TEST(Indent, StandardLayout) {
  Bytes b;
  ASSERT_FALSE(Indent(&b, "{\"a\":1,\"b\":[true,{},[]],\"c\":{\"d\":\"x y\"}}", "", "\t"));
  EXPECT_EQ(b.View(),
            "{\n\t\"a\": 1,\n\t\"b\": [\n\t\ttrue,\n\t\t{},\n\t\t[]\n\t],\n\t\"c\": {\n\t\t\"d\": "
            "\"x y\"\n\t}\n}");
  Bytes p;
  ASSERT_FALSE(Indent(&p, " [ 1 , 2 ] ", ">", "  "));
  // The prefix follows each line break, so the first line has none, and the closing bracket gets
  // the prefix without an indent.
  EXPECT_EQ(p.View(), "[\n>  1,\n>  2\n>]");
  Bytes s;
  ASSERT_FALSE(Indent(&s, "\"plain\"", "", "\t"));
  EXPECT_EQ(s.View(), "\"plain\"");
  // A failed call must leave the earlier output in place, which the next check confirms.
  EXPECT_TRUE(Indent(&s, "{", "", "\t"));
  EXPECT_EQ(s.View(), "\"plain\"");
}

TEST(Marshalers, JsonFormIsCompactedValidatedOrTakenAsIs) {
  const rt::TypeRecord* t = rt::TypeOf<Raw>();
  Raw spaced{" {\n  \"a\" : [ 1, 2 ]\n} ", {}};
  Bytes b;
  ASSERT_FALSE(EncodeJsonMarshaler(&b, t, &spaced, encoder::CompactMarshaler));
  EXPECT_EQ(b.View(), "{\"a\":[1,2]}");

  b.Clear();
  ASSERT_FALSE(EncodeJsonMarshaler(&b, t, &spaced, 0));
  // Without compaction the result is validated but keeps its own white space.
  EXPECT_EQ(b.View(), spaced.json);

  Raw bad{"{a}", {}};
  b.Clear();
  kit::Error err = EncodeJsonMarshaler(&b, t, &bad, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid Marshaler output json syntax at 1: \"{a}\"");
  // Both failing calls leave the buffer empty, so the unvalidated append below yields exactly {a}.
  EXPECT_TRUE(EncodeJsonMarshaler(&b, t, &bad, encoder::CompactMarshaler));
  ASSERT_FALSE(EncodeJsonMarshaler(&b, t, &bad, encoder::NoValidateJSONMarshaler));
  EXPECT_EQ(b.View(), "{a}");

  Raw tail{"1 2\n", {}};
  err = EncodeJsonMarshaler(&b, t, &tail, 0);
  // The first value is valid by itself; position 2 is the second one. The line break in the output
  // appears as an escape, keeping the message on one line.
  EXPECT_EQ(err.Message(), "invalid Marshaler output json syntax at 2: \"1 2\\n\"");

  kit::Error own = kit::Error::New("cannot marshal");
  Raw failing{"", own};
  b.Clear();
  err = EncodeJsonMarshaler(&b, t, &failing, encoder::CompactMarshaler);
  // The type's own error comes back as the same error, before its empty text could be reported as
  // a syntax error.
  EXPECT_TRUE(kit::Is(err, own));
  EXPECT_TRUE(b.Empty());

  // Through the pointer type: self is the address of a pointer.
  const Raw* ptr = &spaced;
  b.Clear();
  ASSERT_FALSE(EncodeJsonMarshaler(&b, t->PtrTo(), &ptr, encoder::CompactMarshaler));
  EXPECT_EQ(b.View(), "{\"a\":[1,2]}");
}

TEST(Marshalers, TextFormIsQuotedUnlessAskedNotTo) {
  const rt::TypeRecord* t = rt::TypeOf<Color>();
  Color c{2};
  Bytes b;
  ASSERT_FALSE(EncodeTextMarshaler(&b, t, &c, 0));
  b.Push(' ');
  ASSERT_FALSE(EncodeTextMarshaler(&b, t, &c, encoder::NoQuoteTextMarshaler));
  EXPECT_EQ(b.View(), "\"blue\" blue");
  Color bad{-1};
  EXPECT_EQ(EncodeTextMarshaler(&b, t, &bad, 0).Message(), "bad color");
}

TEST(QuoteLiteral, EscapesLikeASourceLiteral) {
  EXPECT_EQ(QuoteLiteral("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\"");
  // The three-byte character is printable and stays, while the stray byte after it becomes a hex
  // escape.
  EXPECT_EQ(QuoteLiteral("\xe4\xb8\xad\xff"), "\"\xe4\xb8\xad\\xff\"");
  EXPECT_EQ(QuoteLiteral("\xc2\xa0\xe2\x80\xa8"), "\"\\u00a0\\u2028\"");
  EXPECT_EQ(QuoteLiteral("\a\b\f\r\v"), "\"\\a\\b\\f\\r\\v\"");
}

// ---- Map iteration ----

template <class M>
std::vector<std::string> SortedKeys(const M& m, kit::Error* err = nullptr) {
  std::vector<std::string> keys;
  auto r = IteratorStart(rt::TypeOf<M>(), &m, encoder::SortMapKeys);
  if (!r) {
    // On failure the key list stays empty and there is no iterator to stop.
    if (err) *err = r.error();
    return keys;
  }
  MapIterator* it = *r;
  while (it->It.Key != nullptr) {
    // In a sorted walk Key points to a MapPair, not to the map's own key. The text is copied so
    // that the list does not depend on the iterator after it stops.
    keys.emplace_back(static_cast<const MapPair*>(it->It.Key)->Key());
    IteratorNext(it);
  }
  IteratorStop(it);
  return keys;
}

TEST(MapIterator, SortsStringAndIntegerKeysByText) {
  std::unordered_map<std::string, int> s = {{"b", 1}, {"a", 2}, {"ab", 3}};
  EXPECT_EQ(SortedKeys(s), (std::vector<std::string>{"a", "ab", "b"}));
  std::map<int32_t, int> i = {{10, 1}, {9, 2}, {-1, 3}};
  // Integers sort as text, not by value: 10 comes before 9 because '1' is less than '9', and the
  // minus sign sorts before digits.
  EXPECT_EQ(SortedKeys(i), (std::vector<std::string>{"-1", "10", "9"}));
  std::map<uint8_t, int> u = {{200, 1}, {3, 2}};
  EXPECT_EQ(SortedKeys(u), (std::vector<std::string>{"200", "3"}));
  // The smallest int64_t has no positive counterpart, which makes it the edge case for writing the
  // digits.
  std::map<int64_t, int> big = {{std::numeric_limits<int64_t>::min(), 1}};
  EXPECT_EQ(SortedKeys(big), (std::vector<std::string>{"-9223372036854775808"}));
}

TEST(MapIterator, ValuesFollowTheirKeys) {
  std::unordered_map<std::string, int> m;
  for (int i = 0; i < 100; i++) m["k" + std::to_string(i)] = i;
  auto r = IteratorStart(rt::TypeOf<decltype(m)>(), &m, encoder::SortMapKeys);
  ASSERT_TRUE(r);
  MapIterator* it = *r;
  int n = 0;
  std::string prev;
  while (it->It.Key != nullptr) {
    std::string key(static_cast<const MapPair*>(it->It.Key)->Key());
    // The number in the key is also its value, so k42 must still lead to 42 after the pairs are
    // reordered.
    EXPECT_EQ(*static_cast<const int*>(it->It.Value), std::stoi(key.substr(1)));
    // Strictly ascending, so a repeated key would fail as well.
    EXPECT_LT(prev, key);
    prev = key;
    n++;
    IteratorNext(it);
  }
  EXPECT_EQ(n, 100);
  EXPECT_EQ(it->It.Value, nullptr);
  IteratorStop(it);
}

TEST(MapIterator, UnsortedWalksTheMapItself) {
  std::map<std::string, int> m = {{"x", 1}, {"y", 2}};
  auto r = IteratorStart(rt::TypeOf<decltype(m)>(), &m, 0);
  ASSERT_TRUE(r);
  MapIterator* it = *r;
  EXPECT_EQ(it->ki, -1);
  std::vector<std::string> keys;
  while (it->It.Key != nullptr) {
    // Unsorted, Key is the address of the key in the map, hence a different cast from the sorted
    // walk.
    keys.push_back(*static_cast<const std::string*>(it->It.Key));
    IteratorNext(it);
  }
  IteratorStop(it);
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y"}));

  // A null map gives an iterator already at its end, and advancing it must leave it there.
  r = IteratorStart(rt::TypeOf<decltype(m)>(), nullptr, encoder::SortMapKeys);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->It.Key, nullptr);
  IteratorNext(*r);
  EXPECT_EQ((*r)->It.Key, nullptr);
  IteratorStop(*r);

  std::map<std::string, int> empty;
  r = IteratorStart(rt::TypeOf<decltype(empty)>(), &empty, encoder::SortMapKeys);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->It.Key, nullptr);
  IteratorStop(*r);
}

TEST(MapIterator, KeysOfOtherKinds) {
  std::map<Color, int> colors = {{Color{0}, 1}, {Color{1}, 2}, {Color{2}, 3}};
  // The map holds red, green, blue by code; the expected order follows the text form.
  EXPECT_EQ(SortedKeys(colors), (std::vector<std::string>{"blue", "green", "red"}));
  std::map<Color, int> bad_color = {{Color{-1}, 1}};
  kit::Error err;
  EXPECT_TRUE(SortedKeys(bad_color, &err).empty());
  EXPECT_EQ(err.Message(), "bad color");

  std::map<bool, int> bools = {{true, 1}, {false, 2}};
  EXPECT_EQ(SortedKeys(bools), (std::vector<std::string>{"false", "true"}));
  std::map<double, int> floats = {{1.5, 1}, {-0.0, 2}, {1e21, 3}};
  // Negative zero is written as 0, and 1.5 precedes 1e+21 because '.' sorts before 'e'.
  EXPECT_EQ(SortedKeys(floats), (std::vector<std::string>{"0", "1.5", "1e+21"}));
  std::map<double, int> nan = {{std::nan(""), 1}};
  err = {};
  SortedKeys(nan, &err);
  EXPECT_TRUE(kit::Is(err, vars::ErrFloatNaNInf()));

  std::map<std::complex<double>*, int> odd;
  std::complex<double> c;
  odd[&c] = 1;
  // Cleared so that the NaN error from the previous case cannot be mistaken for this one.
  err = {};
  SortedKeys(odd, &err);
  EXPECT_EQ(err.Message(), "json: unsupported type: *complex128");
}

std::vector<std::string> SortWithPairs(const std::vector<std::string>& keys) {
  // Sized up front because ptrs keeps addresses into it, which a reallocation would break. The
  // pairs borrow their bytes from keys.
  std::vector<MapPair> pairs(keys.size());
  std::vector<MapPair*> ptrs;
  for (size_t i = 0; i < keys.size(); i++) {
    pairs[i].kp = keys[i].data();
    pairs[i].kn = static_cast<int64_t>(keys[i].size());
    ptrs.push_back(&pairs[i]);
  }
  SortPairs(ptrs.data(), ptrs.size());
  std::vector<std::string> out;
  for (MapPair* p : ptrs) out.emplace_back(p->Key());
  return out;
}

TEST(MapIterator, SortsLargeSetsWithSharedPrefixes) {
  // A fixed seed gives the same keys on each run.
  std::mt19937 rng(1);
  // Sizes around the insertion-sort limit and the pivot's three-median
  // limit, keys sharing long prefixes (which also runs into the depth
  // limit and the heap-sort fallback), duplicates and prefix keys.
  for (size_t n : {2u, 11u, 12u, 40u, 41u, 100u, 1000u, 5000u}) {
    for (int variant = 0; variant < 3; variant++) {
      std::vector<std::string> keys;
      for (size_t i = 0; i < n; i++) {
        std::string k = variant == 0 ? "" : std::string(variant == 1 ? 60 : 5, 'p');
        size_t len = rng() % 6;
        // Tails of zero to five bytes from four values allow 1365 distinct keys, so a set of 5000
        // must contain duplicates. The \xff byte checks that bytes compare as unsigned.
        for (size_t j = 0; j < len; j++) k += static_cast<char>("ab\x01\xff"[rng() % 4]);
        keys.push_back(k);
      }
      std::vector<std::string> want = keys;
      std::sort(want.begin(), want.end(),
                [](const std::string& a, const std::string& b) { return std::string_view(a) < std::string_view(b); });
      ASSERT_EQ(SortWithPairs(keys), want) << "n=" << n << " variant=" << variant;
    }
  }
}

TEST(MapIterator, PooledIteratorsComeBackClean) {
  std::unordered_map<int, int> a = {{3, 0}, {1, 0}, {2, 0}};
  EXPECT_EQ(SortedKeys(a), (std::vector<std::string>{"1", "2", "3"}));
  // Fewer keys than the walk before, so pairs left over from it would show up here.
  std::unordered_map<int, int> b = {{5, 0}};
  EXPECT_EQ(SortedKeys(b), (std::vector<std::string>{"5"}));
  std::map<std::string, int> c = {{"only", 1}};
  auto r = IteratorStart(rt::TypeOf<decltype(c)>(), &c, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->ki, -1);
  // An unsorted walk after sorted ones must not find their pairs in kv.
  EXPECT_TRUE((*r)->kv.empty());
  IteratorStop(*r);
}

}  // namespace
}  // namespace brisa::alg
