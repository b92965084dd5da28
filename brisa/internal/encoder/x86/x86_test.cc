// The generated encoders against the interpreter: the same bytes for the
// same values and options, errors included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "brisa/internal/caching/program_cache.h"
#include "brisa/internal/encoder/alg/alg.h"
#include "brisa/internal/encoder/encoder.h"
#include "brisa/internal/encoder/encoder_test_types.h"
#include "brisa/internal/encoder/vars/pools.h"
#include "brisa/internal/encoder/x86/assembler.h"
#include "brisa/internal/encoder/x86/backend.h"
#include "brisa/value.h"

namespace x86_test {

// Two of the four fields are omitempty, so the separators between members depend on the values.
struct Inner {
  std::string S;
  int8_t I8 = 0;
  uint16_t U16 = 0;
  std::optional<int32_t> O;
};
BRISA_DESCRIBE_BEGIN(Inner, "x86_test.Inner")
  BRISA_FIELD(S, R"(json:"s")")
  BRISA_FIELD(I8, R"(json:"i8,omitempty")")
  BRISA_FIELD(U16, R"(json:"u16")")
  BRISA_FIELD(O, R"(json:"o,omitempty")")
BRISA_DESCRIBE_END()

// One field of every shape the encoder programs take.
struct Mixed {
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  // The string option makes this text a JSON string inside a JSON string, so its quotes and
  // backslashes are escaped twice.
  std::string Q;
  brisa::Number N;
  std::vector<uint8_t> Bin;
  std::vector<int32_t> L;
  std::vector<std::string> LS;
  std::array<int16_t, 3> A{};
  std::map<std::string, int32_t> M;
  // Integer keys become JSON strings, so sorting them goes by text and not by number.
  std::map<int32_t, std::string> MI;
  // Its order is unspecified, but both back ends walk the same unmodified container, so the
  // outputs can be compared even without SortMapKeys.
  std::unordered_map<std::string, Inner> MU;
  // Makes the record move-only, so values are built in place or moved and then encoded by
  // reference.
  std::unique_ptr<Inner> P;
  std::optional<Inner> O;
  std::vector<Inner> LI;
  brisa::Value V;
  enc_test::Color C;
  std::vector<enc_test::Raw> R;
  std::string Omit;
};
BRISA_DESCRIBE_BEGIN(Mixed, "x86_test.Mixed")
  BRISA_FIELD(B, R"(json:"b")")
  BRISA_FIELD(I8, R"(json:"i8")")
  BRISA_FIELD(I16, R"(json:"i16")")
  BRISA_FIELD(I32, R"(json:"i32")")
  BRISA_FIELD(I64, R"(json:"i64")")
  BRISA_FIELD(U8, R"(json:"u8")")
  BRISA_FIELD(U16, R"(json:"u16")")
  BRISA_FIELD(U32, R"(json:"u32")")
  BRISA_FIELD(U64, R"(json:"u64")")
  BRISA_FIELD(F32, R"(json:"f32")")
  BRISA_FIELD(F64, R"(json:"f64")")
  BRISA_FIELD(S, R"(json:"s")")
  BRISA_FIELD(Q, R"(json:"q,string")")
  BRISA_FIELD(N, R"(json:"n")")
  BRISA_FIELD(Bin, R"(json:"bin")")
  BRISA_FIELD(L, R"(json:"l")")
  BRISA_FIELD(LS, R"(json:"ls")")
  BRISA_FIELD(A, R"(json:"a")")
  BRISA_FIELD(M, R"(json:"m")")
  BRISA_FIELD(MI, R"(json:"mi")")
  BRISA_FIELD(MU, R"(json:"mu")")
  BRISA_FIELD(P, R"(json:"p")")
  BRISA_FIELD(O, R"(json:"o")")
  BRISA_FIELD(LI, R"(json:"li")")
  BRISA_FIELD(V, R"(json:"v")")
  BRISA_FIELD(C, R"(json:"c")")
  BRISA_FIELD(R, R"(json:"r")")
  BRISA_FIELD(Omit, R"(json:"omit,omitempty")")
BRISA_DESCRIBE_END()

// Two shapes alike field for field but distinct types, met by one test each:
// the concurrent first encodings and their one-thread reference.
struct FreshLeaf {
  int32_t Z = 3;
};
BRISA_DESCRIBE_BEGIN(FreshLeaf, "x86_test.FreshLeaf")
  BRISA_FIELD(Z, R"(json:"z")")
BRISA_DESCRIBE_END()
struct Fresh {
  FreshLeaf L;
};
BRISA_DESCRIBE_BEGIN(Fresh, "x86_test.Fresh")
  BRISA_FIELD(L, R"(json:"l")")
BRISA_DESCRIBE_END()
struct TwinLeaf {
  // A leaf of its own, not FreshLeaf again: a leaf already in the program cache would make the
  // one-thread reference grow the cache by less than the concurrent run did.
  int32_t Z = 3;
};
BRISA_DESCRIBE_BEGIN(TwinLeaf, "x86_test.TwinLeaf")
  BRISA_FIELD(Z, R"(json:"z")")
BRISA_DESCRIBE_END()
struct Twin {
  TwinLeaf L;
};
BRISA_DESCRIBE_BEGIN(Twin, "x86_test.Twin")
  BRISA_FIELD(L, R"(json:"l")")
BRISA_DESCRIBE_END()

}  // namespace x86_test

