/*
 * Runs Decode from JSON text to filled C++ values and checks the values, the kind of error and its
 * position. The record types in dec_test are described to the codec by macros, and many start from
 * values other than zero so that an untouched field can be told from a written one. Most tests go
 * through Dec and look into the error with Mis; those that check the end position call DecodeInto
 * or Decode themselves. Compiled trees stay cached for the whole process, so a type whose absence
 * from the cache is checked must not be compiled with success by another test.
 */
#include "brisa/internal/decoder/optdec/decode.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/optdec/compiler.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/value.h"
#include "kit/chan.h"
#include "kit/tasks.h"

namespace dec_test {

// The value 7 and the text "old" are in none of the failing inputs, so a field that still holds
// them was not written.
struct Scalars {
  int8_t I8 = 7;
  int16_t I16 = 7;
  int32_t I32 = 7;
  int64_t I64 = 7;
  // Where int64_t is long, long long is a distinct C++ type. The table in DecodeScalarsTest still
  // expects a mismatch on this field to name int64_t.
  long long Int = 7;
  uint8_t U8 = 7;
  uint16_t U16 = 7;
  uint32_t U32 = 7;
  uint64_t U64 = 7;
  float F32 = 7;
  double F64 = 7;
  bool B = false;
  std::string S = "old";
};
BRISA_DESCRIBE_BEGIN(Scalars, "dec_test.Scalars")
  BRISA_FIELD(I8, R"(json:"i8")")
  BRISA_FIELD(I16, R"(json:"i16")")
  BRISA_FIELD(I32, R"(json:"i32")")
  BRISA_FIELD(I64, R"(json:"i64")")
  BRISA_FIELD(Int, R"(json:"int")")
  BRISA_FIELD(U8, R"(json:"u8")")
  BRISA_FIELD(U16, R"(json:"u16")")
  BRISA_FIELD(U32, R"(json:"u32")")
  BRISA_FIELD(U64, R"(json:"u64")")
  BRISA_FIELD(F32, R"(json:"f32")")
  BRISA_FIELD(F64, R"(json:"f64")")
  BRISA_FIELD(B, R"(json:"b")")
  BRISA_FIELD(S, R"(json:"s")")
BRISA_DESCRIBE_END()

struct ABC {
  int64_t A = 0;
  int64_t B = 0;
  int64_t C = 0;
};
BRISA_DESCRIBE_BEGIN(ABC, "dec_test.ABC")
  BRISA_FIELD(A, R"(json:"a")")
  BRISA_FIELD(B, R"(json:"b")")
  BRISA_FIELD(C, R"(json:"c")")
BRISA_DESCRIBE_END()

struct TwoCases {
  // The two JSON keys differ only in case: "A" is the exact key of Upper and matches this field
  // only when case is ignored.
  int64_t Lower = 0;
  int64_t Upper = 0;
};
BRISA_DESCRIBE_BEGIN(TwoCases, "dec_test.TwoCases")
  BRISA_FIELD(Lower, R"(json:"a")")
  BRISA_FIELD(Upper, R"(json:"A")")
BRISA_DESCRIBE_END()

// A key type with its own text form.
struct TextKey {
  // Holds the text with "k:" put in front, so a key that was stored without going through
  // UnmarshalText would show.
  std::string v;
  kit::Error UnmarshalText(std::string_view s) {
    // Refusing the empty text gives the map tests a key that fails in the key type's own code.
    if (s.empty()) return kit::Error::New("empty key");
    v = "k:" + std::string(s);
    return {};
  }
  // std::map needs an order for its keys.
  friend bool operator<(const TextKey& a, const TextKey& b) { return a.v < b.v; }
};
BRISA_DESCRIBE_BEGIN(TextKey, "dec_test.TextKey")
  BRISA_FIELD(v, R"(json:"v")")
BRISA_DESCRIBE_END()

// A value with its own text form that records what it was given.
struct TextVal {
  // The starting text tells a call that never came from a call with an empty string.
  std::string got = "untouched";
  kit::Error UnmarshalText(std::string_view s) {
    if (s == "bad") return kit::Error::New("text refused");
    got = std::string(s);
    return {};
  }
};
BRISA_DESCRIBE_BEGIN(TextVal, "dec_test.TextVal")
  BRISA_FIELD(got, R"(json:"got")")
BRISA_DESCRIBE_END()

// A value with its own JSON form.
struct RawVal {
  std::string raw;
  kit::Error UnmarshalJSON(std::string_view s) {
    // Copies the bytes as they are, so the tests can compare spacing and escapes. The copy is
    // needed because the view is valid only while the decode context lives.
    raw = std::string(s);
    return {};
  }
};
BRISA_DESCRIBE_BEGIN(RawVal, "dec_test.RawVal")
  BRISA_FIELD(raw, R"(json:"raw")")
BRISA_DESCRIBE_END()

struct Forms {
  TextVal T;
  RawVal R;
  std::vector<TextVal> TL;
};
BRISA_DESCRIBE_BEGIN(Forms, "dec_test.Forms")
  BRISA_FIELD(T, R"(json:"t")")
  BRISA_FIELD(R, R"(json:"r")")
  BRISA_FIELD(TL, R"(json:"tl")")
BRISA_DESCRIBE_END()

struct Stringed {
  // The string option in the tags means that the JSON holds each value inside a string, as in "12"
  // for 12. The starting values let the table check that a refused text stores nothing.
  int64_t I = 5;
  int8_t I8 = 5;
  uint16_t U16 = 5;
  std::string S = "old";
  float F32 = 5;
  double F64 = 5;
  bool B = true;
  std::optional<int32_t> P;
  brisa::Number N;
};
BRISA_DESCRIBE_BEGIN(Stringed, "dec_test.Stringed")
  BRISA_FIELD(I, R"(json:"i,string")")
  BRISA_FIELD(I8, R"(json:"i8,string")")
  BRISA_FIELD(U16, R"(json:"u16,string")")
  BRISA_FIELD(S, R"(json:"s,string")")
  BRISA_FIELD(F32, R"(json:"f32,string")")
  BRISA_FIELD(F64, R"(json:"f64,string")")
  BRISA_FIELD(B, R"(json:"b,string")")
  BRISA_FIELD(P, R"(json:"p,string")")
  BRISA_FIELD(N, R"(json:"n,string")")
BRISA_DESCRIBE_END()

struct Item {
  int64_t A = 0;
  int64_t B = 0;
};
BRISA_DESCRIBE_BEGIN(Item, "dec_test.Item")
  BRISA_FIELD(A, R"(json:"a")")
  BRISA_FIELD(B, R"(json:"b")")
BRISA_DESCRIBE_END()

struct Lists {
  std::vector<Item> Items;
  std::vector<int32_t> I32;
  std::vector<brisa::Number> Nums;
  std::vector<std::string> Strs;
  std::vector<uint8_t> Bytes;
  std::array<int32_t, 2> A2{};
  // Starts from ones, so that the zeroing of the elements a shorter list does not reach can be
  // seen.
  std::array<int32_t, 3> A3{1, 1, 1};
};
BRISA_DESCRIBE_BEGIN(Lists, "dec_test.Lists")
  BRISA_FIELD(Items, R"(json:"items")")
  BRISA_FIELD(I32, R"(json:"i32")")
  BRISA_FIELD(Nums, R"(json:"nums")")
  BRISA_FIELD(Strs, R"(json:"strs")")
  BRISA_FIELD(Bytes, R"(json:"bytes")")
  BRISA_FIELD(A2, R"(json:"a2")")
  BRISA_FIELD(A3, R"(json:"a3")")
BRISA_DESCRIBE_END()

struct Misc {
  brisa::Value V;
  brisa::Number N;
  std::unique_ptr<int64_t> P;
  std::shared_ptr<Item> SP;
  std::optional<double> O;
};
BRISA_DESCRIBE_BEGIN(Misc, "dec_test.Misc")
  BRISA_FIELD(V, R"(json:"v")")
  BRISA_FIELD(N, R"(json:"n")")
  BRISA_FIELD(P, R"(json:"p")")
  BRISA_FIELD(SP, R"(json:"sp")")
  BRISA_FIELD(O, R"(json:"o")")
BRISA_DESCRIBE_END()

struct Chain {
  std::string Name;
  // Each node owns the next one, so plain destruction recurses once per level. Tests that build
  // long chains take them apart in a loop first.
  std::unique_ptr<Chain> Next;
};
BRISA_DESCRIBE_BEGIN(Chain, "dec_test.Chain")
  BRISA_FIELD(Name, R"(json:"name")")
  BRISA_FIELD(Next, R"(json:"next")")
BRISA_DESCRIBE_END()

struct R3 {
  // R1, R2 and R3 serve the cache checks in RecursiveTypes alone. Decoding an R2 or R3 on its own
  // in another test would put it into the cache and break those checks.
  int64_t Z = 0;
};
BRISA_DESCRIBE_BEGIN(R3, "dec_test.R3")
  BRISA_FIELD(Z, R"(json:"z")")
BRISA_DESCRIBE_END()
struct R2 {
  std::vector<R3> L;
};
BRISA_DESCRIBE_BEGIN(R2, "dec_test.R2")
  BRISA_FIELD(L, R"(json:"l")")
BRISA_DESCRIBE_END()
struct R1 {
  std::unique_ptr<R2> P;
};
BRISA_DESCRIBE_BEGIN(R1, "dec_test.R1")
  BRISA_FIELD(P, R"(json:"p")")
BRISA_DESCRIBE_END()

struct Inner {
  int64_t X = 0;
};
BRISA_DESCRIBE_BEGIN(Inner, "dec_test.Inner")
  BRISA_FIELD(X, R"(json:"x")")
BRISA_DESCRIBE_END()
struct Outer {
  int64_t Y = 0;
  // Embedded through a pointer, so Inner's key "x" is read as a key of Outer itself and the
  // pointee has to be made on demand.
  std::unique_ptr<Inner> In;
};
BRISA_DESCRIBE_BEGIN(Outer, "dec_test.Outer")
  BRISA_FIELD(Y, R"(json:"y")")
  BRISA_EMBED(In, "")
BRISA_DESCRIBE_END()

struct WithComplex {
  // Starts from 1 so the test can show that the unsupported field beside it keeps this one from
  // being written as well.
  int64_t A = 1;
  std::complex<double> C;
};
BRISA_DESCRIBE_BEGIN(WithComplex, "dec_test.WithComplex")
  BRISA_FIELD(A, R"(json:"a")")
  BRISA_FIELD(C, R"(json:"c")")
BRISA_DESCRIBE_END()

struct PretouchRec {
  // Kept for the Pretouch test, so that its cache entry can be put down to Pretouch and not to an
  // earlier decode.
  int64_t Q = 0;
};
BRISA_DESCRIBE_BEGIN(PretouchRec, "dec_test.PretouchRec")
  BRISA_FIELD(Q, R"(json:"q")")
BRISA_DESCRIBE_END()
struct PretouchTop {
  std::map<std::string, std::vector<PretouchRec>> M;
};
BRISA_DESCRIBE_BEGIN(PretouchTop, "dec_test.PretouchTop")
  BRISA_FIELD(M, R"(json:"m")")
BRISA_DESCRIBE_END()

// An interface with methods: opaque to the codec.
struct Handler {
  // The pointer shows from outside whether the decoder kept or cleared the value.
  std::shared_ptr<int> impl;
};
BRISA_DESCRIBE_INTERFACE(Handler, "dec_test.Handler", 1)

struct WithHandler {
  Handler H;
  int64_t A = 0;
};
BRISA_DESCRIBE_BEGIN(WithHandler, "dec_test.WithHandler")
  BRISA_FIELD(H, R"(json:"h")")
  BRISA_FIELD(A, R"(json:"a")")
BRISA_DESCRIBE_END()

struct Concurrent {
  // Used by ConcurrentFirstUse alone; a decode elsewhere could fill the cache first and leave the
  // threads nothing to race for.
  std::vector<Item> Items;
  std::map<std::string, int64_t> M;
};
BRISA_DESCRIBE_BEGIN(Concurrent, "dec_test.Concurrent")
  BRISA_FIELD(Items, R"(json:"items")")
  BRISA_FIELD(M, R"(json:"m")")
BRISA_DESCRIBE_END()

}  // namespace dec_test

