// Code memory refused: at start, and after some types have their code. Every
// type still decodes and encodes (through the document-tree decoder and the
// interpreter), and a type whose code could not be made is not compiled
// again on each use. Each case runs in a process of its own (a death test
// of the thread-safe style starts the program afresh), since code loaded
// once stays for the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "brisa/api.h"
#include "brisa/internal/decoder/api/decoder.h"
#include "brisa/internal/decoder/jitdec/driver.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/loader/loader.h"
#include "brisa/value.h"

namespace brisa_code_memory_test {

struct Warm {
  int64_t a = 0;
};
BRISA_DESCRIBE_BEGIN(Warm, "brisa_code_memory_test.Warm")
  BRISA_FIELD(a, R"(json:"a")")
BRISA_DESCRIBE_END()

struct Part {
  std::string name;
  std::vector<double> xs;
};
BRISA_DESCRIBE_BEGIN(Part, "brisa_code_memory_test.Part")
  BRISA_FIELD(name, R"(json:"name")")
  BRISA_FIELD(xs, R"(json:"xs")")
BRISA_DESCRIBE_END()

struct Late {
  int64_t id = 0;
  std::map<std::string, int64_t> counts;
  std::vector<Part> parts;
  std::unique_ptr<Late> next;
  brisa::Value any;
};
BRISA_DESCRIBE_BEGIN(Late, "brisa_code_memory_test.Late")
  BRISA_FIELD(id, R"(json:"id")")
  BRISA_FIELD(counts, R"(json:"counts")")
  BRISA_FIELD(parts, R"(json:"parts")")
  BRISA_FIELD(next, R"(json:"next")")
  BRISA_FIELD(any, R"(json:"any")")
BRISA_DESCRIBE_END()

}  // namespace brisa_code_memory_test

namespace brisa {
namespace {

using brisa_code_memory_test::Late;
using brisa_code_memory_test::Warm;

// Pages that refuse to make code executable after `allowed` more loads.
class RefusingPages : public loader::Pages {
 public:
  explicit RefusingPages(int allowed) : allowed_(allowed) {}
  kit::Error Protect(void* addr, size_t size) override {
    if (allowed_.fetch_sub(1) <= 0) return kit::Error::New("mprotect: permission denied");
    return loader::Pages::Protect(addr, size);
  }

 private:
  std::atomic<int> allowed_;
};

const std::string kLate =
    R"({"id":7,"counts":{"a":1,"b":2},"parts":[{"name":"p","xs":[1,2.5]}],"next":{"id":8,"counts":{},)"
    R"("parts":[{"name":"q","xs":[0.5]}],"next":null,"any":null},"any":{"k":[1,"x",null]}})";

// Decodes and encodes kLate a few times; exits with 0 when every round
// trip gives the text back and the errors are the expected ones.
[[noreturn]] void RoundTripsThenExit() {
  for (int k = 0; k < 3; k++) {
    Late v;
    if (kit::Error err = CompatConfig.Unmarshal(kLate, &v)) {
      std::fprintf(stderr, "decode: %s\n", err.Message().c_str());
      std::exit(1);
    }
    kit::Result<std::string> out = CompatConfig.Marshal(v);
    if (!out || *out != kLate) {
      std::fprintf(stderr, "encode: %s\n", out ? out->c_str() : out.error().Message().c_str());
      std::exit(1);
    }
    // Errors are those of the document-tree decoder.
    Late bad;
    kit::Error err = CompatConfig.Unmarshal(R"({"id":"x","parts":[{"name":1}]})", &bad);
    if (!err || err.Message().find("Mismatch type int64") == std::string::npos) {
      std::fprintf(stderr, "error: %s\n", err ? err.Message().c_str() : "none");
      std::exit(1);
    }
  }
  std::exit(0);
}

class CodeMemoryTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CodeMemoryTest, RefusedAtStart) {
  EXPECT_EXIT(
      {
        static RefusingPages pages(0);
        loader::SetDefaultPages(&pages);
        if (&api::Selected() != &api::OptDecBackEnd() && std::getenv("BRISA_USE_OPTDEC") == nullptr) std::exit(2);
        RoundTripsThenExit();
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(CodeMemoryTest, RefusedAfterSomeCode) {
  EXPECT_EXIT(
      {
        // The decoders' and encoders' own code and a first type load.
        Warm w;
        if (CompatConfig.Unmarshal(R"({"a":1})", &w) || w.a != 1 || !CompatConfig.Marshal(w)) std::exit(3);
        static RefusingPages pages(0);
        loader::SetDefaultPages(&pages);
        const uint64_t compiles = jitdec::TheDriver().Compiles();
        Late v;
        (void)CompatConfig.Unmarshal(kLate, &v);
        const uint64_t once = jitdec::TheDriver().Compiles();
        // A type whose code could not be made is not compiled again.
        for (int k = 0; k < 5; k++) (void)CompatConfig.Unmarshal(kLate, &v);
        if (jitdec::TheDriver().Compiles() != once || once > compiles + 1) std::exit(4);
        RoundTripsThenExit();
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brisa