namespace brisa::encoder {
namespace {

using namespace enc_test;
using namespace x86_test;

// Both back ends bound on demand; the machine-code one is offered here.
struct Offer {
  // Runs during static initialization, before any test body. The interpreter is left as the
  // current back end; tests that need a particular one name it or switch and switch back.
  Offer() {
    SetMachineCodeBackEnd(x86::JitBackEnd());
    ForceUseVM();  // binds the interpreter's compiler too
  }
} const offer;

// The outcome of one encoding: its text (partial on error) and the error.
struct Outcome {
  // Equality covers both members, so a failing encoding has to match in its message and in the
  // text written before the failure.
  std::string text;
  std::string err;
  bool operator==(const Outcome&) const = default;
};
// Lets gtest print both parts when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Outcome& o) { return os << o.text << " / " << o.err; }

// Calls the back end's encode entry directly, so the globally selected back end has no influence.
// cap is the capacity the buffer starts with, which decides how soon the encoder has to grow it.
Outcome EncodeWith(const BackEnd& be, rt::AnyValue v, Options o, int64_t cap = vars::kBufferSize) {
  types::Bytes buf(cap);
  vars::Stack* sb = vars::NewStack();
  kit::Error err = be.encode(&buf, v.Type, v.Value, sb, o);
  // A failed run leaves its states on the stack, and the stack goes back to the pool below. Only
  // the error path resets it, so the check that follows proves that a successful run popped
  // everything it pushed.
  if (err) sb->Reset();
  EXPECT_EQ(sb->sp, 0u);
  vars::FreeStack(sb);
  return {buf.Str(), err ? err.Message() : ""};
}

Outcome Vm(rt::AnyValue v, Options o) { return EncodeWith(VMBackEnd(), v, o); }
Outcome Jit(rt::AnyValue v, Options o, int64_t cap = vars::kBufferSize) {
  return EncodeWith(x86::JitBackEnd(), v, o, cap);
}

const Options kOptionSets[] = {0,
                               SortMapKeys,
                               NoNullSliceOrMap,
                               EncodeNullForInfOrNan,
                               NoQuoteTextMarshaler | CompactMarshaler,
                               CompatOptions,
                               SortMapKeys | NoNullSliceOrMap | EncodeNullForInfOrNan | NoValidateJSONMarshaler};

// Compares 7 option sets at 2 capacities, 14 pairs per value. Only the generated encoder gets the
// small buffer; the interpreter keeps the default one, so a result that depended on capacity would
// show up.
template <class T>
void ExpectSame(const T& v, const std::string& what) {
  for (Options o : kOptionSets) {
    // Tiny buffers make every room check grow.
    for (int64_t cap : {int64_t{1}, vars::kBufferSize}) {
      EXPECT_EQ(Jit(rt::AnyValue::Of(v), o, cap), Vm(rt::AnyValue::Of(v), o)) << what << " options " << o;
    }
  }
}

// ready() returns an error, so false is the good outcome.
TEST(X86EncoderTest, BackEndIsReady) { EXPECT_FALSE(x86::JitBackEnd().ready()); }

TEST(X86EncoderTest, ScalarsEqualTheInterpreter) {
  // The minimum of a signed type has no positive counterpart in that type: negating -128 gives
  // 128, past the int8_t maximum of 127. A conversion that negates first has to widen before it
  // does so.
  ExpectSame(int8_t{-128}, "i8 min");
  ExpectSame(int16_t{-32768}, "i16 min");
  ExpectSame(std::numeric_limits<int32_t>::min(), "i32 min");
  ExpectSame(std::numeric_limits<int64_t>::min(), "i64 min");
  ExpectSame(std::numeric_limits<int64_t>::max(), "i64 max");
  ExpectSame(uint8_t{255}, "u8 max");
  ExpectSame(uint16_t{65535}, "u16 max");
  ExpectSame(std::numeric_limits<uint32_t>::max(), "u32 max");
  ExpectSame(std::numeric_limits<uint64_t>::max(), "u64 max");
  for (double d : {0.0, -0.0, 1.5, -1e300, std::numeric_limits<double>::max(), std::nan(""),
                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // NaN and the infinities fail unless EncodeNullForInfOrNan is set, so for them most option
    // sets compare error messages.
    ExpectSame(d, "f64 " + std::to_string(d));
    ExpectSame(static_cast<float>(d), "f32 " + std::to_string(d));
  }
  ExpectSame(true, "true");
  ExpectSame(false, "false");
}

// Many expectations here are literal, which catches a mistake that both back ends share and a
// comparison alone would miss.
TEST(X86EncoderTest, TheIssueCasesEqualTheInterpreter) {
  EXPECT_EQ(Jit(rt::AnyValue::Of(true), 0).text, "true");
  // This is 2^64 - 1, which a signed conversion would print as -1.
  EXPECT_EQ(Jit(rt::AnyValue::Of(std::numeric_limits<uint64_t>::max()), 0).text, "18446744073709551615");
  // Four characters into a buffer created with capacity 1, so the room check has to work before
  // the digits are stored.
  EXPECT_EQ(Jit(rt::AnyValue::Of(int8_t{-128}), 0, 1).text, "-128");
  EXPECT_EQ(Jit(rt::AnyValue::Of(std::nan("")), 0).err, "json: unsupported value: NaN or ±Infinite");
  EXPECT_EQ(Jit(rt::AnyValue::Of(std::nan("")), EncodeNullForInfOrNan).text, "null");

  // Strings: empty under str and quote, control characters.
  Stringed st;
  ExpectSame(st, "empty quoted");
  st.S = "abc";
  ExpectSame(st, "abc quoted");
  ExpectSame(std::string(), "empty str");
  ExpectSame(std::string(1000, '\x01'), "1000 controls");
  types::Bytes want;
  alg::Quote(&want, std::string(1000, '\x01'), false);
  EXPECT_EQ(Jit(rt::AnyValue::Of(std::string(1000, '\x01')), 0, 16).text, want.Str());

  // Bytes as base64.
  for (const std::vector<uint8_t>& b : {std::vector<uint8_t>{}, {'a'}, {'a', 'b', 'c'}}) ExpectSame(b, "bin");
  // The bytes 61 62 63 in hex split into the 6-bit groups 24, 22, 9 and 35, which are Y, W, J and
  // j.
  EXPECT_EQ(Jit(rt::AnyValue::Of(std::vector<uint8_t>{'a', 'b', 'c'}), 0).text, "\"YWJj\"");

  // Number texts, and the refused forms with the partial output kept.
  for (const char* n : {"", "1.5e10", "01", "+1", "1.", " 1"}) {
    ExpectSame(brisa::Number{n}, std::string("number ") + n);
    // The accepted first element is already in the buffer when the second is refused, so the
    // partial text is compared along with the error.
    ExpectSame(std::vector<brisa::Number>{{"1"}, {n}}, std::string("numbers ") + n);
  }

  // Nil lists and maps, with and without the empty-as-[] option.
  Omit om;
  ExpectSame(om, "omit zero");
  ExpectSame(std::vector<int32_t>{}, "empty list");
  ExpectSame(std::map<std::string, int32_t>{}, "empty map");
  // A null pointer to a list, as distinct from the empty list above.
  ExpectSame(std::unique_ptr<std::vector<int32_t>>(), "nil list pointer");

  // Sorted integer keys: 10 before 9.
  ExpectSame(std::map<int32_t, int32_t>{{10, 1}, {9, 2}, {-1, 3}}, "int keys");
  // The map itself iterates 9 before 10, so this output proves that the keys were sorted as text,
  // where '1' comes before '9'.
  EXPECT_EQ(Jit(rt::AnyValue::Of(std::map<int32_t, int32_t>{{10, 1}, {9, 2}}), SortMapKeys).text, R"({"10":1,"9":2})");

  // Hooks: nil, failing, text forms, forms offered only through the address.
  ExpectSame(Raw{"{ \"a\" :\n [1, 2] }"}, "raw");
  // Malformed hook output. One option set has NoValidateJSONMarshaler, so the comparison runs both
  // with and without that check.
  ExpectSame(Raw{"{bad"}, "raw bad");
  ExpectSame(std::vector<Raw>{Raw{"1"}, Raw{"2", true}}, "raw failing");
  ExpectSame(std::unique_ptr<Raw>(), "nil raw");
  ExpectSame(Color{3}, "color");
  ExpectSame(std::map<Color*, int32_t>{}, "color keys");
  ExpectSame(std::vector<Letter>{{'x'}, {'y'}}, "letters");
  ExpectSame(std::vector<ByAddr>{{1}, {2}}, "by address");
  ExpectSame(std::unique_ptr<ByAddr>(new ByAddr{7}), "by address pointer");
}

// Strings past the inline block and strings with escapes leave it for the
// call-out, as plain strings and under the string option, from buffers
// that hold all of them, just the body, or nothing.
TEST(X86EncoderTest, StringsPastTheInlineBlockEqualTheInterpreter) {
  // The first three strings are 16, 16 and 17 bytes long, around a 16-byte boundary, and the first
  // has its only escape in the last of its 16 bytes. The long one with \x01 in the middle has 300
  // plain bytes on each side of the escape.
  const std::string cases[] = {
      std::string(15, 'a') + "\"", std::string(16, 'a'),
      std::string(17, 'a'),        "a\\b",
      std::string(40, '\n'),       std::string(300, 'x') + "\x01" + std::string(300, 'y'),
      std::string(5000, 'z'),      "\xff\xfe invalid and \xe2\x80\xa8 separators",
  };
  for (const std::string& str : cases) {
    SCOPED_TRACE(testing::PrintToString(str));
    ExpectSame(str, "string");
    enc_test::Stringed st;
    st.S = str;
    ExpectSame(st, "quoted string");
    types::Bytes want;
    alg::Quote(&want, str, false);
    // The last capacity is the body plus two quotes, 19 for the 17-byte string: an exact fit when
    // nothing is escaped and too small when something is.
    for (int64_t cap : {int64_t{1}, int64_t{8}, static_cast<int64_t>(str.size()) + 2}) {
      EXPECT_EQ(Jit(rt::AnyValue::Of(str), 0, cap).text, want.Str()) << cap;
    }
  }
}

TEST(X86EncoderTest, EmitterFaultsFailTheBuild) {
  ir::Program p;
  p.Add(ir::Op::kNull);
  // No instruction has this number. The assembler is still constructed normally, and the fault has
  // to come out of Load as an error result.
  p.Add(static_cast<ir::Op>(99));
  x86::Assembler a(&p, "bad", false);
  kit::Result<loader::Function> f = a.Load();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "invalid opcode: 99");
}

TEST(X86EncoderTest, NullTypeAppendsNullToAFullBuffer) {
  // Capacity 4 with 4 bytes in it leaves no room, so appending "null" has to grow the buffer.
  types::Bytes buf(4);
  buf.Append("abcd", 4);
  vars::Stack* sb = vars::NewStack();
  // The value pointer may be null as well, because a null type returns before anything is read
  // through it.
  EXPECT_FALSE(x86::EncodeTypedPointer(&buf, nullptr, nullptr, sb, 0));
  vars::FreeStack(sb);
  EXPECT_EQ(buf.Str(), "abcdnull");
}

// The chain is taken apart by a loop at the end, because letting the head's destructor do it would
// recurse once per node.
TEST(X86EncoderTest, NestingTooDeepKeepsThePartialOutputOfTheInterpreter) {
  auto head = std::make_unique<Node>();
  Node* cur = head.get();
  // Builds 5,001 nodes, more than the state stack accepts. Each pass allocates the next node,
  // names the current one and steps forward, so the last node keeps its default name.
  for (int i = 0; i < 5000; ++i) {
    cur->Next = std::make_unique<Node>();
    cur->Name = "n";
    cur = cur->Next.get();
  }
  Outcome jit = Jit(rt::AnyValue::Of(*head), 0);
  EXPECT_EQ(jit.err, "json: unsupported value: Value nesting too deep");
  // Both must stop at the same depth, since the text written up to the limit is part of the
  // comparison.
  EXPECT_EQ(jit, Vm(rt::AnyValue::Of(*head), 0));
  // A shallow chain afterwards starts from an empty stack.
  Node two{"a", std::make_unique<Node>(Node{"b", nullptr})};
  EXPECT_EQ(Jit(rt::AnyValue::Of(two), 0).text, R"({"name":"a","next":{"name":"b","next":null}})");
  while (head) head = std::move(head->Next);
}

TEST(X86EncoderTest, DeepDynamicValuesFailCleanlyOnASmallStack) {
  // Nested arrays of dynamic values reach the generated encoders through
  // call-outs: a 128 KiB thread runs out of stack long before the state
  // stack's limit and must get the nesting error, not a crash.
  struct Job {
    // Carries the input into the thread and the outcome back out. The main thread touches it only
    // before the start and after the join.
    brisa::Value v;
    Outcome out;
  } job;
  brisa::Value* cur = &job.v;
  for (int i = 0; i < 20000; ++i) {
    *cur = brisa::Value::Array{brisa::Value()};
    // Points at the single element of the array just stored, so the next pass wraps one level
    // deeper: two passes give an array within an array. The pointer stays valid because the arrays
    // are not resized.
    cur = &(*cur->if_array())[0];
  }
  // std::thread offers no way to choose the stack size, so the thread is made with pthreads.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t th;
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    j->out = Jit(rt::AnyValue::Of(j->v), 0);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, run, &job), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.out.err, "json: unsupported value: Value nesting too deep");
  // Unlink iteratively.
  brisa::Value v = std::move(job.v);
  // Each pass moves the inner value out before the outer one is overwritten, so only one level is
  // destroyed at a time. Destroying all 20,000 levels at once would recurse that deep.
  while (v.if_array() != nullptr && !v.if_array()->empty()) {
    brisa::Value next = std::move((*v.if_array())[0]);
    v = std::move(next);
  }
}

