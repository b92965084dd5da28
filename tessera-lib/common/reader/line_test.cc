#include "common/reader/line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/reader/reader_test_util.h"
#include "common/reader/strip_newline.h"
#include "basis/metric/metric_list.h"

namespace reader {
namespace {

using ::testing::ElementsAre;
using testing::FeedSource;
using ::testing::HasSubstr;
using testing::MustNewLine;
using testing::NextAdvancing;
using testing::RecordingLogger;
using LT = common::LineTerminator;

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

struct Piece {
  std::string content;
  int64_t bytes;
  friend bool operator==(const Piece&, const Piece&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Piece& p) {
    return os << "{\"" << p.content << "\", " << p.bytes << "}";
  }
};

// Every message until end of file (at most `limit`).
std::vector<Piece> Drain(Reader& r, size_t limit = 10000) {
  std::vector<Piece> out;
  for (size_t i = 0; i < limit; ++i) {
    kit::Result<message::Log> m = r.Next();
    if (!m) {
      EXPECT_TRUE(kit::Is(m.error(), ErrEOF)) << m.error().Message();
      break;
    }
    out.push_back({m->Content, m->Bytes});
  }
  return out;
}

// The chain line reader + newline stripper over `data`; a last line without
// terminator is handed out without waiting.
std::unique_ptr<Reader> StrippedChain(FeedSource* src, LT t, int64_t max_bytes, kit::Clock& clock,
                                      int64_t buffer_size = 4096) {
  auto line = MustNewLine(src, t, max_bytes, clock, {}, buffer_size, kit::Duration::zero());
  return std::move(*NewStripNewline(std::move(line), t));
}

TEST(AlignLastCharacterTest, KeepsCompleteCharactersAndMovesAnIncompleteOneOn) {
  struct Case {
    std::string piece;
    size_t want;
  } cases[] = {
      {"abc", 3},
      {"ab\n", 3},
      {"ab\xE2\x82\xAC", 5},  // complete 3-byte character
      {"ab\xE2\x82", 2},      // incomplete 3-byte character
      {"ab\xE2", 2},
      {"a\xF0\x9F\x98", 1},  // incomplete 4-byte character
      {"\xF0\x9F\x98\x80", 4},
      {"ab\xC3", 2},
      {"ab\xC3\xA9", 4},
      {"\x82\xAC", 2},    // no start byte: unchanged
      {"a\xFF", 2},       // 11111xxx is skipped; 'a' is complete
      {"\xE2\x82\n", 3},  // a line feed ends the piece whatever came before
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AlignLastCharacter(c.piece), c.want) << ::testing::PrintToString(c.piece);
  }
}

// Random files over all four terminators, small limits, small read buffers
// and short reads: every byte is accounted for once, in order; no piece
// exceeds the limit; a line that fits comes out whole; no cut splits a
// character; byte-order marks are trimmed from the content but counted.
TEST(LogLinePropertyTest, PiecesAccountForEveryByteWithinTheLimit) {
  const std::vector<std::string> tokens = {
      "a", "b", "z", " ", "\r", "\n", "\r\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", std::string(kBOM)};
  kit::FakeClock clock;
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 rng(seed);
    const LT t = static_cast<uint8_t>(1 + rng() % 4);
    const int64_t max_bytes = 4 + static_cast<int64_t>(rng() % 14);
    const int64_t buffer_size = 16 + static_cast<int64_t>(rng() % 40);
    const size_t chunk = rng() % 4 == 0 ? 0 : 1 + rng() % 9;
    std::string file;
    const size_t n = rng() % 120;
    for (size_t i = 0; i < n; ++i) file += tokens[rng() % tokens.size()];
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " terminator " << int(t.value) << " max " << max_bytes
                                      << " buffer " << buffer_size << " chunk " << chunk);

