#include "brisa/internal/decoder/api/stream.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brisa/api.h"
#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/value.h"

namespace brisa::api {
namespace {

// Hands out the input in the given pieces, one per read, then ErrEOF; the
// last piece comes together with ErrEOF when eof_with_last is set.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::vector<std::string> pieces, bool eof_with_last = false)
      : pieces_(std::move(pieces)), eof_with_last_(eof_with_last) {}
  kit::Error Read(char* buf, size_t n, size_t* got) override {
    reads_++;
    *got = 0;
    if (next_ >= pieces_.size()) return err_ ? err_ : ErrEOF;
    std::string& p = pieces_[next_];
    size_t k = std::min(n, p.size());
    p.copy(buf, k);
    p.erase(0, k);
    *got = k;
    if (p.empty()) next_++;
    if (next_ >= pieces_.size() && eof_with_last_) return err_ ? err_ : ErrEOF;
    return {};
  }
  kit::Error err_;  // the error at the end instead of ErrEOF
  int reads_ = 0;

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  bool eof_with_last_;
};

std::vector<std::string> Bytes(std::string_view s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

TEST(StreamDecoder, TwoObjectsInARowThenEndOfInput) {
  BytesReader r("{}  {}");
  StreamDecoder d(&r);
  Value v = 1;
  ASSERT_TRUE(d.More());
  ASSERT_FALSE(d.DecodeInto(&v));
  EXPECT_TRUE(v.is_object());
  EXPECT_EQ(d.InputOffset(), 4);
  ASSERT_TRUE(d.More());
  ASSERT_FALSE(d.DecodeInto(&v));
  EXPECT_EQ(d.InputOffset(), 6);
  EXPECT_FALSE(d.More());
  EXPECT_TRUE(kit::Is(d.DecodeInto(&v), ErrEOF));
  EXPECT_TRUE(kit::Is(d.Err(), ErrEOF));
  EXPECT_EQ(d.BufferCapacity(), 0u);
}

// The same values whatever way the input is cut into reads.
TEST(StreamDecoder, ValuesAcrossReadBoundaries) {
  const std::string text = "{\"a\":[1,2,{\"b\":\"x\\\"}y\"}]}\n1234 -5.5e1\t\"s\" true null [] {\"k\":\"]\"}";
  const std::vector<std::string> want = {
      "{\"a\":[1,2,{\"b\":\"x\\\"}y\"}]}", "1234", "-55", "\"s\"", "true", "null", "[]", "{\"k\":\"]\"}"};
  for (bool eof_with_last : {false, true}) {
    for (auto pieces : {std::vector<std::string>{text}, Bytes(text)}) {
      ChunkReader r(pieces, eof_with_last);
      StreamDecoder d(&r);
      std::vector<Value> got;
      std::vector<int64_t> offsets;
      while (d.More()) {
        Value v;
        ASSERT_FALSE(d.DecodeInto(&v)) << d.Err().Message();
        got.push_back(std::move(v));
        offsets.push_back(d.InputOffset());
      }
      ASSERT_TRUE(kit::Is(d.Err(), ErrEOF)) << d.Err().Message();
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); i++) {
        Value w;
        BytesReader wr(want[i]);
        StreamDecoder wd(&wr);
        ASSERT_FALSE(wd.DecodeInto(&w));
        EXPECT_EQ(got[i], w) << i << " pieces " << pieces.size();
      }
      EXPECT_EQ(d.InputOffset(), static_cast<int64_t>(text.size()));
      // With the whole text at hand an offset reaches the next value; read
      // byte by byte, the end of the value (the white space after it has
      // not been read yet). Either way no byte is lost from the count.
      if (pieces.size() == 1) {
        EXPECT_EQ(offsets, (std::vector<int64_t>{26, 31, 38, 42, 47, 52, 55, 64}));
      } else {
        EXPECT_EQ(offsets, (std::vector<int64_t>{25, 30, 37, 41, 46, 51, 54, 64}));
      }
    }
  }
}

