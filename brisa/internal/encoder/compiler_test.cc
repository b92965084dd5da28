/*
 * Checks the encoder's compiler from two sides: some tests compile a type directly and inspect the
 * instructions, the others encode values and compare the JSON text. Direct compilations use a
 * fresh Compiler and leave the program cache alone, while encoding finds or stores one program per
 * type in a cache that lasts for the process. The cases cover recursive types, inlining depth,
 * unsupported types, omitted and string-wrapped fields, map keys, types with a text form of their
 * own and the ways a record can hold a pointer.
 */
#include "brisa/internal/encoder/compiler.h"

#include <gtest/gtest.h>

#include <complex>
#include <functional>

#include "brisa/internal/encoder/encoder.h"
#include "brisa/internal/encoder/encoder_test_types.h"
#include "brisa/internal/encoder/vars/program.h"

namespace brisa::encoder {
namespace {

using namespace enc_test;

// Uses EXPECT rather than ASSERT because the function returns a value. A failed compilation is
// recorded and an empty program comes back, so the caller's own checks still run.
ir::Program MustCompile(const rt::TypeRecord* vt, bool pv = false) {
  Compiler c;
  auto r = c.Compile(vt, pv);
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error().Message());
  return r ? std::move(*r) : ir::Program();
}

// Types are compared by the address of their record, so a recurse into a different type does not
// count.
bool HasRecurse(const ir::Program& p, const rt::TypeRecord* vt) {
  for (const ir::Instr& i : p.Instrs()) {
    if (i.op() == ir::Op::kRecurse && i.Vr() == vt) return true;
  }
  return false;
}

TEST(CompilerTest, SelfReferentialRecordRecurses) {
  ir::Program p = MustCompile(rt::TypeOf<Node>());
  EXPECT_TRUE(HasRecurse(p, rt::TypeOf<Node>()));

  // Three nodes deep, so the recurse instruction runs more than once before the null pointer ends
  // the chain.
  Node n{"a", std::make_unique<Node>(Node{"b", std::make_unique<Node>(Node{"c", nullptr})})};
  EXPECT_EQ(Enc(n), R"({"name":"a","next":{"name":"b","next":{"name":"c","next":null}}})");
}

// A pointer type whose element is itself, as a hand-made description (C++
// cannot spell one).
struct SelfPointer {
  rt::TypeRecord rec;
  SelfPointer() {
    rec.Size = sizeof(void*);
    rec.PtrData = sizeof(void*);
    rec.Hash = 0x5e1f;
    rec.Flags = rt::kFlagNamed;
    rec.KindFlags = static_cast<uint8_t>(rt::Kind::kPointer) | rt::kKindDirect;
    rec.name = "enc_test.P";
    // The element type is the record itself, so the object must stay at the address where it was
    // built.
    rec.elem = &rec;
    rec.state.store(2);
  }
};

TEST(CompilerTest, SelfReferentialPointerCompilesAsRecursion) {
  // Static because the encoding below caches a program under this record's address, and the cache
  // outlives the test.
  static SelfPointer sp;
  const rt::TypeRecord* vt = &sp.rec;
  ir::Program p = MustCompile(vt);
  EXPECT_TRUE(HasRecurse(p, vt));
  // The small bound shows that compilation stops when it meets the type again, instead of
  // unrolling the pointer up to the nesting limit.
  EXPECT_LT(p.size(), 20u);

  void* end = nullptr;
  void* mid = &end;
  void* top = &mid;
  // The value passed is the address of the pointer variable. Encoding follows top to mid to end,
  // which is null; the pointers on the way add no text, so only null is written.
  auto r = Encode(rt::AnyValue{vt, &top}, 0);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "null");

  // A pointer to itself runs into the nesting limit instead of looping.
  void* self = &self;
  auto loop = Encode(rt::AnyValue{vt, &self}, 0);
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().Message(), "json: unsupported value: Value nesting too deep");

  // The cache was not held: another type compiles and encodes meanwhile.
  EXPECT_EQ(Enc(int32_t{5}), "5");
}

TEST(CompilerTest, DeepRecordsBecomeSeparatePrograms) {
  Compiler c;
  auto r = c.Compile(rt::TypeOf<Level0>(), false);
  ASSERT_TRUE(r.ok());
  // With the default MaxInlineDepth of 3, the first three records of the "l" chain are inlined and
  // the fourth, which writes "z", becomes a recurse.
  EXPECT_TRUE(HasRecurse(*r, rt::TypeOf<Level3>()));
  EXPECT_EQ(c.Separate().count(rt::TypeOf<Level3>()), 1u);
  Level0 v;
  // Two elements make the list run the same element code twice, each time entering the separate
  // program.
  v.List.resize(2);
  EXPECT_EQ(Enc(v), R"({"l":{"l":{"l":{"z":3}}},"list":[{"l":{"l":{"z":3}}},{"l":{"l":{"z":3}}}]})");
}