    FeedSource src(file, chunk);
    auto r = MustNewLine(&src, t, max_bytes, clock, {}, buffer_size, kit::Duration::zero());
    const char term = common::LineTerminatorBytes(t).back();
    size_t off = 0;
    for (int guard = 0; guard < 10000; ++guard) {
      kit::Result<message::Log> m = r->Next();
      if (!m) {
        ASSERT_TRUE(kit::Is(m.error(), ErrEOF));
        if (off == file.size()) break;
        continue;  // end of file after the last line without terminator
      }
      ASSERT_GT(m->Bytes, 0);
      ASSERT_LE(m->Bytes, max_bytes);
      ASSERT_LE(off + m->Bytes, file.size());
      std::string_view slice = std::string_view(file).substr(off, m->Bytes);
      EXPECT_EQ(m->Content, TrimByteOrderMarks(slice));
      EXPECT_FALSE(m->WaitNext);
      // A terminator byte only ever ends a piece.
      EXPECT_EQ(slice.substr(0, slice.size() - 1).find(term), std::string_view::npos);
      const size_t end = off + m->Bytes;
      if (end < file.size()) {
        EXPECT_NE(static_cast<unsigned char>(file[end]) & 0xC0, 0x80) << "a character was cut at " << end;
      }
      // A line that fits the limit comes out whole.
      if (off == 0 || file[off - 1] == term) {
        size_t line_end = file.find(term, off);
        size_t line_len = (line_end == std::string::npos ? file.size() : line_end + 1) - off;
        if (static_cast<int64_t>(line_len) <= max_bytes) {
          EXPECT_EQ(static_cast<size_t>(m->Bytes), line_len);
        }
      }
      // A piece without terminator before the end is a cut at the limit.
      if (slice.back() != term && end < file.size()) {
        EXPECT_GT(m->Bytes, max_bytes - 4);
      }
      off = end;
    }
    EXPECT_EQ(off, file.size());
  }
}

// Lent lines: the same messages as copied ones, and every lent text stays
// as it was read while the reader reads on into the same or new memory,
// follows the file after end of file, is reset, and after it is gone.
TEST(LogLinePropertyTest, LentLinesMatchCopiedOnesAndStayIntact) {
  const std::vector<std::string> tokens = {"a",  "bc", "defgh", " ",        "\r",
                                           "\n", "\n", "\r\n",  "\xC3\xA9", std::string(kBOM)};
  kit::FakeClock clock;
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    const LT t = static_cast<uint8_t>(1 + rng() % 4);
    const int64_t max_bytes = 4 + static_cast<int64_t>(rng() % 30);
    const int64_t buffer_size = 16 + static_cast<int64_t>(rng() % 60);
    const size_t chunk = rng() % 4 == 0 ? 0 : 1 + rng() % 40;
    // The file comes in parts, each appended once the reader met end of
    // file; the reader is reset (its buffered bytes dropped) after a part
    // now and then.
    std::vector<std::string> parts(1 + rng() % 4);
    for (std::string& part : parts) {
      const size_t n = rng() % 200;
      for (size_t i = 0; i < n; ++i) part += tokens[rng() % tokens.size()];
    }
    const bool reset = rng() % 3 == 0;
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " terminator " << int(t.value) << " max " << max_bytes
                                      << " buffer " << buffer_size << " chunk " << chunk << " reset " << reset);

    std::vector<message::Log> got[2];
    for (bool lend : {false, true}) {
      FeedSource src({}, chunk);
      auto line = MustNewLine(&src, t, max_bytes, clock, {}, buffer_size, kit::Duration::zero());
      line->LendLines(lend);
      auto r = std::move(*NewStripNewline(std::move(line), t));
      for (const std::string& part : parts) {
        src.Append(part);
        for (int guard = 0; guard < 10000; ++guard) {
          kit::Result<message::Log> m = r->Next();
          if (!m) break;
          if (!lend) {
            ASSERT_FALSE(m->Lent);
          }
          got[lend].push_back(std::move(*m));
        }
        if (reset) r->Reset();
      }
      r.reset();
    }
    ASSERT_EQ(got[0].size(), got[1].size());
    size_t lent = 0;
    for (size_t i = 0; i < got[0].size(); ++i) {
      EXPECT_EQ(got[1][i].Text(), got[0][i].Content) << "message " << i;
      EXPECT_EQ(got[1][i].Bytes, got[0][i].Bytes) << "message " << i;
      if (got[1][i].Lent) {
        ++lent;
        EXPECT_TRUE(got[1][i].Content.empty());
      }
    }
    if (seed == 1) {
      EXPECT_GT(lent, 0u);
    }
  }
}