namespace brisa::optdec {
namespace {

using namespace dec_test;

// Decodes from position 0 and drops the end position. An error converts to true, so
// ASSERT_FALSE(Dec(...)) means that the decode succeeded.
template <class T>
kit::Error Dec(std::string_view text, T* out, consts::Options opts = 0) {
  int64_t pos = 0;
  return DecodeInto(text, &pos, opts, out);
}

// Gives null when the error is of another kind, which the tests also use to assert that an error
// is not a mismatch.
const errors::MismatchTypeError* Mis(const kit::Error& err) { return kit::As<errors::MismatchTypeError>(err); }

// The table has one bad field per text, and the second half decodes values at the limits of the
// types. Together they pin both sides of a range: for int8_t, -128 is taken while -129 and 300 are
// refused.
TEST(DecodeScalarsTest, RangesAndMismatchNames) {
  struct Case {
    const char* json;
    const rt::TypeRecord* mismatch;  // null: no error
  };
  // Integers must be written without a fraction, so 1.0 is refused like 1.5. The float case 3.5e38
  // lies just above the largest float, about 3.4028e38.
  const Case cases[] = {
      {R"({"i8":300})", rt::TypeOf<int8_t>()},
      {R"({"i8":-129})", rt::TypeOf<int8_t>()},
      {R"({"i16":40000})", rt::TypeOf<int16_t>()},
      {R"({"i32":2147483648})", rt::TypeOf<int32_t>()},
      {R"({"i64":1.5})", rt::TypeOf<int64_t>()},
      {R"({"i64":1.0})", rt::TypeOf<int64_t>()},
      {R"({"i64":9223372036854775808})", rt::TypeOf<int64_t>()},
      {R"({"int":"1"})", rt::TypeOf<int64_t>()},
      {R"({"u8":256})", rt::TypeOf<uint8_t>()},
      {R"({"u16":65536})", rt::TypeOf<uint16_t>()},
      {R"({"u32":-1})", rt::TypeOf<uint32_t>()},
      {R"({"u64":-1})", rt::TypeOf<uint64_t>()},
      {R"({"f32":3.5e38})", rt::TypeOf<float>()},
      {R"({"f64":"1"})", rt::TypeOf<double>()},
      {R"({"b":1})", rt::TypeOf<bool>()},
      {R"({"s":1})", rt::TypeOf<std::string>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Scalars s;
    kit::Error err = Dec(c.json, &s);
    const errors::MismatchTypeError* m = Mis(err);
    ASSERT_NE(m, nullptr) << err.Message();
    EXPECT_EQ(m->Type, c.mismatch);
    EXPECT_EQ(m->Src, c.json);
    // A value out of range must not be stored cut down to the field's width: 300 kept to 8 bits
    // would leave 44 here.
    EXPECT_EQ(s.I8, 7);
    EXPECT_EQ(s.I64, 7);
    EXPECT_EQ(s.U32, 7u);
    EXPECT_EQ(s.F32, 7.0f);
    EXPECT_EQ(s.S, "old");
  }

  Scalars s;
  ASSERT_FALSE(Dec(R"({"i8":-128,"i16":32767,"i32":-2147483648,"i64":-9223372036854775808,
      "int":12,"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,
      "f32":3.4028234663852886e38,"f64":-0.5,"b":true,"s":"a\nb"})",
                   &s));
  EXPECT_EQ(s.I8, -128);
  EXPECT_EQ(s.I16, 32767);
  EXPECT_EQ(s.I32, INT32_MIN);
  EXPECT_EQ(s.I64, INT64_MIN);
  EXPECT_EQ(s.Int, 12);
  EXPECT_EQ(s.U8, 255);
  EXPECT_EQ(s.U16, 65535);
  EXPECT_EQ(s.U32, UINT32_MAX);
  EXPECT_EQ(s.U64, UINT64_MAX);
  // The literal in the text is the largest float written out with the digits of a double, so it
  // must convert to exactly this value and not count as overflow.
  EXPECT_EQ(s.F32, std::numeric_limits<float>::max());
  EXPECT_EQ(s.F64, -0.5);
  EXPECT_TRUE(s.B);
  EXPECT_EQ(s.S, "a\nb");

