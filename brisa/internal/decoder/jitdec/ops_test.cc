// The value, null-test and control opcodes, through the machine-code
// Decode (whole programs from the compiler) and through small hand-made
// programs where the compiler would need opcodes of other families.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/internal/base64/base64.h"
#include "brisa/internal/decoder/consts/options.h"
#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/jitdec/decode.h"
#include "brisa/internal/decoder/jitdec/driver.h"
#include "brisa/internal/decoder/jitdec/value_decoder.h"
#include "brisa/internal/encoder/vars/errors.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/unquote/unquote.h"
#include "brisa/value.h"

namespace brisa::jitdec {
namespace {

using types::kErrEOF;
using types::kErrInvalidChar;

template <class T>
struct Got {
  T v{};
  int64_t pos = 0;
  kit::Error err;
};

// Decodes text into a T that starts as init.
template <class T>
Got<T> Dec(std::string_view text, T init = T{}, consts::Options flags = 0) {
  Got<T> g;
  g.v = std::move(init);
  std::string owner;
  std::string_view t = text;
  g.err = Decode(&t, &owner, &g.pos, flags, api::Target::Of(&g.v));
  return g;
}

std::string Syntax(std::string_view text, int64_t pos, types::ParsingError code) {
  return errors::ErrorWrap(text, pos, code).Message();
}
template <class T>
std::string Mismatch(std::string_view text, int64_t pos) {
  return errors::ErrorMismatch(text, pos, rt::TypeOf<T>()).Message();
}

// One case: the text, the value the target ends with, where decoding
// ended, and the error's text ("" for none). Targets start as `init`.
template <class T>
struct Case {
  std::string text;
  T want;
  int64_t pos;
  std::string err;
};

template <class T>
void RunCases(const std::vector<Case<T>>& cases, T init = T{}, consts::Options flags = 0) {
  for (const Case<T>& c : cases) {
    SCOPED_TRACE(c.text);
    const Got<T> g = Dec<T>(c.text, init, flags);
    EXPECT_EQ(g.err ? g.err.Message() : "", c.err);
    EXPECT_EQ(g.v, c.want);
    EXPECT_EQ(g.pos, c.pos);
  }
}

TEST(ValueOpsTest, Bool) {
  RunCases<bool>(
      {
          {"true", true, 4, ""},
          {" false", false, 6, ""},
          {"null", true, 4, ""},  // null leaves the target
          {"tru", true, 3, Syntax("tru", 3, kErrEOF)},
          {"fals", true, 4, Syntax("fals", 4, kErrEOF)},
          // Four letters after the f are compared, so a fifth byte is the next
          // instruction's.
          {"falsey", false, 5, ""},
          {"falsy", true, 4, Syntax("falsy", 4, kErrInvalidChar)},
          {"faXse", true, 2, Syntax("faXse", 2, kErrInvalidChar)},
          {R"("true")", true, 6, Mismatch<bool>(R"("true")", 0)},
          // Fewer than four bytes cannot be a literal, whatever they are.
          {"1", true, 1, Syntax("1", 1, kErrEOF)},
          {"1234", true, 4, Mismatch<bool>("1234", 0)},
          {"[1, 2]", true, 6, Mismatch<bool>("[1, 2]", 0)},
          // The mismatching value is skipped with validation.
          {"[1, 2", true, 5, Syntax("[1, 2", 5, kErrEOF)},
      },
      true);
}

TEST(ValueOpsTest, NumberTexts) {
  auto num = [](const char* s) { return Number{s}; };
  RunCases<Number>(
      {
          {"12", num("12"), 2, ""},
          {R"("12")", num("12"), 4, ""},
          {" -1.5e3 ", num("-1.5e3"), 7, ""},
          // Quoted, the whole content must be one number.
          {R"("12a")", num("old"), 5, Mismatch<Number>(R"("12a")", 0)},
          {R"("1e400")", num("1e400"), 7, ""},
          {R"("x")", num("old"), 3, Mismatch<Number>(R"("x")", 0)},
          {"true", num("old"), 4, Mismatch<Number>("true", 0)},
          // A quoted number cut off before its closing quote.
          {R"("12)", num("old"), 3, Syntax(R"("12)", 3, kErrEOF)},
      },
      num("old"));
}

TEST(ValueOpsTest, SignedIntegers) {
  RunCases<int8_t>(
      {
          {"127", 127, 3, ""},
          {"-128", -128, 4, ""},
          {"128", 9, 3, Mismatch<int8_t>("128", 0)},
          {"-129", 9, 4, Mismatch<int8_t>("-129", 0)},
          {" 300 ", 9, 4, Mismatch<int8_t>(" 300 ", 1)},
          {R"("5")", 9, 3, Mismatch<int8_t>(R"("5")", 0)},
          {"1.5", 9, 3, Mismatch<int8_t>("1.5", 0)},
          {"-", 9, 1, Syntax("-", 1, kErrEOF)},
      },
      9);
  RunCases<int16_t>(
      {
          {"32767", 32767, 5, ""},
          {"-32769", 9, 6, Mismatch<int16_t>("-32769", 0)},
      },
      9);
  RunCases<int32_t>(
      {
          {"-2147483648", INT32_MIN, 11, ""},
          {"2147483648", 9, 10, Mismatch<int32_t>("2147483648", 0)},
      },
      9);
  RunCases<int64_t>(
      {
          {"-9223372036854775808", INT64_MIN, 20, ""},
          {"9223372036854775807", INT64_MAX, 19, ""},
          // Beyond 64 bits the scanner refuses it: a mismatch, skipped.
          {"9223372036854775808", 9, 19, Mismatch<int64_t>("9223372036854775808", 0)},
      },
      9);
}

TEST(ValueOpsTest, UnsignedIntegers) {
  RunCases<uint8_t>(
      {
          {"255", 255, 3, ""},
          {"256", 9, 3, Mismatch<uint8_t>("256", 0)},
          {"-1", 9, 2, Mismatch<uint8_t>("-1", 0)},
          // The literal -0 is no unsigned number at all; -0.0 is a float.
          {"-0", 9, 0, Syntax("-0", 0, types::kErrInvalidNumber)},
          {" -0,", 9, 1, Syntax(" -0,", 1, types::kErrInvalidNumber)},
          {"-0.0", 9, 4, Mismatch<uint8_t>("-0.0", 0)},
          {"-0e1", 9, 4, Mismatch<uint8_t>("-0e1", 0)},
      },
      9);
  RunCases<uint16_t>(
      {
          {"65535", 65535, 5, ""},
          {"65536", 9, 5, Mismatch<uint16_t>("65536", 0)},
      },
      9);
  RunCases<uint32_t>(
      {
          {"4294967295", UINT32_MAX, 10, ""},
          {"4294967296", 9, 10, Mismatch<uint32_t>("4294967296", 0)},
          // Above the signed range the word is negative: still out of range.
          {"18446744073709551615", 9, 20, Mismatch<uint32_t>("18446744073709551615", 0)},
      },
      9);
  RunCases<uint64_t>(
      {
          {"18446744073709551615", UINT64_MAX, 20, ""},
          {"0", 0, 1, ""},
      },
      9);
}

TEST(ValueOpsTest, Floats) {
  RunCases<float>(
      {
          {"3.4028235e38", FLT_MAX, 12, ""},
          {"3.4028236e38", 9, 12, Mismatch<float>("3.4028236e38", 0)},
          {"-3.4028236e38", 9, 13, Mismatch<float>("-3.4028236e38", 0)},
          {"1e39", 9, 4, Mismatch<float>("1e39", 0)},
          {"1e-50", 0, 5, ""},
          {"-2.5", -2.5f, 4, ""},
          {R"("1")", 9, 3, Mismatch<float>(R"("1")", 0)},
      },
      9);
  RunCases<double>(
      {
          {"1.7976931348623157e308", DBL_MAX, 22, ""},
          {"1e-400", 0, 6, ""},
          {"12", 12, 2, ""},
          {"{}", 9, 2, Mismatch<double>("{}", 0)},
      },
      9);
}

TEST(ValueOpsTest, Strings) {
  const std::vector<Case<std::string>> cases = {
      {R"("abc")", "abc", 5, ""},
      {R"("")", "", 2, ""},
      {R"("a\nb\"c")", "a\nb\"c", 9, ""},
      {R"("\u00e9\ud83d\ude00")", "\xC3\xA9\xF0\x9F\x98\x80", 20, ""},
      {"null", "old", 4, ""},
      {"12", "old", 2, Mismatch<std::string>("12", 0)},
      {R"("abc)", "old", 4, Syntax(R"("abc)", 4, kErrEOF)},
  };
  RunCases<std::string>(cases, "old");
  // Copying or not, the string is the target's own.
  RunCases<std::string>(cases, "old", consts::CopyString);
  // Long escaped bodies, beyond the scratch room a thread keeps, and short
  // ones after them.
  for (size_t n : {size_t{100000}, size_t{70}}) {
    std::string body, want;
    while (body.size() < n) {
      body += "ab\\n\\u00e9";
      want += "ab\n\xC3\xA9";
    }
    const Got<std::string> long_text = Dec<std::string>("\"" + body + "\"");
    ASSERT_FALSE(long_text.err) << long_text.err.Message();
    EXPECT_EQ(long_text.v, want);
  }
  const std::string text = R"("ab\qc")";
  const Got<std::string> bad = Dec<std::string>(text);
  ASSERT_TRUE(bad.err);
  const auto* se = dynamic_cast<const errors::SyntaxError*>(bad.err.rep());
  ASSERT_NE(se, nullptr) << bad.err.Message();
  EXPECT_EQ(se->Code, types::kErrInvalidEscape);
  // The body's start plus the index the unquoting reports.
  EXPECT_EQ(se->Pos, 1 + unquote::String("ab\\qc", types::kUnquoteReplaceBad).pos);
}

