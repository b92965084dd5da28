// The two decoding back ends side by side, as the codec calls them: the
// machine-code decoder (JitBackEnd) and the document-tree decoder
// (OptDecBackEnd) give the same error text (with its position), the same
// end position and the same value for the same text, bits and target. Rows
// that the document-tree decoder reads by its own rules are marked, and
// must differ.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/api.h"
#include "brisa/internal/decoder/api/decoder.h"
#include "brisa/internal/decoder/consts/options.h"
#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/jitdec/backend.h"
#include "brisa/internal/decoder/jitdec/backend_diff_test_util.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/value.h"

namespace jitdec_backend_diff_test {

// Fields of the kinds whose texts the back ends once read differently;
// "after" shows whether decoding went on past a bad field.
struct Fields {
  int8_t i8 = 0;
  float f32 = 0;
  std::vector<uint8_t> b;
  bool sb = false;
  int64_t si = 0;
  double sf = 0;
  brisa::Number n;
  std::map<double, int64_t> fm;
  std::map<int64_t, int64_t> im;
  std::map<int32_t, int64_t> i32m;
  std::map<int8_t, int64_t> i8m;
  brisa::Value any;
  int64_t after = 0;
};
BRISA_DESCRIBE_BEGIN(Fields, "jitdec_backend_diff_test.Fields")
  BRISA_FIELD(i8, R"(json:"i8")")
  BRISA_FIELD(f32, R"(json:"f32")")
  BRISA_FIELD(b, R"(json:"b")")
  BRISA_FIELD(sb, R"(json:"sb,string")")
  BRISA_FIELD(si, R"(json:"si,string")")
  BRISA_FIELD(sf, R"(json:"sf,string")")
  BRISA_FIELD(n, R"(json:"n")")
  BRISA_FIELD(fm, R"(json:"fm")")
  BRISA_FIELD(im, R"(json:"im")")
  BRISA_FIELD(i32m, R"(json:"i32m")")
  BRISA_FIELD(i8m, R"(json:"i8m")")
  BRISA_FIELD(any, R"(json:"any")")
  BRISA_FIELD(after, R"(json:"after")")
BRISA_DESCRIBE_END()

struct Elem {
  int64_t a = 0;
  int64_t b = 0;
};
BRISA_DESCRIBE_BEGIN(Elem, "jitdec_backend_diff_test.Elem")
  BRISA_FIELD(a, R"(json:"a")")
  BRISA_FIELD(b, R"(json:"b")")
BRISA_DESCRIBE_END()

// Records inside records, lists, pointers and maps, and a recursive one
// (its own elements get a decoder of their own).
struct Inner {
  int64_t x = 0;
  int64_t y = 0;
};
BRISA_DESCRIBE_BEGIN(Inner, "jitdec_backend_diff_test.Inner")
  BRISA_FIELD(x, R"(json:"x")")
  BRISA_FIELD(y, R"(json:"y")")
BRISA_DESCRIBE_END()

// An own form that refuses the string "no".
struct Refuser {
  kit::Error UnmarshalJSON(std::string_view s) { return s == "\"no\"" ? kit::Error::New("refused") : kit::Error(); }
};
BRISA_DESCRIBE_BEGIN(Refuser, "jitdec_backend_diff_test.Refuser")
BRISA_DESCRIBE_END()

struct Tree {
  int64_t v = 0;
  Refuser r;
  std::vector<Tree> kids;
};
BRISA_DESCRIBE_BEGIN(Tree, "jitdec_backend_diff_test.Tree")
  BRISA_FIELD(v, R"(json:"v")")
  BRISA_FIELD(r, R"(json:"r")")
  BRISA_FIELD(kids, R"(json:"kids")")
BRISA_DESCRIBE_END()

struct Outer {
  int8_t i8 = 0;
  Inner a;
  std::vector<Inner> l;
  std::unique_ptr<Inner> p;
  std::map<std::string, Inner> m;
  Tree t;
  int64_t after = 0;
};
BRISA_DESCRIBE_BEGIN(Outer, "jitdec_backend_diff_test.Outer")
  BRISA_FIELD(i8, R"(json:"i8")")
  BRISA_FIELD(a, R"(json:"a")")
  BRISA_FIELD(l, R"(json:"l")")
  BRISA_FIELD(p, R"(json:"p")")
  BRISA_FIELD(m, R"(json:"m")")
  BRISA_FIELD(t, R"(json:"t")")
  BRISA_FIELD(after, R"(json:"after")")
BRISA_DESCRIBE_END()

// Interfaces with methods that hold a pointer to a value (or, by_value, a
// value itself), and the values they hold.
struct Circle {
  int64_t r = 0;
  int64_t d = 0;
};
BRISA_DESCRIBE_BEGIN(Circle, "jitdec_backend_diff_test.Circle")
  BRISA_FIELD(r, R"(json:"r")")
  BRISA_FIELD(d, R"(json:"d")")
BRISA_DESCRIBE_END()

// Own forms that keep what they are handed.
struct OwnJSON {
  std::string got;
  kit::Error UnmarshalJSON(std::string_view s) {
    got = "json " + std::string(s);
    return {};
  }
  kit::Result<std::string> MarshalJSON() const { return brisa::PlainConfig.Marshal(got); }
};
BRISA_DESCRIBE_BEGIN(OwnJSON, "jitdec_backend_diff_test.OwnJSON")
BRISA_DESCRIBE_END()

struct OwnText {
  std::string got;
  kit::Error UnmarshalText(std::string_view s) {
    got = "text " + std::string(s);
    return {};
  }
  kit::Result<std::string> MarshalJSON() const { return brisa::PlainConfig.Marshal(got); }
};
BRISA_DESCRIBE_BEGIN(OwnText, "jitdec_backend_diff_test.OwnText")
BRISA_DESCRIBE_END()

template <class T>
struct Holder {
  std::unique_ptr<T> p;
  T v;
  bool by_value = false;
  Holder() = default;
  Holder(const Holder& o) : p(o.p ? std::make_unique<T>(*o.p) : nullptr), v(o.v), by_value(o.by_value) {}
  Holder& operator=(const Holder& o) {
    p = o.p ? std::make_unique<T>(*o.p) : nullptr;
    v = o.v;
    by_value = o.by_value;
    return *this;
  }
  brisa::rt::AnyValue Held() {
    return by_value ? brisa::rt::AnyValue{brisa::rt::TypeOf<T>(), &v}
                    : brisa::rt::AnyValue{brisa::rt::TypeOf<std::unique_ptr<T>>(), &p};
  }
  kit::Result<std::string> MarshalJSON() const {
    if (by_value) return brisa::PlainConfig.Marshal(v);
    return p ? brisa::PlainConfig.Marshal(*p) : kit::Result<std::string>(std::string("null"));
  }
};
BRISA_DESCRIBE_INTERFACE(Holder<Circle>, "jitdec_backend_diff_test.Shape", 1)
BRISA_DESCRIBE_INTERFACE(Holder<OwnJSON>, "jitdec_backend_diff_test.JSONer", 1)
BRISA_DESCRIBE_INTERFACE(Holder<OwnText>, "jitdec_backend_diff_test.Texter", 1)

// An interface that does not say what it holds.
struct Opaque {
  kit::Result<std::string> MarshalJSON() const { return std::string("{}"); }
};
BRISA_DESCRIBE_INTERFACE(Opaque, "jitdec_backend_diff_test.Opaque", 1)

struct Holders {
  Holder<Circle> s;
  Holder<OwnJSON> j;
  Holder<OwnText> t;
  Opaque o;
  int64_t after = 0;
};
BRISA_DESCRIBE_BEGIN(Holders, "jitdec_backend_diff_test.Holders")
  BRISA_FIELD(s, R"(json:"s")")
  BRISA_FIELD(j, R"(json:"j")")
  BRISA_FIELD(t, R"(json:"t")")
  BRISA_FIELD(o, R"(json:"o")")
  BRISA_FIELD(after, R"(json:"after")")
BRISA_DESCRIBE_END()

}  // namespace jitdec_backend_diff_test