TEST(LogLineTest, CutsAndStripsLines) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string name;
    std::string file;
    LT terminator;
    int64_t max_bytes;
    std::vector<Piece> want;
  } cases[] = {
      {"two one-letter lines", "a\nb\n", LT::kAuto, 100, {{"a", 2}, {"b", 2}}},
      {"auto strips CR LF", "a\r\nb\n", LT::kAuto, 100, {{"a", 3}, {"b", 2}}},
      {"line_feed keeps the CR", "a\r\nb\n", LT::kLineFeed, 100, {{"a\r", 3}, {"b", 2}}},
      {"crlf strips CR LF, keeps a lone LF",
       "a\r\nb\nc\r\n",
       LT::kCarriageReturnLineFeed,
       100,
       {{"a", 3}, {"b\n", 2}, {"c", 3}}},
      {"carriage_return", "a\rbc\r", LT::kCarriageReturn, 100, {{"a", 2}, {"bc", 3}}},
      {"exactly the limit comes out whole", "abcd\n", LT::kAuto, 5, {{"abcd", 5}}},
      {"one byte more is cut", "abcde\n", LT::kAuto, 5, {{"abcde", 5}, {"", 1}}},
      {"long line in pieces", "abcdefghij\n", LT::kAuto, 4, {{"abcd", 4}, {"efgh", 4}, {"ij", 3}}},
      {"3-byte character at bytes 9 to 11 of a 10-byte limit",
       "abcdefgh" + euro + "xy\n",
       LT::kAuto,
       10,
       {{"abcdefgh", 8}, {euro + "xy", 6}}},
      {"a line feed at the limit is kept", "abcdefgh\xE2\n", LT::kAuto, 10, {{"abcdefgh\xE2", 10}}},
      {"BOM trimmed but counted", std::string(kBOM) + "a\nb\n", LT::kAuto, 100, {{"a", 5}, {"b", 2}}},
      {"last line without terminator", "a\nbc", LT::kAuto, 100, {{"a", 2}, {"bc", 2}}},
      {"empty lines", "\n\n", LT::kAuto, 100, {{"", 1}, {"", 1}}},
  };
  kit::FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedSource src(c.file);
    auto r = StrippedChain(&src, c.terminator, c.max_bytes, clock);
    EXPECT_EQ(Drain(*r), c.want);
  }
}

TEST(LogLineTest, LineLongerThanTheReadBufferButWithinTheLimitComesOutWhole) {
  kit::FakeClock clock;
  std::string line(100, 'x');
  FeedSource src(line + "\n" + line + "\n", 7);
  auto r = StrippedChain(&src, LT::kAuto, 200, clock, /*buffer_size=*/16);
  EXPECT_THAT(Drain(*r), ElementsAre(Piece{line, 101}, Piece{line, 101}));
}

