/*
 * Checks the native scanning routines, with the AVX2 and SSE builds held to the same expected
 * results. A parameterised fixture picks the routine table by build and turns raw results
 * (lengths, negative codes, cursor positions) into short strings that tables of cases can compare.
 * Where fixed cases are not enough, results are compared with simple byte-wise or library
 * references, and a final random test compares the two tables with each other. The selection made
 * at process start cannot be repeated within one process, so it is tested by running this same
 * binary again with BRISA_MODE set.
 */
#include "brisa/internal/native/native.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "brisa/internal/cpu/cpu.h"
#include "brisa/internal/envs/envs.h"

namespace brisa::native {
namespace {

using types::StateMachine;
using types::Text;
using types::ValueRecord;

// Every table below runs against both builds; the AVX2 one only where the
// processor has it.
class BothBuilds : public ::testing::TestWithParam<Build> {
 protected:
  // Skipping here keeps the test body from running, which matters because calling the AVX2 table
  // on a processor without AVX2 faults. The question goes to the processor directly, so BRISA_MODE
  // has no influence on which builds are tested.
  void SetUp() override {
    if (GetParam() == Build::kAVX2 && !__builtin_cpu_supports("avx2")) {
      GTEST_SKIP() << "no AVX2 on this processor";
    }
  }
  // Goes through RoutinesOf rather than Bound(), so that the test parameter decides the build and
  // not the selection made for the process.
  const Routines& R() const { return RoutinesOf(GetParam()); }