// A number cut by a read goes on in the next one; at the end of the input
// it is complete.
TEST(StreamDecoder, NumberSplitAcrossReads) {
  ChunkReader r({"12", "34", " 5", "6"});
  StreamDecoder d(&r);
  Value a, b;
  ASSERT_FALSE(d.DecodeInto(&a));
  ASSERT_FALSE(d.DecodeInto(&b));
  EXPECT_EQ(a, Value(1234.0));
  EXPECT_EQ(b, Value(56.0));
  EXPECT_FALSE(d.More());
  EXPECT_TRUE(kit::Is(d.Err(), ErrEOF));
}

// Top-level numbers: where they end, what follows them and where they sit
// in the buffer. No byte may vanish: after a number comes the next value
// or a syntax error, as the one-value decoder reads the text.
TEST(StreamDecoder, TopLevelNumbers) {
  struct Case {
    std::string_view text;
    std::vector<Value> want;
    bool syntax_error;  // after the values; else the clean end of input
  };
  const Value::Array empty;
  const Case cases[] = {
      {" 1", {Value(1.0)}, false},
      {"\n42", {Value(42.0)}, false},
      {"[]12", {Value(empty), Value(12.0)}, false},
      {"[]1e21", {Value(empty), Value(1e21)}, false},
      {"{\"a\":1}\n5", {Value(Value::Object{{"a", Value(1.0)}}), Value(5.0)}, false},
      {"\"x\"-7.25", {Value("x"), Value(-7.25)}, false},
      {"12 34\t-0", {Value(12.0), Value(34.0), Value(0.0)}, false},
      {"00", {Value(0.0), Value(0.0)}, false},
      {"-01", {Value(0.0), Value(1.0)}, false},
      {"1.5.5", {Value(1.5)}, true},
      {"1e5e5", {Value(1e5)}, true},
      {"5-", {Value(5.0)}, true},
      {"1+", {Value(1.0)}, true},
      {"1.", {}, true},
      {"-", {}, true},
      {"1e+", {}, true},
      {"[1]x", {Value(Value::Array{Value(1.0)})}, true},
      {"7 1e400", {Value(7.0)}, true},
  };
  for (const Case& c : cases) {
    for (bool eof_with_last : {false, true}) {
      std::string first_err;
      for (auto pieces : {std::vector<std::string>{std::string(c.text)}, Bytes(c.text)}) {
        SCOPED_TRACE(::testing::Message()
                     << "\"" << c.text << "\" in " << pieces.size() << " reads, eof with last " << eof_with_last);
        ChunkReader r(pieces, eof_with_last);
        StreamDecoder d(&r);
        std::vector<Value> got;
        kit::Error e;
        while (d.More()) {
          Value v;
          if ((e = d.DecodeInto(&v))) break;
          got.push_back(std::move(v));
        }
        EXPECT_EQ(got, c.want);
        if (c.syntax_error) {
          ASSERT_NE(kit::As<errors::SyntaxError>(d.Err()), nullptr) << d.Err().Message();
          // The same error however the input was read.
          if (first_err.empty()) first_err = d.Err().Message();
          EXPECT_EQ(d.Err().Message(), first_err);
        } else {
          EXPECT_TRUE(kit::Is(d.Err(), ErrEOF)) << d.Err().Message();
          EXPECT_EQ(d.InputOffset(), static_cast<int64_t>(c.text.size()));
        }
      }
    }
  }
}

// "-0" is an integer literal: it fills an integer field and stays integer 0
// under UseInt64, so decoding and encoding again gives the same text.
TEST(StreamDecoder, MinusZeroIsIntegerZero) {
  BytesReader r("-0 -0 -0.0");
  StreamDecoder d(&r);
  int64_t i = 5;
  ASSERT_FALSE(d.DecodeInto(&i)) << d.Err().Message();
  EXPECT_EQ(i, 0);
  d.UseInt64();
  Value v;
  ASSERT_FALSE(d.DecodeInto(&v));
  EXPECT_EQ(v, Value(int64_t{0}));
  auto text = PlainConfig.Marshal(v);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "0");
  // A float literal keeps its sign.
  double f = 1;
  ASSERT_FALSE(d.DecodeInto(&f));
  EXPECT_TRUE(std::signbit(f));
}