TEST(LogLineTest, RefusesSettingsItCannotReadWith) {
  kit::FakeClock clock;
  FeedSource src;
  auto metrics = std::make_shared<metric::FileMetrics>();
  for (int64_t max : {-1, 0, 1, 2, 3}) {
    auto r = NewLine({}, &src, 4096, LT::kAuto, max, testing::kEOFMaxTime, testing::kEOFRetryTime, metrics, clock);
    ASSERT_FALSE(r) << max;
    EXPECT_THAT(r.error().Message(), HasSubstr("invalid log_max_bytes"));
  }
  EXPECT_TRUE(NewLine({}, &src, 4096, LT::kAuto, 4, testing::kEOFMaxTime, testing::kEOFRetryTime, metrics, clock));
  for (uint8_t t : {0, 5, 255}) {
    auto r = NewLine({}, &src, 4096, t, 100, testing::kEOFMaxTime, testing::kEOFRetryTime, metrics, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unknown line terminator: " + std::to_string(t));
  }
  auto r = NewLine({}, &src, 4096, LT::kAuto, 100, testing::kEOFMaxTime, testing::kEOFRetryTime, nullptr, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no fileMetrics provided");
}

TEST(LogLineTest, CutsMakeProgressAtTheSmallestLimit) {
  // Four-byte characters and a 4-byte limit: every piece holds one.
  kit::FakeClock clock;
  FeedSource src("\xF0\x9F\x98\x80\xF0\x9F\x98\x80x\n");
  auto r = StrippedChain(&src, LT::kAuto, 4, clock);
  EXPECT_THAT(Drain(*r), ElementsAre(Piece{"\xF0\x9F\x98\x80", 4}, Piece{"\xF0\x9F\x98\x80", 4}, Piece{"x", 2}));
}

TEST(LogLineTest, UsesAGivenBufferedReaderLargeEnough) {
  kit::FakeClock clock;
  FeedSource file("a\nb\n");
  BufferedReader buffered(&file, 8192);
  auto r = MustNewLine(&buffered, LT::kAuto, 100, clock);
  ASSERT_TRUE(r->Next());
  // The line reader reads through the given reader: its buffer holds the rest.
  EXPECT_EQ(buffered.Buffered(), 2u);
}

TEST(LogLineTest, ReadFailureComesAfterThePendingBytesOnce) {
  kit::FakeClock clock;
  const kit::Error failure = kit::Error::New("read /var/log/app.log: input/output error");
  {
    SCOPED_TRACE("nothing pending: an empty message, then the failure");
    FeedSource src("a\n");
    src.Fail(failure);
    src.Append("b\n");
    auto r = MustNewLine(&src, LT::kAuto, 100, clock);
    EXPECT_EQ(r->Next()->Content, "a\n");
    kit::Result<message::Log> empty = r->Next();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Bytes, 0);
    EXPECT_EQ(empty->Content, "");
    kit::Result<message::Log> err = r->Next();
    ASSERT_FALSE(err);
    EXPECT_TRUE(kit::Is(err.error(), failure));
    EXPECT_EQ(r->Next()->Content, "b\n");  // reading goes on
  }
  {
    SCOPED_TRACE("pending bytes longer than the limit: cuts, the rest, then the failure");
    FeedSource src("abcdefghij");
    src.Fail(failure);
    auto r = MustNewLine(&src, LT::kAuto, 4, clock);
    EXPECT_THAT(Drain(*r, 3), ElementsAre(Piece{"abcd", 4}, Piece{"efgh", 4}, Piece{"ij", 2}));
    kit::Result<message::Log> err = r->Next();
    ASSERT_FALSE(err);
    EXPECT_TRUE(kit::Is(err.error(), failure));
  }
}

// An idle reader says whether it holds anything of the file: only one that
// holds nothing may be let go and made anew over the same source. What it
// held comes out as before either way.
TEST(LogLineTest, ReleaseIdleTellsWhetherAnythingIsHeld) {
  kit::FakeClock clock;
  const kit::Error failure = kit::Error::New("read /var/log/app.log: input/output error");
  struct Case {
    const char* name;
    std::function<void(FeedSource&)> feed;
    int reads_before;  // answers taken before the reader goes idle
    bool want_empty;
    std::vector<std::string> want_after;  // the answers after it, "error" for the failure
  };
  const Case cases[] = {
      {"read to the end of the file", [](FeedSource& s) { s.Append("a\nb\n"); }, 3, true, {"c\n"}},
      {"a line still buffered", [](FeedSource& s) { s.Append("a\nb\n"); }, 1, false, {"b\n", "c\n"}},
      {"a read failure kept after the pending bytes",
       [&](FeedSource& s) {
         s.Append("ab");
         s.Fail(failure);
       },
       1,
       false,
       {"error", "c\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedSource src;
    c.feed(src);
    auto r = MustNewLine(&src, LT::kAuto, 100, clock);
    for (int i = 0; i < c.reads_before; ++i) (void)r->Next();
    EXPECT_EQ(r->ReleaseIdle(), c.want_empty);
    // Whatever was held still comes out, then what is written next.
    src.Append("c\n");
    std::vector<std::string> after;
    for (kit::Result<message::Log> m = r->Next(); m || !kit::Is(m.error(), ErrEOF); m = r->Next()) {
      after.push_back(m ? m->Content : "error");
    }
    EXPECT_EQ(after, c.want_after);
  }
}

// After the harvester moved the file's position, the reader hands out
// only what it reads from there: buffered bytes and the rest of a cut line
// are dropped and counted.
TEST(LogLineTest, ResetDropsAndCountsWhatWasReadAndNotHandedOut) {
  struct Case {
    const char* name;
    std::string before;
    int64_t max_bytes;
    std::vector<Piece> handed;  // before the reset
    int64_t dropped;
  };
  const Case cases[] = {
      {"buffered lines", "a\nbc\nd\n", 100, {{"a\n", 2}}, 5},
      {"the rest of a cut line and the buffered line after it", "abcdefghij\nk\n", 4, {{"abcd", 4}}, 9},
      {"nothing held", "a\n", 100, {{"a\n", 2}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::FakeClock clock;
    FeedSource src(c.before);
    auto r = MustNewLine(&src, LT::kAuto, c.max_bytes, clock);
    std::vector<Piece> handed;
    for (size_t i = 0; i < c.handed.size(); ++i) {
      kit::Result<message::Log> m = r->Next();
      ASSERT_TRUE(m);
      handed.push_back({m->Content, m->Bytes});
    }
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(r->Reset(), c.dropped);
    src.Append("new\n");
    EXPECT_THAT(Drain(*r), ElementsAre(Piece{"new\n", 4}));
  }
}

TEST(LogLineTest, StampsMessagesAndFileMetricsWithTheClock) {
  kit::FakeClock clock;
  FeedSource src("a\n");
  auto metrics = std::make_shared<metric::FileMetrics>();
  auto r =
      std::move(*NewLine({}, &src, 4096, LT::kAuto, 100, testing::kEOFMaxTime, testing::kEOFRetryTime, metrics, clock));
  kit::Result<message::Log> m = r->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Time, clock.WallNow());
  EXPECT_EQ(metrics->LastReadTimestamp.load(),
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch()).count());
}

TEST(LogLineTest, LinesOfOneReadShareItsTime) {
  kit::FakeClock clock;
  FeedSource src("a\nb\n");
  auto r = MustNewLine(&src, LT::kAuto, 100, clock);
  const kit::WallTime first_read = clock.WallNow();
  ASSERT_EQ(r->Next()->Time, first_read);
  clock.Advance(std::chrono::seconds(5));
  // Read together with "a": stamped with that read, not with the clock now.
  kit::Result<message::Log> b = r->Next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Content, "b\n");
  EXPECT_EQ(b->Time, first_read);
  // The next read of the source reads the clock again.
  src.Append("c\n");
  kit::Result<message::Log> c = r->Next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Content, "c\n");
  EXPECT_EQ(c->Time, clock.WallNow());
}

TEST(LogLineTest, CopiesTheNextLineIntoATextGivenBack) {
  kit::FakeClock clock;
  FeedSource src("first\nsecond\nthird\n");
  auto r = MustNewLine(&src, LT::kAuto, 100, clock);
  std::string given(64, 'g');
  const char* memory = given.data();
  r->GiveBack(std::move(given));
  kit::Result<message::Log> m = r->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Content, "first\n");
  EXPECT_EQ(m->Content.data(), memory);
  // A text with more room than a spare may keep is not kept.
  std::string large(LogLine::kMaxSpareCapacity + 1, 'l');
  const char* large_memory = large.data();
  r->GiveBack(std::move(large));
  m = r->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Content, "second\n");
  EXPECT_NE(m->Content.data(), large_memory);
}

