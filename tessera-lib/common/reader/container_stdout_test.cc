/*
 * Checks the container stdout reader in the chain it is built for, between a line reader and a
 * newline stripper, and its line parser alone. The fixture feeds file lines through an in-memory
 * source and drives the end-of-file wait with a fake clock, so the waits are exact. Besides the
 * text, most chain tests compare Bytes with the length of the file lines consumed, since skipped,
 * joined and cut lines must add up to the file offset. The last test compares the two decoders of
 * the codec on altered JSON lines.
 */
#include "common/reader/container_stdout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "typeconv/time.h"
#include "common/reader/reader_test_util.h"
#include "common/reader/strip_newline.h"
#include "testsupport/decoders_agree.h"
#include "testsupport/robust_mutator.h"
#include "basis/metric/metric_list.h"

namespace reader {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::ExpectEOF;
using testing::FeedSource;
using ::testing::HasSubstr;
using testing::MustNewLine;
using testing::MustNext;
using testing::NextAdvancing;
using testing::RecordingLogger;
using LT = common::LineTerminator;

constexpr std::string_view kTime = "2024-01-02T03:04:05.123456789Z";

// The log text goes into the JSON unescaped, so callers write "\\n" to get the JSON escape that
// decodes to a line feed. The "\n" added at the end only terminates the file line.
std::string Docker(std::string_view log, std::string_view stream = "stdout") {
  return fmt::format(R"({{"log":"{}","stream":"{}","time":"{}"}})", log, stream, kTime) + "\n";
}
// Adds no terminator: in this format the line feed of the content is also the end of the file
// line, so each caller writes its own.
std::string Cri(std::string_view stream, std::string_view flags, std::string_view content) {
  return fmt::format("{} {} {} {}", kTime, stream, flags, content);
}
// Goes through the same parser and conversion as the reader, so both sides of a comparison lose
// the same precision, if any.
std::chrono::system_clock::time_point Parsed(std::string_view t) { return typeconv::Time::ParseRFC3339(t)->ToSys(); }
int64_t Len(const std::string& s) { return static_cast<int64_t>(s.size()); }

class ContainerStdoutTest : public ::testing::Test {
 protected:
  // line reader -> container stdout -> newline stripper over src_.
  std::unique_ptr<Reader> Chain(std::string stream = "all", int64_t max_bytes = 1024,
                                common::ContainerStdout settings = {}) {
    // The file lines themselves stay whole: the cuts under test are the
    // container reader's.
    auto line = MustNewLine(&src_, LT::kAuto, 1024, clock_, log_.logger());
    auto stdout_reader =
        NewContainerStdout(log_.logger(), std::move(line), std::move(stream), max_bytes, settings, clock_);
    // Aborts because the fatal gtest assertions need a function returning void.
    if (!stdout_reader) std::abort();
    return std::move(*NewStripNewline(std::move(*stdout_reader), LT::kAuto));
  }
  // Declared in the fixture so that they outlive the readers, which are locals of the tests and
  // refer to them.
  kit::FakeClock clock_;
  RecordingLogger log_;
  FeedSource src_;
};

TEST_F(ContainerStdoutTest, DockerLineWithLineFeedIsAWholeEntry) {
  const std::string line = Docker("hello\\n", "stderr");
  src_.Append(line);
  auto r = Chain();
  message::Log m = MustNext(*r);
  EXPECT_EQ(m.Content, "hello");
  EXPECT_EQ(m.Stream, "stderr");
  EXPECT_EQ(m.Time, Parsed(kTime));
  // The count is that of the raw JSON line with its terminator, not of the five bytes of text
  // handed out.
  EXPECT_EQ(m.Bytes, Len(line));
  EXPECT_FALSE(m.WaitNext);
  ExpectEOF(*r);
}

TEST_F(ContainerStdoutTest, PartialLinesAreJoined) {
  {
    SCOPED_TRACE("docker");
    // The second line has an empty log, which counts as partial; were it taken as whole, the entry
    // would end at "one ".
    const std::string a = Docker("one "), b = Docker(""), c = Docker("two\\n");
    src_.Append(a + b + c);
    auto r = Chain();
    message::Log m = MustNext(*r);
    EXPECT_EQ(m.Content, "one two");
    EXPECT_EQ(m.Bytes, Len(a) + Len(b) + Len(c));
  }
  {
    SCOPED_TRACE("containerd: a partial part loses CR LF, the full part keeps its line feed");
    const std::string a = Cri("stdout", "P", "part1\r\n"), b = Cri("stdout", "F", "part2\n");
    src_.Append(a + b);
    auto r = Chain();
    message::Log m = MustNext(*r);
    EXPECT_EQ(m.Content, "part1part2");
    EXPECT_EQ(m.Bytes, Len(a) + Len(b));
    EXPECT_EQ(m.Time, Parsed(kTime));
  }
}

TEST_F(ContainerStdoutTest, SkippedLinesAreCountedIntoTheNextMessage) {
  // Holds two spaces, so the search for the third one fails and the line is skipped as unparsable.
  const std::string bad = kTime.data() + std::string(" stdout F\n");  // three fields only
  const std::string other = Cri("stderr", "F", "not this\n");
  const std::string good = Cri("stdout", "F", "this\n");
  src_.Append(bad + other + good);
  auto r = Chain("stdout");
  message::Log m = MustNext(*r);
  EXPECT_EQ(m.Content, "this");
  EXPECT_EQ(m.Bytes, Len(bad) + Len(other) + Len(good));
  // The quoted line keeps its line feed, which ends the record's first line.
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("split containerd log: " + bad.substr(0, bad.size() - 1))));
}