// Seeded random values of a record with every shape.
class Gen {
 public:
  // A fixed seed repeats the same sequence of draws, so a failing value number can be reproduced.
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // The order of the draws is part of the result: adding, removing or moving one changes every
  // value drawn after it for the same seed.
  Mixed Make(int depth = 0) {
    Mixed m;
    m.B = Coin();
    // The cast keeps the low 8 bits, so negative values turn up as often as the others.
    m.I8 = static_cast<int8_t>(rng_());
    m.I16 = static_cast<int16_t>(rng_());
    m.I32 = static_cast<int32_t>(rng_());
    m.I64 = static_cast<int64_t>(rng_());
    m.U8 = static_cast<uint8_t>(rng_());
    m.U16 = static_cast<uint16_t>(rng_());
    m.U32 = static_cast<uint32_t>(rng_());
    m.U64 = rng_();
    m.F32 = static_cast<float>(Double());
    m.F64 = Double();
    m.S = Str();
    m.Q = Str();
    m.N = brisa::Number{Pick({"", "1", "-0.5e3", "1e", "12"})};
    // Below(5) gives 0 to 4 rounds, so empty containers are among the cases. The loops below work
    // the same way with their own limits.
    for (int i = Below(5); i > 0; --i) m.Bin.push_back(static_cast<uint8_t>(rng_()));
    for (int i = Below(4); i > 0; --i) m.L.push_back(static_cast<int32_t>(rng_()));
    for (int i = Below(3); i > 0; --i) m.LS.push_back(Str());
    // The right side of the assignment is evaluated first, so the number is drawn before the key.
    // Equal keys overwrite each other and can leave fewer entries than rounds.
    for (int i = Below(4); i > 0; --i) m.M[Str()] = static_cast<int32_t>(rng_());
    // Keys run from -20 to 19, a range with signs and both one and two digits, where text order
    // and number order differ.
    for (int i = Below(4); i > 0; --i) m.MI[static_cast<int32_t>(rng_() % 40) - 20] = Str();
    for (int i = Below(3); i > 0; --i) m.MU[Str()] = MakeInner();
    if (Coin()) m.P = std::make_unique<Inner>(MakeInner());
    if (Coin()) m.O = MakeInner();
    for (int i = Below(3); i > 0; --i) m.LI.push_back(MakeInner());
    m.V = Dyn(depth);
    m.C.v = static_cast<int32_t>(rng_() % 100);
    // One entry in eight carries the failing flag and one text in four is malformed, so many
    // records end in an error with partial output.
    for (int i = Below(3); i > 0; --i)
      m.R.push_back(Raw{Pick({"1", "[1, 2]", "{\"x\": null}", "{bad"}), Below(8) == 0});
    if (Coin()) m.Omit = "x";
    return m;
  }