class MissingTerminatorTest : public ::testing::Test {
 protected:
  kit::FakeClock clock_;
  RecordingLogger log_;
};

TEST_F(MissingTerminatorTest, LastLineComesOutAfterTheWaitWithTheAlarm) {
  FeedSource src("a\nbc");
  auto r = MustNewLine(&src, LT::kAuto, 100, clock_, log_.logger());
  EXPECT_EQ(r->Next()->Content, "a\n");
  const int64_t before = metric::ReaderNoLineTerminatorEof.Load();
  kit::Duration waited{};
  kit::Result<message::Log> m = NextAdvancing(*r, clock_, testing::kEOFRetryTime, &waited);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Content, "bc");
  EXPECT_EQ(m->Bytes, 2);
  EXPECT_EQ(waited, testing::kEOFMaxTime);
  ASSERT_EQ(log_.alarms().size(), 1u);
  EXPECT_EQ(log_.alarms()[0].code, "READ_NO_LINE_TERMINATOR");
  EXPECT_EQ(log_.alarms()[0].message, "Read a log without newline from");
  EXPECT_EQ(metric::ReaderNoLineTerminatorEof.Load(), before + 1);
  EXPECT_THAT(log_.lines(), ElementsAre(HasSubstr("read a log without newline")));
  kit::Result<message::Log> eof = r->Next();
  ASSERT_FALSE(eof);
  EXPECT_TRUE(kit::Is(eof.error(), ErrEOF));
}