// Every kind of target that "-0" can land in.
struct Zeros {
  double F64 = 1;
  float F32 = 1;
  std::optional<double> OptF64;
  std::vector<double> F64s;
  std::array<double, 1> F64a{1};
  double F64Text = 1;
  int64_t I64 = 1;
  int32_t I32 = 1;
  std::vector<int64_t> I64s;
  uint64_t U64 = 1;
  uint8_t U8 = 1;
  std::optional<uint32_t> OptU32;
  std::vector<uint64_t> U64s;
  std::vector<uint32_t> U32s;
  std::map<std::string, uint16_t> U16m;
  Value V = 1;
  std::vector<Value> Vs;
  std::map<std::string, Value> Vm;
};
BRISA_DESCRIBE_BEGIN(Zeros, "api.Zeros")
  BRISA_FIELD(F64, R"(json:"f64")")
  BRISA_FIELD(F32, R"(json:"f32")")
  BRISA_FIELD(OptF64, R"(json:"opt_f64")")
  BRISA_FIELD(F64s, R"(json:"f64s")")
  BRISA_FIELD(F64a, R"(json:"f64a")")
  BRISA_FIELD(F64Text, R"(json:"f64_text,string")")
  BRISA_FIELD(I64, R"(json:"i64")")
  BRISA_FIELD(I32, R"(json:"i32")")
  BRISA_FIELD(I64s, R"(json:"i64s")")
  BRISA_FIELD(U64, R"(json:"u64")")
  BRISA_FIELD(U8, R"(json:"u8")")
  BRISA_FIELD(OptU32, R"(json:"opt_u32")")
  BRISA_FIELD(U64s, R"(json:"u64s")")
  BRISA_FIELD(U32s, R"(json:"u32s")")
  BRISA_FIELD(U16m, R"(json:"u16m")")
  BRISA_FIELD(V, R"(json:"v")")
  BRISA_FIELD(Vs, R"(json:"vs")")
  BRISA_FIELD(Vm, R"(json:"vm")")
BRISA_DESCRIBE_END()

// Decodes text with the bits of `opts` by every entry point, each into a
// fresh record of *out: the one-value decoder (what Unmarshal runs), and
// the stream decoder fed the whole text or a byte a read. Returns their
// errors in that order.
std::vector<kit::Error> DecodeEveryWay(std::string_view text, consts::Options opts, std::vector<Zeros>* out) {
  std::vector<kit::Error> errs;
  out->assign(3, Zeros());
  Decoder one(text);
  EXPECT_FALSE(one.SetOptions(opts));
  errs.push_back(one.DecodeInto(&(*out)[0]));
  BytesReader whole(text);
  StreamDecoder whole_stream(&whole, opts);
  errs.push_back(whole_stream.DecodeInto(&(*out)[1]));
  ChunkReader bytes(Bytes(text));
  StreamDecoder byte_stream(&bytes, opts);
  errs.push_back(byte_stream.DecodeInto(&(*out)[2]));
  return errs;
}

