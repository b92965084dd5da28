// The two decoding back ends over mutated documents: for every mutant and
// target both give the same error text, end position and value (see
// backend_diff_test.cc for the rows that pin each rule). The run is
// bounded by a number of mutants (TESSERA_MUTATIONS raises it) and by a
// time budget, so that it stays well inside a minute on a sanitizer build;
// a reported index reproduces its mutant with any budget
// (TESSERA_MUTATION_START).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "brisa/internal/decoder/jitdec/backend.h"
#include "brisa/internal/decoder/jitdec/backend_diff_test_util.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/internal/testdata/corpus.h"
#include "brisa/value.h"
#include "testsupport/robust_mutator.h"

namespace jitdec_backend_fuzz_test {

// Reached through a list (items) and a pointer (ptr) in Record, so a mutant can break or mismatch
// a value one record down while the outer decode still has fields to read.
struct Inner {
  int64_t id = 0;
  std::string name;
  std::vector<double> xs;
};
BRISA_DESCRIBE_BEGIN(Inner, "jitdec_backend_fuzz_test.Inner")
  BRISA_FIELD(id, R"(json:"id")")
  BRISA_FIELD(name, R"(json:"name")")
  BRISA_FIELD(xs, R"(json:"xs")")
BRISA_DESCRIBE_END()

// A record of the kinds the agent's records hold. Maps with 32- or 64-bit
// integer keys and byte lists are left out: the document-tree decoder reads
// a "null" key and an array of bytes by rules of its own.
struct Record {
  bool ok = false;
  int8_t i8 = 0;
  uint16_t u16 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string s;
  brisa::Number n;
  // si, sb and sf carry the string option, so their values arrive inside quotes: "42" in the first
  // seed is a good si, while the mutator's token "1x" is a mismatch for it.
  int64_t si = 0;
  bool sb = false;
  double sf = 0;
  std::map<std::string, int64_t> counts;
  // Keys must fit eight bits: the seed key "255" is the largest that does, and 300 from the token
  // list is out of range.
  std::map<uint8_t, std::string> small;
  std::map<double, bool> fm;
  std::vector<Inner> items;
  std::array<int32_t, 2> pair{};
  // The unique_ptr leaves Record without copy assignment, so DecodeWith compiles out its copy from
  // init and each decode starts from a fresh Record.
  std::unique_ptr<Inner> ptr;
  brisa::Value any;
};
BRISA_DESCRIBE_BEGIN(Record, "jitdec_backend_fuzz_test.Record")
  BRISA_FIELD(ok, R"(json:"ok")")
  BRISA_FIELD(i8, R"(json:"i8")")
  BRISA_FIELD(u16, R"(json:"u16")")
  BRISA_FIELD(i64, R"(json:"i64")")
  BRISA_FIELD(u64, R"(json:"u64")")
  BRISA_FIELD(f32, R"(json:"f32")")
  BRISA_FIELD(f64, R"(json:"f64")")
  BRISA_FIELD(s, R"(json:"s")")
  BRISA_FIELD(n, R"(json:"n")")
  BRISA_FIELD(si, R"(json:"si,string")")
  BRISA_FIELD(sb, R"(json:"sb,string")")
  BRISA_FIELD(sf, R"(json:"sf,string")")
  BRISA_FIELD(counts, R"(json:"counts")")
  BRISA_FIELD(small, R"(json:"small")")
  BRISA_FIELD(fm, R"(json:"fm")")
  BRISA_FIELD(items, R"(json:"items")")
  BRISA_FIELD(pair, R"(json:"pair")")
  BRISA_FIELD(ptr, R"(json:"ptr")")
  BRISA_FIELD(any, R"(json:"any")")
BRISA_DESCRIBE_END()

}  // namespace jitdec_backend_fuzz_test

