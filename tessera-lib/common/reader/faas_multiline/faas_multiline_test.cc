/*
 * Checks how the readers from NewFaasMultiLine join lines into entries, by a fixed count or by a
 * pattern, and which settings they refuse. The fixture builds a reader over a ScriptReader and
 * keeps a pointer to it, so a test pushes its lines after building and before reading. An entry
 * that nothing has closed comes out only after a wait on the fake clock, so such reads go through
 * NextAdvancing, which moves that clock.
 */
#include "common/reader/faas_multiline/faas_multiline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/reader/reader_test_util.h"

namespace faas_multiline {
namespace {

using reader::testing::NextAdvancing;
using reader::testing::ScriptReader;
using std::chrono::seconds;

// The five-second wait measured below is ten of these steps, so the measured time can match it
// exactly.
constexpr kit::Duration kStep = std::chrono::milliseconds(500);

std::chrono::system_clock::time_point At(int s) { return std::chrono::system_clock::time_point(seconds(s)); }

class FaasMultiLineTest : public ::testing::Test {
 protected:
  std::unique_ptr<reader::Reader> Build(const common::Multiline& m, int64_t max_bytes = 1024) {
    auto below = std::make_unique<ScriptReader>();
    // Taken before the move, which leaves `below` null. The script then belongs to the built
    // reader, so below_ is usable only while that reader lives.
    below_ = below.get();
    common::Reader section;
    section.Multiline = m;
    auto r = NewFaasMultiLine(std::move(below), section, max_bytes, clock_);
    // ASSERT_TRUE needs a function returning void, so a failed build ends the process instead.
    if (!r) std::abort();
    return std::move(*r);
  }
  // The contents of every message until end of file, moving the clock
  // through the end-of-file waits.
  std::vector<std::string> Drain(reader::Reader& r) {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
      kit::Result<message::Log> m = NextAdvancing(r, clock_, kStep);
      if (!m) {
        EXPECT_TRUE(kit::Is(m.error(), reader::ErrEOF));
        // An entry handed out after the wait is followed by end of file.
        kit::Result<message::Log> again = r.Next();
        // Two failures in a row end the drain; after an entry that follows an end of file the loop
        // goes on.
        if (!again) break;
        out.push_back(again->Content);
        continue;
      }
      out.push_back(m->Content);
    }
    return out;
  }

  kit::FakeClock clock_;
  ScriptReader* below_ = nullptr;
};

common::Multiline Count(int64_t lines) {
  common::Multiline m;
  m.Type = "count";
  m.Lines = lines;
  return m;
}
common::Multiline Pattern(std::string pattern, std::string match, bool negate, std::string flush = {}) {
  common::Multiline m;
  m.Type = "pattern";
  m.Pattern = std::move(pattern);
  m.Match = std::move(match);
  m.Negate = negate;
  m.FlushPattern = std::move(flush);
  return m;
}

TEST_F(FaasMultiLineTest, CountReaderJoinsFixedNumbersOfLines) {
  auto r = Build(Count(3));
  for (int i = 1; i <= 7; ++i) below_->PushLine(std::to_string(i), At(i));
  kit::Result<message::Log> first = r->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Content, "1\n2\n3");
  // A digit and its newline count 2 bytes per line, 6 in all, though the joined content has only
  // 5.
  EXPECT_EQ(first->Bytes, 6);
  EXPECT_EQ(first->Time, At(1));  // its first line's
  EXPECT_EQ(r->Next()->Content, "4\n5\n6");
  kit::Duration waited{};
  kit::Result<message::Log> last = NextAdvancing(*r, clock_, kStep, &waited);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Content, "7");
  EXPECT_EQ(waited, seconds(5));
}

TEST_F(FaasMultiLineTest, CountOfOneHandsOutEveryLine) {
  auto r = Build(Count(1));
  below_->PushLine("a");
  below_->PushLine("b");
  EXPECT_EQ(r->Next()->Content, "a");
  EXPECT_EQ(r->Next()->Content, "b");
  // Nobody moves the clock during this call, so it must fail without a wait: no line is left
  // pending.
  EXPECT_FALSE(r->Next());
}