 private:
  bool Coin() { return rng_() % 2 == 0; }
  // Yields 0 to n - 1; n must be positive, because the remainder by zero is undefined.
  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  // The list itself ends with the call, but its pointers refer to string literals, so the returned
  // one stays valid.
  const char* Pick(std::initializer_list<const char*> xs) { return xs.begin()[Below(static_cast<int>(xs.size()))]; }
  double Double() {
    // Half of the eight cases are special values. The other half divide a signed 64-bit number by
    // 1 to 100000, which gives both signs and many fractions.
    switch (Below(8)) {
      case 0:
        return 0.0;
      case 1:
        return -0.0;
      case 2:
        return std::numeric_limits<double>::infinity();
      case 3:
        return std::nan("");
      default:
        return static_cast<double>(static_cast<int64_t>(rng_())) / static_cast<double>(1 + rng_() % 100000);
    }
  }
  std::string Str() {
    static const char* const kParts[] = {
        "a", "bc", "\"", "\\", "\n", "\x01", "é", "<&>", "\xff", "\xe2\x80\xa8", "0123456789abcdefghij"};
    std::string s;
    // The bound must equal the number of entries in kParts. At most five pieces are joined, so the
    // longest string is five times the 20-byte piece, 100 bytes.
    for (int i = Below(6); i > 0; --i) s += kParts[Below(11)];
    return s;
  }
  Inner MakeInner() {
    Inner in;
    in.S = Str();
    // Gives -1, 0 or 1, so the omitempty field is left out about one time in three.
    in.I8 = static_cast<int8_t>(Below(3) - 1);
    in.U16 = static_cast<uint16_t>(rng_());
    if (Coin()) in.O = static_cast<int32_t>(rng_());
    return in;
  }
  brisa::Value Dyn(int depth) {
    // From depth 3 on only the six scalar cases remain, which bounds the recursion: starting at 0,
    // arrays and objects can appear at depths 0, 1 and 2.
    switch (Below(depth > 2 ? 6 : 8)) {
      case 0:
        return brisa::Value();
      case 1:
        return brisa::Value(Coin());
      case 2:
        return brisa::Value(static_cast<int64_t>(rng_()));
      case 3:
        return brisa::Value(Double());
      case 4:
        return brisa::Value(Str());
      case 5:
        return brisa::Value(brisa::Number{"2.5"});
      case 6: {
        brisa::Value::Array a;
        for (int i = Below(3); i > 0; --i) a.push_back(Dyn(depth + 1));
        return brisa::Value(std::move(a));
      }
      default: {
        brisa::Value::Object o;
        for (int i = Below(3); i > 0; --i) o[Str()] = Dyn(depth + 1);
        return brisa::Value(std::move(o));
      }
    }
  }