// ---- Hand-made programs ----

kit::Result<Decoder> Load(const Program& p) {
  Assembler a(p, "ops_test");
  return a.LoadDecoder();
}

Decoded RunProgram(const Program& p, std::string_view text, void* target, Stack* stack = nullptr, uint64_t flags = 0) {
  kit::Result<Decoder> d = Load(p);
  if (!d) return {0, d.error()};
  std::unique_ptr<Stack> own;
  if (stack == nullptr) {
    own = std::make_unique<Stack>();
    stack = own.get();
  }
  return RunDecoder(*d, text, 0, target, stack, flags);
}

TEST(ValueOpsTest, DoublyQuotedStrings) {
  const rt::TypeRecord* st = rt::TypeOf<std::string>();
  Program p;
  p.Add(Op::kLspace);
  p.Char(Op::kMatchChar, '"');
  p.Rtt(Op::kUnquote, st);
  const struct {
    std::string text;
    std::string want;
    int64_t pos;
    std::string err;
  } cases[] = {
      {R"("\"abc\"")", "abc", 9, ""},
      {R"("\"a\\\"b\"")", "a\"b", 12, ""},
      {R"("\"\"")", "", 6, ""},
      {R"("abc")", "old", 1, Syntax(R"("abc")", 1, kErrInvalidChar)},
      {R"("\x")", "old", 2, Syntax(R"("\x")", 2, kErrInvalidChar)},
      {R"("\"abc")", "old", 7, Syntax(R"("\"abc")", 7, kErrEOF)},
      {R"("\"a\nbc")", "old", 6, Syntax(R"("\"a\nbc")", 6, kErrInvalidChar)},
      {R"("\"ab\n")", "old", 6, Syntax(R"("\"ab\n")", 6, kErrInvalidChar)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string v = "old";
    const Decoded d = RunProgram(p, c.text, &v);
    EXPECT_EQ(d.err ? d.err.Message() : "", c.err);
    EXPECT_EQ(v, c.want);
    EXPECT_EQ(d.pos, c.pos);
  }
}