// "-0" is a float -0.0 for float targets and dynamic values, integer 0 for
// signed integer targets (and for dynamic values under UseInt64), and
// malformed for unsigned ones, which have no sign: a syntax error at the
// '-' that leaves the target as it was. The same by every entry point and
// with every option that changes how numbers are read.
TEST(EntryPoints, MinusZeroByTarget) {
  enum Want { kMinusZero, kZero, kDynamic, kInvalid };
  struct Case {
    std::string_view json;
    Want want;
    // The target's value after the decode, as a dynamic value (null: not
    // checked).
    Value (*get)(const Zeros&);
  };
  const Case cases[] = {
      {R"({"f64":-0})", kMinusZero, [](const Zeros& z) { return Value(z.F64); }},
      {R"({"f32":-0})", kMinusZero, [](const Zeros& z) { return Value(z.F32); }},
      {R"({"opt_f64":-0})", kMinusZero, [](const Zeros& z) { return Value(z.OptF64.value_or(1)); }},
      {R"({"f64s":[-0]})", kMinusZero, [](const Zeros& z) { return Value(z.F64s.at(0)); }},
      {R"({"f64a":[-0]})", kMinusZero, [](const Zeros& z) { return Value(z.F64a[0]); }},
      {R"({"f64_text":"-0"})", kMinusZero, [](const Zeros& z) { return Value(z.F64Text); }},
      {R"({"i64":-0})", kZero, [](const Zeros& z) { return Value(z.I64); }},
      {R"({"i32":-0})", kZero, [](const Zeros& z) { return Value(z.I32); }},
      {R"({"i64s":[-0]})", kZero, [](const Zeros& z) { return Value(z.I64s.at(0)); }},
      {R"({"v":-0})", kDynamic, [](const Zeros& z) { return z.V; }},
      {R"({"vs":[-0]})", kDynamic, [](const Zeros& z) { return z.Vs.at(0); }},
      {R"({"vm":{"a":-0}})", kDynamic, [](const Zeros& z) { return z.Vm.at("a"); }},
      {R"({"u64":-0})", kInvalid, [](const Zeros& z) { return Value(z.U64); }},
      {R"({"u8":-0})", kInvalid, [](const Zeros& z) { return Value(z.U8); }},
      // Containers make their element before decoding into it.
      {R"({"opt_u32":-0})", kInvalid, nullptr},
      {R"({"u64s":[-0]})", kInvalid, nullptr},
      {R"({"u32s":[-0]})", kInvalid, nullptr},
      {R"({"u16m":{"a":-0}})", kInvalid, nullptr},
  };
  for (consts::Options opts : {consts::Options{0}, consts::CompatOptions, consts::UseInt64, consts::UseNumber}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.json << " opts " << opts);
      std::vector<Zeros> got;
      const std::vector<kit::Error> errs = DecodeEveryWay(c.json, opts, &got);
      for (size_t way = 0; way < errs.size(); way++) {
        SCOPED_TRACE(::testing::Message() << "entry point " << way);
        if (c.want == kInvalid) {
          const auto* se = kit::As<errors::SyntaxError>(errs[way]);
          ASSERT_NE(se, nullptr) << errs[way].Message();
          EXPECT_EQ(se->ErrMessage(), "invalid number");
          EXPECT_EQ(se->Pos, static_cast<int64_t>(c.json.find('-')));
          if (c.get != nullptr) {
            EXPECT_EQ(c.get(got[way]).AsDouble(), 1.0) << "target changed";
          }
          continue;
        }
        ASSERT_FALSE(errs[way]) << errs[way].Message();
        const Value v = c.get(got[way]);
        Want want = c.want;
        if (want == kDynamic) {
          if ((opts & consts::UseNumber) != 0) {
            EXPECT_EQ(v, Value(Number{"-0"}));
            continue;
          }
          want = (opts & consts::UseInt64) != 0 ? kZero : kMinusZero;
        }
        if (want == kZero) {
          ASSERT_TRUE(v.is_int64());
          EXPECT_EQ(*v.if_int64(), 0);
        } else {
          ASSERT_TRUE(v.is_double());
          EXPECT_EQ(*v.if_double(), 0.0);
          EXPECT_TRUE(std::signbit(*v.if_double()));
        }
      }
    }
  }
}

TEST(StreamDecoder, CloserIsNotConsumed) {
  BytesReader r("  ]{}");
  StreamDecoder d(&r);
  Value v = 7;
  EXPECT_FALSE(d.More());
  EXPECT_FALSE(d.DecodeInto(&v));
  EXPECT_EQ(v, Value(7));
  EXPECT_EQ(d.InputOffset(), 2);
  BytesReader rest = d.Buffered();
  EXPECT_EQ(rest.Remaining(), "]{}");
  // Still not consumed on a second look.
  EXPECT_FALSE(d.More());
  EXPECT_FALSE(d.Err());
}