  std::mt19937_64 rng_;
};

TEST(X86EncoderTest, RandomValuesEqualTheInterpreter) {
  // 300 records under 7 option sets make 2100 comparisons. Records with an even number start from
  // a capacity of 1, the others from the default, and ASSERT stops at the first difference.
  Gen g(20261218);
  for (int i = 0; i < 300; ++i) {
    Mixed m = g.Make();
    for (Options o : kOptionSets) {
      ASSERT_EQ(Jit(rt::AnyValue::Of(m), o, i % 2 == 0 ? 1 : vars::kBufferSize), Vm(rt::AnyValue::Of(m), o))
          << "value " << i << " options " << o;
    }
  }
}

TEST(X86EncoderTest, SharedTestRecordsEqualTheInterpreter) {
  Level0 l0;
  l0.List.resize(3);
  ExpectSame(l0, "levels");
  Omit om;
  om.A = 1;
  om.B = "b";
  // Equal to zero in a comparison but with its sign bit set, so the two back ends have to agree on
  // whether it counts as empty.
  om.F = -0.0;
  om.L = {1};
  om.M = {{"k", 1}};
  // A pointer to 0, like the optional 0 below, is present while its content is zero, which keeps
  // "missing" apart from "zero" under omitempty.
  om.P = std::make_unique<int32_t>(0);
  om.O = 0;
  om.V = brisa::Value(1);
  ExpectSame(om, "omit set");
  Stringed s;
  s.S = "x\"y";
  s.I = -5;
  s.P = std::make_unique<int32_t>(4);
  s.O = true;
  s.D = 2.5;
  s.L = {1, 2};
  ExpectSame(s, "stringed");
  std::map<std::string, std::map<std::string, Raw>> m;
  m["a"]["x"] = Raw{"1"};
  m["b"]["y"] = Raw{"", true};
  // The failure comes from inside an inner map, while the walk over the outer one is unfinished.
  // Repeating it checks that iterators and pooled stacks are still usable after earlier failures.
  for (int i = 0; i < 50; ++i) ExpectSame(m, "map error");
}