TEST(ValueOpsTest, AnyGoesToTheGenericValueDecoder) {
  Program p;
  p.Add(Op::kLspace);
  p.Add(Op::kAny);
  Value v(7);
  const std::string text = R"( {"a": [1, "x", null], "b": true} )";
  const Decoded g = RunProgram(p, text, &v);
  ASSERT_FALSE(g.err) << g.err.Message();
  EXPECT_EQ(g.pos, 33);
  EXPECT_EQ(v, Value(Value::Object{{"a", Value(Value::Array{Value(1.0), Value("x"), Value()})}, {"b", Value(true)}}));
  // The number representation follows the options.
  v = Value();
  ASSERT_FALSE(RunProgram(p, "12", &v, nullptr, consts::UseInt64).err);
  EXPECT_EQ(v, Value(int64_t{12}));
  for (const std::string text : {"[1, 2", R"({"a" 1})", R"(["\x"])"}) {
    SCOPED_TRACE(text);
    auto stack = std::make_unique<Stack>();
    Value direct;
    const ValueDecoded vd = DecodeValue(text, 0, &direct, stack.get(), 0);
    ASSERT_NE(vd.code, types::kErrOK);
    Value bad(7);
    const Decoded d = RunProgram(p, text, &bad);
    EXPECT_EQ(d.err.Message(), Syntax(text, vd.pos, vd.code));
    EXPECT_EQ(d.pos, vd.pos);
    EXPECT_EQ(bad, Value());
  }
}

