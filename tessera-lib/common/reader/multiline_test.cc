/*
 * Checks the begin-pattern reader against scripted lines and, in one test, on top of the line and
 * newline-stripping readers. Tests queue lines with their file byte counts, then pull entries and
 * compare text, Bytes and flags. A plain Next is enough where a begin line, a full buffer or a
 * failure ends the entry; where only the end-of-file wait can end it, the fake clock has to be
 * moved, since the reader pauses on that clock.
 */
#include "common/reader/multiline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/reader/reader_test_util.h"
#include "common/reader/strip_newline.h"

namespace reader {
namespace {

using testing::ExpectEOF;
using testing::FeedSource;
using ::testing::HasSubstr;
using testing::MustNewLine;
using testing::MustNext;
using testing::NextAdvancing;
using testing::RecordingLogger;
using testing::ScriptReader;
using LT = common::LineTerminator;
using std::chrono::seconds;

// Ten of these steps make up the 5 s wait the tests expect.
constexpr kit::Duration kStep = std::chrono::milliseconds(500);
// Anchored at the line start, so an indented line such as "  at a()" cannot open an entry.
constexpr std::string_view kDateBegin = R"(^(\d{4}-\d{2}-\d{2} .*)$)";

// The agent configuration's treatment, taken where a rule names none.
const std::string& kAgentTreatment = common::BuiltInDefaults().Input.Log.Reader.Multiline.UnmatchedContentTreatment;

std::chrono::system_clock::time_point At(int s) { return std::chrono::system_clock::time_point(seconds(s)); }

// Over gives the scripted reader away and keeps a raw pointer to it, so below_ may be used only
// while the returned reader lives. clock_ is a fixture member and so outlives the readers held by
// the test bodies.
class MultiLineTest : public ::testing::Test {
 protected:
  // A begin-pattern reader over a scripted reader below (owned by the result).
  std::unique_ptr<MultiLine> Over(std::string_view pattern, int64_t max_bytes = 1024,
                                  std::string treatment = "single_line") {
    auto below = std::make_unique<ScriptReader>();
    below_ = below.get();
    common::Reader section;
    section.Multiline.UnmatchedContentTreatment = std::move(treatment);
    auto r = NewMultiLine(std::move(below), pattern, "/var/log/app.log", max_bytes, log_.logger(), section,
                          kAgentTreatment, clock_);
    // ASSERT macros need a function that returns void, so a failed build aborts instead.
    if (!r) std::abort();
    return std::move(*r);
  }
  kit::FakeClock clock_;
  RecordingLogger log_;
  ScriptReader* below_ = nullptr;
};

// The read-delay skip: the entry being joined and what the reader below
// still held are dropped and counted; reading goes on at a new entry.
TEST_F(MultiLineTest, ResetDropsTheOpenEntryAndCountsItsBytes) {
  auto r = Over(kDateBegin);
  below_->Push("2024-01-01 boom", 16);
  below_->Push("  at a()", 9);
  below_->Push("2024-01-01 next", 16);
  // 16 + 9: the line that ended this entry is not counted here, as it already belongs to the next
  // one.
  EXPECT_EQ(MustNext(*r).Bytes, 25);
  below_->Push("  at b()", 9);  // still below
  // "2024-01-01 next" is open.
  EXPECT_EQ(r->Reset(), 16 + 9);
  EXPECT_EQ(below_->resets(), 1);
  below_->Push("  at c()", 9);
  below_->Push("2024-01-02 new", 15);
  // Ends the entry before it, so that one comes out with no end-of-file wait.
  below_->Push("2024-01-02 more", 16);
  message::Log unmatched = MustNext(*r);  // no entry is open: a line alone
  EXPECT_EQ(unmatched.Content, "  at c()");
  EXPECT_EQ(unmatched.Bytes, 9);
  message::Log e = MustNext(*r);
  EXPECT_EQ(e.Content, "2024-01-02 new");
  EXPECT_EQ(e.Bytes, 15);
}

TEST_F(MultiLineTest, BeginLineStartsAnEntryThatTakesInTheLinesAfterIt) {
  auto r = Over(kDateBegin);
  below_->Push("2024-01-01 boom", 16, At(1), "stdout");
  below_->Push("  at a()", 9, At(2), "stderr");
  below_->Push("  at b()", 9, At(3));
  below_->Push("2024-01-01 next", 16, At(4));
  message::Log e = MustNext(*r);
  EXPECT_EQ(e.Content, "2024-01-01 boom\n  at a()\n  at b()");
  // 16 + 9 + 9 file bytes, while the text has 33: the last line's terminator is counted but not
  // part of Content.
  EXPECT_EQ(e.Bytes, 34);
  EXPECT_EQ(e.Time, At(3));       // its last line's
  EXPECT_EQ(e.Stream, "stdout");  // its first line's
  EXPECT_FALSE(e.WaitNext);
  // The next entry is held until the end-of-file wait is over.
  kit::Duration waited{};
  kit::Result<message::Log> next = NextAdvancing(*r, clock_, kStep, &waited);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Content, "2024-01-01 next");
  EXPECT_EQ(next->Bytes, 16);
  // The section sets no end-of-file times, so this is the wait that a default common::Reader
  // gives.
  EXPECT_EQ(waited, seconds(5));
  // The end of file that closed the entry was kept in the buffer and is handed out by the readFail
  // stage.
  ExpectEOF(*r);
  EXPECT_TRUE(log_.alarms().empty());
}

// The treatment alone decides IsDrop and the alarm allowance alone decides the alarm: the last
// case still marks the line although no alarm is sent.
TEST_F(MultiLineTest, UnmatchedLineComesOutAloneWithTheAlarm) {
  struct Case {
    std::string treatment;
    bool may_send;
    bool want_drop;
    size_t want_alarms;
  } cases[] = {
      {"single_line", true, false, 1},
      {"discard", true, true, 1},
      {"discard", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.treatment);
    // A logger for each case keeps alarms of earlier cases out of the count.
    RecordingLogger log;
    log.set_may_send(c.may_send);
    auto below = std::make_unique<ScriptReader>();
    below->Push("no date here", 13);
    common::Reader section;
    section.Multiline.UnmatchedContentTreatment = c.treatment;
    auto r = std::move(*NewMultiLine(std::move(below), kDateBegin, "/var/log/app.log", 1024, log.logger(), section,
                                     kAgentTreatment, clock_));
    message::Log m = MustNext(*r);
    EXPECT_EQ(m.Content, "no date here");
    EXPECT_EQ(m.Bytes, 13);
    EXPECT_EQ(m.IsDrop, c.want_drop);
    ASSERT_EQ(log.alarms().size(), c.want_alarms);
    if (c.want_alarms) {
      EXPECT_EQ(log.alarms()[0].code, "MULTILINE_MATCH_FAILED_ALARM");
      EXPECT_EQ(log.alarms()[0].message,
                "read a log which doesn't match begin regex, file is /var/log/app.log, log is: no date here");
    }
  }
}

// The first line's 15 bytes are below the limit of 16, so a second line is still read. The text is
// then 15 + 1 + 20 = 36 bytes and comes out as 16, 16 and 4.
TEST_F(MultiLineTest, LongEntryComesOutInPiecesAndItsLaterLinesAsUnmatched) {
  auto r = Over(kDateBegin, 16);
  below_->PushLine("2024-01-01 aaaa");  // 15 bytes of text
  below_->PushLine("bbbbbbbbbbbbbbbbbbbb");
  below_->PushLine("cc");
  message::Log p1 = MustNext(*r);
  EXPECT_EQ(p1.Content, "2024-01-01 aaaa\n");
  EXPECT_TRUE(p1.WaitNext);
  EXPECT_EQ(p1.Bytes, 16);
  message::Log p2 = MustNext(*r);
  EXPECT_EQ(p2.Content, "bbbbbbbbbbbbbbbb");
  EXPECT_TRUE(p2.WaitNext);
  // Four bytes no longer fill the buffer, so Finalize hands them out without WaitNext and the
  // stage returns to readFirst; that is why "cc" is then judged as a line outside any entry.
  message::Log rest = MustNext(*r);
  EXPECT_EQ(rest.Content, "bbbb");
  EXPECT_FALSE(rest.WaitNext);
  // The last piece has 4 bytes of text but claims 5, which takes in the second line's terminator.
  EXPECT_EQ(p1.Bytes + p2.Bytes + rest.Bytes, 16 + 21);
  message::Log unmatched = MustNext(*r);
  EXPECT_EQ(unmatched.Content, "cc");
  EXPECT_EQ(log_.alarms().size(), 1u);
}

// Joiners make an entry's text longer than the file bytes of lines that
// came without terminator (pieces of a cut line): no text is lost and no
// piece claims bytes the file has not given.
TEST_F(MultiLineTest, CutOfAnEntryLongerThanItsFileBytesKeepsAllTheText) {
  // With its joiner the text is 11 bytes against 10 from the file. The first piece, "2024 a\nbbb",
  // claims all 10, and the second, "b", claims 0.
  auto r = Over(R"(^(2024.*)$)", 10);
  below_->Push("2024 a", 6);  // pieces of cut lines: no terminator, no joiner bytes in the file
  below_->Push("bbbb", 4);
  std::string text;
  int64_t bytes = 0;
  for (int i = 0; i < 3; ++i) {
    kit::Result<message::Log> m = i == 0 ? r->Next() : NextAdvancing(*r, clock_, kStep);
    // The third call meets the end of file, as both pieces are out by then.
    if (!m) break;
    EXPECT_GE(m->Bytes, 0);
    text += m->Content;
    bytes += m->Bytes;
  }
  EXPECT_EQ(text, "2024 a\nbbbb");
  EXPECT_EQ(bytes, 10);
}

// The pattern matches only an empty line, so "x" is added to the entry. The buffer then holds no
// text but 1 byte is counted, and the total becomes 1 + 2 = 3.
TEST_F(MultiLineTest, EmptyFirstLineIsJoinedWithoutAJoiner) {
  auto r = Over("^()$");
  below_->PushLine("");
  below_->PushLine("x");
  kit::Result<message::Log> m = NextAdvancing(*r, clock_, kStep);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Content, "x");
  EXPECT_EQ(m->Bytes, 3);
}