  // null leaves every scalar as it was.
  ASSERT_FALSE(Dec(R"({"i8":null,"s":null,"b":null,"f64":null})", &s));
  EXPECT_EQ(s.I8, -128);
  EXPECT_EQ(s.S, "a\nb");
}

TEST(DecodeRecordTest, GoesOnAfterMismatchAndReportsTheFirst) {
  // The key b comes twice, each time with a bad value. Counted from 0, {"a":1, fills bytes 0 to 6
  // and "b": bytes 7 to 10, so the first bad value starts at 11; the second starts at 25.
  const std::string text = R"({"a":1,"b":"x","c":3,"b":true})";
  ABC r;
  kit::Error err = Dec(text, &r);
  const errors::MismatchTypeError* m = Mis(err);
  ASSERT_NE(m, nullptr) << err.Message();
  EXPECT_EQ(m->Type, rt::TypeOf<int64_t>());
  EXPECT_EQ(m->Pos, 11);  // the opening quote of "x", not the later true
  EXPECT_EQ(r.A, 1);
  EXPECT_EQ(r.B, 0);
  EXPECT_EQ(r.C, 3);
  EXPECT_NE(err.Message().find("Mismatch type int64 with value string"), std::string::npos) << err.Message();

  // A non-object is a mismatch naming the record type.
  err = Dec("[1]", &r);
  ASSERT_NE(Mis(err), nullptr);
  EXPECT_EQ(Mis(err)->Type, rt::TypeOf<ABC>());

  // A list keeps going past a bad element too.
  std::vector<ABC> list;
  err = Dec(R"([{"a":1},{"a":"bad","b":2},{"c":3}])", &list);
  ASSERT_NE(Mis(err), nullptr);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].A, 1);
  // The bad "a" of the second element costs only that field: "b" in the same object is still
  // stored, and so is the element after it.
  EXPECT_EQ(list[1].B, 2);
  EXPECT_EQ(list[2].C, 3);
}

// Without the option, the value of an unknown key is skipped whole, however deep it nests, and
// decoding goes on with the next key.
TEST(DecodeRecordTest, UnknownFields) {
  ABC r;
  EXPECT_FALSE(Dec(R"({"a":1,"z":{"deep":[1,2]},"c":2})", &r));
  EXPECT_EQ(r.A, 1);
  EXPECT_EQ(r.C, 2);

  // An unknown field is an exception to reporting the first failure: the mismatch on "a" comes
  // earlier in the text, yet the unknown field is what the caller gets.
  ABC s;
  kit::Error err = Dec(R"({"a":"bad","z":1})", &s, consts::DisallowUnknownFields);
  EXPECT_EQ(err.Message(), R"(json: unknown field "z")");
  EXPECT_EQ(Mis(err), nullptr);

  // The record is not decoded past an unknown key: "a" comes after "z" here and must stay 0.
  ABC t;
  err = Dec(R"({"z":1,"a":2})", &t, consts::DisallowUnknownFields);
  EXPECT_EQ(err.Message(), R"(json: unknown field "z")");
  EXPECT_EQ(t.A, 0);

  // The newline in the key must appear in the message as an escape, not as a line break.
  err = Dec(R"({"a\n":1})", &t, consts::DisallowUnknownFields);
  EXPECT_EQ(err.Message(), R"(json: unknown field "a\n")");
}

// A key that differs from a field's name only in case counts as known, even under
// DisallowUnknownFields.
TEST(DecodeRecordTest, KeysMatchWithoutRegardToCaseExactFirst) {
  ABC r;
  ASSERT_FALSE(Dec(R"({"A":1,"B":2})", &r, consts::DisallowUnknownFields));
  EXPECT_EQ(r.A, 1);
  EXPECT_EQ(r.B, 2);

  // The exact name is preferred to the declared order: Lower comes first and would match "A"
  // without regard to case, but Upper must get the value.
  TwoCases t;
  ASSERT_FALSE(Dec(R"({"A":1})", &t));
  EXPECT_EQ(t.Upper, 1);
  EXPECT_EQ(t.Lower, 0);
  ASSERT_FALSE(Dec(R"({"a":2})", &t));
  EXPECT_EQ(t.Lower, 2);
}

