// The stream decoder against the one-value decoder. A stream of values must
// read exactly as the one-value decoder reads the same text value after
// value: the same values, a failure at the same value, and a stop before
// the same closing bracket, however the input is cut into reads; and a
// failure gives the same error text whatever the reads were. Run over
// the conformance corpus, pairs of its documents written back to back, and
// mutants of both (fixed seeds; TESSERA_MUTATIONS runs more mutants).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/internal/decoder/api/decoder.h"
#include "brisa/internal/decoder/api/stream.h"
#include "brisa/internal/testdata/corpus.h"
#include "brisa/value.h"
#include "testsupport/robust_mutator.h"

namespace brisa::api {
namespace {

// What reading a text value after value gives.
struct Outcome {
  std::vector<Value> values;
  bool failed = false;  // a value failed to decode
  bool closer = false;  // stopped before ']' or '}'
  // The failure's text (stream runs only), which must not depend on the
  // reads.
  std::string error;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The model: one one-value decoder over the whole text, decoding value after
// value from where the previous one ended.
Outcome OneValue(std::string_view text, consts::Options opts) {
  Outcome out;
  Decoder d(text);
  EXPECT_FALSE(d.SetOptions(opts));
  for (;;) {
    std::string_view t = d.Text();
    size_t i = static_cast<size_t>(d.Pos());
    while (i < t.size() && IsSpace(t[i])) i++;
    if (i >= t.size()) return out;
    if (t[i] == ']' || t[i] == '}') {
      out.closer = true;
      return out;
    }
    Value v;
    if (kit::Error err = d.DecodeInto(&v)) {
      out.failed = true;
      return out;
    }
    out.values.push_back(std::move(v));
  }
}

// Hands out the text in pieces of the given sizes (cycled).
class PieceReader : public Reader {
 public:
  PieceReader(std::string_view text, std::vector<size_t> sizes) : text_(text), sizes_(std::move(sizes)) {}
  kit::Error Read(char* buf, size_t n, size_t* got) override {
    *got = 0;
    if (text_.empty()) return ErrEOF;
    size_t k = std::min({n, text_.size(), sizes_[next_++ % sizes_.size()]});
    text_.copy(buf, k);
    text_.remove_prefix(k);
    *got = k;
    return {};
  }

 private:
  std::string_view text_;
  std::vector<size_t> sizes_;
  size_t next_ = 0;
};

Outcome Stream(std::string_view text, consts::Options opts, std::vector<size_t> sizes) {
  Outcome out;
  PieceReader r(text, std::move(sizes));
  StreamDecoder d(&r, opts);
  while (d.More()) {
    Value v;
    if (kit::Error e = d.DecodeInto(&v)) {
      out.failed = true;
      out.error = e.Message();
      return out;
    }
    out.values.push_back(std::move(v));
  }
  if (d.Err()) {
    EXPECT_TRUE(kit::Is(d.Err(), ErrEOF)) << d.Err().Message();
  } else {
    out.closer = true;
  }
  return out;
}

std::string Show(std::string_view text) {
  std::string s;
  for (char c : text.substr(0, 200)) {
    if (c >= 0x20 && c < 0x7f) {
      s += c;
    } else {
      s += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
  }
  return text.size() > 200 ? s + "..." : s;
}

// Reads text whole, one byte at a time (when short enough to keep the run
// bounded) and in seeded uneven pieces, with each option set, and compares
// each with the model.
void Check(std::string_view text, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<size_t> uneven;
  for (int i = 0; i < 7; i++) uneven.push_back(1 + rng() % 13);
  std::vector<std::vector<size_t>> cuts = {{text.size() + 1}, uneven};
  if (text.size() <= 4096) cuts.push_back({1});
  for (consts::Options opts :
       {consts::Options{0}, consts::CompatOptions, consts::UseInt64, consts::UseNumber | consts::ValidateString}) {
    const Outcome want = OneValue(text, opts);
    std::string first_error;
    for (const auto& sizes : cuts) {
      SCOPED_TRACE(::testing::Message() << "text \"" << Show(text) << "\" opts " << opts << " first piece "
                                        << sizes[0]);
      const Outcome got = Stream(text, opts, sizes);
      ASSERT_EQ(got.values.size(), want.values.size());
      EXPECT_TRUE(got.values == want.values);
      EXPECT_EQ(got.failed, want.failed);
      EXPECT_EQ(got.closer, want.closer);
      // The same error however the input is read.
      if (&sizes == &cuts[0]) first_error = got.error;
      EXPECT_EQ(got.error, first_error);
    }
  }
}

class StreamDiff : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files_ = new std::vector<testdata::CorpusFile>(testdata::ReadCorpus()); }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  static std::vector<testdata::CorpusFile>* files_;
};
std::vector<testdata::CorpusFile>* StreamDiff::files_ = nullptr;

TEST_F(StreamDiff, CorpusDocuments) {
  ASSERT_FALSE(files_->empty()) << testdata::CorpusDir();
  for (size_t i = 0; i < files_->size(); i++) {
    SCOPED_TRACE((*files_)[i].name);
    Check((*files_)[i].text, i);
  }
}

// Documents back to back, with and without white space between them: the
// end of one value is found without the help of the end of the input.
TEST_F(StreamDiff, CorpusDocumentsInARow) {
  ASSERT_FALSE(files_->empty()) << testdata::CorpusDir();
  std::mt19937_64 rng(0x57be4a);
  const std::string_view seps[] = {"", " ", "\n", "\r\n\t"};
  for (int k = 0; k < 600; k++) {
    const auto& a = (*files_)[rng() % files_->size()];
    const auto& b = (*files_)[rng() % files_->size()];
    SCOPED_TRACE(a.name + " then " + b.name);
    Check(a.text + std::string(seps[rng() % 4]) + b.text, static_cast<uint64_t>(k));
  }
}

TEST_F(StreamDiff, Mutants) {
  ASSERT_FALSE(files_->empty()) << testdata::CorpusDir();
  std::vector<std::string> seeds;
  for (const auto& f : *files_) {
    if (f.text.size() <= 4096) seeds.push_back(f.text);
  }
  // Pairs, so that mutations fall on the boundary between values.
  for (size_t i = 0; i + 1 < seeds.size() && i < 200; i += 2) seeds.push_back(seeds[i] + seeds[i + 1]);
  robust::Mutator m(0xd1ff5,
                    {"0", "-", "-0", "1", ".", "e", "E",  "+",  "1e5", "00",   "-0.0", "\"",   "\\",       "[",
                     "]", "{", "}",  ",", ":", " ", "\n", "[]", "{}",  "null", "true", "\xff", "\xc3\xa9", "\\u00e9"});
  const uint64_t start = robust::Start();
  const int n = robust::Iterations(10000);
  for (int i = 0; i < n; i++) {
    const uint64_t index = start + static_cast<uint64_t>(i);
    SCOPED_TRACE(::testing::Message() << "mutant " << index);
    Check(m.Mutant(seeds, index), index);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace brisa::api