TEST_F(ContainerStdoutTest, StreamAllKeepsEveryStream) {
  src_.Append(Cri("stdout", "F", "out\n") + Cri("stderr", "F", "err\n"));
  auto r = Chain("all");
  EXPECT_EQ(MustNext(*r).Stream, "stdout");
  // The first entry was finalized, which cleared the stream, so the second takes its own and no
  // mismatch arises.
  EXPECT_EQ(MustNext(*r).Stream, "stderr");
}

TEST_F(ContainerStdoutTest, StreamChangeInsideAnEntryIsLoggedAndJoined) {
  // "a" has no line feed and leaves the entry open, which is how the stderr line comes to be
  // joined to a stdout entry.
  src_.Append(Docker("a", "stdout") + Docker("b\\n", "stderr"));
  auto r = Chain();
  message::Log m = MustNext(*r);
  EXPECT_EQ(m.Content, "ab");
  EXPECT_EQ(m.Stream, "stdout");
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("stream mismatch: stdout, stderr")));
}

// The read-delay skip: the rest of a cut entry and the lines the line
// reader below still buffered are dropped; only the buffered bytes were
// never counted.
TEST_F(ContainerStdoutTest, ResetDropsTheRestOfACutEntryAndTheBufferedLines) {
  const std::string cut = Docker("0123456789abcdefghij\\n");
  const std::string buffered = Docker("next\\n");
  src_.Append(cut + buffered);
  // The log decodes to 21 bytes. The first piece takes 10 of them and the count of the full file
  // line, leaving 11 bytes in the buffer with a count of 0.
  auto r = Chain("all", 10);
  message::Log piece = MustNext(*r);
  EXPECT_EQ(piece.Content, "0123456789");
  EXPECT_EQ(piece.Bytes, Len(cut));
  EXPECT_EQ(r->Reset(), Len(buffered));
  const std::string after = Docker("after\\n");
  src_.Append(after);
  // Reset also put the reader back to its reading stage, so this text starts a fresh entry instead
  // of following "abcdefghij".
  message::Log m = MustNext(*r);
  EXPECT_EQ(m.Content, "after");
  EXPECT_EQ(m.Bytes, Len(after));
  ExpectEOF(*r);
}