// Decodes into an empty map and compares the entries as text keys, also when an error is expected:
// a bad key drops its own entry and the good ones stay. The error must name the map's type, not
// the key's. The function returns void because the ASSERT macros leave it with a bare return.
template <class M>
void ExpectKeys(const char* json, std::map<std::string, int64_t> want, bool fails) {
  M m;
  kit::Error err = Dec(json, &m);
  EXPECT_EQ(static_cast<bool>(err), fails) << json << ": " << err.Message();
  if (fails) {
    ASSERT_NE(Mis(err), nullptr) << err.Message();
    EXPECT_EQ(Mis(err)->Type, rt::TypeOf<M>());
  }
  std::map<std::string, int64_t> got;
  for (const auto& [k, v] : m) {
    // The choice must be made at compile time, since each branch compiles only for its own sort of
    // key. Collecting into an ordered map also makes the result independent of the iteration order
    // of an unordered_map.
    if constexpr (std::is_same_v<typename M::key_type, TextKey>) {
      got[k.v] = v;
    } else if constexpr (std::is_same_v<typename M::key_type, std::string>) {
      got[k] = v;
    } else {
      // Keys of 8 bits promote to int here, so they come out as numbers and not as characters.
      got[std::to_string(k)] = v;
    }
  }
  EXPECT_EQ(got, want) << json;
}

TEST(DecodeMapTest, EveryKeyKind) {
  // 32- and 64-bit keys read "null" as 0; narrower keys do not.
  ExpectKeys<std::map<int32_t, int64_t>>(R"({"1":1,"x":2,"null":3})", {{"1", 1}, {"0", 3}}, true);
  // 2147483648 is one more than the largest int32_t, so its entry is dropped while "-5" is kept.
  ExpectKeys<std::map<int32_t, int64_t>>(R"({"2147483648":1,"-5":2})", {{"-5", 2}}, true);
  // A plus sign is accepted in an integer key, so "+2" is stored under 2.
  ExpectKeys<std::map<int64_t, int64_t>>(R"({"-9223372036854775808":1,"+2":2})",
                                         {{"-9223372036854775808", 1}, {"2", 2}}, false);
  ExpectKeys<std::unordered_map<long long, int64_t>>(R"({"7":1,"1.5":2})", {{"7", 1}}, true);
  ExpectKeys<std::map<uint32_t, int64_t>>(R"({"4294967295":1,"4294967296":2,"-1":3})", {{"4294967295", 1}}, true);
  ExpectKeys<std::map<uint64_t, int64_t>>(R"({"18446744073709551615":1,"null":2})",
                                          {{"18446744073709551615", 1}, {"0", 2}}, false);
  // 200 does not fit int8_t, whose largest value is 127, and the map stays empty.
  ExpectKeys<std::map<int8_t, int64_t>>(R"({"200":1})", {}, true);
  ExpectKeys<std::map<int8_t, int64_t>>(R"({"-128":1,"127":2,"null":3})", {{"-128", 1}, {"127", 2}}, true);
  ExpectKeys<std::map<int16_t, int64_t>>(R"({"-32768":1,"32768":2})", {{"-32768", 1}}, true);
  ExpectKeys<std::map<uint8_t, int64_t>>(R"({"255":1,"256":2})", {{"255", 1}}, true);
  ExpectKeys<std::map<uint16_t, int64_t>>(R"({"65535":1,"-1":2})", {{"65535", 1}}, true);
  ExpectKeys<std::map<std::string, int64_t>>(R"({"a\u00e9":1,"":2})", {{"a\xc3\xa9", 1}, {"", 2}}, false);
  // With a repeated key the later value wins, and that is no error.
  ExpectKeys<std::unordered_map<std::string, int64_t>>(R"({"k":1,"k":2})", {{"k", 2}}, false);
  // UnmarshalText gets the unescaped key, with a real tab after the b. Its refusal of the empty
  // key is reported as a mismatch on the map type, and the key after it is still decoded.
  ExpectKeys<std::map<TextKey, int64_t>>(R"({"a":1,"":2,"b\t":3})", {{"k:a", 1}, {"k:b\t", 3}}, true);
}

// Decoding into a map merges: "keep" is not in the text and stays, and "upd" goes from {2, 2} to
// {20, 2} because only its "a" is given.
TEST(DecodeMapTest, ExistingEntriesStayAndValuesAreDecodedInto) {
  std::map<std::string, Item> m;
  m["keep"] = Item{1, 1};
  m["upd"] = Item{2, 2};
  ASSERT_FALSE(Dec(R"({"upd":{"a":20},"new":{"b":30}})", &m));
  EXPECT_EQ(m["keep"].A, 1);
  EXPECT_EQ(m["upd"].A, 20);
  EXPECT_EQ(m["upd"].B, 2);
  EXPECT_EQ(m["new"].B, 30);

  // A null at the top empties the map, unlike a null for a scalar, which changes nothing.
  ASSERT_FALSE(Dec("null", &m));
  EXPECT_TRUE(m.empty());
  kit::Error err = Dec("[]", &m);
  ASSERT_NE(Mis(err), nullptr);
  EXPECT_EQ(Mis(err)->Type, (rt::TypeOf<std::map<std::string, Item>>()));

  // The dynamic shapes.
  std::map<std::string, std::string> ss{{"old", "x"}};
  ASSERT_FALSE(Dec(R"({"a":"b"})", &ss));
  EXPECT_EQ(ss, (std::map<std::string, std::string>{{"old", "x"}, {"a", "b"}}));
  brisa::Value::Object obj;
  ASSERT_FALSE(Dec(R"({"a":[1,"x"]})", &obj));
  ASSERT_TRUE(obj["a"].is_array());
}

TEST(DecodeMapTest, UnsupportedKeysFailToCompile) {
  std::map<bool, int64_t> m;
  int64_t pos = 0;
  kit::Error err = DecodeInto(R"({"true":1})", &pos, 0, &m);
  const auto* te = kit::As<errors::UnmarshalTypeError>(err);
  ASSERT_NE(te, nullptr) << err.Message();
  EXPECT_EQ(te->Type, (rt::TypeOf<std::map<bool, int64_t>>()));
  // Compiling comes before parsing, so a type that cannot be compiled leaves the position where it
  // was.
  EXPECT_EQ(pos, 0);
  // Not cached: the next call fails the same way.
  EXPECT_TRUE(static_cast<bool>(DecodeInto(R"({})", &pos, 0, &m)));
  EXPECT_FALSE(IsCompiled(rt::TypeOf<std::map<bool, int64_t>>()));
}