TEST(X86EncoderTest, ConcurrentFirstEncodingsAgreeAndCompileEachTypeOnce) {
  // Types no other test meets: every thread meets them at once. The program
  // cache must grow by what one thread's first encoding of an alike, equally
  // fresh value grows it, so no type is compiled twice.
  caching::ProgramCache& cache = *x86::JitBackEnd().cache;
  constexpr int kThreads = 16;
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated.
  std::vector<std::string> out(kThreads);
  std::vector<std::thread> ts;
  std::map<std::string, std::vector<std::optional<Fresh>>> v{{"k", {Fresh{}, std::nullopt}}};
  const uint64_t before = cache.Len();
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it; the shared value is only read.
    ts.emplace_back([&, i] {
      Outcome o = Jit(rt::AnyValue::Of(v), CompatOptions);
      out[i] = o.text + o.err;
    });
  }
  for (auto& t : ts) t.join();
  // Read after all joins, so each program made by these threads is counted.
  const uint64_t grown = cache.Len() - before;
  for (const std::string& s : out) EXPECT_EQ(s, out[0]);
  // out[0] holds text and error joined, so an error in the threads would break this equality too.
  EXPECT_EQ(out[0], Vm(rt::AnyValue::Of(v), CompatOptions).text);

  std::map<std::string, std::vector<std::optional<Twin>>> twin{{"k", {Twin{}, std::nullopt}}};
  const uint64_t twin_before = cache.Len();
  // The type names do not appear in the output and the members match, so the twin must produce the
  // very same text.
  EXPECT_EQ(Jit(rt::AnyValue::Of(twin), CompatOptions).text, out[0]);
  const uint64_t one_thread = cache.Len() - twin_before;
  // Without this check the comparison below could pass as 0 equal to 0.
  EXPECT_GT(one_thread, 0u);
  EXPECT_EQ(grown, one_thread);
}

