// Typed decoding through generated code into pointers, lists, fixed
// arrays, maps, records and types with their own forms.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brisa/internal/decoder/consts/options.h"
#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/jitdec/driver.h"
#include "brisa/internal/rt/describe.h"
#include "kit/tasks.h"

namespace jitdec_ops_test {

struct Inner {
  int64_t a = 0;
  std::string b;
  bool operator==(const Inner&) const = default;
};
BRISA_DESCRIBE_BEGIN(Inner, "jitdec_ops_test.Inner")
  BRISA_FIELD(a, R"(json:"a")")
  BRISA_FIELD(b, R"(json:"b")")
BRISA_DESCRIBE_END()

struct Record {
  std::string Name;
  int64_t name_x = 0;
  int32_t Aa = 0;
  int32_t aA = 0;
  std::unique_ptr<Inner> ptr;
  std::optional<Inner> opt;
  std::vector<Inner> list;
};
BRISA_DESCRIBE_BEGIN(Record, "jitdec_ops_test.Record")
  BRISA_FIELD(Name, "")
  BRISA_FIELD(name_x, "")
  BRISA_FIELD(Aa, "")
  BRISA_FIELD(aA, "")
  BRISA_FIELD(ptr, R"(json:"ptr")")
  BRISA_FIELD(opt, R"(json:"opt")")
  BRISA_FIELD(list, R"(json:"list")")
BRISA_DESCRIBE_END()

// Each lower-case name has an upper-case twin before it: a key found
// without regard to case would land on the twin.
struct Twins {
  int a8 = 0, b8 = 0, a9 = 0, b9 = 0, a14 = 0, b14 = 0, a17 = 0, b17 = 0, a1 = 0, b1 = 0;
};
BRISA_DESCRIBE_BEGIN(Twins, "jitdec_ops_test.Twins")
  BRISA_FIELD(a8, R"(json:"ABCDEFGH")")
  BRISA_FIELD(b8, R"(json:"abcdefgh")")
  BRISA_FIELD(a9, R"(json:"ABCDEFGHI")")
  BRISA_FIELD(b9, R"(json:"abcdefghi")")
  BRISA_FIELD(a14, R"(json:"ABCDEFGHIJKLMN")")
  BRISA_FIELD(b14, R"(json:"abcdefghijklmn")")
  BRISA_FIELD(a17, R"(json:"ABCDEFGHIJKLMNOPQ")")
  BRISA_FIELD(b17, R"(json:"abcdefghijklmnopq")")
  BRISA_FIELD(a1, R"(json:"A")")
  BRISA_FIELD(b1, R"(json:"a")")
BRISA_DESCRIBE_END()

struct NoFields {
  int hidden = 0;
};
BRISA_DESCRIBE_BEGIN(NoFields, "jitdec_ops_test.NoFields")
BRISA_DESCRIBE_END()

// Own forms that record what they were handed.
struct Raw {
  std::string got;
  kit::Error UnmarshalJSON(std::string_view s) {
    if (s == "\"no\"") return kit::Error::New("raw refused");
    got = std::string(s);
    return {};
  }
};
BRISA_DESCRIBE_BEGIN(Raw, "jitdec_ops_test.Raw")
BRISA_DESCRIBE_END()

struct Text {
  std::string got;
  kit::Error UnmarshalText(std::string_view s) {
    if (s == "bad") return kit::Error::New("text refused");
    got = std::string(s);
    return {};
  }
  bool operator<(const Text& o) const { return got < o.got; }
};
BRISA_DESCRIBE_BEGIN(Text, "jitdec_ops_test.Text")
BRISA_DESCRIBE_END()

struct Hooks {
  Raw raw;
  std::unique_ptr<Raw> raw_ptr;
  Text text;
  std::shared_ptr<Text> text_ptr;
  int64_t after = 0;
};
BRISA_DESCRIBE_BEGIN(Hooks, "jitdec_ops_test.Hooks")
  BRISA_FIELD(raw, R"(json:"raw")")
  BRISA_FIELD(raw_ptr, R"(json:"raw_ptr")")
  BRISA_FIELD(text, R"(json:"text")")
  BRISA_FIELD(text_ptr, R"(json:"text_ptr")")
  BRISA_FIELD(after, R"(json:"after")")
BRISA_DESCRIBE_END()

// Nested deeper than records are inlined: L3 has a decoder of its own.
struct L3 {
  int64_t n = 0;
  int64_t m = 0;
};
BRISA_DESCRIBE_BEGIN(L3, "jitdec_ops_test.L3")
  BRISA_FIELD(n, R"(json:"n")")
  BRISA_FIELD(m, R"(json:"m")")
BRISA_DESCRIBE_END()
struct L2 {
  L3 z;
};
BRISA_DESCRIBE_BEGIN(L2, "jitdec_ops_test.L2")
  BRISA_FIELD(z, R"(json:"z")")
BRISA_DESCRIBE_END()
struct L1 {
  L2 y;
};
BRISA_DESCRIBE_BEGIN(L1, "jitdec_ops_test.L1")
  BRISA_FIELD(y, R"(json:"y")")
BRISA_DESCRIBE_END()
struct L0 {
  L1 x;
  int64_t after = 0;
};
BRISA_DESCRIBE_BEGIN(L0, "jitdec_ops_test.L0")
  BRISA_FIELD(x, R"(json:"x")")
  BRISA_FIELD(after, R"(json:"after")")
BRISA_DESCRIBE_END()

}  // namespace jitdec_ops_test

