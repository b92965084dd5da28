#include "brisa/internal/decoder/jitdec/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "brisa/internal/decoder/consts/options.h"
#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/jitdec/driver.h"
#include "brisa/internal/decoder/optdec/decode.h"
#include "brisa/internal/encoder/vars/errors.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/value.h"
#include "kit/tasks.h"
#include "testsupport/stack_thread.h"

namespace brisa::jitdec {
namespace {

struct Outcome {
  int64_t pos = 0;
  std::string err;   // "" for none
  std::string text;  // the text after the decode
};

Outcome DecodeAt(std::string_view text, api::Target target, consts::Options flags = 0, int64_t start = 0) {
  Outcome o;
  std::string owner;
  std::string_view t = text;
  o.pos = start;
  kit::Error err = Decode(&t, &owner, &o.pos, flags, target);
  o.err = err ? err.Message() : "";
  o.text = std::string(t);
  return o;
}

TEST(DecodeTest, InvalidTargetsAreRefusedWithoutMovingThePosition) {
  int64_t x = 0;
  const rt::TypeRecord* i64 = rt::TypeOf<int64_t>();
  const struct {
    api::Target target;
    std::string want;
  } cases[] = {
      {{nullptr, &x}, "json: Unmarshal(nil)"},
      {{i64, &x}, "json: Unmarshal(non-pointer int64)"},
      {{i64->PtrTo(), nullptr}, "json: Unmarshal(nil *int64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const Outcome o = DecodeAt(" 5", c.target, 0, 1);
    EXPECT_EQ(o.err, c.want);
    EXPECT_EQ(o.pos, 1);
  }
  EXPECT_EQ(x, 0);
  // A start outside the text is refused too.
  EXPECT_EQ(DecodeAt("5", api::Target::Of(&x), 0, 2).err, "brisa: start position 2 outside a text of 1 bytes");
}

TEST(DecodeTest, ValidateStringCorrectsTheText) {
  const std::string text = "\x22\xFF\x22";
  std::string v;
  Outcome o = DecodeAt(text, api::Target::Of(&v), consts::ValidateString);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(v, "\xEF\xBF\xBD");
  EXPECT_EQ(o.text, "\x22\xEF\xBF\xBD\x22");
  EXPECT_EQ(o.pos, 5);
  // Positions of errors refer to the corrected text.
  o = DecodeAt("\xFF 1", api::Target::Of(&v), consts::ValidateString);
  EXPECT_EQ(o.err, errors::ErrorWrap("\xEF\xBF\xBD 1", 0, types::kErrInvalidChar).Message());
  // Without the option the text is left alone.
  o = DecodeAt(text, api::Target::Of(&v));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(v, "\xFF");
  EXPECT_EQ(o.text, text);
}

TEST(DecodeTest, WorkAreasAreNeverShared) {
  Stack* a = TakeStack();
  Stack* b = TakeStack();
  EXPECT_NE(a, b);
  a->sp = 40;  // as a decode that stopped inside a container leaves it
  GiveStack(a);
  Stack* again = TakeStack();
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->sp, 0u);
  GiveStack(again);
  GiveStack(b);
  // Tasks decoding at once, each value checked.
  constexpr int kTasks = 8;
  int bad[kTasks] = {};
  std::vector<kit::Task> tasks;
  for (int k = 0; k < kTasks; k++) {
    tasks.push_back(kit::Go("jitdec_decode", [&bad, k] {
      for (int i = 0; i < 200; i++) {
        const std::string want = "s" + std::to_string(k * 1000 + i);
        std::string s;
        int64_t n = 0;
        double v = 0;
        if (!DecodeAt("\"" + want + "\"", api::Target::Of(&s)).err.empty() || s != want) bad[k]++;
        if (!DecodeAt(std::to_string(i), api::Target::Of(&n)).err.empty() || n != i) bad[k]++;
        if (DecodeAt("[1, tru]", api::Target::Of(&v)).err.empty()) bad[k]++;
      }
    }));
  }
  for (kit::Task& t : tasks) t.Join();
  for (int k = 0; k < kTasks; k++) EXPECT_EQ(bad[k], 0) << "task " << k;
  Stack* s = TakeStack();
  EXPECT_EQ(s->sp, 0u);
  GiveStack(s);
}

// A record that holds itself through a pointer: every level of it is one
// object, and one entry of the decoder stack.
struct Chain {
  std::unique_ptr<Chain> next;
  int64_t n = 0;
};
BRISA_DESCRIBE_BEGIN(Chain, "jitdec_test.Chain")
  BRISA_FIELD(next, R"(json:"next")")
  BRISA_FIELD(n, R"(json:"n")")
BRISA_DESCRIBE_END()

// Runs fn on a thread of 64 MiB of stack: room for the deepest nesting the
// decoders take, whatever the build (sanitizers make frames larger).
void OnLargeStack(const std::function<void()>& fn) { testsupport::OnThreadWithStack(size_t{64} << 20, fn); }

// depth objects, each the "next" of the one around it.
std::string Nested(int64_t depth) {
  std::string s;
  for (int64_t k = 0; k < depth; k++) s += R"({"next":)";
  s += "null";
  for (int64_t k = 0; k < depth; k++) s += '}';
  return s;
}

// Levels of a record: as many as the decoder stack holds decode, one more
// is the nesting error, where the document-tree decoder finds its own
// limit too. A pooled task's smaller stack holds fewer nested decoders:
// the deep texts are the nesting error there, never a crash. An unknown
// key deep inside is skipped, or refused by name.
TEST(DecodeTest, RecordsAtTheNestingLimitAndUnknownKeys) {
  const std::string nesting = vars::ErrNestingTooDeep().Message();
  const std::string unknown = R"({"next": {"n": 1, "zz": 2}, "n": 3})";
  const struct {
    std::string text;
    consts::Options flags;
    std::string err;
    int64_t pos;     // where a decode that succeeds, or hits the limit, ends
    int64_t levels;  // the objects decoded, when the decode succeeds
  } cases[] = {
      {Nested(4096), 0, "", static_cast<int64_t>(Nested(4096).size()), 4096},
      {Nested(4097), 0, nesting, 8 * 4096 + 1, 0},
      {unknown, 0, "", static_cast<int64_t>(unknown.size()), 2},
      {unknown, consts::DisallowUnknownFields, errors::ErrorField("zz").Message(), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text.substr(0, 40) << " flags " << c.flags);
    Chain v;
    Outcome o;
    OnLargeStack([&] { o = DecodeAt(c.text, api::Target::Of(&v), c.flags); });
    EXPECT_EQ(o.err, c.err);
    Chain tree;
    int64_t tree_pos = 0;
    kit::Error te;
    OnLargeStack([&] { te = optdec::DecodeInto(c.text, &tree_pos, c.flags, &tree); });
    EXPECT_EQ(!te, c.err.empty());
    if (c.err == nesting || c.err.empty()) {
      EXPECT_EQ(o.pos, c.pos);
      EXPECT_EQ(tree_pos, c.pos);
    }
    if (c.err.empty()) {
      int64_t levels = 1;
      for (const Chain* p = v.next.get(); p != nullptr; p = p->next.get()) levels++;
      EXPECT_EQ(levels, c.levels);
    }
    Chain pooled;
    Outcome po;
    kit::GoPooled("test/jitdec-nesting", [&] { po = DecodeAt(c.text, api::Target::Of(&pooled), c.flags); }).Join();
    EXPECT_EQ(po.err, c.text.size() > 4096 ? nesting : c.err);
  }
}

// A type no other test decodes, so that its decoder is compiled here first.
struct PretouchedCount {
  int64_t n = 0;
};
BRISA_DESCRIBE_AS(PretouchedCount, Int64, "jitdec_test.PretouchedCount")

TEST(PretouchTest, CachedUnsupportedAndNoDepth) {
  // Already cached: nothing compiles.
  ASSERT_FALSE(Pretouch(rt::TypeOf<int16_t>()));
  const uint64_t compiles = TheDriver().Compiles();
  EXPECT_FALSE(Pretouch(rt::TypeOf<int16_t>()));
  EXPECT_EQ(TheDriver().Compiles(), compiles);
  // Unsupported: the compiler's error, kept as the type's, which is not
  // compiled again.
  const rt::TypeRecord* bad = rt::TypeOf<std::map<bool, int32_t>>();
  const kit::Error err = Pretouch(bad);
  EXPECT_NE(kit::As<errors::UnmarshalTypeError>(err), nullptr) << err.Message();
  EXPECT_TRUE(TheDriver().NoCode(bad));
  const uint64_t failed = TheDriver().Compiles();
  EXPECT_EQ(Pretouch(bad).Message(), err.Message());
  EXPECT_EQ(TheDriver().Compiles(), failed);
  // A negative depth does nothing.
  const rt::TypeRecord* fresh = rt::TypeOf<PretouchedCount>();
  ASSERT_EQ(TheDriver().Cache().Get(fresh), nullptr);
  EXPECT_FALSE(Pretouch(fresh, {optdec::WithRecursiveDepth(-1)}));
  EXPECT_EQ(TheDriver().Cache().Get(fresh), nullptr);
  EXPECT_FALSE(Pretouch(fresh));
  EXPECT_NE(TheDriver().Cache().Get(fresh), nullptr);
}

// Random scalar texts, valid and broken, for the differential test.
class ScalarMaker {
 public:
  explicit ScalarMaker(uint32_t seed) : rng_(seed) {}