namespace brisa::jitdec {
namespace {

using jitdec_backend_diff_test::Circle;
using jitdec_backend_diff_test::Elem;
using jitdec_backend_diff_test::Fields;
using jitdec_backend_diff_test::Holders;
using jitdec_backend_diff_test::Outer;
using jitdec_backend_diff_test::OwnJSON;
using jitdec_backend_diff_test::OwnText;

enum class Expect { kSame, kDiffer };

// Decodes text with both back ends (with no option bits and with the
// agent's) and holds them to expect.
template <class T>
void Row(const std::string& text, Expect expect = Expect::kSame, const T& init = T{},
         std::vector<consts::Options> flags = {0, consts::CompatOptions}) {
  for (consts::Options f : flags) {
    SCOPED_TRACE(testing::Message() << rt::TypeOf<T>()->String() << " " << testing::PrintToString(text) << " flags "
                                    << f);
    const Outcome jit = DecodeWith<T>(JitBackEnd(), text, f, &init);
    const Outcome tree = DecodeWith<T>(api::OptDecBackEnd(), text, f, &init);
    const bool same = jit.err == tree.err && jit.pos == tree.pos && jit.value == tree.value;
    if (expect == Expect::kSame) {
      EXPECT_TRUE(same) << "jit:  " << Show(jit) << "\ntree: " << Show(tree);
    } else {
      EXPECT_FALSE(same) << "both: " << Show(jit);
    }
  }
}

// Text that is not JSON is refused by both, with the same error.
TEST(BackEndDiffTest, InvalidTextIsRefusedAlike) {
  Row<std::array<int64_t, 2>>("[1,2,]");
  Row<std::array<int64_t, 2>>("[1,2 ,]");
  Row<std::array<int64_t, 2>>("[1,2,3]");
  Row<std::array<int64_t, 2>>("[1]");
  for (const char* body : {"\t1", "1\t", "1\n", "\r1", "1\r2"}) {
    Row<Fields>(std::string(R"({"si":")") + body + R"(","after":5})");
    Row<Fields>(std::string(R"({"sf":")") + body + R"(","after":5})");
    Row<Fields>(std::string(R"({"n":")") + body + R"(","after":5})");
    Row<Number>(std::string("\"") + body + "\"");
  }
  for (const char* body : {" 1", "  1", "1 ", "\\u00311"}) {
    Row<Fields>(std::string(R"({"si":")") + body + R"(","after":5})");
    Row<Fields>(std::string(R"({"sf":")") + body + R"(","after":5})");
  }
}

// Quoted scalars that start like a literal or a number and go on are
// values of the wrong type, not broken text: decoding goes on.
TEST(BackEndDiffTest, QuotedScalarsThatGoOnAreMismatches) {
  for (const char* v : {"maybe", "truex", "true ", "nul", "fals", "t"}) {
    Row<Fields>(std::string(R"({"sb":")") + v + R"(","after":5})");
  }
  for (const char* v : {"1x", "-", "1.5", "1e3", "01", "--1", "1,2"}) {
    Row<Fields>(std::string(R"({"si":")") + v + R"(","after":5})");
    Row<Fields>(std::string(R"({"sf":")") + v + R"(","after":5})");
  }
  for (const char* v : {"4:", "4,2", "4e", "02", "-", "1.", ".5", "4 "}) {
    Row<Fields>(std::string(R"({"n":")") + v + R"(","after":5})");
  }
}

TEST(BackEndDiffTest, ValuesOutsideTheirTypeAreMismatches) {
  Row<Fields>(R"({"i8":300,"after":5})");
  Row<Fields>(R"({"i8":-129,"after":5})");
  Row<Fields>(R"({"i8":1.5,"after":5})");
  Row<Fields>(R"({"f32":1e39,"after":5})");
  Row<Fields>(R"({"f32":-1e39,"after":5})");
  Row<Fields>(R"({"f32":3.4028235e38,"after":5})");
  Row<Fields>(R"({"b":"!!!","after":5})");
  Row<Fields>(R"({"b":"AQI","after":5})");
  Row<Fields>(R"({"b":"\u0041QID","after":5})");
  Row<Fields>(R"({"b":"AQ\u003d\u003d","after":5})");
  Row<Fields>(R"({"b":"AQ==","b":null,"after":5})");
  Row<Fields>(R"({"b":"AQ==","b":"","after":5})");
  Row<Fields>(R"({"b":null,"after":5})");
  Row<Fields>(R"({"fm":{"1.5":1,"-2":2},"after":5})");
  Row<Fields>(R"({"fm":{"x":1},"after":5})");
  Row<Fields>(R"({"fm":{"1e400":1},"after":5})");
  Row<Fields>(R"({"im":{"x":1},"after":5})");
  Row<Fields>(R"({"i8m":{"300":1},"after":5})");
  Row<Fields>(R"({"i8m":{"null":1},"after":5})");
  Row<Fields>(R"({"i32m":{"7 ":1},"after":5})");
  Row<Fields>(R"({"i32m":{" 7":1,"8":2},"after":5})");
  Row<Fields>(R"({"fm":{"1.5x":1},"after":5})");
  Row<Fields>(R"({"zz":1e999,"after":5})");
  Row<Fields>(R"({"zz":[1e999,{"y":-1e999}],"after":5})");
  // A dynamic value that cannot hold its number, alone and after a
  // mismatch (which is kept: decoding goes on past both).
  for (const char* any : {"1e400", "[1,-1e400]", R"({"y":1e400})"}) {
    Row<Fields>(std::string(R"({"any":)") + any + R"(,"after":5})");
    Row<Fields>(std::string(R"({"i8":300,"any":)") + any + R"(,"after":5})");
    Row<Fields>(std::string(R"({"any":)") + any + R"(,"i8":300,"after":5})");
  }
  Row<Fields>(R"({"i8":300,"any":[1e400,,2],"after":5})");
  Row<Fields>(R"({"i8":300,"any":{"y":1e400,"after":5})");
  Row<std::map<double, int64_t>>(R"({"2.5":1})");
}

TEST(BackEndDiffTest, NumbersKeptAsText) {
  Row<Value>("1e400", Expect::kSame, Value(), {consts::UseNumber, consts::UseNumber | consts::CompatOptions});
  Row<Value>("[1e400,-1e400,1e-400]", Expect::kSame, Value(), {consts::UseNumber});
  Row<std::map<std::string, Value>>(R"({"a":1e400})", Expect::kSame, {}, {consts::UseNumber});
  Row<Value>("1e400");
  Row<Value>("1e-400");
}

TEST(BackEndDiffTest, ExistingElementsAndUnknownFields) {
  const std::vector<Elem> filled = {{1, 2}, {3, 4}};
  Row<std::vector<Elem>>(R"([{"a":5}])", Expect::kSame, filled);
  Row<std::vector<Elem>>(R"([{"a":5},{"b":6},{"a":7}])", Expect::kSame, filled);
  Row<std::vector<std::vector<Elem>>>(R"([[{"a":5}],[],[{"b":1},{"b":2}]])", Expect::kSame,
                                      {{{1, 2}, {3, 4}}, {{5, 6}}, {}});
  Row<std::vector<int64_t>>("[5]", Expect::kSame, {1, 2});
  Row<std::vector<Elem>>("[]", Expect::kSame, filled);
  Row<std::vector<Elem>>("null", Expect::kSame, filled);
  for (const char* text : {R"({"zz":[1,2],"a":1})", R"({"a":1,"zz":{"y":"}"}})", R"({"zz" : "x" , "a":1})"}) {
    Row<Elem>(text, Expect::kSame, Elem{}, {consts::DisallowUnknownFields});
    Row<Elem>(text);
  }
}

// An unknown field under DisallowUnknownFields ends the record it is in;
// the error is kept as a mismatch is, the first one of the text, and
// decoding goes on after that record. A failure inside the record before
// the unknown field is the record's own and gives way to it.
TEST(BackEndDiffTest, UnknownFieldsEndTheirRecord) {
  const std::vector<consts::Options> strict = {consts::DisallowUnknownFields,
                                               consts::DisallowUnknownFields | consts::CompatOptions};
  for (const char* text : {
           R"({"a":{"x":1,"zz":2,"y":3},"after":5})",
           R"({"a":{"zz" : [1,{"y":2}] , "y" : 3 } , "after":5})",
           R"({"a":{"x":"bad","zz":2},"after":5})",
           R"({"a":{"x":"bad"},"zz":2,"after":5})",
           R"({"i8":300,"a":{"zz":2},"after":5})",
           R"({"a":{"x":"bad"},"l":[{"zz":1}],"after":5})",
           R"({"l":[{"zz":1,"x":1},{"x":"bad"},{"x":2}],"after":5})",
           R"({"l":[{"x":"bad","zz":1},{"zz":2}],"i8":300,"after":5})",
           R"({"p":{"x":2,"zz":1,"y":3},"after":5})",
           R"({"m":{"k":{"zz":1},"j":{"y":"bad"}},"after":5})",
           R"({"t":{"v":1,"kids":[{"v":2,"zz":0,"v":9},{"kids":[{"zz":1}],"v":"bad"}]},"after":5})",
           R"({"t":{"kids":[{"v":"bad","kids":[{"zz":1}]}],"zz":3},"after":5})",
           R"({"t":{"kids":[{"kids":[{"v":"bad"}],"zz":1}],"v":"bad"},"after":5})",
           R"({"t":{"r":"no","v":2},"after":5})",
           R"({"t":{"kids":[{"r":"no","v":1},{"v":3}],"v":2},"after":5})",
           R"({"t":{"kids":[{"r":"no","zz":1},{"v":3}],"v":2},"after":5})",
           R"({"a":{"zz":1,"x":},"after":5})",
           R"({"a":{"zz":1,},"after":5})",
           R"({"a":{"zz":1)",
       }) {
    Row<Outer>(text, Expect::kSame, Outer{}, strict);
    Row<Outer>(text);
  }
}

// An interface with methods decodes into the pointer it holds; one that
// holds no pointer that is set (nothing, a null pointer, a value) is the
// unsupported-type error, kept as a mismatch is.
TEST(BackEndDiffTest, InterfacesDecodeIntoWhatTheyHold) {
  Holders full;
  full.s.p = std::make_unique<Circle>(Circle{1, 2});
  full.j.p = std::make_unique<OwnJSON>();
  full.t.p = std::make_unique<OwnText>();
  Holders by_value;
  by_value.s.by_value = true;
  const Holders empty;
  const std::vector<consts::Options> flags = {0, consts::CompatOptions, consts::DisallowUnknownFields};
  for (const Holders* init : std::vector<const Holders*>{&full, &by_value, &empty}) {
    for (const char* text : {
             R"({"s":{"r":5},"after":5})",
             R"({"s" : { "d" : 7 } , "after":5})",
             R"({"s":{"r":"bad","d":3},"after":5})",
             R"({"s":{"zz":1,"r":4},"after":5})",
             R"({"s":[1,{"r":2}],"after":5})",
             R"({"s":"x","after":5})",
             R"({"s":null,"after":5})",
             R"({"s":{"r":1},"s":{"d":2},"after":5})",
             R"({"j":{"x":[1]},"after":5})",
             R"({"t":"aA","after":5})",
             R"({"t":null,"after":5})",
             R"({"o":{"x":1},"after":5})",
             R"({"o":null,"after":5})",
             R"({"s":{"r":1,},"after":5})",
             R"({"s":{"r":1})",
         }) {
      Row<Holders>(text, Expect::kSame, *init, flags);
    }
  }
}

std::string Nest(std::string_view open, std::string_view close, size_t depth) {
  std::string s;
  for (size_t k = 0; k < depth; k++) s += open;
  s += "1";
  for (size_t k = 0; k < depth; k++) s += close;
  return s;
}

TEST(BackEndDiffTest, NestingLimitOfDynamicValues) {
  for (size_t depth : {4094, 4095, 4096, 4097}) {
    Row<Value>(Nest("[", "]", depth));
    Row<Value>(Nest(R"({"a":)", "}", depth));
  }
}

// The cases where the document-tree decoder follows rules of its own.
TEST(BackEndDiffTest, TheDocumentTreeDecodersOwnRules) {
  // An object key null for a map with 32- or 64-bit integer keys is 0.
  Row<Fields>(R"({"im":{"null":1},"after":5})", Expect::kDiffer);
  Row<Fields>(R"({"i32m":{"null":1},"after":5})", Expect::kDiffer);
  // A JSON array is refused for a list of bytes.
  Row<Fields>(R"({"b":[1,2],"after":5})", Expect::kDiffer);
  // A null for an interface that holds a value with its own JSON form is
  // handed to that form; the generated code empties the interface, as it
  // does when the held value has its own text form, or none.
  Holders full;
  full.j.p = std::make_unique<OwnJSON>();
  Row<Holders>(R"({"j":null,"after":5})", Expect::kDiffer, full);
}

}  // namespace
}  // namespace brisa::jitdec