TEST_F(ContainerStdoutTest, LongEntryComesOutInPiecesCarryingTheBytesReadSoFar) {
  // 10-byte pieces; a 3-byte character straddles the first cut.
  const std::string a = Cri("stdout", "P", "012345678");
  // The literal is split because a hex escape takes every hex digit that follows: "\xAC" directly
  // before "abc" would be read as one oversized escape.
  const std::string b = Cri("stdout", "F",
                            "\xE2\x82\xAC"
                            "abcdefghijXY\n");
  src_.Append(a + "\n" + b);
  auto r = Chain("all", 10);
  // The joined content is 9 + 3 + 13 = 25 bytes. The first cut at 10 would keep one byte of the
  // 3-byte character, so it moves back to 9; the next piece takes a full 10 and 6 remain, the last
  // being the line feed.
  message::Log p1 = MustNext(*r);
  EXPECT_EQ(p1.Content, "012345678");
  EXPECT_TRUE(p1.WaitNext);
  EXPECT_EQ(p1.Bytes, Len(a) + 1 + Len(b));
  message::Log p2 = MustNext(*r);
  EXPECT_EQ(p2.Content,
            "\xE2\x82\xAC"
            "abcdefg");
  EXPECT_TRUE(p2.WaitNext);
  EXPECT_EQ(p2.Bytes, 0);
  message::Log rest = MustNext(*r);
  EXPECT_EQ(rest.Content, "hijXY");
  EXPECT_FALSE(rest.WaitNext);
  EXPECT_EQ(rest.Bytes, 0);
  ExpectEOF(*r);
}

TEST_F(ContainerStdoutTest, PartialEntryAtEndOfFileComesOutAfterTheWait) {
  const std::string a = Cri("stdout", "P", "part\n");
  src_.Append(a);
  auto r = Chain();
  // The metric is shared by the whole process, so the test looks at the difference and not at the
  // value.
  const int64_t before = metric::StdReadError.Load();
  kit::Duration waited{};
  kit::Result<message::Log> m = NextAdvancing(*r, clock_, std::chrono::milliseconds(500), &waited);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Content, "part");
  EXPECT_EQ(m->Bytes, Len(a));
  EXPECT_EQ(waited, std::chrono::seconds(5));  // the defaults stand in for settings of 0
  EXPECT_EQ(metric::StdReadError.Load(), before + 1);
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("container stdout read failed: EOF")));
  // The error that ended the wait was held back while the partial entry went out, and this call
  // returns it.
  ExpectEOF(*r);
}

TEST_F(ContainerStdoutTest, PartWrittenDuringTheWaitJoinsTheEntry) {
  src_.Append(Cri("stdout", "P", "part\n"));
  auto r = Chain();
  kit::Result<message::Log> m = kit::Error::New("unset");
  std::thread t([&] { m = r->Next(); });
  // Next must already be pausing on the fake clock. The new line is appended before the clock
  // moves, so the retry that follows finds it.
  ASSERT_TRUE(clock_.AwaitPending(1, std::chrono::seconds(30)));
  src_.Append(Cri("stdout", "F", " two\n"));
  clock_.Advance(std::chrono::milliseconds(500));
  // The thread writes m, so it may be read only after the join.
  t.join();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Content, "part two");
}

TEST_F(ContainerStdoutTest, SkippedLinesAloneAtEndOfFileComeOutAsAnEmptyMessage) {
  src_.Append("garbage\n");
  auto r = Chain();
  kit::Result<message::Log> m = NextAdvancing(*r, clock_, std::chrono::milliseconds(500));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Content, "");
  // "garbage\n" is 8 bytes. The line gives no content, but its count keeps the reader from passing
  // end of file straight up, so the wait runs and an empty message carries the 8.
  EXPECT_EQ(m->Bytes, 8);
  ExpectEOF(*r);
}

TEST_F(ContainerStdoutTest, ReadFailureHandsOutThePendingEntryWithoutWaiting) {
  const kit::Error failure = kit::Error::New("read fail");
  src_.Append(Cri("stdout", "P", "part\n"));
  src_.Fail(failure);
  auto r = Chain();
  // The line reader hands out its empty message before the failure; the
  // entry then comes out at once, the failure after it.
  message::Log m = MustNext(*r);
  EXPECT_EQ(m.Content, "part");
  kit::Result<message::Log> err = r->Next();
  ASSERT_FALSE(err);
  EXPECT_TRUE(kit::Is(err.error(), failure));
}