TEST_F(MultiLineTest, ReadFailureHandsOutTheEntryFirst) {
  const kit::Error failure = kit::Error::New("read fail");
  auto r = Over(kDateBegin);
  below_->PushLine("2024-01-01 a");
  below_->PushLine(" b");
  below_->Fail(failure);
  below_->PushLine("2024-01-02 c");
  // No clock movement is needed: an error other than end of file closes the entry at once.
  EXPECT_EQ(MustNext(*r).Content, "2024-01-01 a\n b");
  kit::Result<message::Log> err = r->Next();
  ASSERT_FALSE(err);
  EXPECT_TRUE(kit::Is(err.error(), failure));
  // The failure is given once; readFail clears it and returns to readFirst, so reading goes on
  // with the next line.
  EXPECT_EQ(NextAdvancing(*r, clock_, kStep)->Content, "2024-01-02 c");
}

TEST_F(MultiLineTest, LineArrivingDuringTheWaitJoinsTheEntry) {
  auto r = Over(kDateBegin);
  below_->PushLine("2024-01-01 a");
  // Holds an error until the thread assigns it, so a call that gave no entry cannot pass the check
  // below.
  kit::Result<message::Log> m = kit::Error::New("unset");
  // Next blocks in its pause on the fake clock, so it needs its own thread while this one pushes
  // lines and moves time.
  std::thread t([&] { m = r->Next(); });
  ASSERT_TRUE(clock_.AwaitPending(1, seconds(30)));
  below_->PushLine(" b");
  clock_.Advance(kStep);
  // A second pause shows that the reader took " b" and met end of file again, so the next line
  // also arrives during a wait.
  ASSERT_TRUE(clock_.AwaitPending(1, seconds(30)));
  below_->PushLine("2024-01-01 c");
  clock_.Advance(kStep);
  // The join must come before m is read, as the thread writes it.
  t.join();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Content, "2024-01-01 a\n b");
}