// Base64 bodies of every length up to eight, padded or not: the target is
// never written past what the body can hold.
TEST(ValueOpsTest, ByteListsFromBase64) {
  const rt::TypeRecord* lt = rt::TypeOf<std::vector<uint8_t>>();
  Program p;
  p.Add(Op::kLspace);
  p.Char(Op::kMatchChar, '"');
  p.Rtt(Op::kBin, lt);
  // Text that is no base64 is a mismatch at the opening quote and leaves
  // the list as it was; escapes are resolved first.
  const std::string kept = "\x01\x02\x03";
  const struct {
    std::string body;
    std::string want;
    bool bad;
  } cases[] = {
      {"Q", kept, true},
      {"QQ", kept, true},
      {"QUI", kept, true},
      {"QQ==", "A", false},
      {"QUI=", "AB", false},
      {"QUJD", "ABC", false},
      {"QUJDR", kept, true},
      {"QUJDRA", kept, true},
      {"QUJDREU", kept, true},
      {"QUJDRA==", "ABCD", false},
      {"QUJDREU=", "ABCDE", false},
      {"QUJDREVG", "ABCDEF", false},
      {"AAAAA!AA", kept, true},
      {"QQ=A", kept, true},
      {"Q\\u0041", kept, true},
      {"QQ\\u003d\\u003d", "A", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string text = "\"" + c.body + "\"";
    std::vector<uint8_t> v = {1, 2, 3};
    const Decoded d = RunProgram(p, text, &v);
    EXPECT_EQ(std::string(v.begin(), v.end()), c.want);
    EXPECT_EQ(d.pos, static_cast<int64_t>(text.size()));
    if (!c.bad) {
      EXPECT_FALSE(d.err) << d.err.Message();
    } else {
      EXPECT_EQ(d.err.Message(), errors::ErrorMismatch(text, 0, lt).Message());
    }
  }
}

// ---- Control ----

TEST(ControlOpsTest, WhiteSpace) {
  RunCases<int64_t>(
      {
          {" 7", 7, 2, ""},
          {"\t\r\n 7", 7, 5, ""},
          {"          7", 7, 11, ""},  // past the bytes tested before the native skipper
          {"   ", 9, 3, Syntax("   ", 3, kErrEOF)},
          {"          ", 9, 10, Syntax("          ", 10, kErrEOF)},
          // Vertical tab and form feed are not white space: the value starts
          // there, and no value starts with them.
          {"\v7", 9, 0, Syntax("\v7", 0, kErrInvalidChar)},
          {" \f7", 9, 1, Syntax(" \f7", 1, kErrInvalidChar)},
      },
      9);
}

TEST(ControlOpsTest, ExpectedCharacters) {
  // match_char ':'
  Program match;
  match.Char(Op::kMatchChar, ':');
  // check_char '}' over an add of 5 / check_char_0 '"' over an add of 5
  Program check, check0;
  check.Append(Op::kCheckChar, 2, '}');
  check.Int(Op::kAdd, 5);
  check0.Append(Op::kCheckChar0, 2, '"');
  check0.Int(Op::kAdd, 5);
  const struct {
    const char* name;
    const Program* p;
    std::string text;
    int64_t pos;
    std::string err;
  } cases[] = {
      {"match", &match, ":", 1, ""},
      {"match on a space", &match, " :", 0, Syntax(" :", 0, kErrInvalidChar)},
      {"match at the end", &match, "", 0, Syntax("", 0, kErrEOF)},
      {"check taken", &check, "}", 1, ""},
      {"check not taken", &check, ",", 5, ""},
      {"check at the end", &check, "", 0, Syntax("", 0, kErrEOF)},
      {"check_0 taken", &check0, "\"", 0, ""},
      {"check_0 not taken", &check0, "x", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t target = 0;
    const Decoded d = RunProgram(*c.p, c.text, &target);
    EXPECT_EQ(d.err ? d.err.Message() : "", c.err);
    EXPECT_EQ(d.pos, c.pos);
  }
}

TEST(ControlOpsTest, NullTests) {
  Program p;  // is_null over an add of 5, is_null_quote over an add of 50
  p.Int(Op::kIsNull, 2);
  p.Int(Op::kAdd, 5);
  p.Int(Op::kIsNullQuote, 4);
  p.Int(Op::kAdd, 50);
  const struct {
    std::string text;
    int64_t pos;
  } cases[] = {
      {"null", 4 + 50},    // the last four bytes
      {"nul", 5 + 50},     // too short: not null
      {"nullx", 4 + 50},   // the x is the next instruction's
      {"null\"", 4 + 50},  // is_null first, then is_null_quote on the quote
      {"nulx", 5 + 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t target = 0;
    const Decoded d = RunProgram(p, c.text, &target);
    EXPECT_FALSE(d.err) << d.err.Message();
    EXPECT_EQ(d.pos, c.pos);
  }
  Program q;
  q.Int(Op::kIsNullQuote, 2);
  q.Int(Op::kAdd, 50);
  for (const auto& [text, pos] :
       std::vector<std::pair<std::string, int64_t>>{{"null\"", 5}, {"null'", 50}, {"nullx", 50}, {"null", 50}}) {
    SCOPED_TRACE(text);
    int64_t target = 0;
    EXPECT_EQ(RunProgram(q, text, &target).pos, pos);
  }
}

// A program that sets the field number, then switches over three fields
// whose code adds 1, 2 or 3 to the position; the default adds 100.
class SwitchAssembler : public Assembler {
 public:
  SwitchAssembler(const Program& p, int64_t field) : Assembler(p, "switch_test"), size_(p.PC()), field_(field) {}

 protected:
  void Compile() override {
    Prologue();
    Emit("MOVQ", {jit::Imm(field_), Slot(slot::kVsKind)});
    Instrs();
    Mark(size_);
    Epilogue();
    Exits();
  }

 private:
  int64_t size_;
  int64_t field_;
};

TEST(ControlOpsTest, SwitchJumpsToTheFieldOrFallsThrough) {
  Program p;
  int64_t* table = p.NewTable(3);
  p.Append(Op::kSwitch, 3, 0, table);
  p.Int(Op::kAdd, 100);
  p.Int(Op::kGoto, 9);
  for (int k = 1; k <= 3; k++) {
    table[k - 1] = p.PC();
    p.Int(Op::kAdd, k);
    p.Int(Op::kGoto, 9);
  }
  ASSERT_EQ(p.PC(), 9);
  const std::string text(200, ' ');
  for (const auto& [field, pos] :
       std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {1, 2}, {2, 3}, {3, 100}, {-1, 100}}) {
    SCOPED_TRACE(field);
    SwitchAssembler a(p, field);
    kit::Result<Decoder> d = a.LoadDecoder();
    ASSERT_TRUE(d) << d.error().Message();
    auto stack = std::make_unique<Stack>();
    int64_t target = 0;
    const Decoded got = RunDecoder(*d, text, 0, &target, stack.get(), 0);
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.pos, pos);
  }
}

TEST(ControlOpsTest, TheDecoderStack) {
  // Two pushes and drop_2: both entries cleared, sp back to 0.
  Program p;
  p.Add(Op::kSave);
  p.Add(Op::kSave);
  p.Add(Op::kLoad);
  p.Add(Op::kDrop2);
  auto stack = std::make_unique<Stack>();
  int64_t target = 0;
  Decoded d = RunProgram(p, "", &target, stack.get());
  ASSERT_FALSE(d.err) << d.err.Message();
  EXPECT_EQ(stack->sp, 0u);
  EXPECT_EQ(stack->sb[0], nullptr);
  EXPECT_EQ(stack->sb[1], nullptr);
  // Save, drop: the entry is cleared; with the value pointer back, a value
  // lands in the target.
  Program q;
  q.Add(Op::kSave);
  q.Add(Op::kDrop);
  q.Add(Op::kLspace);
  q.Add(Op::kI64);
  d = RunProgram(q, " 42", &target, stack.get());
  ASSERT_FALSE(d.err) << d.err.Message();
  EXPECT_EQ(target, 42);
  EXPECT_EQ(stack->sp, 0u);
  EXPECT_EQ(stack->sb[0], nullptr);
  // 4096 entries fit; the 4097th push is the nesting error.
  for (int64_t n : {kMaxStackDepth, kMaxStackDepth + 1}) {
    SCOPED_TRACE(n);
    Program deep;
    for (int64_t k = 0; k < n; k++) deep.Add(Op::kSave);
    auto s = std::make_unique<Stack>();
    d = RunProgram(deep, "", &target, s.get());
    if (n == kMaxStackDepth) {
      EXPECT_FALSE(d.err) << d.err.Message();
      EXPECT_EQ(s->sp, static_cast<uint64_t>(8 * kMaxStackDepth));
      EXPECT_EQ(s->sb[kMaxStackDepth - 1], &target);
    } else {
      EXPECT_EQ(d.err.Message(), vars::ErrNestingTooDeep().Message());
    }
  }
}

// recurse hands the value to the type's own decoder: its mismatch becomes
// the pending one (and a later one is dropped), its syntax error ends the
// decode.
TEST(ControlOpsTest, NestedDecoders) {
  const rt::TypeRecord* i64 = rt::TypeOf<int64_t>();
  Program p;
  p.Add(Op::kLspace);
  p.Rtt(Op::kRecurse, i64);
  const struct {
    std::string text;
    int64_t want;
    int64_t pos;
    std::string err;
  } cases[] = {
      {" 12", 12, 3, ""},
      {R"("x")", 9, 3, Mismatch<int64_t>(R"("x")", 0)},
      {"[1, ", 9, 4, Syntax("[1, ", 4, kErrEOF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t v = 9;
    const Decoded d = RunProgram(p, c.text, &v);
    EXPECT_EQ(d.err ? d.err.Message() : "", c.err);
    EXPECT_EQ(d.pos, c.pos);
    EXPECT_EQ(v, c.want);
    if (c.err.find("Mismatch") != std::string::npos) {
      const auto* m = dynamic_cast<const errors::MismatchTypeError*>(d.err.rep());
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->Type, i64);
      EXPECT_EQ(m->Pos, 0);
    }
  }
  // The nested mismatch, the first, is the one reported; the outer
  // decoder's later one is dropped.
  Program q;
  q.Add(Op::kLspace);
  q.Rtt(Op::kRecurse, i64);
  q.Add(Op::kLspace);
  q.Add(Op::kBool);
  const std::string text = R"("x" 1234)";
  bool b = false;
  const Decoded d = RunProgram(q, text, &b);
  EXPECT_EQ(d.err.Message(), Mismatch<int64_t>(text, 0));
  EXPECT_EQ(d.pos, 8);
}

// Mismatches do not stop decoding: the decode goes on to the end of the
// whole value and reports the first one.
TEST(ControlOpsTest, MismatchesAreCarriedToTheEnd) {
  Program p;  // [ i64 , bool ]
  p.Add(Op::kLspace);
  p.Char(Op::kMatchChar, '[');
  p.Add(Op::kLspace);
  p.Add(Op::kI64);
  p.Add(Op::kLspace);
  p.Char(Op::kMatchChar, ',');
  p.Add(Op::kLspace);
  p.Add(Op::kBool);
  p.Add(Op::kLspace);
  p.Char(Op::kMatchChar, ']');
  const struct {
    std::string text;
    std::string err;
  } cases[] = {
      {R"([1, true])", ""},
      {R"(["x", true])", Mismatch<int64_t>(R"(["x", true])", 1)},
      {R"(["x", "y"])", Mismatch<int64_t>(R"(["x", "y"])", 1)},
      {R"([1, "y"])", Mismatch<bool>(R"([1, "y"])", 4)},
      {R"(["x", tru])", Syntax(R"(["x", tru])", 9, kErrInvalidChar)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t target = 0;  // the bool lands in its low byte
    const Decoded d = RunProgram(p, c.text, &target);
    EXPECT_EQ(d.err ? d.err.Message() : "", c.err);
    if (c.err.empty() || c.err.find("Mismatch") != std::string::npos) {
      EXPECT_EQ(d.pos, static_cast<int64_t>(c.text.size()));
    }
  }
}

}  // namespace
}  // namespace brisa::jitdec

namespace brisa::jitdec {
namespace {

// The debugging mode prints a line after each instruction, naming it and
// the next one (nil_1 after the last), and decodes as without it.
TEST(ControlOpsTest, TracingPrintsEachInstruction) {
  Program p;
  p.Add(Op::kLspace);
  p.Add(Op::kI64);
  Assembler a(p, "trace_test", true);
  kit::Result<Decoder> d = a.LoadDecoder();
  ASSERT_TRUE(d) << d.error().Message();
  auto stack = std::make_unique<Stack>();
  int64_t v = 0;
  testing::internal::CaptureStderr();
  const Decoded got = RunDecoder(*d, " 42", 0, &v, stack.get(), 0);
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(v, 42);
  EXPECT_EQ(printed, "0  Intrs  51 lspace next:  10 i64\n1  Intrs  10 i64 next:  18 nil_1\n");
}

}  // namespace
}  // namespace brisa::jitdec