TEST(DecodeListTest, StorageRule) {
  Lists l;
  // With room for four, neither the two push_backs nor a decode of two elements needs new storage,
  // so the address taken below can be compared afterwards.
  l.Items.reserve(4);
  l.Items.push_back(Item{1, 2});
  l.Items.push_back(Item{3, 4});
  const Item* storage = l.Items.data();
  ASSERT_FALSE(Dec(R"({"items":[{"a":10},{"b":20}]})", &l));
  ASSERT_EQ(l.Items.size(), 2u);
  EXPECT_EQ(l.Items.data(), storage);  // reused
  EXPECT_EQ(l.Items[0].A, 10);
  EXPECT_EQ(l.Items[0].B, 2);  // decoded into, not reset
  EXPECT_EQ(l.Items[1].A, 3);
  EXPECT_EQ(l.Items[1].B, 20);

  // Growing keeps the old elements, new ones start from zero.
  ASSERT_FALSE(Dec(R"({"items":[{"a":11},{},{"b":5}]})", &l));
  ASSERT_EQ(l.Items.size(), 3u);
  EXPECT_EQ(l.Items[0].A, 11);
  EXPECT_EQ(l.Items[0].B, 2);
  // The empty object writes nothing, so this element keeps the 20 stored by the decode before.
  EXPECT_EQ(l.Items[1].B, 20);
  EXPECT_EQ(l.Items[2].A, 0);
  EXPECT_EQ(l.Items[2].B, 5);

  // An empty list and a null both leave a vector empty; an object in its place is a mismatch that
  // names the vector's type.
  ASSERT_FALSE(Dec(R"({"items":[],"i32":[1,2]})", &l));
  EXPECT_TRUE(l.Items.empty());
  EXPECT_EQ(l.I32, (std::vector<int32_t>{1, 2}));
  ASSERT_FALSE(Dec(R"({"i32":null})", &l));
  EXPECT_TRUE(l.I32.empty());
  kit::Error err = Dec(R"({"items":{}})", &l);
  ASSERT_NE(Mis(err), nullptr);
  EXPECT_EQ(Mis(err)->Type, rt::TypeOf<std::vector<Item>>());
}

TEST(DecodeListTest, ArraysNumbersStringsBytes) {
  Lists l;
  // A fixed array takes what fits. The third element for a2 is dropped without an error, and the
  // two places that a3's single element does not reach are set to zero.
  ASSERT_FALSE(Dec(R"({"a2":[1,2,3],"a3":[7]})", &l));
  EXPECT_EQ(l.A2, (std::array<int32_t, 2>{1, 2}));
  EXPECT_EQ(l.A3, (std::array<int32_t, 3>{7, 0, 0}));
  // Unlike a vector, an array has no empty state, and null leaves its elements as they were.
  ASSERT_FALSE(Dec(R"({"a2":null})", &l));
  EXPECT_EQ(l.A2, (std::array<int32_t, 2>{1, 2}));
  kit::Error err = Dec(R"({"a2":[1,"x"],"a3":[4,5,6]})", &l);
  ASSERT_NE(Mis(err), nullptr);
  EXPECT_EQ(l.A2[0], 1);
  EXPECT_EQ(l.A3, (std::array<int32_t, 3>{4, 5, 6}));

  ASSERT_FALSE(Dec(R"({"nums":[1, -2.5e3 ,"7"]})", &l));
  // Number keeps the digits as the text has them, without the spaces around them, and also accepts
  // a number written as a string.
  ASSERT_EQ(l.Nums.size(), 3u);
  EXPECT_EQ(l.Nums[0].text, "1");
  EXPECT_EQ(l.Nums[1].text, "-2.5e3");
  EXPECT_EQ(l.Nums[2].text, "7");
  err = Dec(R"({"strs":["a",1]})", &l);
  ASSERT_NE(Mis(err), nullptr);
  // A bad element is reported with the element's type, not the vector's.
  EXPECT_EQ(Mis(err)->Type, rt::TypeOf<std::string>());

  // A byte vector is read from base64: aGk= stands for the bytes 0x68 0x69, "hi". A list of
  // numbers is refused for it, and so is text that is not base64; both errors name the vector
  // type.
  ASSERT_FALSE(Dec(R"({"bytes":"aGk="})", &l));
  EXPECT_EQ(l.Bytes, (std::vector<uint8_t>{'h', 'i'}));
  for (const char* bad : {R"({"bytes":[1]})", R"({"bytes":"!!"})"}) {
    err = Dec(bad, &l);
    ASSERT_NE(Mis(err), nullptr) << bad;
    EXPECT_EQ(Mis(err)->Type, rt::TypeOf<std::vector<uint8_t>>());
  }
  EXPECT_EQ(l.Bytes, (std::vector<uint8_t>{'h', 'i'}));
}

