/*
 * Checks DecodeValue, which turns JSON text into a Value tree, from several sides: tables of
 * values, errors and end offsets, the nesting limit, and comparison with two other readers, the
 * document-tree decoder and python's json module. DocMaker supplies seeded random documents for
 * the comparisons and for the run with many tasks. The comparison tests reuse one Stack over many
 * calls, so leftovers of one decode would show in the next. The last test enters the generated
 * routine through a small assembled caller, to see that it gives back the registers and stack
 * pointer it was entered with.
 */
#include "brisa/internal/decoder/jitdec/value_decoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/internal/decoder/consts/options.h"
#include "brisa/internal/decoder/jitdec/frame.h"
#include "brisa/internal/jit/assembler.h"
#include "brisa/internal/jit/bridge.h"
#include "brisa/internal/decoder/optdec/decode.h"
#include "brisa/internal/native/types/types.h"
#include "brisa/internal/testdata/corpus.h"
#include "brisa/value.h"
#include "kit/tasks.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"
#include "tessera_source_dir.h"

namespace brisa::jitdec {
namespace {

using types::ParsingError;

struct Decoding {
  Value v;
  ValueDecoded d;
};

// Runs one decode from offset 0 with a fresh Stack. Refused text is reported in d.code, while
// d.err has to stay empty even for malformed input, so it is checked here on behalf of the
// callers. start is what the target holds beforehand, which lets a test see that old content gets
// replaced.
Decoding DecodeText(std::string_view text, uint64_t flags = 0, Value start = Value()) {
  auto stack = std::make_unique<Stack>();
  Decoding r{std::move(start), {}};
  r.d = DecodeValue(text, 0, &r.v, stack.get(), flags);
  EXPECT_FALSE(r.d.err) << r.d.err.Message();
  return r;
}

Value Arr(Value::Array a) { return Value(std::move(a)); }

// Random JSON documents: every kind, nested up to depth, with escapes,
// repeated keys and white space between tokens.
class DocMaker {
 public:
  // A fixed seed makes the sequence of documents repeat from run to run, so a failure can be
  // reproduced.
  explicit DocMaker(uint32_t seed) : rng_(seed) {}

  std::string Doc() {
    std::string out;
    Add(&out, 0);
    return out;
  }

 private:
  // Gives 0 to n - 1, so n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  void Space(std::string* out) {
    // The empty string stands twice, so two picks in five add no white space.
    static const char* const kSpace[] = {"", "", " ", "\n\t ", "\r\n        "};
    *out += kSpace[Pick(5)];
  }
  void Str(std::string* out) {
    // Every piece is valid inside a JSON string, surrogates come as a full pair, and so the
    // generated documents must be accepted. The same letter occurs both escaped and as raw UTF-8,
    // so two spellings can yield the same key.
    static const char* const kBits[] = {"a", "key", "\\n", "\\u00e9", "\\ud83d\\ude00", "\\\"", "\xc3\xa9", " "};
    *out += '"';
    // Pick runs once, for the starting count: zero to three pieces. Such short strings from eight
    // pieces make repeated and empty keys frequent.
    for (int i = Pick(4); i > 0; i--) *out += kBits[Pick(8)];
    *out += '"';
  }
  void Add(std::string* out, int depth) {
    Space(out);
    // From depth 6 on the pick stops at 5, which leaves the scalar cases and ends the recursion.
    // Containers therefore nest at most six deep, at depths 0 to 5.
    const int k = depth >= 6 ? Pick(6) : Pick(9);
    // Holds the edges of the number modes: 9007199254740993 is 2^53 + 1, which a double cannot
    // hold exactly, the two 19-digit texts are the lowest int64 and one more than the highest, and
    // -0 appears with and without a fraction.
    static const char* const kNums[] = {"0",
                                        "-12",
                                        "1.5",
                                        "1e3",
                                        "9007199254740993",
                                        "-0.0",
                                        "123456789012",
                                        "-0",
                                        "2.5E-3",
                                        "-9223372036854775808",
                                        "9223372036854775808"};
    switch (k) {
      case 0:
        *out += "null";
        break;
      case 1:
        *out += Pick(2) ? "true" : "false";
        break;
      case 2:
      case 3:
        *out += kNums[Pick(static_cast<int>(std::size(kNums)))];
        break;
      case 4:
      case 5:
        Str(out);
        break;
      case 6:
      case 7: {
        *out += '[';
        // Up to 19 elements, so some arrays outgrow the first capacity of 16 and have to move
        // their elements while decoding.
        const int n = Pick(20);
        for (int i = 0; i < n; i++) {
          if (i > 0) *out += ',';
          Add(out, depth + 1);
        }
        Space(out);
        *out += ']';
        break;
      }
      default: {
        *out += '{';
        const int n = Pick(6);
        for (int i = 0; i < n; i++) {
          if (i > 0) *out += ',';
          Space(out);
          Str(out);
          Space(out);
          *out += ':';
          Add(out, depth + 1);
        }
        Space(out);
        *out += '}';
      }
    }
    Space(out);
  }