TEST(CompilerTest, UnsupportedTypesFailEveryTime) {
  // The expected message names the part that cannot be encoded: the element type for the list and
  // the key type for the map, not the type that was passed in.
  auto cases = std::vector<std::pair<const rt::TypeRecord*, std::string>>{
      {rt::TypeOf<std::complex<double>>(), "json: unsupported type: complex128"},
      {rt::TypeOf<std::function<void()>>(), "json: unsupported type: func"},
      {rt::TypeOf<void*>(), "json: unsupported type: rawptr"},
      {rt::TypeOf<std::vector<std::complex<float>>>(), "json: unsupported type: complex64"},
      {rt::TypeOf<std::map<std::array<int32_t, 1>, int32_t>>(), "json: unsupported type: [1]int32"},
  };
  for (const auto& [vt, want] : cases) {
    // The second round must give the same error, so a failure must neither be cached nor leave
    // state behind.
    for (int i = 0; i < 2; ++i) {
      // The value pointer may be null here because compilation fails before a value is read.
      auto r = Encode(rt::AnyValue{vt, nullptr}, 0);
      ASSERT_FALSE(r.ok()) << vt->String();
      EXPECT_EQ(r.error().Message(), want);
    }
    EXPECT_EQ(vars::EncoderCache().Get(vt), nullptr);
  }
}

TEST(CompilerTest, OmitEmpty) {
  Omit o;
  // Everything empty: only the array without omitempty is written.
  EXPECT_EQ(Enc(o), R"({"e":[]})");

  o.B = "x";  // first field omitted, second present: no leading comma
  EXPECT_EQ(Enc(o), R"({"b":"x","e":[]})");

  o.F = -0.0;  // negative zero is not empty and is written as 0
  o.F32 = -0.0f;
  EXPECT_EQ(Enc(o), R"({"b":"x","f":0,"e":[],"f32":0})");

  Omit full;
  full.A = 1;
  full.C = 2;
  full.V = brisa::Value("");
  full.L = {7};
  full.M["k"] = 1;
  // P and O hold a zero and V holds an empty string, yet all three are written: what counts for
  // them is that something is held, not what it is. B, F and F32 keep their defaults and stay out.
  full.P = std::make_unique<int32_t>(0);
  full.O = 0;
  full.T = true;
  EXPECT_EQ(Enc(full), R"({"a":1,"c":2,"e":[],"v":"","l":[7],"m":{"k":1},"p":0,"o":0,"t":true})");

  // A list with storage but no elements is empty too.
  Omit reserved;
  reserved.L.reserve(4);
  EXPECT_EQ(Enc(reserved), R"({"e":[]})");
}

TEST(CompilerTest, StringOption) {
  Stringed s;
  s.S = "a\"b";
  s.I = -12;
  s.D = 1.5;
  // The string is quoted twice: a"b first becomes "a\"b", and that text is then escaped and quoted
  // again. Numbers are wrapped once, and absent values stay a bare null.
  EXPECT_EQ(Enc(s), R"({"s":"\"a\\\"b\"","i":"-12","p":null,"o":null,"d":"1.5","l":null})");
  s.P = std::make_unique<int32_t>(7);
  s.O = true;
  // The string option has no effect on a list: its elements are written as plain numbers.
  s.L = {1, 2};
  EXPECT_EQ(Enc(s), R"({"s":"\"a\\\"b\"","i":"-12","p":"7","o":"true","d":"1.5","l":[1,2]})");
}

TEST(CompilerTest, ByteListsAndTextFormBytes) {
  EXPECT_EQ(Enc(std::vector<uint8_t>{'h', 'i', '!'}), R"("aGkh")");
  std::vector<uint8_t> empty;
  // Reserving gives the list storage without elements, which is written as an empty string; the
  // list without storage below is null.
  empty.reserve(1);
  EXPECT_EQ(Enc(empty), R"("")");
  EXPECT_EQ(Enc(std::vector<uint8_t>{}), "null");
  // A list of Letter is not written as base64, since each element has its own text form.
  EXPECT_EQ(Enc(std::vector<Letter>{Letter{'x'}, Letter{'y'}}), R"(["x","y"])");
}

TEST(CompilerTest, MapKeysUnsorted) {
  EXPECT_EQ(Enc(std::map<int32_t, bool>{{1, true}, {2, false}}), R"({"1":true,"2":false})");
  // std::map needs an order for its keys; comparing the text supplies one.
  struct ByText {
    bool operator()(const brisa::Number& a, const brisa::Number& b) const { return a.text < b.text; }
  };
  EXPECT_EQ(Enc(std::map<brisa::Number, int32_t, ByText>{{brisa::Number{"1.5"}, 1}}), R"({"1.5":1})");
  EXPECT_EQ(Enc(std::map<bool, int32_t>{{false, 0}, {true, 1}}), R"({"false":0,"true":1})");
  std::map<Color*, int32_t> by_ptr;
  Color c{4};
  by_ptr[nullptr] = 1;
  by_ptr[&c] = 2;
  // A null key pointer is written as the empty key. The expected text also relies on null ordering
  // before &c in the map.
  EXPECT_EQ(Enc(by_ptr), R"({"":1,"c4":2})");
}