// Each entry gets its own end-of-file wait: an entry whose first line is
// followed by end of file is not handed out at once just because an earlier
// entry waited long ago.
TEST_F(MultiLineTest, EveryEntryWaitsItsOwnTime) {
  auto r = Over(kDateBegin);
  below_->PushLine("2024-01-01 a");
  kit::Duration waited{};
  ASSERT_TRUE(NextAdvancing(*r, clock_, kStep, &waited));
  EXPECT_EQ(waited, seconds(5));
  ExpectEOF(*r);
  // If the first entry's start time were kept, this minute would already exceed the 5 s and the
  // second entry would come out without a wait.
  clock_.Advance(std::chrono::minutes(1));
  below_->PushLine("2024-01-01 b");
  kit::Result<message::Log> m = NextAdvancing(*r, clock_, kStep, &waited);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Content, "2024-01-01 b");
  EXPECT_EQ(waited, seconds(5));
}

TEST_F(MultiLineTest, WholeChainJoinsFileLines) {
  FeedSource src("2024-01-01 boom\r\n  at a()\r\n2024-01-02 ok\r\n");
  auto line = MustNewLine(&src, LT::kCarriageReturnLineFeed, 1024, clock_);
  // Strips the terminator from the text but leaves it in Bytes, so the joiner is what puts "\r\n"
  // between the lines.
  auto strip = std::move(*NewStripNewline(std::move(line), LT::kCarriageReturnLineFeed));
  common::Reader section;
  section.Line.LineTerminator = LT::kCarriageReturnLineFeed;
  auto r = std::move(
      *NewMultiLine(std::move(strip), kDateBegin, "f", 1024, log_.logger(), section, kAgentTreatment, clock_));
  message::Log e = MustNext(*r);
  EXPECT_EQ(e.Content, "2024-01-01 boom\r\n  at a()");
  // 15 + 2 and 8 + 2: each line's two terminator bytes count, although the text ends without them.
  EXPECT_EQ(e.Bytes, 17 + 10);
  EXPECT_EQ(NextAdvancing(*r, clock_, kStep)->Bytes, 15);
}