namespace brisa::jitdec {
namespace {

using namespace jitdec_ops_test;  // NOLINT

template <class T>
Decoded Typed(std::string_view text, T* v, uint64_t flags = 0) {
  static thread_local auto stack = std::make_unique<Stack>();
  return DecodeTypedPointer(text, 0, rt::TypeOf<T>(), v, stack.get(), flags);
}

template <class T>
void Ok(std::string_view text, T* v, uint64_t flags = 0) {
  const Decoded d = Typed(text, v, flags);
  ASSERT_FALSE(d.err) << text << ": " << d.err.Message();
  EXPECT_EQ(d.pos, static_cast<int64_t>(text.size())) << text;
}

std::string Err(const Decoded& d) { return d.err ? d.err.Message() : "ok"; }

TEST(TypedOpsTest, Maps) {
  std::map<std::string, int64_t> m;
  Ok(R"({})", &m);
  EXPECT_TRUE(m.empty());
  m = {{"keep", 1}, {"a", 9}};
  Ok(R"({"a": 2, "b": 3, "a": 4})", &m);
  EXPECT_EQ(m, (std::map<std::string, int64_t>{{"keep", 1}, {"a", 4}, {"b", 3}}));
  Ok(R"(null)", &m);
  EXPECT_TRUE(m.empty());

  std::map<int8_t, int> i8;
  Ok(R"({"127": 1, "-128": 2})", &i8);
  EXPECT_EQ(i8, (std::map<int8_t, int>{{127, 1}, {-128, 2}}));
  // A key beyond its kind's range, or no number of the kind: the pair is
  // skipped, the rest decoded, and the mismatch (at the key's quote, naming
  // the map) is the result.
  for (std::string_view bad : {R"({"128": 1})", R"({"-129": 1})"}) {
    std::map<int8_t, int> e;
    const Decoded d = Typed(bad, &e);
    EXPECT_EQ(Err(d), errors::ErrorMismatch(bad, 1, rt::TypeOf<std::map<int8_t, int>>()).Message()) << bad;
    EXPECT_EQ(d.pos, static_cast<int64_t>(bad.size()));
    EXPECT_TRUE(e.empty());
  }
  std::map<uint8_t, int> u8;
  const std::string text = R"({"1": 1, "x": 2, "3": 3})";
  Decoded d = Typed(text, &u8);
  EXPECT_EQ(Err(d), errors::ErrorMismatch(text, 9, rt::TypeOf<std::map<uint8_t, int>>()).Message());
  EXPECT_EQ(d.pos, static_cast<int64_t>(text.size()));
  EXPECT_EQ(u8, (std::map<uint8_t, int>{{1, 1}, {3, 3}}));

  std::map<float, int> f32;
  Ok(R"({"3.4e38": 1, "-1.5": 2})", &f32);
  EXPECT_EQ(f32, (std::map<float, int>{{3.4e38f, 1}, {-1.5f, 2}}));
  d = Typed(R"({"1e39": 1})", &f32);
  EXPECT_EQ(Err(d), errors::ErrorMismatch(R"({"1e39": 1})", 1, rt::TypeOf<std::map<float, int>>()).Message());

  std::unordered_map<int32_t, int> i32;
  d = Typed(R"({"7 ": 1})", &i32);
  EXPECT_EQ(Err(d), errors::ErrorMismatch(R"({"7 ": 1})", 1, rt::TypeOf<std::unordered_map<int32_t, int>>()).Message());

  // Elements too large for a small map entry decode the same.
  std::map<std::string, std::array<int64_t, 25>> big;
  static_assert(sizeof(big["x"]) == 200);
  const std::string two = R"({"x\u0041": [1, 2], "y": [3]})";
  std::map<std::string, std::array<int64_t, 2>> small;
  Ok(two, &big);
  Ok(two, &small);
  ASSERT_EQ(big.size(), small.size());
  for (const auto& [k, v] : small) {
    ASSERT_EQ(big.count(k), 1u) << k;
    EXPECT_EQ(big[k][0], v[0]) << k;
    EXPECT_EQ(big[k][1], v[1]) << k;
  }
  EXPECT_EQ(small["xA"], (std::array<int64_t, 2>{1, 2}));
  EXPECT_EQ(small["y"], (std::array<int64_t, 2>{3, 0}));
}

TEST(TypedOpsTest, TextKeys) {
  std::map<Text, int> m;
  const std::string text = R"({"a\u0041": 1, "bad": 2})";
  const Decoded d = Typed(text, &m);
  EXPECT_EQ(Err(d), "text refused");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->first.got, "aA");