TEST_F(MissingTerminatorTest, TerminatorArrivingDuringTheWaitEndsTheLineWithoutAlarm) {
  FeedSource src("bc");
  auto r = MustNewLine(&src, LT::kAuto, 100, clock_, log_.logger());
  std::thread t;
  kit::Result<message::Log> m = kit::Error::New("unset");
  t = std::thread([&] { m = r->Next(); });
  ASSERT_TRUE(clock_.AwaitPending(1, std::chrono::seconds(30)));
  clock_.Advance(testing::kEOFRetryTime);
  ASSERT_TRUE(clock_.AwaitPending(1, std::chrono::seconds(30)));
  src.Append("d\n");
  clock_.Advance(testing::kEOFRetryTime);
  t.join();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Content, "bcd\n");
  EXPECT_EQ(m->Bytes, 4);
  EXPECT_TRUE(log_.alarms().empty());
}

// The wait belongs to the line waiting for its terminator: a quiet spell of
// the file before the line's first bytes arrive does not use it up.
TEST_F(MissingTerminatorTest, PartialLineAfterAQuietSpellStillGetsTheWholeWait) {
  FeedSource src("a\n");
  auto r = MustNewLine(&src, LT::kAuto, 100, clock_, log_.logger());
  EXPECT_EQ(r->Next()->Content, "a\n");
  ASSERT_FALSE(r->Next());  // end of file, nothing pending
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_FALSE(r->Next());
  src.Append("half of a li");
  kit::Duration waited{};
  kit::Result<message::Log> m = NextAdvancing(*r, clock_, testing::kEOFRetryTime, &waited);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Content, "half of a li");
  EXPECT_EQ(waited, testing::kEOFMaxTime);
}

TEST_F(MissingTerminatorTest, OverLongLastLineComesOutInCutsThenEndOfFile) {
  FeedSource src("abcdefghij");
  auto r = MustNewLine(&src, LT::kAuto, 4, clock_, log_.logger(), 4096, kit::Duration::zero());
  EXPECT_THAT(Drain(*r), ElementsAre(Piece{"abcd", 4}, Piece{"efgh", 4}, Piece{"ij", 2}));
  EXPECT_EQ(log_.alarms().size(), 1u);
}

TEST(StripNewlineTest, PassesErrorsWithAnEmptyMessageAndRefusesUnknownTerminators) {
  kit::FakeClock clock;
  FeedSource src;
  auto line = MustNewLine(&src, LT::kAuto, 100, clock);
  EXPECT_FALSE(NewStripNewline(std::move(line), 9));
  auto chain = StrippedChain(&src, LT::kAuto, 100, clock);
  kit::Result<message::Log> m = chain->Next();
  ASSERT_FALSE(m);
  EXPECT_TRUE(kit::Is(m.error(), ErrEOF));
  EXPECT_FALSE(chain->Close());
}

}  // namespace
}  // namespace reader