// Each failing row has a single bad setting, because the build stops at the first fault and a
// second one would stay hidden.
TEST(NewMultiLineTest, BuildErrors) {
  kit::FakeClock clock;
  struct Case {
    std::string pattern;
    uint8_t terminator;
    std::string treatment;
    int64_t max_bytes;
    std::string want;  // prefix of the error; empty: builds
  } cases[] = {
      {"^(a)$", 1, "single_line", 100, ""},
      {"^(a)$", 1, "", 100, ""},  // the agent configuration's treatment
      {"^(a$", 1, "single_line", 100, "new multi_line reader fail: "},
      {"^(a)$", 7, "single_line", 100, "unknown line terminator: 7"},
      {"^(a)$", 1, "merge", 100, "unknown unmatched content treatment: merge"},
      {"^(a)$", 1, "single_line", 2, "invalid log_max_bytes: 2"},
  };
  for (const Case& c : cases) {
    common::Reader section;
    section.Line.LineTerminator = c.terminator;
    section.Multiline.UnmatchedContentTreatment = c.treatment;
    auto r = NewMultiLine(std::make_unique<ScriptReader>(), c.pattern, "f", c.max_bytes, {}, section, kAgentTreatment,
                          clock);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      // Must hold before error() is read, so a build that wrongly succeeds ends the test here.
      ASSERT_FALSE(r) << c.want;
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.want));
    }
  }
}

// Close adds nothing of its own: the error of the reader below comes back unchanged.
TEST(NewMultiLineTest, CloseClosesTheReaderBelow) {
  kit::FakeClock clock;
  auto below = std::make_unique<ScriptReader>();
  below->set_close_error(kit::Error::New("close fail"));
  auto r = std::move(*NewMultiLine(std::move(below), "^(a)$", "f", 100, {}, common::Reader{}, kAgentTreatment, clock));
  EXPECT_EQ(r->Close().Message(), "close fail");
}

}  // namespace
}  // namespace reader