TEST_F(FaasMultiLineTest, PatternReaderDecidesLineByLine) {
  const std::vector<std::string> lines = {"[1] start", "  more", "[2] start", "[3] start", "  x", "  y"};
  // In the "before" case "[2] start" matches, so "[3] start" joins it, and that matches too, so "
  // x" joins as well; "  x" does not match, which leaves "  y" alone. In the flush case "  x"
  // closes its entry, so "  y" stands alone although it does not match the start pattern.
  struct Case {
    std::string name;
    common::Multiline cfg;
    std::vector<std::string> want;
  } cases[] = {
      {"after, negated: matching lines start entries",
       Pattern(R"(\[\d\])", "after", true),
       {"[1] start\n  more", "[2] start", "[3] start\n  x\n  y"}},
      {"after: matching lines continue the entry",
       Pattern(R"(^\s)", "after", false),
       {"[1] start\n  more", "[2] start", "[3] start\n  x\n  y"}},
      {"before: a line continues when the previous one matches",
       Pattern("start$", "before", false),
       {"[1] start\n  more", "[2] start\n[3] start\n  x", "  y"}},
      {"flush pattern ends its entry",
       Pattern(R"(\[\d\])", "after", true, "x$"),
       {"[1] start\n  more", "[2] start", "[3] start\n  x", "  y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Build(c.cfg);
    for (const auto& l : lines) below_->PushLine(l);
    EXPECT_EQ(Drain(*r), c.want);
  }
}

TEST_F(FaasMultiLineTest, PatternReaderTakesTimeAndStreamOfTheFirstLine) {
  auto r = Build(Pattern(R"(^\s)", "after", false));
  below_->Push("a", 2, At(1), "stdout");
  below_->Push(" b", 3, At(2), "stderr");
  // Not indented, so it closes the entry before it; without this line the plain Next() below would
  // wait on a clock that nobody moves.
  below_->Push("c", 2, At(3));
  kit::Result<message::Log> m = r->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Content, "a\n b");
  EXPECT_EQ(m->Bytes, 5);
  EXPECT_EQ(m->Time, At(1));
  EXPECT_EQ(m->Stream, "stdout");
}

TEST_F(FaasMultiLineTest, LongEntryIsCutAndTheNextLineStartsANewEntry) {
  // The third line would belong to the entry under either setting, as the third of three or as an
  // indented line, so only the cut can make it open a new one.
  for (const common::Multiline& cfg : {Count(3), Pattern(R"(^\s)", "after", false)}) {
    SCOPED_TRACE(cfg.Type);
    auto r = Build(cfg, 8);
    below_->PushLine("aaaaaa");
    below_->PushLine(" bbbbbb");
    below_->PushLine(" c");
    kit::Result<message::Log> p1 = r->Next();
    ASSERT_TRUE(p1);
    // The joined text has 6 + 1 + 7 = 14 bytes; the cut after 8 leaves the 6 of "bbbbbb".
    EXPECT_EQ(p1->Content, "aaaaaa\n ");
    EXPECT_TRUE(p1->WaitNext);
    kit::Result<message::Log> rest = r->Next();
    EXPECT_EQ(rest->Content, "bbbbbb");
    EXPECT_FALSE(rest->WaitNext);
    EXPECT_EQ(p1->Bytes + rest->Bytes, 7 + 8);
    // Counting (or matching) starts again: " c" opens a new entry.
    kit::Result<message::Log> next = NextAdvancing(*r, clock_, kStep);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Content, " c");
  }
}

TEST(NewFaasMultiLineTest, BuildErrors) {
  kit::FakeClock clock;
  // The pattern reader's errors carry the prefix "new faas_multiline reader fail: ", while those
  // of the count reader do not.
  struct Case {
    common::Multiline cfg;
    uint8_t terminator;
    int64_t max_bytes;
    std::string want;  // empty: builds
  } cases[] = {
      {Count(2), 1, 100, ""},
      {Pattern("x", "after", false), 1, 100, ""},
      {[] {
         common::Multiline m;
         m.Type = "lines";
         return m;
       }(),
       1, 100, "unkown faas_multiline reader type lines"},
      {Pattern("x", "", false), 1, 100, "new faas_multiline reader fail: unknown match: "},
      {Pattern("(x", "after", false), 1, 100, "new faas_multiline reader fail: invalid pattern: (x"},
      {Pattern("x", "before", false, "(y"), 1, 100, "new faas_multiline reader fail: invalid flush_pattern: (y"},
      {Pattern("x", "after", false), 9, 100, "new faas_multiline reader fail: unknown line terminator: 9"},
      {Count(0), 1, 100, "invalid lines: 0"},
      {Count(-2), 1, 100, "invalid lines: -2"},
      {Count(2), 9, 100, "unknown line terminator: 9"},
      {Count(2), 1, 3, "invalid log_max_bytes: 3"},
  };
  for (const Case& c : cases) {
    common::Reader section;
    section.Multiline = c.cfg;
    section.Line.LineTerminator = c.terminator;
    auto r = NewFaasMultiLine(std::make_unique<ScriptReader>(), section, c.max_bytes, clock);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // built reader.
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.want;
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.want));
    }
  }
}

}  // namespace
}  // namespace faas_multiline