TEST(ParseContainerLineTest, FailuresNameTheLine) {
  struct Case {
    std::string line;
    std::string want_prefix;
  } cases[] = {
      {"{\"log\": 1}\n", "unmarshal docker log: {\"log\": 1}\n fail: "},
      {"{\"log\":\"a\\n\",\"time\":\"yesterday\"}\n",
       "parse time of docker log: {\"log\":\"a\\n\",\"time\":\"yesterday\"}\n fail: "},
      {"a b c\n", "split containerd log: a b c\n fail"},
      {"noon stdout F text\n", "parse time of containerd log: noon stdout F text\n fail: "},
  };
  for (const Case& c : cases) {
    kit::Result<Line> got = ParseContainerLine(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.want_prefix));
  }
  // At most 100 bytes of the line are quoted.
  std::string long_line = "x " + std::string(200, 'y') + "\n";
  // The line has a single space, so the split fails at the second field. The quote holds "x " and
  // 98 of the 200 letters.
  EXPECT_EQ(ParseContainerLine(long_line).error().Message(),
            "split containerd log: " + long_line.substr(0, 100) + " fail");
}

TEST(ParseContainerLineTest, FlagsAndPartialContent) {
  struct Case {
    std::string line;
    bool partial;
    std::string log;
  } cases[] = {
      {Cri("stdout", "F", "a b\n"), false, "a b\n"},
      {Cri("stdout", "P", "a b\n"), true, "a b"},
      {Cri("stdout", "P", "\n"), true, ""},
      {Cri("stdout", "X:P", "a\r\n"), true, "a"},
      {Cri("stdout", "F:X", "a\r\n"), false, "a\r\n"},
      {Docker("a"), true, "a"},
      {Docker(""), true, ""},
      {Docker("a\\n"), false, "a\n"},
  };
  // Only partial containerd lines lose their terminator, which is why "F:X" keeps its CR LF while
  // "X:P" drops it.
  for (const Case& c : cases) {
    kit::Result<Line> got = ParseContainerLine(c.line);
    ASSERT_TRUE(got) << c.line << got.error().Message();
    EXPECT_EQ(got->Partial, c.partial) << c.line;
    EXPECT_EQ(got->Log, c.log) << c.line;
    EXPECT_EQ(got->Stream, "stdout");
    EXPECT_EQ(got->Timestamp, Parsed(kTime));
  }
}

TEST(NewContainerStdoutTest, RefusesALimitTooSmallToCut) {
  kit::FakeClock clock;
  FeedSource src;
  // The line reader gets a valid limit of 100, so the refusal can come only from the 3 given to
  // the container reader.
  auto r = NewContainerStdout({}, MustNewLine(&src, LT::kAuto, 100, clock), "all", 3, {}, clock);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("invalid log_max_bytes: 3"));
}

// Container lines decode alike through both back ends of the codec: lines
// with other text in their values (escapes, long logs, other types) and
// broken lines.
TEST(ContainerLineDecodersTest, BothDecodersAgree) {
  decoders_agree::ExpectBothDecodersAgree([] {
    const std::vector<std::string> seeds = {
        R"({"log":"GET /healthz 200 \"curl/8.1\"\n","stream":"stdout","time":"2024-01-15T08:30:10.123456789Z"})",
        R"({"log":"partial \u00e9\t","stream":"stderr","time":"2024-01-15T08:30:10Z"})",
    };
    const std::vector<std::string> values = {
        R"("")", R"("\ud800")", "1", "null", "[]", R"({"a":1})", "\"" + std::string(300, 'x') + "\""};
    robust::Mutator m(0x11e5, {"\"", "\\", "\\u", "{", "}", ",", ":", "null", "\xff"});
    const int n = robust::Iterations(600);
    decoders_agree::Outcomes out;
    for (uint64_t i = robust::Start(), end = i + static_cast<uint64_t>(n); i < end; ++i) {
      std::string in = m.Mutant(seeds, i);
      // Odd rounds keep the mutated seed; even rounds build a line that differs from the first
      // seed in one value only.
      if (i % 2 == 0) {
        // One value of the first seed replaced.
        in = seeds[0];
        // Even rounds alternate between the stream and the time. Neither value contains a comma or
        // a brace, so the first one found ends it. With 7 replacements and 2 fields, 14 even
        // rounds in a row try every pairing.
        const size_t at = in.find(i % 4 == 0 ? "\"stdout\"" : "\"2024");
        in.replace(at, in.find_first_of(",}", at) - at, values[(i / 2) % values.size()]);
      }
      out.Add<Line>("container line", in);
    }
    return out;
  });
}

}  // namespace
}  // namespace reader