namespace brisa::jitdec {
namespace {

using jitdec_backend_fuzz_test::Record;

// Checked only between mutants, so a run can pass it by the time one mutant takes, which is 16
// decodes (two targets, four flag sets, two back ends).
constexpr auto kBudget = std::chrono::seconds(20);

std::vector<std::string> Seeds() {
  // Several values sit on a limit, so that a small edit crosses it: 65535 for u16, 127 for i8,
  // 18446744073709551615 (2^64-1) for u64. The i64 value is -(2^53+1), which a double cannot hold
  // exactly. The key zz matches no field and makes both back ends skip a value, or refuse it under
  // DisallowUnknownFields. The top-level array is a mismatch for Record but a plain list for
  // Value.
  std::vector<std::string> seeds = {
      R"({"ok":true,"i8":-5,"u16":65535,"i64":-9007199254740993,"u64":18446744073709551615,"f32":1.5,)"
      R"("f64":-2.5e-3,"s":"a\"b\\c\u00e9\n","n":12.50,"si":"42","sb":"true","sf":"0.25",)"
      R"("counts":{"a":1,"b":2},"small":{"1":"x","255":"y"},"fm":{"1.5":true,"-2":false},)"
      R"("items":[{"id":1,"name":"one","xs":[1,2.5,-3e2]},{"id":2}],"pair":[7,8],"ptr":{"id":3},)"
      R"("any":{"k":[null,true,1,"s",{"x":{}}]}})",
      R"({"n":"3","si":"-7","sb":"false","sf":"1e3","pair":[1],"ptr":null,"any":[]})",
      R"({"items":[],"counts":{},"small":{},"fm":{},"s":"","zz":[1,{"y":[2,3]}],"any":1e400})",
      R"([1,-2,3.5,"x",true,false,null,{"a":[]},[[]]])",
      R"({"items":[{"id":1,"zz":2,"name":"a"},{"id":"x","zz":[3]}],"ptr":{"xs":[1],"zz":{},"id":4},"zz":0})",
      R"({"i8":127,"u16":0,"f32":3.4028235e38,"f64":1e308,"n":"-0.0e+1","ptr":{"xs":[]}})",
  };
  // rfind with position 0 is a prefix test. Texts of 512 bytes or more are left out, which keeps
  // each mutant cheap enough to run many within the budget.
  for (const testdata::CorpusFile& f : testdata::ReadCorpus()) {
    if (f.name.rfind("y_", 0) == 0 && f.text.size() < 512) seeds.push_back(f.text);
  }
  return seeds;
}

TEST(BackEndFuzzTest, MutantsDecodeAlike) {
  const std::vector<std::string> seeds = Seeds();
  // Tokens that edits can draw on: broken structure, an unfinished escape, and numbers just
  // outside a type, such as 18446744073709551616 (2^64), one more than a uint64_t holds. A
  // reported index is tied to these arguments and to the seeds; changing either can turn it into
  // another text.
  robust::Mutator mutator(61, {"{",        "}",
                               "[",        "]",
                               ",",        ":",
                               "\"",       "\\",
                               "\\u00",    "null",
                               "true",     "false",
                               "-0",       "1e400",
                               "1e-400",   "300",
                               "\"1x\"",   "\"maybe\"",
                               " ",        "\t",
                               "\n",       "\"zz\":",
                               "0.5",      "\"\\u0031\"",
                               "\"AQ==\"", "18446744073709551616"});
  // Each function hides its target type behind one signature, so the loop below treats them alike.
  // It returns true when the back ends agree and writes diff only when they do not.
  const std::vector<std::pair<const char*, std::function<bool(const std::string&, consts::Options, std::string*)>>>
      targets = {
          {"record",
           [](const std::string& text, consts::Options f, std::string* diff) {
             const Outcome a = DecodeWith<Record>(JitBackEnd(), text, f);
             // After a syntax error DecodeWith leaves value empty, so two such outcomes are
             // compared by error text and position alone.
             const Outcome b = DecodeWith<Record>(api::OptDecBackEnd(), text, f);
             if (Same(a, b)) return true;
             *diff = "jit:  " + Show(a) + "\ntree: " + Show(b);
             return false;
           }},
          {"value",
           [](const std::string& text, consts::Options f, std::string* diff) {
             const Outcome a = DecodeWith<Value>(JitBackEnd(), text, f);
             const Outcome b = DecodeWith<Value>(api::OptDecBackEnd(), text, f);
             if (Same(a, b)) return true;
             *diff = "jit:  " + Show(a) + "\ntree: " + Show(b);
             return false;
           }},
      };
  // Taken after the seeds are built, so reading the corpus does not use up the budget.
  const auto deadline = std::chrono::steady_clock::now() + kBudget;
  const uint64_t start = robust::Start();
  const int n = robust::Iterations(200000);
  int failures = 0, ran = 0;
  // The failure limit is also tested only between mutants. One mutant can add up to eight
  // failures, so a run that stands at nine can end with 17.
  for (int i = 0; i < n && failures < 10 && std::chrono::steady_clock::now() < deadline; i++) {
    const uint64_t index = start + static_cast<uint64_t>(i);
    const std::string text = mutator.Mutant(seeds, index);
    for (const auto& [name, agree] : targets) {
      for (consts::Options f : {consts::Options{0}, consts::CompatOptions, consts::UseNumber,
                                consts::DisallowUnknownFields | consts::CompatOptions}) {
        std::string diff;
        if (agree(text, f, &diff)) continue;
        failures++;
        // ADD_FAILURE does not end the test, so the remaining flags and targets of the same mutant
        // still run and show how far a disagreement reaches.
        ADD_FAILURE() << "mutant " << index << " into " << name << " flags " << f << ": "
                      << testing::PrintToString(text) << "\n"
                      << diff;
      }
    }
    ran++;
  }
  // Without this, a run that got through no mutant at all would pass.
  EXPECT_GT(ran, 0);
  std::printf("mutants: %d\n", ran);
}

}  // namespace
}  // namespace brisa::jitdec