  std::map<std::shared_ptr<Text>, int> p;
  Ok(R"({"k": 1, "k": 2})", &p);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_NE(p.begin()->first, std::next(p.begin())->first);
}

TEST(TypedOpsTest, ListsAndArrays) {
  // An empty array gives an empty list, whatever the list held.
  std::vector<int64_t> v;
  Ok("[]", &v);
  EXPECT_TRUE(v.empty());
  v = {1, 2, 3};
  Ok(" [ ]", &v);
  EXPECT_TRUE(v.empty());
  Ok("[1, 2, 3, 4, 5]", &v);
  EXPECT_EQ(v, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  Ok("null", &v);
  EXPECT_TRUE(v.empty());

  // The elements a list holds are decoded over: fields the JSON leaves
  // out keep their values; the rest of the list is cut off.
  std::vector<Inner> in{{1, "one"}, {2, "two"}, {3, "three"}};
  Ok(R"([{"a": 5}, {"b": "x"}])", &in);
  EXPECT_EQ(in, (std::vector<Inner>{{5, "one"}, {2, "x"}}));

  std::array<int32_t, 4> a{9, 9, 9, 9};
  Ok("[1, 2]", &a);
  EXPECT_EQ(a, (std::array<int32_t, 4>{1, 2, 0, 0}));
  Ok("[1, 2, 3, 4, 5, [6]]", &a);
  EXPECT_EQ(a, (std::array<int32_t, 4>{1, 2, 3, 4}));
  Ok("[]", &a);
  EXPECT_EQ(a, (std::array<int32_t, 4>{}));
  std::array<std::unique_ptr<int64_t>, 3> ptrs;
  for (auto& p : ptrs) p = std::make_unique<int64_t>(7);
  Ok("[1]", &ptrs);
  ASSERT_NE(ptrs[0], nullptr);
  EXPECT_EQ(*ptrs[0], 1);
  EXPECT_EQ(ptrs[1], nullptr);
  EXPECT_EQ(ptrs[2], nullptr);
  const Decoded d = Typed("[1, 2, 3, 4, {]", &a);
  EXPECT_EQ(Err(d), errors::ErrorWrap("[1, 2, 3, 4, {]", 14, types::kErrInvalidChar).Message());
}

TEST(TypedOpsTest, Records) {
  Record r;
  Ok(R"({"Name": "n", "name_x": 1, "NAME": "N", "AA": 2, "x": {"y": [1]}, "N\u0061me": "esc"})", &r);
  EXPECT_EQ(r.Name, "esc");
  EXPECT_EQ(r.name_x, 1);
  EXPECT_EQ(r.Aa, 2);  // the lower field of the two that fold alike
  EXPECT_EQ(r.aA, 0);

  // Exact names of every length are found before the case-insensitive
  // match is tried.
  Twins t;
  Ok(R"({"abcdefgh": 1, "abcdefghi": 2, "abcdefghijklmnopq": 3, "a": 4, "aBCDEFGH": 5, "abcdefghijklmn": 6})", &t);
  EXPECT_EQ(t.b8, 1);
  EXPECT_EQ(t.b9, 2);
  EXPECT_EQ(t.b17, 3);
  EXPECT_EQ(t.b1, 4);
  EXPECT_EQ(t.a8, 5);
  EXPECT_EQ(t.b14, 6);
  EXPECT_EQ(t.a9 + t.a14 + t.a17 + t.a1, 0);
  Ok(R"({"aA": 7})", &r);
  EXPECT_EQ(r.aA, 7);
  EXPECT_EQ(r.Aa, 2);

  // A repeated key decodes twice, the second on top of the first.
  Ok(R"({"ptr": {"a": 1, "b": "x"}, "ptr": {"a": 2}})", &r);
  ASSERT_NE(r.ptr, nullptr);
  EXPECT_EQ(*r.ptr, (Inner{2, "x"}));
  // An existing pointee is reused; null drops it.
  Inner* before = r.ptr.get();
  Ok(R"({"ptr": {"b": "y"}, "opt": {"a": 3}})", &r);
  EXPECT_EQ(r.ptr.get(), before);
  EXPECT_EQ(*r.ptr, (Inner{2, "y"}));
  EXPECT_EQ(r.opt, (Inner{3, ""}));
  Ok(R"({"ptr": null, "opt": null})", &r);
  EXPECT_EQ(r.ptr, nullptr);
  EXPECT_FALSE(r.opt.has_value());

  // Unknown keys: skipped, or refused by name.
  const std::string unknown = R"({"zz\"": 1})";
  EXPECT_EQ(Err(Typed(unknown, &r, consts::DisallowUnknownFields)), errors::ErrorField("zz\"").Message());
  Ok(unknown, &r);
  NoFields nf;
  Ok(R"({"hidden": 1, "x": [1, {}]})", &nf);
  EXPECT_EQ(nf.hidden, 0);
  EXPECT_EQ(Err(Typed(R"({"hidden": 1})", &nf, consts::DisallowUnknownFields)), errors::ErrorField("hidden").Message());
}