  std::string Text() {
    std::string s;
    if (Pick(4) == 0) s += Space();
    switch (Pick(6)) {
      case 0:
      case 1:
        s += Number();
        break;
      case 2:
        s += String();
        break;
      case 3: {
        static const char* const kLits[] = {"true", "false", "null", "tru", "nul", "falsey", "nulls", "fals", "t"};
        s += kLits[Pick(9)];
        break;
      }
      case 4:
        s += Pick(2) ? "\"" + Number() + "\"" : "\"" + Number();
        break;
      default: {
        static const char* const kOthers[] = {"[1, 2]", "{\"a\": 1}", "[", "{\"a\" 1}",  "",    "]",
                                              "\v1",    "\f",         "x", "[\"a\\x\"]", "[1,]"};
        s += kOthers[Pick(11)];
      }
    }
    if (Pick(4) == 0) s += Space();
    if (Pick(6) == 0) s += Pick(2) ? "x" : ",1";
    return s;
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string Space() {
    static const char* const kSpace[] = {" ", "\t\n", "      ", "\r\n          "};
    return kSpace[Pick(4)];
  }
  std::string Number() {
    static const char* const kEdges[] = {"127",
                                         "128",
                                         "-128",
                                         "-129",
                                         "255",
                                         "256",
                                         "32767",
                                         "-32769",
                                         "65535",
                                         "65536",
                                         "2147483647",
                                         "-2147483649",
                                         "4294967295",
                                         "4294967296",
                                         "9223372036854775807",
                                         "-9223372036854775808",
                                         "9223372036854775808",
                                         "18446744073709551615",
                                         "18446744073709551616",
                                         "3.4028235e38",
                                         "3.4028236e38",
                                         "-3.4028236e38",
                                         "1e39",
                                         "1e-50",
                                         "1e400",
                                         "-0",
                                         "0.5",
                                         "1.5e3",
                                         "1E+2",
                                         "01",
                                         "1.",
                                         "-",
                                         ".5",
                                         "1e",
                                         "12a",
                                         "0x10"};
    if (Pick(2)) return kEdges[Pick(36)];
    std::string s = Pick(3) == 0 ? "-" : "";
    s += std::to_string(std::uniform_int_distribution<int64_t>(0, 1000000)(rng_));
    if (Pick(4) == 0) s += "." + std::to_string(Pick(1000));
    if (Pick(6) == 0) s += "e" + std::to_string(Pick(40) - 20);
    return s;
  }
  std::string String() {
    static const char* const kBits[] = {"a", "key", "\\n",   "\\u00e9", "\\ud83d\\ude00", "\\\"", "\xc3\xa9",
                                        " ", "\\x", "\\u12", "\\ud800", "\x01",           "\\/",  "\\\\"};
    std::string s = "\"";
    for (int i = Pick(5); i > 0; i--) s += kBits[Pick(14)];
    if (Pick(8) != 0) s += "\"";
    return s;
  }

  std::mt19937 rng_;
};

// Where the two back ends part by design, the machine-code decoder's own
// rules: a number that parses but does not fit is the value error (the
// tree decoder's mismatch), a number beyond the float range is a mismatch
// (its syntax error), a literal needs four bytes, a quoted number text must
// be followed at once by its quote, the largest float32 text is stored, an
// unterminated string ends at the text's length, and the syntax errors use
// the codes' own words.
enum class Class { kNone, kSyntax, kMismatch, kValue, kOther };

Class ClassOf(const kit::Error& err) {
  if (!err) return Class::kNone;
  if (dynamic_cast<const errors::SyntaxError*>(err.rep())) return Class::kSyntax;
  if (dynamic_cast<const errors::MismatchTypeError*>(err.rep())) return Class::kMismatch;
  if (dynamic_cast<const errors::UnmarshalTypeError*>(err.rep())) return Class::kValue;
  return Class::kOther;
}

int64_t SyntaxPos(const kit::Error& err) { return dynamic_cast<const errors::SyntaxError*>(err.rep())->Pos; }

// Whether text is a JSON number with nothing but white space around it.
bool PlainNumber(std::string_view text) {
  size_t i = 0, n = text.size();
  auto space = [&] {
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) i++;
  };
  auto digits = [&] {
    const size_t from = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') i++;
    return i > from;
  };
  space();
  if (i < n && text[i] == '-') i++;
  if (i < n && text[i] == '0') {
    i++;
  } else if (!digits()) {
    return false;
  }
  if (i < n && text[i] == '.') {
    i++;
    if (!digits()) return false;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    i++;
    if (i < n && (text[i] == '+' || text[i] == '-')) i++;
    if (!digits()) return false;
  }
  space();
  return i == n;
}

// The texts on which the tree decoder's number rules differ: it refuses
// the largest float32 text and number texts beyond the double range or
// followed by other bytes, and takes malformed number texts in quotes.
template <class T>
bool Departs(std::string_view text) {
  if constexpr (std::is_same_v<T, float>) return text.find("3.4028235e38") != std::string_view::npos;
  if constexpr (std::is_same_v<T, Number>) {
    const size_t q = text.find('"');
    return q != std::string_view::npos || !PlainNumber(text) || text.find("e400") != std::string_view::npos;
  }
  return false;
}

// Both back ends over one text into targets of type T that start equal.
// Both accept it with the same value and end, or both refuse it; two
// syntax errors name the same position (an unterminated text's end by
// either convention).
template <class T>
void Agree(const std::string& text, consts::Options flags, int* checked) {
  T jit_v{}, opt_v{};
  std::string owner;
  std::string_view t = text;
  int64_t jit_pos = 0, opt_pos = 0;
  const kit::Error je = Decode(&t, &owner, &jit_pos, flags, api::Target::Of(&jit_v));
  const kit::Error oe = optdec::DecodeInto(text, &opt_pos, flags, &opt_v);
  const Class jc = ClassOf(je), oc = ClassOf(oe);
  (*checked)++;
  const auto n = static_cast<int64_t>(text.size());
  if (Departs<T>(text)) return;
  bool same = (jc == Class::kNone) == (oc == Class::kNone);
  if (jc == Class::kNone && oc == Class::kNone) same = jit_pos == opt_pos && jit_v == opt_v;
  if (jc == Class::kMismatch && oc == Class::kMismatch) same = je.Message() == oe.Message();
  if (jc == Class::kSyntax && oc == Class::kSyntax) {
    const int64_t jp = SyntaxPos(je), op = SyntaxPos(oe);
    // The end of an unterminated text, and faults inside escapes, are
    // located by each back end's own rule.
    same = jp == op || jp >= n - 1 || op >= n - 1 || text.find('\\') != std::string::npos;
  }
  if (!same) {
    ADD_FAILURE() << "DIFF " << rt::TypeOf<T>()->String() << " " << testing::PrintToString(text) << " jit " << jit_pos
                  << " " << testing::PrintToString(je ? je.Message() : "") << " tree " << opt_pos << " "
                  << testing::PrintToString(oe ? oe.Message() : "");
  }
}

TEST(DecodeTest, AgreesWithTheDocumentTreeDecoderOnScalarsAndStrings) {
  ScalarMaker m(52);
  int checked = 0;
  for (int i = 0; i < 3000; i++) {
    const std::string text = m.Text();
    for (consts::Options flags : {consts::Options{0}, consts::CompatOptions}) {
      Agree<bool>(text, flags, &checked);
      Agree<int8_t>(text, flags, &checked);
      Agree<int16_t>(text, flags, &checked);
      Agree<int32_t>(text, flags, &checked);
      Agree<int64_t>(text, flags, &checked);
      Agree<uint8_t>(text, flags, &checked);
      Agree<uint16_t>(text, flags, &checked);
      Agree<uint32_t>(text, flags, &checked);
      Agree<uint64_t>(text, flags, &checked);
      Agree<float>(text, flags, &checked);
      Agree<double>(text, flags, &checked);
      Agree<std::string>(text, flags, &checked);
      Agree<Number>(text, flags, &checked);
    }
    if (HasFailure()) break;
  }
  EXPECT_EQ(checked, 3000 * 2 * 13);
}

// String bodies whose first stop byte (the closing quote, an escape, a
// control byte, a multi-byte character or the end of the text) lies on
// either side of the 16-byte blocks tested before the native scan, with
// and without room for a whole block after the body's start.
TEST(DecodeTest, AgreesWithTheDocumentTreeDecoderAroundStringBlocks) {
  const std::string stops[] = {"\"", "\\n\"", "\\u00e9\"", "\x01\"", "\xC3\xA9\"", "\\", ""};
  int checked = 0;
  for (int64_t k = 0; k <= 50; k++) {
    for (const std::string& stop : stops) {
      for (const char* after : {"", "                                        "}) {
        const std::string text = "\"" + std::string(static_cast<size_t>(k), 'a') + stop + after;
        for (consts::Options flags : {consts::Options{0}, consts::CompatOptions}) {
          Agree<std::string>(text, flags, &checked);
          Agree<std::vector<std::string>>("[" + text + ", \"x\"]", flags, &checked);
        }
      }
    }
    if (HasFailure()) break;
  }
  EXPECT_EQ(checked, 51 * 7 * 2 * 2 * 2);
}

}  // namespace
}  // namespace brisa::jitdec