TEST(StreamDecoder, TruncatedDocumentGivesStickyEndOfInput) {
  ChunkReader r({"{\"a\":", "[1,"});
  StreamDecoder d(&r);
  Value v;
  ASSERT_TRUE(d.More());
  kit::Error e = d.DecodeInto(&v);
  const auto* se = kit::As<errors::SyntaxError>(e);
  ASSERT_NE(se, nullptr) << e.Message();
  EXPECT_EQ(se->Code, types::kErrEOF);
  EXPECT_EQ(se->Src, "{\"a\":[1,");
  EXPECT_EQ(se->Pos, 8);
  EXPECT_FALSE(d.More());
  const int reads = r.reads_;
  EXPECT_EQ(d.DecodeInto(&v), e);
  EXPECT_EQ(r.reads_, reads);
  EXPECT_EQ(d.BufferCapacity(), 0u);
}

// After a failed value the stream is finished, though valid values follow.
TEST(StreamDecoder, DecodeErrorIsSticky) {
  for (std::string_view text : {"{\"a\":tru} {}", "x {}", "{\"a\":\"\\q\"} 1"}) {
    BytesReader r(text);
    StreamDecoder d(&r);
    Value v;
    kit::Error e = d.DecodeInto(&v);
    ASSERT_TRUE(e) << text;
    EXPECT_NE(kit::As<errors::SyntaxError>(e), nullptr) << e.Message();
    EXPECT_FALSE(d.More()) << text;
    EXPECT_EQ(d.DecodeInto(&v), e) << text;
  }
}

TEST(StreamDecoder, ReaderErrorBeforeAnyValue) {
  ChunkReader r({" \n "});
  r.err_ = kit::Error::New("disk gone");
  StreamDecoder d(&r);
  Value v;
  EXPECT_FALSE(d.More());
  EXPECT_EQ(d.DecodeInto(&v), r.err_);
  EXPECT_EQ(d.Err(), r.err_);
}

// A reader error that comes with the last bytes waits until they are used.
TEST(StreamDecoder, ErrorWithDataCountsAfterTheData) {
  ChunkReader r({"[1] [2]"}, /*eof_with_last=*/true);
  r.err_ = kit::Error::New("connection reset");
  StreamDecoder d(&r);
  Value v;
  ASSERT_FALSE(d.DecodeInto(&v));
  ASSERT_FALSE(d.DecodeInto(&v));
  EXPECT_EQ(v, Value(Value::Array{Value(2.0)}));
  EXPECT_FALSE(d.More());
  EXPECT_EQ(d.Err(), r.err_);
}

TEST(StreamDecoder, LongValueGrowsTheBuffer) {
  ClearStreamBufferPool();  // other tests leave grown buffers in it
  std::string big = "\"" + std::string(5000, 'a') + "\"";
  ChunkReader r({big + " {}"});
  StreamDecoder d(&r);
  Value v;
  ASSERT_FALSE(d.DecodeInto(&v));
  ASSERT_TRUE(v.is_string());
  EXPECT_EQ(v.if_string()->size(), 5000u);
  // 4096 full, then 4096 + 2048.
  EXPECT_EQ(d.BufferCapacity(), 6144u);
  EXPECT_EQ(d.InputOffset(), static_cast<int64_t>(big.size()) + 1);
  ASSERT_FALSE(d.DecodeInto(&v));
  EXPECT_TRUE(v.is_object());
}

// A value far longer than the buffer, arriving in small reads.
TEST(StreamDecoder, HugeValueInSmallReads) {
  std::string big = "{\"k\":\"" + std::string(100000, 'z') + "\"}";
  std::vector<std::string> pieces;
  for (size_t i = 0; i < big.size(); i += 777) pieces.push_back(big.substr(i, 777));
  ChunkReader r(pieces);
  StreamDecoder d(&r);
  Value v;
  ASSERT_FALSE(d.DecodeInto(&v));
  ASSERT_NE(v.Find("k"), nullptr);
  EXPECT_EQ(v.Find("k")->if_string()->size(), 100000u);
  EXPECT_EQ(d.InputOffset(), static_cast<int64_t>(big.size()));
  EXPECT_FALSE(d.More());
}