TEST(TypedOpsTest, OwnForms) {
  Hooks h;
  Ok(R"({"raw": {"a": [1, 2]} , "raw_ptr":  [ true ] , "text": "a\u0041", "text_ptr": "t", "after": 1})", &h);
  EXPECT_EQ(h.raw.got, R"({"a": [1, 2]})");
  ASSERT_NE(h.raw_ptr, nullptr);
  EXPECT_EQ(h.raw_ptr->got, "[ true ]");
  EXPECT_EQ(h.text.got, "aA");
  ASSERT_NE(h.text_ptr, nullptr);
  EXPECT_EQ(h.text_ptr->got, "t");
  EXPECT_EQ(h.after, 1);

  // A form's error is the decode's, as it is; malformed values never reach
  // the form.
  EXPECT_EQ(Err(Typed(R"({"raw": "no"})", &h)), "raw refused");
  EXPECT_EQ(Err(Typed(R"({"text": "bad"})", &h)), "text refused");
  // A mismatch inside a nested decoder surfaces once the whole value is
  // decoded.
  L0 l;
  const std::string nested = R"({"x": {"y": {"z": {"n": "s", "m": 2}}}, "after": 3})";
  const Decoded d = Typed(nested, &l);
  EXPECT_EQ(Err(d), errors::ErrorMismatch(nested, 24, rt::TypeOf<int64_t>()).Message());
  EXPECT_EQ(d.pos, static_cast<int64_t>(nested.size()));
  EXPECT_EQ(l.x.y.z.m, 2);
  EXPECT_EQ(l.after, 3);

  h.raw.got = "untouched";
  const std::string bad = R"({"raw": [1, }])";
  EXPECT_EQ(Err(Typed(bad, &h)), errors::ErrorWrap(bad, 12, types::kErrInvalidChar).Message());
  EXPECT_EQ(h.raw.got, "untouched");
}

// Tasks decoding records, maps and lists at once, each into its own
// targets, the first of them compiling the decoders: every one gets the
// same result.
TEST(TypedOpsTest, ConcurrentDecodes) {
  const std::string record =
      R"({"Name": "n", "NAME": "x", "ptr": {"a": 1, "b": "p"}, "list": [{"a": 2}, {"b": "q\u0041"}], "zz": [1]})";
  const std::string map = R"({"k1": [1, 2], "k2": [], "k\"3": [3]})";
  constexpr int kTasks = 8;
  std::vector<std::string> got(kTasks);
  std::vector<kit::Task> tasks;
  for (int k = 0; k < kTasks; k++) {
    tasks.push_back(kit::Go("decode", [&, k] {
      auto stack = std::make_unique<Stack>();
      std::string out;
      for (int round = 0; round < 50; round++) {
        Record r;
        std::map<std::string, std::vector<int64_t>> m;
        const Decoded a = DecodeTypedPointer(record, 0, rt::TypeOf<Record>(), &r, stack.get(), 0);
        const Decoded b = DecodeTypedPointer(map, 0, rt::TypeOf<decltype(m)>(), &m, stack.get(), 0);
        out = Err(a) + Err(b) + r.Name + r.ptr->b + r.list[1].b + std::to_string(r.list[0].a) +
              std::to_string(m["k\"3"][0] + m["k1"][1]) + std::to_string(m.size());
      }
      got[k] = out;
    }));
  }
  for (kit::Task& t : tasks) t.Join();
  for (const std::string& g : got) EXPECT_EQ(g, "okokxpqA253");
}

}  // namespace
}  // namespace brisa::jitdec