  // The text has no terminator; its length is the routine's result. A result of 0 becomes the
  // empty string, which is how the tests see NaN and infinities.
  std::string F64(double v) const {
    char buf[64];
    return std::string(buf, static_cast<size_t>(R().f64toa(buf, v)));
  }
  std::string F32(float v) const {
    char buf[64];
    return std::string(buf, static_cast<size_t>(R().f32toa(buf, v)));
  }
  std::string Quote(std::string_view s, uint64_t flags) const {
    std::string out(s.size() * 7 + 8, '\0');
    int64_t room = static_cast<int64_t>(out.size());
    int64_t r = R().quote(s.data(), static_cast<int64_t>(s.size()), out.data(), &room, flags);
    EXPECT_GE(r, 0);
    // On return room no longer holds the capacity but the bytes written, so this cuts off the
    // unused tail.
    out.resize(static_cast<size_t>(room));
    return out;
  }
  // Quotes through an output of `chunk` bytes at a time, resuming as the
  // callers do.
  std::string QuoteChunked(std::string_view s, uint64_t flags, int64_t chunk) const {
    std::string out;
    const char* p = s.data();
    int64_t n = static_cast<int64_t>(s.size());
    // The bound turns a stall into a test failure: a chunk smaller than the next escape consumes
    // nothing, and the loop would otherwise repeat the same call for ever.
    for (int guard = 0; guard < 100000; guard++) {
      std::string part(static_cast<size_t>(chunk), '\0');
      int64_t room = chunk;
      int64_t r = R().quote(p, n, part.data(), &room, flags);
      out.append(part.data(), static_cast<size_t>(room));
      if (r >= 0) return out;
      // A negative r is the complement of the bytes consumed: r = -4 means 3 were taken, so the
      // next call starts 3 further on with n reduced by 3.
      p += ~r;
      n -= ~r;
    }
    ADD_FAILURE() << "quote made no progress";
    return out;
  }
  std::string Html(std::string_view s) const {
    std::string out(s.size() * 6 + 8, '\0');
    int64_t room = static_cast<int64_t>(out.size());
    int64_t r = R().html_escape(s.data(), static_cast<int64_t>(s.size()), out.data(), &room);
    EXPECT_GE(r, 0);
    out.resize(static_cast<size_t>(room));
    return out;
  }
  // Unquote result: the text, or "ERR<code>@<pos>".
  std::string Unquote(std::string_view s, uint64_t flags) const {
    std::string out(s.size() + 1, '\0');
    int64_t ep = 0;
    int64_t r = R().unquote(s.data(), static_cast<int64_t>(s.size()), out.data(), &ep, flags);
    if (r < 0) return "ERR" + std::to_string(-r) + "@" + std::to_string(ep);
    // ep starts at 0, so this also proves that the routine itself stores -1 on success.
    EXPECT_EQ(ep, -1);
    out.resize(static_cast<size_t>(r));
    return out;
  }
  // Skip result: "start..end" or "ERR<code>@<pos>".
  std::string Skip(std::string_view s, int64_t p = 0) const {
    // p is a by-value parameter used as the cursor: the routine moves it through the pointer, and
    // the value left there becomes the end or the error position of the result.
    Text t(s);
    StateMachine* sm = types::NewStateMachine();
    int64_t r = R().skip_one(&t, &p, sm, 0);
    types::FreeStateMachine(sm);
    // The code's sign is flipped for reading: a result of -3 with the cursor at 3 gives "ERR3@3".
    if (r < 0) return "ERR" + std::to_string(-r) + "@" + std::to_string(p);
    return std::to_string(r) + ".." + std::to_string(p);
  }
  std::string SkipFast(std::string_view s, int64_t p = 0) const {
    Text t(s);
    int64_t r = R().skip_one_fast(&t, &p);
    if (r < 0) return "ERR" + std::to_string(-r) + "@" + std::to_string(p);
    return std::to_string(r) + ".." + std::to_string(p);
  }
};

// The generator names the instances by build, so a failure shows as .../AVX2 or .../SSE instead of
// a bare index.
INSTANTIATE_TEST_SUITE_P(Native, BothBuilds, ::testing::Values(Build::kAVX2, Build::kSSE),
                         [](const auto& info) { return std::string(info.param == Build::kAVX2 ? "AVX2" : "SSE"); });

TEST_P(BothBuilds, FormatsDoublesInShortestJsonText) {
  struct Case {
    double v;
    const char* want;
  };
  // 1e20 and 1e21, and 0.000001 and 1e-7, lie on the two sides of the switches between plain and
  // exponent notation. 9.999999999999999e20 has 16 digits but is still below 1e21, so it is filled
  // up with five zeros. 5e-324 is the smallest subnormal and 1.7976931348623157e308 the largest
  // finite double.
  const Case cases[] = {
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5, "-2.5"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-1e-7, "-1e-7"},
      {9.999999999999999e20, "999999999999999900000"},
      {0.30000000000000004, "0.30000000000000004"},
      {100, "100"},
      {1e100, "1e+100"},
      {0.0, "0"},
      {-0.0, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(F64(c.v), c.want) << c.v;
  EXPECT_EQ(F64(std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_EQ(F64(-std::numeric_limits<double>::infinity()), "");
}

// The digits must be the shortest for a float. If 0.1f were widened and formatted as a double, the
// text would be 0.10000000149011612.
TEST_P(BothBuilds, FormatsFloatsWithFloatDigits) {
  EXPECT_EQ(F32(0.1f), "0.1");
  EXPECT_EQ(F32(1e21f), "1e+21");
  EXPECT_EQ(F32(1e20f), "100000000000000000000");
  EXPECT_EQ(F32(1e-7f), "1e-7");
  EXPECT_EQ(F32(3.4028235e38f), "3.4028235e+38");
  EXPECT_EQ(F32(-16777216.0f), "-16777216");
}

TEST_P(BothBuilds, FormattedDoublesReadBack) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; i++) {
    uint64_t bits = rng();
    double v;
    // Random bit patterns, not random numbers, so that the whole exponent range is covered,
    // subnormals included.
    std::memcpy(&v, &bits, 8);
    // NaN and infinities write no text that could be read back; zeros of either sign are covered
    // by the fixed table.
    if (!std::isfinite(v) || v == 0) continue;
    std::string s = F64(v);
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    // 32 bytes is the room callers are told to provide, so a longer text would overrun their
    // buffers.
    ASSERT_LE(s.size(), 32u);
  }
}

TEST_P(BothBuilds, FormatsIntegers) {
  char buf[32];
  auto i64 = [&](int64_t v) { return std::string(buf, static_cast<size_t>(R().i64toa(buf, v))); };
  auto u64 = [&](uint64_t v) { return std::string(buf, static_cast<size_t>(R().u64toa(buf, v))); };
  EXPECT_EQ(i64(0), "0");
  EXPECT_EQ(i64(-1), "-1");
  EXPECT_EQ(i64(99), "99");
  // The minimum has no positive counterpart in int64_t, so a formatter that simply negates its
  // argument would overflow here.
  EXPECT_EQ(i64(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(i64(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(u64(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(u64(1000), "1000");
}

TEST_P(BothBuilds, QuotesStringBodies) {
  EXPECT_EQ(Quote("a\tb\x01\"c\\", 0), "a\\tb\\u0001\\\"c\\\\");
  // 0x1F is the last byte that must be escaped. 0x7F is a control character in ASCII but not one
  // that JSON escapes, so it passes through.
  EXPECT_EQ(Quote("\n\r\x1f\x7f", 0), "\\n\\r\\u001f\x7f");
  // Bytes from 0x80 on pass unchanged, valid UTF-8 or not.
  EXPECT_EQ(Quote("\xe4\xb8\xad\xff", 0), "\xe4\xb8\xad\xff");
  // A string inside a string: every escape escaped once more.
  EXPECT_EQ(Quote("a\tb\x01\"c\\", types::kQuoteDouble), "a\\\\tb\\\\u0001\\\\\\\"c\\\\\\\\");
  EXPECT_EQ(Quote("", 0), "");
}

TEST_P(BothBuilds, QuoteResumesWhenTheRoomRunsOut) {
  std::string s;
  // Mixes one-byte, two-byte and six-byte outputs at irregular distances, so the room runs out at
  // many different places relative to an escape.
  for (int i = 0; i < 300; i++) s += (i % 7 == 0) ? '"' : (i % 11 == 0 ? '\x02' : 'x');
  const std::string whole = Quote(s, 0);
  for (int64_t chunk : {6, 7, 13, 31, 33, 64}) {
    EXPECT_EQ(QuoteChunked(s, 0, chunk), whole) << chunk;
  }
  EXPECT_EQ(QuoteChunked(s, types::kQuoteDouble, 7), Quote(s, types::kQuoteDouble));
  // An escape is never split: with 5 bytes of room nothing of \u0001 fits.
  char out[5];
  int64_t room = 5;
  int64_t r = R().quote("\x01", 1, out, &room, 0);
  // ~0 is -1: the room ran out with nothing consumed. This is why the complement is used, since a
  // plain negated count of 0 would look like success.
  EXPECT_EQ(r, ~int64_t{0});
  EXPECT_EQ(room, 0);
}

TEST_P(BothBuilds, HtmlEscapesOnlyTheSensitiveCharacters) {
  EXPECT_EQ(Html("<a href=\"x\">&amp;</a>"), "\\u003ca href=\"x\"\\u003e\\u0026amp;\\u003c/a\\u003e");
  EXPECT_EQ(Html("line\xe2\x80\xa8"
                 "sep\xe2\x80\xa9"
                 "end"),
            "line\\u2028sep\\u2029end");
  // Other characters starting with E2 stay as they are.
  EXPECT_EQ(Html("\xe2\x82\xac \xe2\x80"), "\xe2\x82\xac \xe2\x80");
  // 100 bytes is three 32-byte vectors and a tail of 4, so the plain copy is tested in both its
  // wide and its short part.
  std::string plain(100, 'q');
  EXPECT_EQ(Html(plain), plain);
}

TEST_P(BothBuilds, UnquotesEscapes) {
  EXPECT_EQ(Unquote(R"(a\"b\\c\/d\b\f\n\r\t)", 0), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(Unquote(R"(\u00e9\u4e2d)", 0), "\xc3\xa9\xe4\xb8\xad");
  // The pair combines as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8.
  EXPECT_EQ(Unquote(R"(\ud83d\ude00)", 0), "\xf0\x9f\x98\x80");
  // Unpaired surrogates fail, or become U+FFFD on request.
  EXPECT_EQ(Unquote(R"(x\ud83dy)", 0), "ERR4@1");
  EXPECT_EQ(Unquote(R"(x\ud83dy)", types::kUnquoteReplaceBad), "x\xef\xbf\xbdy");
  EXPECT_EQ(Unquote(R"(\ude00)", types::kUnquoteReplaceBad), "\xef\xbf\xbd");
  EXPECT_EQ(Unquote(R"(\ud83d\u0041)", types::kUnquoteReplaceBad),
            "\xef\xbf\xbd"
            "A");
  // The position is that of the byte after the backslash, here q at 3. A bad hex digit is likewise
  // reported at the digit, whereas an unpaired surrogate is reported at the backslash that starts
  // its escape. Input that ends inside an escape gives code 1 at the text's length.
  EXPECT_EQ(Unquote(R"(ab\q)", 0), "ERR3@3");
  EXPECT_EQ(Unquote(R"(\u12G4)", 0), "ERR4@4");
  EXPECT_EQ(Unquote(R"(ab\)", 0), "ERR1@3");
  EXPECT_EQ(Unquote(R"(\u12)", 0), "ERR1@4");
  std::string long_plain(100, 'z');
  // Puts the escape between two long plain runs, so that copying has to stop in the middle of a
  // run and pick up again after it.
  EXPECT_EQ(Unquote(long_plain + "\\n" + long_plain, 0), long_plain + "\n" + long_plain);
}

TEST_P(BothBuilds, UnquotesTwoLevels) {
  // The inner JSON string "a\"b" written inside another string.
  EXPECT_EQ(Unquote(R"(a\\\"b)", types::kUnquoteDouble), "a\"b");
  // The first level turns the two backslashes into one, leaving \t, and the second turns that into
  // a tab.
  EXPECT_EQ(Unquote(R"(x\\ty)", types::kUnquoteDouble), "x\ty");
  // The second level's bad escape is reported at its place in the source.
  EXPECT_EQ(Unquote(R"(abc\\q)", types::kUnquoteDouble), "ERR3@5");
}

TEST_P(BothBuilds, SkipsWhiteSpace) {
  // Five mixed white space bytes and 70 spaces put the x at index 75, past two whole 32-byte
  // vectors.
  std::string s = "  \t\r\n" + std::string(70, ' ') + "x";
  EXPECT_EQ(R().lspace(s.data(), static_cast<int64_t>(s.size()), 0), static_cast<int64_t>(s.size()) - 1);
  // A start that is not white space is returned as it is.
  EXPECT_EQ(R().lspace("ab", 2, 1), 1);
  EXPECT_EQ(R().lspace("   ", 3, 0), 3);
}

// The reference: the first quote, backslash or control byte from p on.
int64_t StringStopByBytes(std::string_view s, int64_t p) {
  for (; p < static_cast<int64_t>(s.size()); p++) {
    // Without the unsigned cast, bytes from 0x80 on would be negative where char is signed, and
    // would wrongly count as below 0x20.
    const auto c = static_cast<uint8_t>(s[static_cast<size_t>(p)]);
    if (c < 0x20 || c == '"' || c == '\\') return p;
  }
  return static_cast<int64_t>(s.size());
}

TEST_P(BothBuilds, FindsTheFirstStopInAStringBody) {
  // Each stop is placed at every index of bodies around one, two and four
  // vectors long, so it falls in a whole vector, across a vector's edge
  // and in the byte-wise tail.
  const std::vector<std::string> stops = {
      "\"", "\\", "\\n", "\\u00e9", std::string(1, '\0'), "\x01", "\x1f", "\t", "\n",
  };
  // Bytes that are never stops, valid UTF-8 or not.
  const std::vector<std::string> fillers = {"a", "\x7f", " ", "\xc3\xa9", "\xff", "\xe2\x80", "\xed\xa0\x80", "\x80"};
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100}) {
    for (const std::string& fill : fillers) {
      std::string body;
      while (body.size() < len) body += fill;
      // Cutting to len can split a multi-byte filler. That is intended: half a sequence is not a
      // stop either.
      body.resize(len);
      // No stop at all: the length.
      std::vector<char> exact(body.begin(), body.end());
      // The vector holds exactly len bytes with no terminator after them, unlike a std::string, so
      // a routine that reads on finds no stray zero byte that belongs to the buffer.
      EXPECT_EQ(R().string_stop(exact.data(), static_cast<int64_t>(len), 0), static_cast<int64_t>(len));
      for (const std::string& stop : stops) {
        for (size_t at = 0; at < len; at++) {
          // The stop is inserted, not written over a filler byte, so the text grows by the stop's
          // own length, and n is taken from s instead of len.
          std::string s = body.substr(0, at) + stop + body.substr(at);
          std::vector<char> e(s.begin(), s.end());
          const auto n = static_cast<int64_t>(s.size());
          // The starts are before the stop, one byte in, and exactly on the stop, which must then
          // be returned at once.
          for (int64_t from : {int64_t{0}, int64_t{1}, static_cast<int64_t>(at)}) {
            if (from > n) continue;
            ASSERT_EQ(R().string_stop(e.data(), n, from), StringStopByBytes(s, from))
                << "len " << len << " at " << at << " from " << from;
          }
        }
      }
    }
  }
  // The search starts at p and ends at n, whatever lies outside.
  EXPECT_EQ(R().string_stop("\"abc\"", 5, 1), 4);
  // The same answer as above for another reason: with n = 4 the closing quote at index 4 is
  // outside the text, so 4 here means that nothing was found.
  EXPECT_EQ(R().string_stop("\"abc\"", 4, 1), 4);
  EXPECT_EQ(R().string_stop("ab", 2, 2), 2);
}

TEST_P(BothBuilds, SkipOneValidatesValues) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Code 1 means that the text ended too early, with the position at its length; code 2 is a byte
  // that does not fit, with the position on that byte. So "tru" gives ERR1@3 and "trux" ERR2@3.
  // "01" succeeds as "0..1": a leading zero is a complete number, and the 1 after it is left to
  // the caller, as is the text behind the first value.
  const Case cases[] = {
      {"  {\"a\": [1, 2.5e3, true, null, \"x\\u0041\"], \"b\": {}} tail", "2..51"},
      {"[]", "0..2"},
      {"-0", "0..2"},
      {"01", "0..1"},
      {"\"a\\qb\"", "ERR3@3"},
      {"\"a\x01\"", "ERR2@2"},
      {"[1,]", "ERR2@3"},
      {"{\"a\" 1}", "ERR2@5"},
      {"{\"a\":1,}", "ERR2@7"},
      {"{1:2}", "ERR2@1"},
      {"[1 2]", "ERR2@3"},
      {"tru", "ERR1@3"},
      {"trux", "ERR2@3"},
      {"-", "ERR1@1"},
      {"-a", "ERR2@1"},
      {"1.", "ERR1@2"},
      {"1.e5", "ERR2@2"},
      {"1e+", "ERR1@3"},
      {"[1, 2", "ERR1@5"},
      {"\"abc", "ERR1@4"},
      {"", "ERR1@0"},
      {"   ", "ERR1@3"},
      {"}", "ERR2@0"},
      {"\"\\u00zz\"", "ERR4@5"},
  };
  for (const Case& c : cases) EXPECT_EQ(Skip(c.in), c.want) << c.in;
}

TEST_P(BothBuilds, SkipOneLimitsNesting) {
  std::string ok = std::string(4096, '[') + std::string(4096, ']');
  EXPECT_EQ(Skip(ok), "0..8192");
  // The bracket that goes one too deep is the 4097th, at index 4096, and that is the position
  // reported.
  std::string deep = std::string(4097, '[') + std::string(4097, ']');
  EXPECT_EQ(Skip(deep), "ERR7@4096");
}

TEST_P(BothBuilds, SkipsTheRestOfContainers) {
  Text t("1, [2, {\"k\": 3}]] , x");
  int64_t p = 0;
  StateMachine* sm = types::NewStateMachine();
  // The opening bracket counts as already consumed. The bracket at index 15 closes the inner array
  // and the one at 16 the outer, so the cursor ends at 17 and what follows is not looked at.
  EXPECT_EQ(R().skip_array(&t, &p, sm, 0), 0);
  EXPECT_EQ(p, 17);
  Text o("\"k\": {\"z\": []}, \"m\": 1} rest");
  p = 0;
  EXPECT_EQ(R().skip_object(&o, &p, sm, 0), 0);
  EXPECT_EQ(p, 23);
  Text bad("\"k\" 1}");
  p = 0;
  EXPECT_EQ(R().skip_object(&bad, &p, sm, 0), -2);
  // Index 4 is the 1, found where a colon was due.
  EXPECT_EQ(p, 4);
  types::FreeStateMachine(sm);
}

TEST_P(BothBuilds, ValidatesUTF8InsideStringsOnRequest) {
  Text t("\"a\xff\"");
  int64_t p = 0;
  StateMachine* sm = types::NewStateMachine();
  // Without the flag the 0xFF inside the string is accepted; with it the same text fails with code
  // 10 at the byte's index.
  EXPECT_GE(R().validate_one(&t, &p, sm, 0), 0);
  p = 0;
  EXPECT_EQ(R().validate_one(&t, &p, sm, types::kFlagValidateString), -10);
  EXPECT_EQ(p, 2);
  types::FreeStateMachine(sm);
}

TEST_P(BothBuilds, SkipOneFastFollowsBracketsAndQuotes) {
  // The ] and } at 7 and 8 are inside a string and must not count, and the quote at 10 is escaped
  // and must not end that string. The object closes at 24.
  EXPECT_EQ(SkipFast(" {\"a\":\"]}\\\"\",\"b\":[1,[2]]} x"), "1..25");
  EXPECT_EQ(SkipFast("\"ab\\\"c\" ,"), "0..7");
  EXPECT_EQ(SkipFast("123.5e+7,"), "0..8");
  EXPECT_EQ(SkipFast("null"), "0..4");
  EXPECT_EQ(SkipFast("[1, 2"), "ERR1@5");
  EXPECT_EQ(SkipFast("\"abc"), "ERR1@4");
  EXPECT_EQ(SkipFast("  "), "ERR1@2");
  EXPECT_EQ(SkipFast("@"), "ERR2@0");
  EXPECT_EQ(SkipFast("nul"), "ERR1@3");
}

// A container's end found 64 bytes at a time against a scan of one byte
// at a time: texts of brackets, quotes and backslashes of every length
// around the block size, the end or the string state falling on each side
// of a block's edge, a backslash as a block's last byte; whole and cut
// into pieces scanned one after another.
TEST_P(BothBuilds, SkipOneFastFindsAContainersEndAsAByteScanDoes) {
  // The byte scan: brackets outside strings; in a string a backslash takes
  // the next byte and a quote ends it; outside one a backslash is passed.
  auto reference = [](const std::string& s) -> std::string {
    int64_t depth = 0;
    bool in_string = false;
    const auto n = static_cast<int64_t>(s.size());
    for (int64_t i = 0; i < n; i++) {
      const char c = s[static_cast<size_t>(i)];
      if (in_string) {
        if (c == '\\') {
          // Steps over the escaped byte. When the backslash is the last byte, this runs past n and
          // the text counts as unfinished.
          i++;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        // One depth serves both bracket types, so "[}" is taken as closed. The fast skip does not
        // match types, and the reference has to share that.
        depth++;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        return "0.." + std::to_string(i + 1);
      }
    }
    return "ERR1@" + std::to_string(n);
  };
  std::mt19937 rng(7);
  const char alphabet[] = "[]{}\"\\aaaa, ";
  for (int iter = 0; iter < 20000; iter++) {
    const size_t len = 1 + rng() % 300;
    // The text starts with an opening bracket, as skip_container requires with a fresh state. This
    // also keeps the reference's depth at 1 or more until the end is found.
    std::string s(1, rng() % 2 ? '[' : '{');
    // Mostly plain bytes, so that some texts close within a few blocks.
    while (s.size() < len) s += rng() % 4 ? 'a' : alphabet[rng() % (sizeof(alphabet) - 1)];
    ASSERT_EQ(SkipFast(s), reference(s)) << s;
    // The same text arriving in pieces: each scan goes on from the state
    // the one before it left at its end.
    ContainerScan scan;
    int64_t end = -1;
    for (size_t at = 0; at < s.size() && end < 0;) {
      const size_t to = std::min(s.size(), at + 1 + rng() % 100);
      // The piece is given as the range [at, to) of the whole text, not as a text of its own, so a
      // found end is an index into s and can be compared with the reference directly.
      end = R().skip_container(s.data(), static_cast<int64_t>(to), static_cast<int64_t>(at), &scan);
      at = to;
    }
    ASSERT_EQ(end < 0 ? "ERR1@" + std::to_string(s.size()) : "0.." + std::to_string(end), reference(s)) << s;
  }
  // Fixed shapes around a block's edge: a string or an escape across it.
  for (size_t pad = 50; pad < 140; pad++) {
    const std::string cases[] = {
        "[\"" + std::string(pad, 'x') + "]\",\"]\"]",
        "{\"" + std::string(pad, 'x') + "\\\"}\"}",
        "[" + std::string(pad, ' ') + "\\\"]\"]",
        "[[" + std::string(pad, '1') + "]" + std::string(pad, ',') + "]",
    };
    for (const std::string& s : cases) ASSERT_EQ(SkipFast(s), reference(s)) << s;
  }
}

TEST_P(BothBuilds, SkipsNumbers) {
  Text t("  -12.5e3,");
  int64_t p = 0;
  // The result is the number's start after the two spaces; the cursor stops on the comma at 9.
  EXPECT_EQ(R().skip_number(&t, &p), 2);
  EXPECT_EQ(p, 9);
  Text bad("-x");
  p = 0;
  EXPECT_LT(R().skip_number(&bad, &p), 0);
}

TEST_P(BothBuilds, RecordsInvalidUTF8Bytes) {
  // Each byte that is not part of a valid sequence is recorded on its own.
  std::string s = std::string(
                      "a\xff"
                      "b") +
                  "\xe2\x80"
                  "A" +
                  "\xed\xa0\x80" + "\xf0\x9f\x98\x80" + "\xc0\xaf" + std::string(40, 'z') + "\x80";
  Text t(s);
  int64_t p = 0;
  StateMachine* sm = types::NewStateMachine();
  EXPECT_EQ(R().validate_utf8(&t, &p, sm), 0);
  EXPECT_EQ(p, t.n);
  std::vector<int64_t> got(sm->Vt, sm->Vt + sm->Sp);
  // 3 and 4 are a sequence cut short, 6 to 8 an encoded surrogate, 13 and 14 an overlong form, and
  // the last entry is a lone continuation byte. The valid four-byte character at 9 to 12 is not
  // listed.
  std::vector<int64_t> want = {1, 3, 4, 6, 7, 8, 13, 14, static_cast<int64_t>(s.size()) - 1};
  EXPECT_EQ(got, want);
  types::FreeStateMachine(sm);
  // The first invalid byte is at index 1. The result is one more, so that 0 stays free to mean
  // that the text is valid.
  EXPECT_EQ(R().validate_utf8_fast(&t), 2);
  Text good("plain \xe4\xb8\xad\xf0\x9f\x98\x80 text, long enough to cross a vector boundary");
  EXPECT_EQ(R().validate_utf8_fast(&good), 0);
}

TEST_P(BothBuilds, StopsRecordingWhenTheListIsFull) {
  std::string s(5000, '\xff');
  Text t(s);
  int64_t p = 0;
  StateMachine* sm = types::NewStateMachine();
  EXPECT_NE(R().validate_utf8(&t, &p, sm), 0);
  EXPECT_EQ(sm->Sp, types::kMaxStack);
  // As the text consists of invalid bytes throughout, one entry is recorded per byte, and the
  // cursor equals the number of entries.
  EXPECT_EQ(p, types::kMaxStack);
  // The caller has to empty the list before going on. p is left alone, so the second call resumes
  // where the first stopped and records the rest.
  sm->Sp = 0;
  EXPECT_EQ(R().validate_utf8(&t, &p, sm), 0);
  EXPECT_EQ(sm->Sp, 5000 - types::kMaxStack);
  types::FreeStateMachine(sm);
}

TEST_P(BothBuilds, ScansValues) {
  std::string s = R"( [ {"k" : -12, "s": "a\nb"}, 1.5, 1e400, 99999999999999999999, true ] )";
  Text t(s);
  std::vector<int64_t> kinds;
  int64_t p = 0;
  ValueRecord v;
  for (;;) {
    // The returned position feeds the next call, so the loop walks the text token by token. value
    // only opens containers and does not track nesting.
    p = R().value(t.p, t.n, p, &v, 0);
    kinds.push_back(v.Vt);
    if (v.Vt == types::kVEOF || v.Vt < 0) break;
    if (v.Vt == types::kVInteger) {
      EXPECT_EQ(v.Iv, -12);
    }
    // Picks out the string a\nb by its first byte. Its backslash is the second byte of the body,
    // hence Ep = Iv + 1.
    if (v.Vt == types::kVString && s[static_cast<size_t>(v.Iv)] == 'a') {
      EXPECT_EQ(v.Ep, v.Iv + 1);
    }
  }
  // 1e400 is beyond the double range and stops the scan.
  std::vector<int64_t> want = {5, 6, 7, 10, 9, 11, 7, 10, 7, 13, 11, 8, 11, -8};
  // The list reads: array, object, then string, colon and integer, a comma, string, colon and
  // string, the closing brace, a comma, a double, a comma and the error. The elements after 1e400
  // are not reached.
  EXPECT_EQ(kinds, want);

  // Numbers one by one: the kind, and the double (its sign included).
  struct Number {
    const char* in;
    int64_t kind;
    double dv;
  };
  // The first value needs more than 64 bits and so becomes a double. The second is too small for a
  // double and becomes -0.0 without an error, unlike 1e400, which is too large and fails.
  const Number numbers[] = {
      {"99999999999999999999", types::kVDouble, 1e20},
      {"-1e-400", types::kVDouble, -0.0},
      {"-0", types::kVInteger, -0.0},  // integer 0 (Iv), whose double keeps the sign
  };
  for (const Number& c : numbers) {
    Text n(c.in);
    p = 0;
    R().vnumber(&n, &p, &v);
    EXPECT_EQ(v.Vt, c.kind) << c.in;
    EXPECT_EQ(v.Dv, c.dv) << c.in;
    // -0.0 and 0.0 compare equal, so the sign needs its own check.
    EXPECT_EQ(std::signbit(v.Dv), std::signbit(c.dv)) << c.in;
    if (v.Vt == types::kVInteger) {
      EXPECT_EQ(v.Iv, static_cast<int64_t>(c.dv)) << c.in;
    }
    EXPECT_EQ(p, n.n) << c.in;
  }
}

TEST_P(BothBuilds, ScansIntegers) {
  struct Case {
    const char* in;
    bool is_signed;
    int64_t kind;
    int64_t iv;
  };
  // Iv is signed, so the largest unsigned value, with its 64 bits set, reads as -1. Code -5 is a
  // value out of range and -6 a form that the integer scanner does not take. For the unsigned
  // scanner "-1" is the former and "-0" the latter.
  const Case cases[] = {
      {"-9223372036854775808", true, types::kVInteger, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", true, -5, 0},
      {"18446744073709551615", false, types::kVInteger, -1},
      {"18446744073709551616", false, -5, 0},
      {"-1", false, -5, 0},
      {"-0", true, types::kVInteger, 0},
      {"-0", false, -6, 0},  // no unsigned integer has a sign
      {"1.5", true, -6, 0},
      {"x", true, -2, 0},
  };
  for (const Case& c : cases) {
    Text t(c.in);
    int64_t p = 0;
    ValueRecord v;
    (c.is_signed ? R().vsigned : R().vunsigned)(&t, &p, &v);
    EXPECT_EQ(v.Vt, c.kind) << c.in;
    // Iv and the end position are compared on success alone; the 0 in the failing rows is not
    // checked.
    if (v.Vt > 0) {
      EXPECT_EQ(v.Iv, c.iv) << c.in;
      EXPECT_EQ(p, t.n);
    }
  }
}

// Every length of digit run, through the eight-at-once path and the
// checked one, against the library's conversion.
TEST_P(BothBuilds, ScansIntegersOfEveryLength) {
  std::mt19937_64 rng(52);
  // 20 digits is the length of the largest uint64_t, and int64_t has at most 19, so the longest
  // runs include values that fit and values that overflow.
  for (int len = 1; len <= 20; len++) {
    for (int round = 0; round < 200; round++) {
      std::string digits(static_cast<size_t>(len), '0');
      for (char& d : digits) d = static_cast<char>('0' + rng() % 10);
      // The scanners end a number after a leading zero, while from_chars reads on through it, so
      // the two would disagree on such input.
      if (len > 1 && digits[0] == '0') digits[0] = '1';
      for (bool neg : {false, true}) {
        const std::string in = (neg ? "-" : "") + digits;
        for (bool is_signed : {true, false}) {
          Text t(in);
          int64_t p = 0;
          ValueRecord v;
          (is_signed ? R().vsigned : R().vunsigned)(&t, &p, &v);
          if (is_signed) {
            int64_t want = 0;
            const auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), want);
            if (ec == std::errc()) {
              EXPECT_EQ(v.Vt, types::kVInteger) << in;
              EXPECT_EQ(v.Iv, want) << in;
            } else {
              EXPECT_EQ(v.Vt, -5) << in;
            }
          } else if (!neg) {
            uint64_t want = 0;
            const auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), want);
            if (ec == std::errc()) {
              EXPECT_EQ(v.Vt, types::kVInteger) << in;
              EXPECT_EQ(static_cast<uint64_t>(v.Iv), want) << in;
            } else {
              EXPECT_EQ(v.Vt, -5) << in;
            }
          }
        }
      }
    }
  }
}

TEST_P(BothBuilds, ScansStrings) {
  Text t(R"("plain", "esc\"x", "ctl)"
         "\x01"
         R"(")");
  // The cursor starts just after the opening quote, which vstring expects to be consumed already.
  int64_t p = 1;
  ValueRecord v;
  R().vstring(&t, &p, &v, 0);
  EXPECT_EQ(v.Vt, types::kVString);
  EXPECT_EQ(v.Iv, 1);
  EXPECT_EQ(v.Ep, -1);
  EXPECT_EQ(p, 7);
  p = 10;
  R().vstring(&t, &p, &v, 0);
  EXPECT_EQ(v.Vt, types::kVString);
  // Ep is the backslash at 13. The quote at 14 is escaped, so the string ends with the one at 16
  // and the cursor is at 17.
  EXPECT_EQ(v.Ep, 13);
  EXPECT_EQ(p, 17);
  p = 20;
  R().vstring(&t, &p, &v, 0);
  // The control byte at 23 fails even with no flags set.
  EXPECT_EQ(v.Vt, -2);
  EXPECT_EQ(p, 23);
}

// Builds a field-name table in the layout the decoder uses.
std::string BuildKeyTable(const std::vector<std::string>& names, int64_t* low_offset) {
  // Names are grouped by length, with one group for each length from 0 to 32. A longer name has no
  // group, so names must not exceed 32 bytes.
  std::array<int, 33> count{};
  for (const auto& n : names) count[n.size()]++;
  std::array<uint32_t, 33> start{};
  uint32_t a = 0;
  for (int l = 0; l <= 32; l++) {
    start[l] = a;
    // A key takes its length plus one byte for the field index. For the names in LooksUpSmallKeys
    // the groups of length 0 to 5 start at 0, 1, 3, 6, 14 and 24, and a ends at 36, which puts
    // low_offset at 201 and the table's size at 237.
    a += static_cast<uint32_t>(count[l] * (l + 1));
  }
  std::string buf(165 + 2 * a, '\0');
  *low_offset = 165 + a;
  for (int l = 0; l <= 32; l++) {
    buf[5 * l] = static_cast<char>(count[l]);
    // The offset follows a one-byte count and so is not aligned; memcpy writes it without needing
    // alignment.
    std::memcpy(&buf[5 * l + 1], &start[l], 4);
  }
  // A write cursor per length: start must stay as it was stored in the headers, while next moves
  // on with each key placed.
  std::array<uint32_t, 33> next = start;
  for (size_t i = 0; i < names.size(); i++) {
    const std::string& n = names[i];
    std::string low = n;
    for (char& c : low) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    size_t at = next[n.size()];
    std::memcpy(&buf[165 + at], n.data(), n.size());
    buf[165 + at + n.size()] = static_cast<char>(i);
    // The lower-case key goes to the same offset within its own area, so one group header serves
    // both areas.
    std::memcpy(&buf[static_cast<size_t>(*low_offset) + at], low.data(), low.size());
    buf[static_cast<size_t>(*low_offset) + at + n.size()] = static_cast<char>(i);
    next[n.size()] += static_cast<uint32_t>(n.size() + 1);
  }
  return buf;
}

TEST_P(BothBuilds, LooksUpSmallKeys) {
  std::vector<std::string> names = {"id", "Name", "name2", "ID2", "x", "Value", "tags", "", "abc"};
  int64_t low = 0;
  std::string table = BuildKeyTable(names, &low);
  Text tt(table);
  auto get = [&](std::string k) {
    Text kt(k);
    return R().lookup_small_key(&kt, &tt, low);
  };
  EXPECT_EQ(get("Name"), 1);
  EXPECT_EQ(get("NAME"), 1);  // folded
  EXPECT_EQ(get("id"), 0);
  EXPECT_EQ(get("Id"), 0);
  // No key is exactly "id2", so the lower-case area decides, where "ID2" is stored as "id2".
  EXPECT_EQ(get("id2"), 3);
  EXPECT_EQ(get("value"), 5);
  EXPECT_EQ(get(""), 7);
  EXPECT_EQ(get("nope"), -1);
  EXPECT_EQ(get("abcd"), -1);
  // 33 bytes is one more than the longest group, and the lookup must answer -1 without reading a
  // header that does not exist.
  EXPECT_EQ(get(std::string(33, 'a')), -1);
}

// Random inputs: the two builds must agree on every routine.
TEST(NativeBuilds, AgreeOnRandomInput) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
  const Routines& a = RoutinesOf(Build::kAVX2);
  const Routines& b = RoutinesOf(Build::kSSE);
  std::mt19937 rng(42);
  const char alphabet[] = "ab \t\n\"\\/u0123{}[],:.-eE+tfnrl\x01\x1f\xe2\x80\xa8\xff\xc3\xa9<>&";
  // One state machine per build, so that neither build can see what the other left behind.
  StateMachine* sm1 = types::NewStateMachine();
  StateMachine* sm2 = types::NewStateMachine();
  for (int iter = 0; iter < 3000; iter++) {
    size_t len = rng() % 300;
    std::string s;
    for (size_t i = 0; i < len; i++) {
      // Long plain runs too, so whole vectors are scanned.
      s += (rng() % 4 == 0) ? alphabet[rng() % (sizeof(alphabet) - 1)] : 'x';
    }
    // An allocation of exactly the text's size: a read past the end is
    // caught by the address sanitizer.
    std::vector<char> exact(s.begin(), s.end());
    const char* p = exact.data();
    int64_t n = static_cast<int64_t>(s.size());
    std::string o1(s.size() * 7 + 8, '\0');
    std::string o2 = o1;
    // A random room from 0 up to the full buffer, so the builds must also agree on where they stop
    // when the output does not fit.
    int64_t r1 = static_cast<int64_t>(rng() % (o1.size() + 1));
    int64_t r2 = r1;
    ASSERT_EQ(a.quote(p, n, o1.data(), &r1, iter & 1), b.quote(p, n, o2.data(), &r2, iter & 1));
    ASSERT_EQ(r1, r2);
    // Just the bytes reported as written are compared; what lies beyond them in the buffers is not
    // part of the result.
    ASSERT_EQ(o1.substr(0, static_cast<size_t>(r1)), o2.substr(0, static_cast<size_t>(r2)));
    r1 = r2 = static_cast<int64_t>(o1.size());
    ASSERT_EQ(a.html_escape(p, n, o1.data(), &r1), b.html_escape(p, n, o2.data(), &r2));
    ASSERT_EQ(o1.substr(0, static_cast<size_t>(r1)), o2.substr(0, static_cast<size_t>(r2)));
    int64_t e1 = 0;
    int64_t e2 = 0;
    int64_t u1 = a.unquote(p, n, o1.data(), &e1, iter & 3);
    ASSERT_EQ(u1, b.unquote(p, n, o2.data(), &e2, iter & 3));
    ASSERT_EQ(e1, e2);
    if (u1 > 0) {
      ASSERT_EQ(o1.substr(0, static_cast<size_t>(u1)), o2.substr(0, static_cast<size_t>(u1)));
    }
    Text t(p, n);
    int64_t p1 = 0;
    int64_t p2 = 0;
    ASSERT_EQ(a.skip_one(&t, &p1, sm1, 0x20), b.skip_one(&t, &p2, sm2, 0x20)) << s;
    ASSERT_EQ(p1, p2);
    p1 = p2 = 0;
    ASSERT_EQ(a.skip_one_fast(&t, &p1), b.skip_one_fast(&t, &p2)) << s;
    ASSERT_EQ(p1, p2);
    // validate_utf8 appends from Sp on, so whatever skip_one left on the stack has to be dropped
    // first.
    sm1->Sp = sm2->Sp = 0;
    p1 = p2 = 0;
    ASSERT_EQ(a.validate_utf8(&t, &p1, sm1), b.validate_utf8(&t, &p2, sm2));
    ASSERT_EQ(std::vector<int64_t>(sm1->Vt, sm1->Vt + sm1->Sp), std::vector<int64_t>(sm2->Vt, sm2->Vt + sm2->Sp));
    ASSERT_EQ(a.validate_utf8_fast(&t), b.validate_utf8_fast(&t));
    ASSERT_EQ(a.lspace(p, n, 0), b.lspace(p, n, 0));
    // Steps of 7 give starts at changing distances from the 16-byte and 32-byte boundaries.
    for (int64_t from = 0; from <= n; from += 7) {
      ASSERT_EQ(a.string_stop(p, n, from), b.string_stop(p, n, from));
    }
    ValueRecord v1;
    ValueRecord v2;
    ASSERT_EQ(a.value(p, n, 0, &v1, 0), b.value(p, n, 0, &v2, 0));
    ASSERT_EQ(v1.Vt, v2.Vt);
  }
  types::FreeStateMachine(sm1);
  types::FreeStateMachine(sm2);
}

TEST(ParsingError, Messages) {
  EXPECT_EQ(types::ParsingErrorMessage(0), "ok");
  EXPECT_EQ(types::ParsingErrorMessage(7), "recursion exceeded max depth");
  EXPECT_EQ(types::ParsingErrorMessage(10), "invalid UTF8");
  // A code without a message of its own still gives a text, with the number in it.
  EXPECT_EQ(types::ParsingErrorMessage(11), "unknown error 11");
  EXPECT_EQ(types::ParsingErrorText(1), "json: error when parsing input: eof");
}

TEST(Switches, ModeValues) {
  EXPECT_EQ(cpu::ModeAllowsAVX2(""), true);
  EXPECT_EQ(cpu::ModeAllowsAVX2("auto"), true);
  EXPECT_EQ(cpu::ModeAllowsAVX2("noavx"), false);
  EXPECT_EQ(cpu::ModeAllowsAVX2("noavx2"), false);
  // nullopt marks a value that is not a mode, as opposed to false, which forbids AVX2. The name of
  // the SSE build is not a mode, and the match is case-sensitive.
  EXPECT_EQ(cpu::ModeAllowsAVX2("sse"), std::nullopt);
  EXPECT_EQ(cpu::ModeAllowsAVX2("AUTO"), std::nullopt);
  EXPECT_TRUE(envs::IsOn("1"));
  EXPECT_FALSE(envs::IsOn("true"));
  EXPECT_FALSE(envs::IsOn(""));
  EXPECT_FALSE(envs::IsOn(nullptr));
}

// Run in a child process by SelectionFollowsBrisaMode: prints the build the
// process selected at start.
TEST(Switches, DISABLED_PrintSelectedBuild) {
  std::printf("selected=%s\n", Selected() == Build::kAVX2 ? "avx2" : "sse");
}

// Starts this test binary again with BRISA_MODE set to mode and returns its output. A new process
// is needed because the build is selected once, before main. mode is put between single quotes in
// a shell command, so it must not contain one.
std::string RunSelf(const std::string& mode, int* status) {
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (len <= 0) return "";
  // readlink does not terminate what it writes; the one byte held back from its size leaves room
  // for this.
  self[len] = '\0';
  std::string cmd = "BRISA_MODE='" + mode + "' '" + self +
                    "' --gtest_also_run_disabled_tests "
                    "--gtest_filter=Switches.DISABLED_PrintSelectedBuild 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return "";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  *status = pclose(f);
  return out;
}

TEST(Switches, SelectionFollowsBrisaMode) {
  const bool avx2 = __builtin_cpu_supports("avx2");
  struct Case {
    const char* mode;
    const char* want;
  };
  // The empty and "auto" modes depend on the processor running the test, whereas the two others
  // must give the SSE build on any machine.
  const Case cases[] = {
      {"", avx2 ? "selected=avx2" : "selected=sse"},
      {"auto", avx2 ? "selected=avx2" : "selected=sse"},
      {"noavx", "selected=sse"},
      {"noavx2", "selected=sse"},
  };
  for (const Case& c : cases) {
    int status = 0;
    std::string out = RunSelf(c.mode, &status);
    EXPECT_EQ(status, 0) << c.mode << ": " << out;
    EXPECT_NE(out.find(c.want), std::string::npos) << c.mode << ": " << out;
  }
  int status = 0;
  std::string out = RunSelf("sse", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("invalid mode: 'sse', should be one of 'auto', 'noavx', 'noavx2'"), std::string::npos) << out;
  // The process must stop during start-up, before the child's test gets to print a build.
  EXPECT_EQ(out.find("selected="), std::string::npos);
}

}  // namespace
}  // namespace brisa::native