TEST(CompilerTest, OwnFormsByValueAndByAddress) {
  // Only reachable through an address: a top-level value does not use it,
  // a list element does.
  ByAddr b{3};
  EXPECT_EQ(Enc(std::vector<ByAddr>{{1}, {2}}), R"(["addr1","addr2"])");
  // The pointer makes the record addressable, so the form offered through its address applies.
  EXPECT_EQ(Enc(std::make_unique<ByAddr>(ByAddr{5})), R"("addr5")");
  EXPECT_EQ(Enc(b), R"({"n":3})");
  // The program is cached by type: a later addressable use of the record
  // type gets the same program.
  EXPECT_EQ(Encode(rt::AnyValue::Of(b), PointerMark).value_or("ERR"), R"({"n":3})");
}

TEST(CompilerTest, DisassembleListsLabelsAndOperands) {
  // Labels are instruction indexes. The first element is written before the loop at L_7, so only
  // later ones get a comma. Leaving through L_11 drops the state saved earlier, while the second
  // nil test jumps to L_12 because nothing has been saved yet. The operand of slice_len contains
  // the type record's address, so the expected text is put together at run time.
  ir::Program p = MustCompile(rt::TypeOf<std::vector<int16_t>>());
  EXPECT_EQ(p.Disassemble(),
            "\tis_nil            L_14\n"
            "\tbyte              '['\n"
            "\tis_nil            L_12\n"
            "\tsave\n"
            "\tslice_len         {43 0 " +
                fmt::format("{}", static_cast<const void*>(rt::TypeOf<std::vector<int16_t>>())) +
                "}\n"
                "\tslice_next        L_11, int16\n"
                "\ti16\n"
                "L_7:\n"
                "\tslice_next        L_11, int16\n"
                "\tbyte              ','\n"
                "\ti16\n"
                "\tgoto              L_7\n"
                "L_11:\n"
                "\tdrop\n"
                "L_12:\n"
                "\tbyte              ']'\n"
                "\tgoto              L_15\n"
                "L_14:\n"
                "\tempty_arr\n"
                "L_15:\n"
                "\tend");
}

}  // namespace
}  // namespace brisa::encoder

namespace enc_test {

struct Base {
  // The default 1 differs from the values set in the test, so a field that was not filled from the
  // test's object would show.
  int32_t X = 1;
  std::string Y = "y";
};
BRISA_DESCRIBE_BEGIN(Base, "enc_test.Base")
  BRISA_FIELD(X, R"(json:"x")")
  BRISA_FIELD(Y, R"(json:"y,omitempty")")
BRISA_DESCRIBE_END()

struct Pointers {
  std::shared_ptr<int32_t> Shared;
  std::optional<std::string> Opt;
  const Base* Raw = nullptr;
  // Embedded without a name, so its fields appear directly in the outer object; the next member is
  // embedded under a name and becomes a nested object instead.
  std::unique_ptr<Base> Embedded;
  std::optional<Base> EmbeddedOpt;
  std::shared_ptr<int32_t> SharedOmit;
  std::optional<double> OptOmit;
};
BRISA_DESCRIBE_BEGIN(Pointers, "enc_test.Pointers")
  BRISA_FIELD(Shared, R"(json:"shared")")
  BRISA_FIELD(Opt, R"(json:"opt")")
  BRISA_FIELD(Raw, R"(json:"raw")")
  BRISA_EMBED(Embedded, "")
  BRISA_EMBED(EmbeddedOpt, R"(json:"inner")")
  BRISA_FIELD(SharedOmit, R"(json:"so,omitempty")")
  BRISA_FIELD(OptOmit, R"(json:"oo,omitempty")")
BRISA_DESCRIBE_END()

}  // namespace enc_test

namespace brisa::encoder {
namespace {

TEST(CompilerTest, EveryPointerForm) {
  enc_test::Pointers v;
  // Absent pointers are null; an absent embedded pointer drops its fields.
  EXPECT_EQ(Enc(v), R"({"shared":null,"opt":null,"raw":null,"inner":null})");

  // Y is empty and marked omitempty, so this record is written as {"x":7}.
  enc_test::Base b{7, ""};
  v.Shared = std::make_shared<int32_t>(3);
  v.Opt = "o";
  v.Raw = &b;
  v.Embedded = std::make_unique<enc_test::Base>(enc_test::Base{5, "e"});
  v.EmbeddedOpt = enc_test::Base{6, ""};
  // The pointer is set although its target is 0, so omitempty keeps the field; the optional 0.0
  // below is kept for the same reason.
  v.SharedOmit = std::make_shared<int32_t>(0);
  v.OptOmit = 0.0;
  EXPECT_EQ(Enc(v), R"({"shared":3,"opt":"o","raw":{"x":7},"x":5,"y":"e","inner":{"x":6},"so":0,"oo":0})");
}

}  // namespace
}  // namespace brisa::encoder