// Each text in the table must fail, either with a mismatch of the given type or with some other
// error. The decodes after it cover the accepted forms and the treatment of null.
TEST(DecodeStringOptionTest, Table) {
  struct Case {
    const char* json;
    const rt::TypeRecord* mismatch;  // expected mismatch, or null
    bool other_error;                // an error that is no mismatch
  };
  // Integers fail in two ways. Text that is no integer of the right sign, or is too long for 64
  // bits, gives a plain parse error; a good integer outside the field's range, such as 300 for
  // int8_t or 65536 for uint16_t, gives a mismatch. A bare 12 is a mismatch on string, because the
  // option asks for a JSON string.
  const Case cases[] = {
      {R"({"i":12})", rt::TypeOf<std::string>(), false},
      {R"({"i":"1x"})", nullptr, true},
      {R"({"i":"99999999999999999999"})", nullptr, true},
      {R"({"i8":"300"})", rt::TypeOf<int8_t>(), false},
      {R"({"u16":"-1"})", nullptr, true},
      {R"({"u16":"65536"})", rt::TypeOf<uint16_t>(), false},
      {R"({"s":"abc"})", rt::TypeOf<std::string>(), false},
      {R"({"f32":"Inf"})", rt::TypeOf<float>(), false},
      {R"({"f64":"1e400"})", rt::TypeOf<double>(), false},
      // Only what JSON text may hold as a number: the encoder refuses to
      // write the others back.
      {R"({"f64":"Inf"})", rt::TypeOf<double>(), false},
      {R"({"f64":"-Infinity"})", rt::TypeOf<double>(), false},
      {R"({"f64":"NaN"})", rt::TypeOf<double>(), false},
      {R"({"f32":"nan"})", rt::TypeOf<float>(), false},
      {R"({"f64":"0x1p3"})", rt::TypeOf<double>(), false},
      {R"({"f64":"+1"})", rt::TypeOf<double>(), false},
      {R"({"f64":" 1"})", rt::TypeOf<double>(), false},
      {R"({"f64":"1."})", rt::TypeOf<double>(), false},
      {R"({"f64":".5"})", rt::TypeOf<double>(), false},
      {R"({"f64":"01"})", rt::TypeOf<double>(), false},
      {R"({"f64":""})", rt::TypeOf<double>(), false},
      {R"({"b":"yes"})", rt::TypeOf<bool>(), false},
      {R"({"n":"12a"})", rt::TypeOf<brisa::Number>(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Stringed s;
    kit::Error err = Dec(c.json, &s);
    ASSERT_TRUE(static_cast<bool>(err));
    if (c.mismatch != nullptr) {
      ASSERT_NE(Mis(err), nullptr) << err.Message();
      EXPECT_EQ(Mis(err)->Type, c.mismatch);
    } else {
      EXPECT_EQ(Mis(err), nullptr) << err.Message();
      EXPECT_TRUE(c.other_error);
    }
    // Checked after every case, so a refused text must not disturb these fields.
    EXPECT_EQ(s.I, 5);
    EXPECT_EQ(s.S, "old");
  }

  Stringed s;
  kit::Error err = Dec(R"({"i":"1x"})", &s);
  EXPECT_EQ(err.Message(), R"(parse integer "1x": invalid syntax)");

  ASSERT_FALSE(Dec(R"({"i":"-12","i8":"+7","u16":"65535","s":"\"a\\tb\"","f32":"-2.5e-3",
      "f64":"-1e308","b":" false ","p":"5","n":"1.5e3"})",
                   &s));
  EXPECT_EQ(s.I, -12);
  // Integers may carry a plus sign under the string option, while the table above refuses "+1" for
  // a double.
  EXPECT_EQ(s.I8, 7);
  EXPECT_EQ(s.U16, 65535);
  // A string field is unescaped twice: the outer string gives "a\tb" with its quotes and
  // backslash, and reading that as JSON gives a, a tab and b.
  EXPECT_EQ(s.S, "a\tb");
  EXPECT_EQ(s.F32, -2.5e-3f);
  EXPECT_EQ(s.F64, -1e308);
  // The field starts as true, so this shows that " false " was read in spite of the spaces.
  EXPECT_FALSE(s.B);
  ASSERT_TRUE(s.P.has_value());
  EXPECT_EQ(*s.P, 5);
  EXPECT_EQ(s.N.text, "1.5e3");

  // The content null leaves values alone and makes pointers absent; a null
  // literal with space around it is a value.
  ASSERT_FALSE(Dec(R"({"i":"null","s":"null","p":"null","f64":"-0"})", &s));
  EXPECT_EQ(s.I, -12);
  EXPECT_EQ(s.S, "a\tb");
  EXPECT_FALSE(s.P.has_value());
  EXPECT_EQ(s.F64, 0.0);
  // Since -0.0 == 0.0 holds, the comparison above cannot see the sign; signbit can.
  EXPECT_TRUE(std::signbit(s.F64));
  ASSERT_FALSE(Dec(R"({"s":" null ","b":" null ","i":null,"p":null})", &s));
  // The content "null" without spaces left S as "a\tb" a moment ago; with spaces it is read as a
  // JSON null and stored as the empty string.
  EXPECT_EQ(s.S, "");
  EXPECT_FALSE(s.B);
  // A bare null is accepted under the string option and leaves the number alone, although a bare
  // 12 is refused.
  EXPECT_EQ(s.I, -12);
}

TEST(DecodeFormsTest, TextAndJSONForms) {
  Forms f;
  // For a null the text form is not called at all: "untouched" would otherwise have been replaced.
  ASSERT_FALSE(Dec(R"({"t":null})", &f));
  EXPECT_EQ(f.T.got, "untouched");
  kit::Error err = Dec(R"({"t":5})", &f);
  ASSERT_NE(Mis(err), nullptr);
  // The mismatch names the pointer to the type, not the type itself.
  EXPECT_EQ(Mis(err)->Type, rt::TypeOf<TextVal>()->PtrTo());
  EXPECT_EQ(f.T.got, "untouched");
  ASSERT_FALSE(Dec(R"({"t":"a\nb","r":{"x": [1, "\u0041"]}})", &f));
  EXPECT_EQ(f.T.got, "a\nb");
  EXPECT_EQ(f.R.raw, R"({"x": [1, "\u0041"]})");
  ASSERT_FALSE(Dec(R"({"r":null})", &f));
  // Unlike the text form, the JSON form is called for null too and receives the four letters.
  EXPECT_EQ(f.R.raw, "null");
  ASSERT_FALSE(Dec(R"({"r":"q\""})", &f));
  EXPECT_EQ(f.R.raw, R"("q\"")");

  // The callee's error comes back unchanged, and later fields still decode.
  err = Dec(R"({"t":"bad","tl":["x","y"]})", &f);
  EXPECT_EQ(err.Message(), "text refused");
  ASSERT_EQ(f.TL.size(), 2u);
  EXPECT_EQ(f.TL[1].got, "y");
}

TEST(DecodeMiscTest, DynamicValuesNumbersAndPointers) {
  Misc m;
  m.V = brisa::Value("text");
  // The option decides what a dynamic value makes of a number: a double by default, an int64 with
  // UseInt64, and the written text with UseNumber. The text stored before is replaced.
  ASSERT_FALSE(Dec(R"({"v":5})", &m));
  ASSERT_TRUE(m.V.is_double());
  EXPECT_EQ(*m.V.if_double(), 5.0);
  ASSERT_FALSE(Dec(R"({"v":5})", &m, consts::UseInt64));
  EXPECT_TRUE(m.V.is_int64());
  ASSERT_FALSE(Dec(R"({"v":5.5})", &m, consts::UseNumber));
  ASSERT_TRUE(m.V.is_number());
  EXPECT_EQ(m.V.if_number()->text, "5.5");
  ASSERT_FALSE(Dec(R"({"v":null})", &m));
  EXPECT_TRUE(m.V.is_null());

  // The number is followed by a newline, which must not become part of its text.
  ASSERT_FALSE(Dec("{\"n\":12\n}", &m));
  EXPECT_EQ(m.N.text, "12");
  // A quoted number may not have a space after it, and the refused text leaves the 12 in place.
  kit::Error err = Dec(R"({"n":"12 "})", &m);
  ASSERT_NE(Mis(err), nullptr);
  EXPECT_EQ(Mis(err)->Type, rt::TypeOf<brisa::Number>());
  EXPECT_EQ(m.N.text, "12");

  ASSERT_FALSE(Dec(R"({"p":3,"sp":{"a":1},"o":1.5})", &m));
  ASSERT_TRUE(m.P && m.SP && m.O);
  EXPECT_EQ(*m.P, 3);
  EXPECT_EQ(m.SP->A, 1);
  EXPECT_EQ(*m.O, 1.5);
  const int64_t* same = m.P.get();
  ASSERT_FALSE(Dec(R"({"p":4,"sp":{"b":2}})", &m));
  EXPECT_EQ(m.P.get(), same);  // an existing pointee is decoded into
  EXPECT_EQ(*m.P, 4);
  // The second object names only "b", so A keeps its 1: the shared pointee is decoded into like
  // the unique one.
  EXPECT_EQ(m.SP->A, 1);
  EXPECT_EQ(m.SP->B, 2);
  ASSERT_FALSE(Dec(R"({"p":null,"sp":null,"o":null})", &m));
  EXPECT_FALSE(m.P || m.SP || m.O);
}