TEST(X86EncoderTest, EncodeThroughTheBackEndSwitch) {
  ASSERT_TRUE(ForceUseJit());
  EXPECT_STREQ(CurrentBackEnd().name, "jit");
  EXPECT_EQ(Enc(Level0{}, CompatOptions), R"({"l":{"l":{"l":{"z":3}}},"list":null})");
  // The selection is global to the process, so the interpreter is put back for the tests that
  // follow.
  ForceUseVM();
}

}  // namespace
}  // namespace brisa::encoder

namespace brisa::encoder {
namespace {

// The switch is read once per process, so the traced encoding runs in a
// fresh one.
TEST(X86EncoderDeathTest, TraceSwitchPrintsOneLinePerExecutedInstruction) {
  // This style runs the test binary again for the child process, so the switch set there has not
  // been read yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so stderr must hold exactly these two lines, one for
  // each encoding. A wrong text shows up as exit code 1 instead.
  EXPECT_EXIT(
      {
        setenv("BRISA_SYNC_GC", "1", 1);
        Outcome o = Jit(rt::AnyValue::Of(int32_t{5}), 0);
        Outcome t = Jit(rt::AnyValue::Of(true), 0);
        std::exit(o.text == "5" && t.text == "true" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^0  Intrs  7 i32 next:  30 is_nil\n0  Intrs  4 bool next:  30 is_nil\n$");
}

}  // namespace
}  // namespace brisa::encoder