// A large value arriving a byte at a time is scanned once, not from its
// start after every read; quotes, backslashes and brackets inside strings
// fall on every read boundary.
TEST(StreamDecoder, LargeValueInOneByteReads) {
  std::string big = "{\"list\":[";
  for (int i = 0; i < 4000; i++) {
    if (i > 0) big += ",";
    big += "{\"s\":\"a\\\"]}\\\\\",\"t\":[\"[{\\\\\",\"\\u00e9\"],\"n\":-12.5e3,\"o\":{}}";
  }
  big += "],\"tail\":\"" + std::string(3000, 'q') + "\"}";
  const std::string text = big + " \"str\\\\\" 1234567890123 [1]";

  auto decode_all = [](Reader* r, std::vector<Value>* got, std::vector<int64_t>* offsets) {
    StreamDecoder d(r);
    while (d.More()) {
      Value v;
      ASSERT_FALSE(d.DecodeInto(&v)) << d.Err().Message();
      got->push_back(std::move(v));
      offsets->push_back(d.InputOffset());
    }
    ASSERT_TRUE(kit::Is(d.Err(), ErrEOF)) << d.Err().Message();
  };
  std::vector<Value> want, got;
  std::vector<int64_t> want_offsets, got_offsets;
  BytesReader whole(text);
  decode_all(&whole, &want, &want_offsets);
  ASSERT_EQ(want.size(), 4u);
  ChunkReader bytes(Bytes(text));
  decode_all(&bytes, &got, &got_offsets);
  EXPECT_EQ(got, want);
  // Read byte by byte, an offset stops before the white space that
  // follows a value (not read yet).
  ASSERT_EQ(got_offsets.size(), want_offsets.size());
  for (size_t i = 0; i + 1 < want_offsets.size(); i++) {
    EXPECT_EQ(got_offsets[i] + 1, want_offsets[i]) << i;
  }
  EXPECT_EQ(got_offsets.back(), static_cast<int64_t>(text.size()));
  EXPECT_EQ(got[0].Find("list")->if_array()->size(), 4000u);
  // One read per byte plus the reads that meet the end of the input.
  EXPECT_LE(bytes.reads_, static_cast<int>(text.size()) + 3);
}