TEST(DecodeMiscTest, EmbeddedPointerMadeOnlyForValues) {
  // A null for "x" has nothing to store, so no Inner is made for it; the 2 needs a place and
  // brings one into being.
  Outer o;
  ASSERT_FALSE(Dec(R"({"y":1,"x":null})", &o));
  EXPECT_EQ(o.In, nullptr);
  ASSERT_FALSE(Dec(R"({"x":2})", &o));
  ASSERT_NE(o.In, nullptr);
  EXPECT_EQ(o.In->X, 2);
  EXPECT_EQ(o.Y, 1);
}

TEST(DecodeCompileTest, RecursiveTypes) {
  Chain c;
  ASSERT_FALSE(Dec(R"({"name":"a","next":{"name":"b","next":{"name":"c","next":null}}})", &c));
  ASSERT_TRUE(c.Next && c.Next->Next);
  EXPECT_EQ(c.Next->Next->Name, "c");
  EXPECT_EQ(c.Next->Next->Next, nullptr);

  // R1 -> pointer -> R2 -> list -> R3: R3 lies at depth 5 and is compiled
  // on its own at first use.
  ASSERT_TRUE(FindOrCompile(rt::TypeOf<R1>()).ok());
  // Compiling R1 alone adds an entry for neither type. R2 is part of R1's own tree and stays
  // without an entry to the end, while R3 gets one once the decode below needs it.
  EXPECT_FALSE(IsCompiled(rt::TypeOf<R2>()));
  EXPECT_FALSE(IsCompiled(rt::TypeOf<R3>()));
  R1 r;
  ASSERT_FALSE(Dec(R"({"p":{"l":[{"z":1},{"z":2}]}})", &r));
  ASSERT_TRUE(r.P);
  ASSERT_EQ(r.P->L.size(), 2u);
  EXPECT_EQ(r.P->L[1].Z, 2);
  EXPECT_TRUE(IsCompiled(rt::TypeOf<R3>()));
  EXPECT_FALSE(IsCompiled(rt::TypeOf<R2>()));
}

TEST(DecodeCompileTest, DeepRecursiveValue) {
  std::string text;
  // Deep enough to show that recursion through the cached tree works, yet below the nesting limit
  // of 4096.
  const int depth = 2000;
  for (int i = 0; i < depth; i++) text += R"({"name":"n","next":)";
  text += "null";
  for (int i = 0; i < depth; i++) text += "}";
  Chain c;
  ASSERT_FALSE(Dec(text, &c));
  int n = 0;
  for (const Chain* p = &c; p != nullptr; p = p->Next.get()) n++;
  // The outermost object is c itself and the innermost "next" is null, so there are as many nodes
  // as opened braces.
  EXPECT_EQ(n, depth);
  // Unlink iteratively so the test does not depend on deep destructor calls.
  std::unique_ptr<Chain> next = std::move(c.Next);
  while (next) next = std::move(next->Next);
}

// A document `depth` levels deep of the recursive type Chain.
std::string NestedChain(int depth) {
  // For depth 2 the result is {"name":"n","next":{"name":"n","next":null}}.
  std::string text;
  for (int i = 0; i < depth; i++) text += R"({"name":"n","next":)";
  text += "null";
  for (int i = 0; i < depth; i++) text += "}";
  return text;
}

TEST(DecodeCompileTest, DeepRecursiveValueOnAPooledTaskFailsCleanly) {
  // A pooled task's stack holds a few hundred levels of a recursive type,
  // not the parser's limit: the decoder stops with the nesting error where
  // it would otherwise run into the guard page.
  struct Case {
    int depth;
    std::string want;  // text the error contains; empty: decodes whole
  };
  // The three depths give three outcomes: 50 levels decode whole, 4096 are within the nesting
  // limit but too many for the task's stack, and 4097 are one over the limit, which gives the
  // other message.
  const std::vector<Case> cases = {
      {50, ""},
      {4096, "recursion exceeded max depth"},
      {4097, "exceeded max depth 4096"},
  };
  for (const Case& c : cases) {
    // Made with room for one message, because the task sends before anyone receives: Join waits
    // for the task to end and only then does Recv run. That wait also makes it valid to capture c
    // by reference.
    auto out = kit::MakeChan<std::pair<std::string, int>>(1);
    kit::GoPooled("test/decode", [&c, out] {
      Chain chain;
      kit::Error err = Dec(NestedChain(c.depth), &chain);
      int n = 0;
      for (const Chain* p = &chain; p != nullptr; p = p->Next.get()) n++;
      // The chain is taken apart inside the task, since its destructor would otherwise recurse on
      // the same small stack. A failed decode can leave many levels behind too.
      std::unique_ptr<Chain> next = std::move(chain.Next);
      while (next) next = std::move(next->Next);
      out.Send({err ? err.Message() : std::string(), n});
    }).Join();
    auto [msg, levels] = *out.Recv();
    SCOPED_TRACE(c.depth);
    if (c.want.empty()) {
      EXPECT_EQ(msg, "");
      // The level count is compared only for a whole decode; after a failure the chain is partly
      // filled and its length depends on where the decoder stopped.
      EXPECT_EQ(levels, c.depth);
    } else {
      EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    }
  }
}

// The type compiles, and the error comes only when a value other than null arrives. The old
// handler is then kept and "a" is still decoded; null clears the handler without an error.
TEST(DecodeCompileTest, InterfaceWithMethodsIsOpaque) {
  WithHandler w;
  w.H.impl = std::make_shared<int>(1);
  kit::Error err = Dec(R"({"h":{"x":1},"a":2})", &w);
  const auto* te = kit::As<errors::UnmarshalTypeError>(err);
  ASSERT_NE(te, nullptr) << err.Message();
  EXPECT_EQ(te->Type, rt::TypeOf<Handler>());
  EXPECT_NE(w.H.impl, nullptr);
  EXPECT_EQ(w.A, 2);
  ASSERT_FALSE(Dec(R"({"h":null})", &w));
  EXPECT_EQ(w.H.impl, nullptr);
}