  std::mt19937 rng_;
};

// One entry per number mode: doubles, int64 where the text allows it, and the number's own text.
const uint64_t kFlagSets[] = {0, consts::UseInt64, consts::UseNumber};

TEST(ValueDecoderTest, DecodesEveryKind) {
  Value obj;
  obj["a"] = Arr({Value(1.0), Value("x"), Value(true), Value(false), Value()});
  obj["b"]["c"] = Value(Value::Object());
  obj["b"]["d"] = Arr({});
  // end is the offset just past the value. White space before the value is counted and what
  // follows is left unread: "  true ," ends at 6, with the blank and the comma still to come. When
  // both number flags are set, UseNumber wins. A repeated key keeps the last value, and a lone
  // surrogate becomes U+FFFD under flags 0.
  const struct {
    const char* text;
    uint64_t flags;
    Value want;
    int64_t end;
  } cases[] = {
      {"null", 0, Value(), 4},
      {"  true ,", 0, Value(true), 6},
      {"false", 0, Value(false), 5},
      {R"("a\tb")", 0, Value("a\tb"), 6},
      {R"("plain")", 0, Value("plain"), 7},
      {"12", 0, Value(12.0), 2},
      {"12", consts::UseInt64, Value(int64_t{12}), 2},
      {"1.5", consts::UseInt64, Value(1.5), 3},
      {"-12.50", consts::UseNumber, Value(Number{"-12.50"}), 6},
      {"12", consts::UseNumber | consts::UseInt64, Value(Number{"12"}), 2},
      {"[]", 0, Arr({}), 2},
      {"{}", 0, Value(Value::Object()), 2},
      {R"( {"a" : [1, "x", true, false, null], "b": {"c": {}, "d": []}} )", 0, obj, 61},
      {R"({"k": 1, "k": [2]})", 0, Value(Value::Object{{"k", Arr({Value(2.0)})}}), 18},
      {R"({"\u00e9": "\ud800"})", 0, Value(Value::Object{{"\xc3\xa9", Value("\xef\xbf\xbd")}}), 20},
      {"[[[]], [[1]]]", 0, Arr({Arr({Arr({})}), Arr({Arr({Value(1.0)})})}), 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from "old" shows that the null case really writes its target.
    Decoding r = DecodeText(c.text, c.flags, Value("old"));
    EXPECT_EQ(r.d.code, types::kErrOK);
    EXPECT_EQ(r.d.pos, c.end);
    EXPECT_EQ(r.v, c.want);
  }
  // "[]" is an empty list with room, not an absent one.
  Decoding r = DecodeText("[]");
  // Stops here if the value is no array, since the next line dereferences the pointer.
  ASSERT_TRUE(r.v.if_array());
  EXPECT_GE(r.v.if_array()->capacity(), 16u);
}

TEST(ValueDecoderTest, ErrorsAndPositions) {
  // pos depends on the kind of error. An unexpected character gives its own offset, so "[1,]"
  // fails at 3, the ']'. Text that runs out gives its length, as "[1, [2" does with 6. A bad
  // escape gives the opening quote of its string, not the backslash: 7 for the second string of
  // the array. The text with a NUL byte needs its explicit length, because a plain literal would
  // stop at the NUL.
  const struct {
    std::string_view text;
    uint64_t flags;
    ParsingError code;
    int64_t pos;
  } cases[] = {
      {"[1,]", 0, types::kErrInvalidChar, 3},
      {R"({"a":1,})", 0, types::kErrInvalidChar, 7},
      {R"({"a"})", 0, types::kErrInvalidChar, 4},
      {R"({"a":})", 0, types::kErrInvalidChar, 5},
      {"[1 2]", 0, types::kErrInvalidChar, 3},
      {R"({"a" "b"})", 0, types::kErrInvalidChar, 5},
      {R"({1:2})", 0, types::kErrInvalidChar, 1},
      {"]", 0, types::kErrInvalidChar, 0},
      {"   \t\n ", 0, types::kErrEOF, 6},
      {"", 0, types::kErrEOF, 0},
      {"[1, [2", 0, types::kErrEOF, 6},
      {std::string_view("[\0]", 3), 0, types::kErrEOF, 2},
      {R"(["ok", "bad\q"])", 0, types::kErrInvalidEscape, 7},
      {R"(["\ud800"])", consts::UseUnicodeErrors, types::kErrInvalidUnicode, 1},
      {R"({"\q": 1})", 0, types::kErrInvalidEscape, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Decoding r = DecodeText(c.text, c.flags, Value("old"));
    EXPECT_EQ(r.d.code, c.code);
    EXPECT_EQ(r.d.pos, c.pos);
    EXPECT_TRUE(r.v.is_null());  // the partial value is gone
  }
}

TEST(ValueDecoderTest, NestingLimit) {
  // 4095 open levels are the most that pass; the end offset is 2 * 4095 = 8190.
  const std::string ok = std::string(4095, '[') + std::string(4095, ']');
  Decoding r = DecodeText(ok);
  EXPECT_EQ(r.d.code, types::kErrOK);
  EXPECT_EQ(r.d.pos, 8190);
  const std::string deep = std::string(4096, '[') + std::string(4096, ']');
  r = DecodeText(deep);
  EXPECT_EQ(r.d.code, types::kErrRecurseExceedMax);
  EXPECT_EQ(r.d.pos, 4096);  // just after the 4096th '['
  EXPECT_TRUE(r.v.is_null());
  // These objects are never closed. The expected code thus also shows that the limit is noticed
  // before the end of the text, which would give kErrEOF.
  std::string objs;
  for (int i = 0; i < 4096; i++) objs += R"({"k":)";
  r = DecodeText(objs);
  EXPECT_EQ(r.d.code, types::kErrRecurseExceedMax);
}

// The document-tree decoder and this one agree on every corpus text that
// the former accepts.
TEST(ValueDecoderTest, AgreesWithTheDocumentTreeDecoderOnTheCorpus) {
  const auto corpus = testdata::ReadCorpus();
  ASSERT_FALSE(corpus.empty());
  // Shared by all flag sets and texts, refused ones included, so a decode that stops halfway must
  // not disturb the one after it.
  auto stack = std::make_unique<Stack>();
  for (uint64_t flags : kFlagSets) {
    for (const auto& f : corpus) {
      SCOPED_TRACE(f.name);
      Value want;
      int64_t pos = 0;
      kit::Error err = optdec::DecodeInto(f.text, &pos, flags, &want);
      Value got("old");
      ValueDecoded d = DecodeValue(f.text, 0, &got, stack.get(), flags);
      ASSERT_FALSE(d.err);
      // A refused text has no value to compare. What remains to check is that the target was reset
      // and that the file is not one of the y_ group, which has to be accepted.
      if (d.code != types::kErrOK) {
        EXPECT_TRUE(got.is_null());
        EXPECT_FALSE(f.name.starts_with("y_")) << "refused: code " << d.code << " at " << d.pos;
        continue;
      }
      // Values are compared when both decoders accept the text.
      if (!err) {
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST(ValueDecoderTest, AgreesWithTheDocumentTreeDecoderOnGeneratedDocuments) {
  // DocMaker writes valid JSON, so unlike in the corpus test a refusal by either decoder is a
  // failure. 300 documents in three number modes make 900 comparisons.
  DocMaker m(51);
  auto stack = std::make_unique<Stack>();
  for (int i = 0; i < 300; i++) {
    const std::string doc = m.Doc();
    SCOPED_TRACE(doc);
    for (uint64_t flags : kFlagSets) {
      Value want;
      int64_t pos = 0;
      ASSERT_FALSE(optdec::DecodeInto(doc, &pos, flags, &want));
      Value got;
      ValueDecoded d = DecodeValue(doc, 0, &got, stack.get(), flags);
      ASSERT_FALSE(d.err);
      ASSERT_EQ(d.code, types::kErrOK) << "at " << d.pos;
      EXPECT_EQ(got, want);
    }
  }
}

// The canonical form of testdata/canonical_json.py, so values compare as
// text with python's reading of the same document.
std::string Hex(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Read as unsigned, so that bytes from 0x80 up index the digits correctly: 0xc3 gives "c3". A
  // signed char would give a negative index.
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Writes a tag letter before each number and string, so that the integer 1, the double 1.0 and the
// number text "1" stay distinct. Signed and unsigned integers share the tag "i" and compare by
// value alone.
std::string Canonical(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return *v.if_bool() ? "true" : "false";
    case Value::Type::kInt64:
      return "i" + std::to_string(*v.if_int64());
    case Value::Type::kUint64:
      return "i" + std::to_string(*v.if_uint64());
    case Value::Type::kDouble: {
      // Room for 'f', 16 hex digits and the closing NUL, 18 bytes in all. Doubles are written as
      // bits, so 1.0 becomes f3ff0000000000000 and -0.0 differs from 0.0, with no rounding in
      // between.
      char bits[20];
      std::snprintf(bits, sizeof bits, "f%016llx",
                    static_cast<unsigned long long>(std::bit_cast<uint64_t>(*v.if_double())));
      return bits;
    }
    case Value::Type::kNumber:
      return "n" + v.if_number()->text;
    case Value::Type::kString:
      return "s" + Hex(*v.if_string());
    case Value::Type::kArray: {
      std::string out = "[";
      for (const Value& e : *v.if_array()) {
        // More than the opening bracket in out means that an element went before, since no
        // canonical form is empty.
        if (out.size() > 1) out += ',';
        out += Canonical(e);
      }
      return out + "]";
    }
    case Value::Type::kObject: {
      std::string out = "{";  // the map keeps keys in byte order, as the script sorts them
      for (const auto& [k, e] : *v.if_object()) {
        if (out.size() > 1) out += ',';
        out += "s" + Hex(k) + ":" + Canonical(e);
      }
      return out + "}";
    }
  }
  return "?";
}

// decode_value's reading of a whole document: its canonical form, or
// "error" when it refuses the value or text other than white space follows.
std::string DecodeCanonical(std::string_view text, uint64_t flags, Stack* stack) {
  Value v;
  ValueDecoded d = DecodeValue(text, 0, &v, stack, flags);
  EXPECT_FALSE(d.err) << d.err.Message();
  if (d.code != types::kErrOK) return "error";
  // DecodeValue stops right after the value and accepts whatever follows, so the rest is searched
  // here. For "1 x" the decode succeeds at 1, and the 'x' found at 2 turns the result into
  // "error".
  if (text.find_first_not_of(" \t\n\r", static_cast<size_t>(d.pos)) != std::string_view::npos) return "error";
  return Canonical(v);
}

// python3's json.loads over the corpus and generated documents, in each
// number mode: the same values, and the same documents refused (the i_
// files, which either may refuse, only must decode without a fault).
TEST(ValueDecoderTest, AgreesWithPythonJsonLoads) {
  const auto corpus = testdata::ReadCorpus();
  ASSERT_FALSE(corpus.empty());
  testsupport::TempDir dir("jitdec_python");
  const std::string gen_dir = dir / "generated";
  std::filesystem::create_directory(gen_dir);
  std::map<std::string, std::string> docs;  // file name -> text
  // The corpus and the generated documents share one map, so a line of the script's output can be
  // traced back to its text by file name. The generated names run from g_000.json to g_299.json.
  for (const auto& f : corpus) docs[f.name] = f.text;
  DocMaker m(4951);
  for (int i = 0; i < 300; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "g_%03d.json", i);
    docs[name] = m.Doc();
    testsupport::WriteFileText(gen_dir + "/" + name, docs[name]);
  }
  testsupport::ChildProcess::Options run;
  run.args = {"/usr/bin/python3",
              std::string(tessera_build::kSourceDir) + "/brisa/internal/decoder/jitdec/testdata/canonical_json.py",
              testdata::CorpusDir().string(), gen_dir};
  run.output_prefix = dir / "python";
  testsupport::ChildProcess p(std::move(run));
  // No status after two minutes means that the child has not ended. That is checked first, as the
  // next check dereferences it.
  std::optional<int> status = p.Wait(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << "python did not end";
  ASSERT_EQ(*status, 0) << p.Stderr();

  // The mode names that the script prints, with the decoder flags that read numbers the same way.
  const std::map<std::string, uint64_t> modes{{"float", 0}, {"int64", consts::UseInt64}, {"number", consts::UseNumber}};
  auto stack = std::make_unique<Stack>();
  const std::string out = p.Stdout();
  size_t lines = 0;
  // Each output line reads "name mode canonical-form". The views point into out, which therefore
  // stays unchanged for the whole loop. A last line without its newline fails the test, as it may
  // have been cut short.
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(out.data() + at, end - at);
    at = end + 1;
    const size_t sp1 = line.find(' ');
    // A line without any space leaves sp1 at npos, and sp1 + 1 wraps to 0. The second search then
    // finds nothing either, so the check of sp2 covers both.
    const size_t sp2 = line.find(' ', sp1 + 1);
    ASSERT_NE(sp2, std::string_view::npos) << line;
    const std::string name(line.substr(0, sp1));
    const std::string mode(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const std::string_view want = line.substr(sp2 + 1);
    // Checked before use: docs[name] would quietly add an empty text for an unknown name, and
    // modes.at would throw.
    ASSERT_EQ(docs.count(name), 1u) << name;
    ASSERT_EQ(modes.count(mode), 1u) << mode;
    SCOPED_TRACE(name + " " + mode + ": " + docs[name]);
    lines++;
    // Decoded even for the i_ files, whose result is then ignored, so that they still run through
    // the routine.
    const std::string got = DecodeCanonical(docs[name], modes.at(mode), stack.get());
    if (name.starts_with("i_")) continue;
    EXPECT_EQ(got, want);
  }
  // Counts one line per document and mode, so a script that skipped documents cannot pass
  // unnoticed.
  EXPECT_EQ(lines, docs.size() * modes.size());
}

// Tasks decode at once, each with its own work area.
TEST(ValueDecoderTest, DecodesFromManyTasksAtOnce) {
  DocMaker m(7);
  std::vector<std::string> docs;
  // The expected values come from the document-tree decoder and are complete before the first task
  // starts. From then on docs and want are only read, so the tasks need no lock.
  std::vector<Value> want;
  for (int i = 0; i < 40; i++) {
    docs.push_back(m.Doc());
    Value v;
    int64_t pos = 0;
    ASSERT_FALSE(optdec::DecodeInto(docs.back(), &pos, 0, &v));
    want.push_back(std::move(v));
  }
  constexpr int kTasks = 8;
  // One counter per task, written by that task alone and read after the joins.
  int bad[kTasks] = {};
  std::vector<kit::Task> tasks;
  for (int k = 0; k < kTasks; k++) {
    // k is captured by value because the loop changes it. The rest is captured by reference, so
    // the joins below must come before these locals go away.
    tasks.push_back(kit::Go("decode_value", [&, k] {
      auto stack = std::make_unique<Stack>();
      for (int round = 0; round < 5; round++) {
        for (size_t i = 0; i < docs.size(); i++) {
          Value got;
          ValueDecoded d = DecodeValue(docs[i], 0, &got, stack.get(), 0);
          if (d.err || d.code != types::kErrOK || got != want[i]) bad[k]++;
          // A failing decode among the good ones.
          d = DecodeValue("[1, {\"a\": [2,]}]", 0, &got, stack.get(), 0);
          if (d.code != types::kErrInvalidChar || !got.is_null()) bad[k]++;
        }
      }
    }));
  }
  for (kit::Task& t : tasks) t.Join();
  for (int k = 0; k < kTasks; k++) EXPECT_EQ(bad[k], 0) << "task " << k;
}

}  // namespace
}  // namespace brisa::jitdec

namespace brisa::jitdec {
namespace {

// A caller that loads marks into R10, R12, R13 and R15, calls the routine
// with its arguments, and hands back what those registers and SP hold
// afterwards: DI, SI, R8, R9 the four registers, R10 SP after the call, R11
// SP before it.
loader::Function MarkingCaller() {
  // Assembled on the first call and kept. The lambda dereferences the result of
  // ValueDecoderRoutine, so a test has to check that result before calling this.
  static const loader::Function made = [] {
    const loader::Function& routine = *ValueDecoderRoutine();
    // The loaded copy outlives the assembler.
    jit::BaseAssembler assembler;
    jit::BaseAssembler* c = &assembler;
    c->Init([c, &routine] {
      using jit::Imm;
      using jit::Ptr;
      using jit::Reg;
      const jit::Operand sp = Reg("SP");
      // 88 bytes and the 8-byte return address make 96, a multiple of 16. The 8 bytes above the
      // spill area, at offset 80, keep the value of SP.
      c->Emit("SUBQ", {Imm(88), sp});  // 72 bytes of spill area, SP aligned at the call
      c->Emit("MOVQ", {sp, Ptr(sp, 80)});
      const char* marked[] = {"R10", "R12", "R13", "R15"};
      // Four different marks, so registers that were swapped show up as well as registers that
      // were overwritten.
      for (int k = 0; k < 4; k++) c->Emit("MOVQ", {Imm(0x5A5A0000 + k), Reg(marked[k])});
      // R9 is free for the address: the routine's six arguments take the registers before it.
      c->Emit("MOVQ", {Imm(static_cast<int64_t>(routine.Entry())), Reg("R9")});
      c->Rjmp("CALL", Reg("R9"));
      const char* outs[] = {"DI", "SI", "R8", "R9"};
      // Must come before the copy of SP below, which overwrites R10, itself one of the marked
      // registers.
      for (int k = 0; k < 4; k++) c->Emit("MOVQ", {Reg(marked[k]), Reg(outs[k])});
      c->Emit("MOVQ", {sp, Reg("R10")});
      c->Emit("MOVQ", {Ptr(sp, 80), Reg("R11")});
      c->Emit("ADDQ", {Imm(88), sp});
      c->Emit("RET");
    });
    // The 88 here repeats the amount taken off SP in the code above; change both together.
    kit::Result<loader::Function> f = c->Load("value_marking_caller", 88, 0, {}, {});
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : loader::Function();
  }();
  return made;
}

TEST(ValueDecoderTest, KeepsTheCallersRegistersAndStack) {
  // MarkingCaller uses the routine without a check of its own, so a failed load has to stop the
  // test here.
  ASSERT_TRUE(ValueDecoderRoutine()) << ValueDecoderRoutine().error().Message();
  const loader::Function caller = MarkingCaller();
  // One text that succeeds and two that fail, one inside an open array and one in the middle of a
  // literal, so the error exits are checked for registers and stack too.
  for (const std::string text : {R"({"a": [1, "x"]})", R"({"a": [1, "x")", "tru"}) {
    SCOPED_TRACE(text);
    const bool fails = text != R"({"a": [1, "x"]})";
    auto stack = std::make_unique<Stack>();
    // Neither null nor an object, so both outcomes change it: success leaves an object, failure
    // leaves null.
    Value target(Value::Array{Value(1.0)});
    jit::Regs regs;
    // The arguments in order: text, length, start offset, target, work area and flags. The results
    // come back in the same array, so the arguments are gone after the call.
    regs.i[0] = reinterpret_cast<uintptr_t>(text.data());
    regs.i[1] = text.size();
    regs.i[2] = 0;
    regs.i[3] = reinterpret_cast<uintptr_t>(&target);
    regs.i[4] = reinterpret_cast<uintptr_t>(stack.get());
    regs.i[5] = 0;
    ASSERT_FALSE(jit::Call(caller, &regs));
    // Entries 3 to 6 are DI, SI, R8 and R9, in which the caller returned the marks.
    for (int k = 0; k < 4; k++) EXPECT_EQ(regs.i[3 + k], 0x5A5A0000u + k) << k;
    EXPECT_EQ(regs.i[7], regs.i[8]);   // SP
    EXPECT_EQ(regs.i[1] != 0, fails);  // BX: the error code
    EXPECT_EQ(target.type() == Value::Type::kNull, fails);
  }
}

}  // namespace
}  // namespace brisa::jitdec