// Input that ends inside a value, or breaks the grammar, fails with one
// error however it was read: whole, a byte at a time, or whole with the end
// of input coming with it. The error points at the byte at fault (just past
// the end for a value cut short) and quotes the value up to there.
TEST(StreamDecoder, ValueErrorsDoNotDependOnReads) {
  struct Case {
    std::string_view text;
    int64_t pos;  // of the fault, in the value that fails
    types::ParsingError code;
    std::string_view src;
  };
  const Case cases[] = {
      {"{\"a\":\"x\\", 8, types::kErrEOF, "{\"a\":\"x\\"},
      {"[\"]\"", 4, types::kErrEOF, "[\"]\""},
      {"\"abc", 4, types::kErrEOF, "\"abc"},
      {"[[[]]", 5, types::kErrEOF, "[[[]]"},
      {"{\"k\":[1,{\"q\":\"\\\"\"}", 18, types::kErrEOF, "{\"k\":[1,{\"q\":\"\\\"\"}"},
      {"\"\\\\\\\"", 5, types::kErrEOF, "\"\\\\\\\""},
      {"[\"\\\\\"]  [1", 2, types::kErrEOF, "[1"},
      {"tru", 3, types::kErrEOF, "tru"},
      // Malformed with more input after the fault: what follows it is not
      // part of the error.
      {"x 1", 0, types::kErrInvalidChar, "x"},
      {"trux [] {}", 3, types::kErrInvalidChar, "trux"},
      {"[1] nul1 2", 3, types::kErrInvalidChar, "nul1"},
      {"{} @{\"a\":1}", 0, types::kErrInvalidChar, "@"},
      {"\"s\"\n fals e", 4, types::kErrInvalidChar, "fals "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string first;
    std::vector<Value> first_values;  // decoded before the failure
    for (bool eof_with_last : {false, true}) {
      for (auto pieces : {std::vector<std::string>{std::string(c.text)}, Bytes(c.text)}) {
        ChunkReader r(pieces, eof_with_last);
        StreamDecoder d(&r);
        std::vector<Value> values;
        kit::Error e;
        while (d.More()) {
          Value v;
          if ((e = d.DecodeInto(&v))) break;
          values.push_back(std::move(v));
        }
        const auto* se = kit::As<errors::SyntaxError>(e);
        ASSERT_NE(se, nullptr) << pieces.size() << " reads: " << e.Message();
        EXPECT_EQ(se->Code, c.code);
        EXPECT_EQ(se->Pos, c.pos);
        EXPECT_EQ(se->Src, c.src);
        if (first.empty()) {
          first = e.Message();
          first_values = values;
        }
        EXPECT_EQ(e.Message(), first);
        EXPECT_EQ(values, first_values);
      }
    }
  }
}

TEST(StreamDecoder, BufferedSharesPendingBytes) {
  ChunkReader r({"{\"a\":1} [true] \"t"});
  StreamDecoder d(&r);
  Value v;
  ASSERT_FALSE(d.DecodeInto(&v));
  EXPECT_EQ(d.Buffered().Remaining(), "[true] \"t");
  EXPECT_EQ(d.InputOffset(), 8);
}

TEST(StreamDecoder, OptionsReachTheDecoder) {
  BytesReader r("12 \"a\xff\"");
  StreamDecoder d(&r, consts::UseNumber | consts::ValidateString);
  Value n, s;
  ASSERT_FALSE(d.DecodeInto(&n));
  ASSERT_TRUE(n.is_number());
  EXPECT_EQ(n.if_number()->text, "12");
  ASSERT_FALSE(d.DecodeInto(&s));
  EXPECT_EQ(s, Value("a\xEF\xBF\xBD"));

  BytesReader r2("1");
  StreamDecoder bad(&r2, consts::UseNumber | consts::UseInt64);
  EXPECT_EQ(bad.DecodeInto(&n).Message(), kBothNumberModes);
  EXPECT_FALSE(bad.More());
}

TEST(StreamDecoder, PoolKeepsOnlyModestBuffers) {
  ClearStreamBufferPool();
  StreamBuffer b = TakeStreamBuffer();
  EXPECT_GE(b.cap, kStreamBufferSize);
  EXPECT_LE(b.cap, kStreamBufferKeepMax);
  EXPECT_EQ(b.len, 0u);
  b.len = 10;
  char* p = b.data.get();
  GiveStreamBuffer(std::move(b));
  StreamBuffer again = TakeStreamBuffer();
  EXPECT_EQ(again.data.get(), p);
  EXPECT_EQ(again.len, 0u);
  GiveStreamBuffer(std::move(again));

  StreamBuffer big;
  big.cap = kStreamBufferKeepMax + 1;
  big.data = NewBufferBytes(big.cap);
  const size_t pooled = PooledStreamBuffers();
  GiveStreamBuffer(std::move(big));
  EXPECT_EQ(PooledStreamBuffers(), pooled);
  std::vector<StreamBuffer> taken;
  for (int i = 0; i < 80; i++) {
    taken.push_back(TakeStreamBuffer());
    EXPECT_LE(taken.back().cap, kStreamBufferKeepMax);
  }
  // A burst given back is not all kept.
  for (auto& t : taken) GiveStreamBuffer(std::move(t));
  EXPECT_LT(PooledStreamBuffers(), 80u);
}

// Offsets stay exact when white space after a value was read and dropped.
TEST(StreamDecoder, OffsetsCountDroppedWhiteSpace) {
  ChunkReader r({"{}  ", "\n[1]", " "});
  StreamDecoder d(&r);
  Value v;
  ASSERT_FALSE(d.DecodeInto(&v));
  EXPECT_EQ(d.InputOffset(), 2);
  ASSERT_FALSE(d.DecodeInto(&v));
  EXPECT_EQ(d.InputOffset(), 8);
  EXPECT_FALSE(d.More());
}

}  // namespace
}  // namespace brisa::api
