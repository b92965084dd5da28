/*
 * Checks the encoder's entry points: one-shot, appending, indented and streaming encoding,
 * validation, compiling ahead and the choice of back end. Most tests encode a small value and
 * compare the exact text, once with and once without the option concerned. A kit::Error tests true
 * when it holds a failure, so ASSERT_FALSE around a call means that it succeeded. The binding of
 * the back end is shared by the whole process, so the test that changes it puts the interpreter
 * back.
 */
#include "brisa/internal/encoder/encoder.h"

#include <gtest/gtest.h>

#include <atomic>

#include "brisa/internal/encoder/encoder_test_types.h"
#include "brisa/internal/encoder/vars/pools.h"

namespace brisa::encoder {
namespace {

using namespace enc_test;

struct Pair {
  std::string Name;
  int64_t N = 0;
};
BRISA_DESCRIBE_BEGIN(Pair, "enc_test.Pair")
  BRISA_FIELD(Name, R"(json:"name")")
  BRISA_FIELD(N, R"(json:"n")")
BRISA_DESCRIBE_END()

TEST(EncodeTest, CompatOptionsEscapeHTMLAndCorrectUTF8) {
  std::string s = "<a&b>\xff\xe2\x80\xa8";
  auto r = Encode(rt::AnyValue::Of(s), CompatOptions);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"("\u003ca\u0026b\u003e\ufffd\u2028")");
  // Without the bits the text is left as it is.
  r = Encode(rt::AnyValue::Of(s), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "\"<a&b>\xff\xe2\x80\xa8\"");
}

TEST(EncodeTest, EncodeIntoAppends) {
  types::Bytes buf = vars::NewBytes();
  // The earlier bytes must survive, and the text must follow them directly.
  buf.Append("x=");
  ASSERT_FALSE(EncodeInto(&buf, rt::AnyValue::Of(Pair{"<", 1}), CompatOptions));
  EXPECT_EQ(buf.View(), R"(x={"name":"\u003c","n":1})");
  vars::FreeBytes(std::move(buf));
}

TEST(EncodeTest, FailureReturnsNoText) {
  // 0.0 / 0.0 is NaN, which JSON cannot express. It comes second, so the failure occurs after the
  // list has begun, and the result must still hold only the error.
  auto r = Encode(rt::AnyValue::Of(std::vector<double>{1, 0.0 / 0.0}), 0);
  EXPECT_FALSE(r.ok());
  auto ri = EncodeIndented(rt::AnyValue::Of(std::vector<double>{0.0 / 0.0}), "", "\t", 0);
  EXPECT_FALSE(ri.ok());
}

TEST(EncodeTest, Indented) {
  auto r = EncodeIndented(rt::AnyValue::Of(Pair{"a", 2}), "", "\t", CompatOptions);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\n\t\"name\": \"a\",\n\t\"n\": 2\n}");
  std::map<std::string, std::vector<int32_t>> m{{"e", {}}, {"l", {1, 2}}};
  // Reserving gives the empty list storage, so it is written as [] and not as null.
  m["e"].reserve(1);
  r = EncodeIndented(rt::AnyValue::Of(m), ">", "  ", SortMapKeys);
  ASSERT_TRUE(r.ok());
  // The prefix starts each line except the first, and an empty list stays on one line.
  EXPECT_EQ(*r, "{\n>  \"e\": [],\n>  \"l\": [\n>    1,\n>    2\n>  ]\n>}");
}

TEST(EncodeTest, EncoderSettersAndIndentation) {
  Encoder e;
  e.SortKeys();
  e.SetEscapeHTML(true);
  e.SetValidateString(true);
  e.SetCompactMarshaler(true);
  // The four settings together make up exactly CompatOptions; switching one off below must leave
  // the other three.
  EXPECT_EQ(e.Opts, CompatOptions);
  e.SetEscapeHTML(false);
  EXPECT_EQ(e.Opts, CompatOptions & ~EscapeHTML);
  e.SetNoQuoteTextMarshaler(true);
  e.SetNoValidateJSONMarshaler(true);
  e.SetNoEncoderNewline(true);
  EXPECT_EQ(e.Opts, (CompatOptions & ~EscapeHTML) | NoQuoteTextMarshaler | NoValidateJSONMarshaler | NoEncoderNewline);
  auto r = e.EncodeValue(std::vector<int32_t>{1});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "[1]");
  // Indentation is on as soon as either string is non-empty, so an empty prefix with a one-space
  // indent is enough.
  e.SetIndent("", " ");
  r = e.EncodeValue(std::vector<int32_t>{1});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "[\n 1\n]");
}

TEST(EncodeTest, StreamEncoderWritesOneValuePerLine) {
  std::string out;
  StringWriter w(&out);
  StreamEncoder se(&w);
  se.Opts = CompatOptions;
  ASSERT_FALSE(se.EncodeValue(Pair{"a", 1}));
  ASSERT_FALSE(se.EncodeValue(std::string("<")));
  EXPECT_EQ(out, "{\"name\":\"a\",\"n\":1}\n\"\\u003c\"\n");

  out.clear();
  se.SetNoEncoderNewline(true);
  ASSERT_FALSE(se.EncodeValue(int32_t{1}));
  ASSERT_FALSE(se.EncodeValue(int32_t{2}));
  // Without the newline nothing separates the values: 1 and 2 run together.
  EXPECT_EQ(out, "12");

  out.clear();
  se.SetNoEncoderNewline(false);
  se.SetIndent("", "\t");
  ASSERT_FALSE(se.EncodeValue(std::vector<int32_t>{1}));
  // The newline ends the whole value, after the closing bracket, and is not part of the
  // indentation.
  EXPECT_EQ(out, "[\n\t1\n]\n");

  // An encoding error writes nothing.
  out.clear();
  EXPECT_TRUE(se.EncodeValue(0.0 / 0.0));
  EXPECT_EQ(out, "");
}