TEST(DecodeCompileTest, ConcurrentFirstUse) {
  // Eight threads ask for the same type's tree while it may still be uncompiled. Each has its own
  // slot in errs and out, both sized before the first thread starts, so the references stay valid
  // and no two threads share a target.
  std::vector<std::thread> threads;
  std::vector<kit::Error> errs(8);
  std::vector<Concurrent> out(8);
  for (size_t i = 0; i < errs.size(); i++) {
    threads.emplace_back([&, i] { errs[i] = Dec(R"({"items":[{"a":1},{"b":2}],"m":{"k":3}})", &out[i]); });
  }
  // All threads must be done before their results are read.
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < errs.size(); i++) {
    EXPECT_FALSE(errs[i]) << errs[i].Message();
    ASSERT_EQ(out[i].Items.size(), 2u);
    EXPECT_EQ(out[i].Items[1].B, 2);
    EXPECT_EQ(out[i].M.at("k"), 3);
  }
}

TEST(DecodeCompileTest, UnsupportedKindWritesNothing) {
  WithComplex w;
  int64_t pos = 0;
  // The text does not mention the complex field, yet the call fails: the whole type is compiled
  // before the text is looked at. That is why A stays 1 and the position stays 0.
  kit::Error err = DecodeInto(R"({"a":5})", &pos, 0, &w);
  const auto* te = kit::As<errors::UnmarshalTypeError>(err);
  ASSERT_NE(te, nullptr) << err.Message();
  EXPECT_EQ(te->Type, rt::TypeOf<std::complex<double>>());
  EXPECT_EQ(w.A, 1);
  EXPECT_EQ(pos, 0);
}

// The error carries the type it was given: null for a missing description, int64_t for one that is
// not a pointer, and the pointer type itself when only the target is null. In each case neither
// the position nor the value changes.
TEST(DecodeEntryTest, InvalidTargets) {
  int64_t pos = 0;
  kit::Error err = Decode("1", &pos, 0, nullptr, nullptr);
  ASSERT_NE(kit::As<errors::InvalidUnmarshalError>(err), nullptr);
  EXPECT_EQ(kit::As<errors::InvalidUnmarshalError>(err)->Type, nullptr);

  int64_t v = 0;
  err = Decode("1", &pos, 0, rt::TypeOf<int64_t>(), &v);
  ASSERT_NE(kit::As<errors::InvalidUnmarshalError>(err), nullptr);
  EXPECT_EQ(kit::As<errors::InvalidUnmarshalError>(err)->Type, rt::TypeOf<int64_t>());

  err = Decode("1", &pos, 0, rt::TypeOf<int64_t*>(), nullptr);
  ASSERT_NE(kit::As<errors::InvalidUnmarshalError>(err), nullptr);
  EXPECT_EQ(kit::As<errors::InvalidUnmarshalError>(err)->Type, rt::TypeOf<int64_t*>());
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(v, 0);
}

TEST(DecodeEntryTest, PositionsAndSyntaxErrors) {
  const std::string text = R"({"a":1 x})";
  ABC r;
  int64_t pos = 0;
  kit::Error err = DecodeInto(text, &pos, 0, &r);
  const auto* se = kit::As<errors::SyntaxError>(err);
  ASSERT_NE(se, nullptr) << err.Message();
  // Counted from 0, {"a":1 and the space fill bytes 0 to 6, so the stray x is at 7.
  EXPECT_EQ(se->Pos, 7);
  EXPECT_EQ(se->Src, text);
  EXPECT_EQ(se->Code, types::kErrOK);
  EXPECT_FALSE(se->Msg.empty());
  // The text is parsed whole before anything is decoded, so even the good "a" ahead of the error
  // is not stored.
  EXPECT_EQ(r.A, 0);

  // From a later start: positions count from the start of the whole text,
  // and the position moves past the value.
  const std::string two = R"(xxxx{"a":1,"b":"s"} rest)";
  pos = 4;
  err = DecodeInto(two, &pos, 0, &r);
  ASSERT_NE(Mis(err), nullptr);
  // The value starts at 4, and its "b": ends at 14, so the bad string starts at 15 of the whole
  // text; counted from the value it would be 11.
  EXPECT_EQ(Mis(err)->Pos, 15);
  EXPECT_EQ(Mis(err)->Src, two);
  EXPECT_EQ(r.A, 1);
  // The closing brace is at 18, so 19 is just past the value. The test also allows 20, for a
  // parser that has taken the space after it.
  EXPECT_GE(pos, 19);
  EXPECT_LE(pos, 20);
}

TEST(DecodeEntryTest, ValidateStringCorrectsText) {
  // The byte ff is not valid UTF-8, and 1000 does not fit int8_t, so the call both corrects the
  // text and has an error to place in it.
  const std::string text = "{\"s\":\"a\xff\",\"i8\":1000}";
  Scalars s;
  int64_t pos = 0;
  std::string corrected;
  kit::Error err = Decode(text, &pos, consts::ValidateString, rt::TypeOf<Scalars*>(), &s, &corrected);
  EXPECT_EQ(s.S, "a\xef\xbf\xbd");
  ASSERT_NE(Mis(err), nullptr);
  EXPECT_EQ(Mis(err)->Src, corrected);
  EXPECT_EQ(corrected, "{\"s\":\"a\xef\xbf\xbd\",\"i8\":1000}");
  // The single bad byte becomes three, ef bf bd, which moves 1000 from byte 15 to byte 17. The
  // position must therefore be read against the corrected text.
  EXPECT_EQ(corrected.substr(static_cast<size_t>(Mis(err)->Pos), 4), "1000");
}

TEST(PretouchTest, CompilesNestedCompositeTypes) {
  // With the default options the composite types inside the record get entries of their own: the
  // map, the vector in it and the record in that vector.
  ASSERT_FALSE(Pretouch(rt::TypeOf<PretouchTop>()));
  EXPECT_TRUE(IsCompiled(rt::TypeOf<PretouchTop>()));
  EXPECT_TRUE(IsCompiled((rt::TypeOf<std::map<std::string, std::vector<PretouchRec>>>())));
  EXPECT_TRUE(IsCompiled(rt::TypeOf<std::vector<PretouchRec>>()));
  EXPECT_TRUE(IsCompiled(rt::TypeOf<PretouchRec>()));

  // Depth 0 asks for the type alone. Its complex field makes the compilation fail, and the failure
  // must leave no entry behind.
  kit::Error err = Pretouch(rt::TypeOf<WithComplex>(), {WithRecursiveDepth(0)});
  EXPECT_NE(kit::As<errors::UnmarshalTypeError>(err), nullptr);
  EXPECT_FALSE(IsCompiled(rt::TypeOf<WithComplex>()));
}

}  // namespace
}  // namespace brisa::optdec