// Takes at most `chunk` bytes per call and fails after `limit` bytes.
class ChunkWriter : public Writer {
 public:
  ChunkWriter(size_t chunk, size_t limit) : chunk_(chunk), limit_(limit) {}
  kit::Error Write(std::string_view data, size_t* written) override {
    // The limit is tested before taking anything, so the call that reaches it still succeeds and
    // the next one fails.
    if (got_.size() >= limit_) {
      *written = 0;
      return kit::Error::New("disk full");
    }
    // With a chunk of 3 and a limit of 5, the calls take 3 bytes, then 2, and the third reports
    // the error.
    size_t n = std::min({chunk_, data.size(), limit_ - got_.size()});
    got_.append(data.substr(0, n));
    *written = n;
    return {};
  }
  std::string got_;

 private:
  size_t chunk_;
  size_t limit_;
};

TEST(EncodeTest, StreamEncoderRetriesShortWritesAndReportsErrors) {
  // The text is 13 bytes with its quotes and 14 with the newline, so it takes five calls: four of
  // 3 bytes and one of 2.
  ChunkWriter ok(3, 1000);
  StreamEncoder se(&ok);
  ASSERT_FALSE(se.EncodeValue(std::string("hello world")));
  EXPECT_EQ(ok.got_, "\"hello world\"\n");

  ChunkWriter full(3, 5);
  StreamEncoder se2(&full);
  kit::Error err = se2.EncodeValue(std::string("hello world"));
  ASSERT_TRUE(err);
  // The writer's own error must come back unchanged, not a generic one.
  EXPECT_EQ(err.Message(), "disk full");
}

TEST(EncodeTest, Valid) {
  EXPECT_TRUE(Valid("  [1, 2]  ").ok);
  // On success pos is where the value starts, after the two spaces; on failure, as below, it is
  // the offending byte: the x at index 2.
  EXPECT_EQ(Valid("  [1, 2]  ").pos, 2);
  auto v = Valid("1 x");
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.pos, 2);
  EXPECT_FALSE(Valid("").ok);
}

TEST(EncodeTest, PretouchCompilesAhead) {
  ASSERT_FALSE(Pretouch(rt::TypeOf<std::vector<Pair>>()));
  // The interpreter has no cache of its own in its description, so the program lands in
  // vars::EncoderCache.
  EXPECT_NE(vars::EncoderCache().Get(rt::TypeOf<std::vector<Pair>>()), nullptr);
  // Complex numbers have no JSON form, so compiling ahead reports the error without a value being
  // needed.
  EXPECT_TRUE(Pretouch(rt::TypeOf<std::complex<float>>()));
}

}  // namespace
}  // namespace brisa::encoder

namespace brisa::encoder {
namespace {

std::atomic<int> g_fake_calls{0};

// Counts the call and passes it on to the interpreter, so the text is right and the counter alone
// shows which back end ran.
kit::Error FakeEncode(types::Bytes* buf, const rt::TypeRecord* vt, const void* p, vars::Stack* sb, uint64_t opts) {
  g_fake_calls.fetch_add(1);
  return VMBackEnd().encode(buf, vt, p, sb, opts);
}

// Stands in as a readiness probe that always fails.
kit::Error NoCodeMemory() { return kit::Error::New("map 4096 bytes of code memory fail: Operation not permitted"); }

TEST(BackEndTest, MachineCodeBackEndIsBoundOnDemand) {
  EXPECT_STREQ(CurrentBackEnd().name, "vm");  // this program's tests run the interpreter
  // The generated encoders are offered from the start.
  ASSERT_TRUE(ForceUseJit());
  EXPECT_STREQ(CurrentBackEnd().name, "jit");
  // The interpreter is bound again before the offer is replaced, so the description being
  // overwritten is not the one in use.
  ForceUseVM();

  // Without executable memory the interpreter stays.
  SetMachineCodeBackEnd(BackEnd{"fake", &FakeEncode, &MakeEncoderVM, &NoCodeMemory});
  EXPECT_FALSE(ForceUseJit());
  EXPECT_STREQ(CurrentBackEnd().name, "vm");

  // No readiness probe is given, which counts as ready.
  SetMachineCodeBackEnd(BackEnd{"fake", &FakeEncode, &MakeEncoderVM});
  ASSERT_TRUE(ForceUseJit());
  EXPECT_STREQ(CurrentBackEnd().name, "fake");
  auto r = Encode(rt::AnyValue::Of(Pair{"a", 1}), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"name":"a","n":1})");
  EXPECT_EQ(g_fake_calls.load(), 1);

  ForceUseVM();
  EXPECT_STREQ(CurrentBackEnd().name, "vm");
  ASSERT_TRUE(Encode(rt::AnyValue::Of(Pair{"b", 2}), 0).ok());
  // The count is still 1, so the second encoding did not pass through the fake back end.
  EXPECT_EQ(g_fake_calls.load(), 1);
}

}  // namespace
}  // namespace brisa::encoder
