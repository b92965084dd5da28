/*
 * Runs compiled patterns against small subjects and compares offsets, texts, error messages and
 * error counts with literal values. MustBuild supplies the pattern in most tests, and table tests
 * loop over rows of pattern, subject and expected result, naming the failing row through the
 * streamed message or SCOPED_TRACE. The error counter and the error hook are shared by the whole
 * process, so tests compare the counter with a value read beforehand, and a test that installs a
 * hook must remove it before it ends. The last test shares two patterns between threads, each
 * thread with its own buffers.
 */
#include "regex/regex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace regex {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Spans = std::vector<std::array<int, 2>>;
using Texts = std::vector<std::string>;

// A failed compile is recorded without ending the test. The empty Regex returned then keeps the
// caller from dereferencing a failed result; its matches answer "PCRE exec error: -2".
Regex MustBuild(std::string_view pattern) {
  auto re = Compile(pattern);
  EXPECT_TRUE(re.ok()) << pattern << ": " << re.error().Message();
  return re.ok() ? *re : Regex();
}

// Records every error the hook sees while alive; restores no hook after.
class HookRecorder {
 public:
  // The hook captures `this`, so a recorder must stay where it was built until its destructor has
  // removed the hook.
  HookRecorder() {
    SetExecErrorHook([this](const kit::Error& err) {
      std::lock_guard<std::mutex> lock(mu_);
      errors_.push_back(err.Message());
    });
  }
  // Runs before the members are destroyed, so a later execution error cannot reach a dead vector
  // through the hook.
  ~HookRecorder() { SetExecErrorHook(nullptr); }
  // Hands out a copy made under the lock, so the caller can inspect it while the hook may still
  // append.
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> errors_;
};

// A subject that makes "(a+)+$" backtrack exponentially.
std::string Catastrophic() { return std::string(64, 'a') + "!"; }

TEST(RegexCompile, KeepsSourceAndReportsErrors) {
  Regex re = MustBuild("^(\\w+)$");
  EXPECT_EQ(re.String(), "^(\\w+)$");

  auto bad = Compile("(abc");
  ASSERT_FALSE(bad.ok());
  // The offset is where PCRE noticed the problem: the end of the four-byte pattern, not the
  // opening parenthesis at 0.
  EXPECT_EQ(bad.error().Message(), "PCRE compile error: missing ) at offset: 4");

  // UTF-8 mode: a pattern that is not valid UTF-8 is refused.
  bad = Compile("a\xff");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("PCRE compile error: invalid UTF-8 string at offset: 1"));
}

TEST(RegexCompile, NulInPatternIsRefused) {
  // The explicit length matters: built from the bare literal, the view would end at the NUL and
  // hold just "^a", a valid pattern.
  auto bad = Compile(std::string_view("^a\0b$", 5));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "PCRE compile error: pattern holds a NUL byte at offset: 2");
}

TEST(RegexCompile, MustCompileStopsOnBadPattern) {
  EXPECT_EQ(MustCompile("^[a-z0-9-_]{2,128}$").String(), "^[a-z0-9-_]{2,128}$");
  // EXPECT_DEATH runs the statement in a child process and searches its stderr, so the fatal
  // message has to be written there. The parenthesis is escaped because the expected text is
  // itself a regular expression.
  EXPECT_DEATH(MustCompile("(("), "PCRE compile error: missing \\)");
}

TEST(RegexMatch, Table) {
  struct Case {
    const char* pattern;
    std::string subject;
    bool want;
  } cases[] = {
      {"^[a-z0-9-_]{2,128}$", "host-01", true},
      {"^[a-z0-9-_]{2,128}$", "Host", false},
      {"error", "an error occurred", true},  // unanchored
      {"^error", "an error occurred", false},
      {"^.$", "\xc3\xa9", true},              // one character, two bytes
      {"^\\w+$", "caf\xc3\xa9", false},       // \w stays ASCII without UCP
      {"a.c", std::string("a\0c", 3), true},  // zero bytes in the subject are data
      {"x*", "", true},                       // empty match of an empty subject
  };
  for (const auto& c : cases) {
    Regex re = MustBuild(c.pattern);
    EXPECT_EQ(re.MatchString(c.subject), c.want) << c.pattern << " on " << c.subject;
    // MatchString also answers false on an execution error, so the second form is needed to show
    // that a false in the table is a real "no match".
    auto with_err = re.MatchStringWithError(c.subject);
    ASSERT_TRUE(with_err.ok()) << with_err.error().Message();
    EXPECT_EQ(*with_err, c.want);
  }
}

TEST(RegexExecError, InvalidUtf8SubjectIsCountedNotSilent) {
  HookRecorder hook;
  Regex re = MustBuild("a");
  // Earlier tests in the same process may already have raised the counter, so just the difference
  // is meaningful.
  int64_t before = ExecErrorCount();

  EXPECT_FALSE(re.MatchString("a\xff"));
  auto with_err = re.MatchStringWithError("a\xff");
  ASSERT_FALSE(with_err.ok());
  // -10 is PCRE_ERROR_BADUTF8. The "a" at offset 0 would match, but PCRE validates the whole
  // subject before it starts matching.
  EXPECT_EQ(with_err.error().Message(), "PCRE exec error: -10");
  auto all = re.FindAllCapturedSubstring("a\xff");
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().Message(), "PCRE exec error: -10");

  EXPECT_EQ(ExecErrorCount() - before, 3);
  EXPECT_THAT(hook.errors(), ElementsAre("match pattern \"a\" fail: PCRE exec error: -10",
                                         "match pattern \"a\" fail: PCRE exec error: -10",
                                         "match pattern \"a\" fail: PCRE exec error: -10"));
}

TEST(RegexExecError, CatastrophicBacktrackingHitsTheLimit) {
  HookRecorder hook;
  // The final "!" keeps `$` from matching after the run of 64 letters, so the nested repeats try
  // one way after another of splitting that run.
  Regex re = MustBuild("(a+)+$");
  std::string subject = Catastrophic();
  int64_t before = ExecErrorCount();

  // Without a limit this would run for ages; it must end with an error.
  auto with_err = re.MatchStringWithError(subject);
  ASSERT_FALSE(with_err.ok());
  const std::string msg = with_err.error().Message();
  // -8 is the match limit and -27 the JIT stack limit. Which one is hit first is left open here,
  // but the calls below must fail with the same message as this one.
  EXPECT_TRUE(msg == "PCRE exec error: -8" || msg == "PCRE exec error: -27") << msg;

  // The bool-only form answers false but still counts.
  EXPECT_FALSE(re.MatchString(subject));

  // Operations with an error path return it; buffers keep what came before.
  std::vector<int> indices = NewTemporaryIndices();
  // The 7 stands for earlier content. The very first exec fails, before any match is recorded, so
  // the list must come back unchanged.
  std::vector<int> out = {7};
  EXPECT_EQ(re.FindAllMatchedIndex(subject, indices, out).Message(), msg);
  EXPECT_THAT(out, ElementsAre(7));
  EXPECT_EQ(re.FindAllStringIndex(subject).error().Message(), msg);
  EXPECT_EQ(re.ReplaceAllString(subject, "-").error().Message(), msg);

  // Five operations, five errors: each scan returns on its first failing exec without a retry, and
  // the replacement fails while still collecting its spans.
  EXPECT_EQ(ExecErrorCount() - before, 5);
  auto seen = hook.errors();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], "match pattern \"(a+)+$\" fail: " + msg);
}

TEST(RegexExecError, ThrowingHookDoesNotBreakMatching) {
  SetExecErrorHook([](const kit::Error&) { throw std::runtime_error("observer down"); });
  Regex re = MustBuild("a");
  // If the hook's exception escaped into the match, the catch block there would answer
  // "matchString panic: observer down" instead of the PCRE code.
  EXPECT_EQ(re.MatchStringWithError("\xff").error().Message(), "PCRE exec error: -10");
  // No HookRecorder cleans up here; a throwing hook left installed would be called by later tests'
  // errors.
  SetExecErrorHook(nullptr);
}

TEST(RegexExecError, PatternWithoutCodeAnswersErrors) {
  Regex none;
  EXPECT_FALSE(none.MatchString("a"));
  // With no code pointer the match runs on a static empty pcre::Regex, which answers
  // PCRE_ERROR_NULL, -2.
  EXPECT_EQ(none.MatchStringWithError("a").error().Message(), "PCRE exec error: -2");

  Regex re = MustBuild("a");
  Regex copy = re;
  EXPECT_TRUE(copy.MatchString("a"));
  EXPECT_FALSE(re.Close());
  // Closing again is not an error: the wrapper stays allocated, and its Close does nothing once
  // the pattern is freed.
  EXPECT_FALSE(re.Close());
  // Copies share the code, so closing one closes all.
  EXPECT_EQ(copy.MatchStringWithError("a").error().Message(), "PCRE exec error: -2");
  EXPECT_EQ(copy.NumSubexp().error().Message(), "PCRE fullinfo CAPTURECOUNT error: -2");
}

// The capture scan appends groups 1..n-1 and stops after a first match that
// reaches the end of the subject.
TEST(RegexCaptureScan, Table) {
  struct Case {
    const char* pattern;
    std::string subject;
    Texts groups;
    // A flat list of start and end offsets, two integers per match. For "a*" on "baaa": empty at
    // 0, the anchored retry fails, the scan steps to 1 and finds [1,4], then one more attempt at
    // the end adds [4,4].
    std::vector<int> matched;  // FindAllMatchedIndex
  } cases[] = {
      {"(a)|(b)", "b", {"", "b"}, {0, 1}},
      {"a*", "aaa", {}, {0, 3}},
      {"a*", "baaac", {}, {0, 0, 1, 4, 4, 4, 5, 5}},
      // Only the first match is tested against the end: later ones are
      // followed by one more attempt there.
      {"a*", "baaa", {}, {0, 0, 1, 4, 4, 4}},
      {"(\\w+)=(\\w*)", "a=1 b= c=3", {"a", "1", "b", "", "c", "3"}, {0, 3, 4, 6, 7, 10}},
      // Groups after the last one that took part are not appended.
      {"(x)(y)?", "xyx", {"x", "y", "x"}, {0, 2, 2, 3}},
      {"^(.*)$", "whole", {"whole"}, {0, 5}},
      {"z", "abc", {}, {}},
      {"x*", "\xc3\xa9", {}, {0, 0, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
    Regex re = MustBuild(c.pattern);
    auto groups = re.FindAllCapturedSubstring(c.subject);
    ASSERT_TRUE(groups.ok()) << groups.error().Message();
    // Patterns without groups leave this list empty even when they match, because the whole match
    // is not appended. In "(a)|(b)" on "b", group 1 took no part but lies below group 2, so it
    // still yields an empty text.
    EXPECT_THAT(*groups, ElementsAreArray(c.groups));
    std::vector<int> indices = NewTemporaryIndices();
    std::vector<int> matched;
    EXPECT_FALSE(re.FindAllMatchedIndex(c.subject, indices, matched));
    EXPECT_THAT(matched, ElementsAreArray(c.matched));
  }
}

TEST(RegexCaptureScan, BuffersAreAppendedToAndReusable) {
  Regex re = MustBuild("(\\d+)");
  std::vector<int> indices = NewTemporaryIndices();
  // 6006 integers are room for 2002 pairs, 4004 integers, plus the last third that PCRE uses as
  // work space.
  ASSERT_EQ(indices.size(), 6006u);
  EXPECT_TRUE(std::all_of(indices.begin(), indices.end(), [](int i) { return i == 0; }));

  Texts out = {"keep"};
  EXPECT_FALSE(re.FindAllCapturedSubstringWithBuffer("1 22", indices, out));
  EXPECT_THAT(out, ElementsAre("keep", "1", "22"));
  out.clear();
  // The vector still holds offsets from the previous scan; they do no harm, since a scan reads
  // just the pairs that PCRE reports as filled.
  EXPECT_FALSE(re.FindAllCapturedSubstringWithBuffer("333", indices, out));
  EXPECT_THAT(out, ElementsAre("333"));

  // The same texts as views into the subject, with the group that took no
  // part as an empty view.
  Regex groups = MustBuild("(x)?(\\d+)");
  // A named string, because the views point into its bytes; a temporary would be gone before the
  // checks below.
  const std::string subject = "a 1 22";
  std::vector<std::string_view> views = {"keep"};
  EXPECT_FALSE(groups.FindAllCapturedSubstringWithBuffer(subject, indices, views));
  EXPECT_THAT(views, ElementsAre("keep", "", "1", "", "22"));
  // Equal addresses show that nothing was copied: "1" sits at byte 2 of the subject and "22" at
  // byte 4.
  EXPECT_EQ(views[2].data(), subject.data() + 2);
  EXPECT_EQ(views[4].data(), subject.data() + 4);
}

TEST(RegexCaptureScan, SmallVectorReportsNoRoom) {
  Regex re = MustBuild("(a)(b)");
  // Three integers hold a single pair after the work space is set aside, so the whole match fits
  // but groups 1 and 2 do not, and PCRE answers 0.
  std::vector<int> small(3);
  Texts out;
  EXPECT_EQ(re.FindAllCapturedSubstringWithBuffer("ab", small, out).Message(),
            "PCRE exec error: there is not enough room for all captured substrings");
  // An empty vector also makes PCRE answer 0 on a match. MatchString takes that as success, but a
  // scan needs the offsets and must report it.
  std::vector<int> empty;
  std::vector<int> matched;
  EXPECT_EQ(re.FindAllMatchedIndex("ab", empty, matched).Message(),
            "PCRE exec error: there is not enough room for all captured substrings");
}

TEST(RegexListScan, Table) {
  struct Case {
    const char* pattern;
    std::string subject;
    Spans spans;
  } cases[] = {
      {"a*", "aaa", {{0, 3}, {3, 3}}},
      {"a*", "baaac", {{0, 0}, {1, 4}, {4, 4}, {5, 5}}},
      {"x*", "abc", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      // An empty match before a multi-byte character steps over all of it.
      {"x*", "\xc3\xa9", {{0, 0}, {2, 2}}},
      {"x*",
       "\xe2\x82\xac"
       "a",
       {{0, 0}, {3, 3}, {4, 4}}},
      {"\\d+", "a1b22c333", {{1, 2}, {3, 5}, {6, 9}}},
      {"\\d+", "abc", {}},
      {"", "", {{0, 0}}},
      // A lazy pattern's empty match is retried as a non-empty anchored one.
      {"a*?", "aa", {{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
    Regex re = MustBuild(c.pattern);
    auto spans = re.FindAllStringIndex(c.subject);
    ASSERT_TRUE(spans.ok()) << spans.error().Message();
    // Trace of "a*?" on "aa": empty at 0, then the non-empty anchored retry gives [0,1]; an
    // ordinary search from 1 gives [1,1] and its retry [1,2]; [2,2] is empty at the end of the
    // subject, which ends the scan.
    EXPECT_THAT(*spans, ElementsAreArray(c.spans));
  }
}

TEST(RegexListScan, SubmatchListsWholeMatchThenGroups) {
  Regex re = MustBuild("(a)|(b)");
  auto all = re.FindAllStringSubmatch("b");
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(*all, ElementsAre(ElementsAre("b", "", "b")));

  re = MustBuild("(\\w)(\\d)?");
  all = re.FindAllStringSubmatch("a1 b");
  ASSERT_TRUE(all.ok());
  // The second match lists two texts, not three: group 2 took no part and no higher group did, so
  // PCRE's count stops at group 1.
  EXPECT_THAT(*all, ElementsAre(ElementsAre("a1", "a", "1"), ElementsAre("b", "b")));
}

TEST(RegexScan, GroupAboveTheVectorIsAnError) {
  // 2001 groups fit in 6006 integers; the 2002nd does not.
  std::string fits;
  std::string too_many;
  for (int i = 0; i < 2001; ++i) fits += "(a)";
  too_many = fits + "(a)";
  // One letter per group of the larger pattern, so its last group really is set. The smaller
  // pattern uses 2001 letters, and the one left over cannot match again, which gives exactly 2001
  // texts.
  const std::string subject(2002, 'a');
  const std::string room = "PCRE exec error: there is not enough room for all captured substrings";

  Regex ok = MustBuild(fits);
  auto groups = ok.FindAllCapturedSubstring(subject);
  ASSERT_TRUE(groups.ok()) << groups.error().Message();
  EXPECT_EQ(groups->size(), 2001u);

  Regex re = MustBuild(too_many);
  EXPECT_EQ(re.FindAllCapturedSubstring(subject).error().Message(), room);
  EXPECT_EQ(re.FindAllStringIndex(subject).error().Message(), room);
  EXPECT_EQ(re.FindAllStringSubmatch(subject).error().Message(), room);
  EXPECT_EQ(re.ReplaceAllString(subject, "x").error().Message(), room);
  EXPECT_TRUE(re.MatchString(subject));  // no vector: only the answer is wanted
}

TEST(RegexScan, KeepInLookbehindDoesNotLoop) {
  // \K inside a lookbehind yields matches that end where the attempt
  // started; the scan must still advance and end.
  Regex re = MustBuild("(?<=\\Ka)");
  auto spans = re.FindAllStringIndex("aaa");
  ASSERT_TRUE(spans.ok()) << spans.error().Message();
  // After [0,1] the search from 1 finds [0,1] again, ending where it began; the repeat is dropped
  // and the scan steps to 2. There it finds [1,2], steps to 3, finds [2,3] and stops at the end.
  EXPECT_THAT(*spans, ElementsAre(std::array<int, 2>{0, 1}, std::array<int, 2>{1, 2}, std::array<int, 2>{2, 3}));
  std::vector<int> indices = NewTemporaryIndices();
  std::vector<int> matched;
  EXPECT_FALSE(re.FindAllMatchedIndex("aaa", indices, matched));
  EXPECT_THAT(matched, ElementsAre(0, 1, 1, 2, 2, 3));

  // \K in a lookahead puts the start after the end.
  re = MustBuild("(?=ab\\K)");
  // The match starts at 2 and ends at 0. Such a pair has no valid length, so the scan refuses it
  // before recording.
  EXPECT_EQ(re.FindAllStringIndex("ab").error().Message(), "PCRE exec error: \\K set the match start after its end");
}

TEST(RegexReplace, Table) {
  struct Case {
    const char* pattern;
    std::string subject;
    const char* replacement;
    std::string want;
  } cases[] = {
      {"a*", "baaac", "-", "-b--c-"}, {"a*", "aaa", "-", "--"},
      {"x*", "abc", "-", "-a-b-c-"},  {"(\\d+)", "id=42", "$1", "id=$1"},  // literal: no group references
      {"\\d", "a1b2", "", "ab"},      {"z", "abc", "-", "abc"},
      {"\\s+", "a \t b", " ", "a b"}, {"x*", "\xc3\xa9", "-", "-\xc3\xa9-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
    Regex re = MustBuild(c.pattern);
    auto got = re.ReplaceAllString(c.subject, c.replacement);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // For "a*" on "baaac" the spans are [0,0], [1,4], [4,4] and [5,5]; copying "b" and "c" from
    // between them gives "-b--c-".
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RegexReplace, FuncSeesEachMatchAndCanFail) {
  Regex re = MustBuild("\\d+");
  auto got = re.ReplaceAllStringFunc("a1b22", [](std::string_view m) -> kit::Result<std::string> {
    std::string wrapped = "<";
    wrapped.append(m).append(">");
    return wrapped;
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "a<1>b<22>");

  kit::Error stop = kit::Error::New("mask fail");
  got = re.ReplaceAllStringFunc("a1b22", [&](std::string_view) -> kit::Result<std::string> { return stop; });
  ASSERT_FALSE(got.ok());
  // The callback's error is passed on as it is, without a panic prefix, so callers can still
  // recognise it with kit::Is.
  EXPECT_TRUE(kit::Is(got.error(), stop));

  got = re.ReplaceAllStringFunc("a1",
                                [](std::string_view) -> kit::Result<std::string> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(got.ok());
  // A callback that throws is treated differently from one that returns an error: the exception is
  // caught and its text put behind the operation's prefix.
  EXPECT_EQ(got.error().Message(), "replaceAllStdlib panic: boom");
}

TEST(RegexGroups, NamesAndIndices) {
  Regex re = MustBuild("(?<year>\\d{4})-(\\d\\d)");
  EXPECT_EQ(*re.NumSubexp(), 2);
  auto names = re.SubexpNames();
  ASSERT_TRUE(names.ok());
  // Names are placed by group number, not in name-table order: slot 0 is the whole match, and slot
  // 2 stays empty for the unnamed group.
  EXPECT_THAT(*names, ElementsAre("", "year", ""));
  EXPECT_EQ(*re.SubexpIndex("year"), 1);
  auto missing = re.SubexpIndex("month");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, -1);

  Regex plain = MustBuild("abc");
  EXPECT_EQ(*plain.NumSubexp(), 0);
  EXPECT_THAT(*plain.SubexpNames(), ElementsAre(""));
}

TEST(RegexConcurrency, ManyThreadsShareOnePattern) {
  // One compiled pattern, matched from several threads with their own
  // buffers; includes limit errors so each thread's JIT stack is exercised.
  Regex re = MustBuild(R"((\d{4})-(\d\d)-(\d\d) (\w+))");
  Regex bomb = MustBuild("(a+)+$");
  const std::string line = "2024-01-31 INFO started; 2024-02-01 WARN slow";
  const std::string bad = Catastrophic();
  int64_t before = ExecErrorCount();

  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // The offset vector and output list are scratch state, so each thread makes its own and
      // reuses it across rounds; just the compiled patterns are shared.
      std::vector<int> indices = NewTemporaryIndices();
      Texts out;
      for (int i = 0; i < kRounds; ++i) {
        // Results are appended, so without this the second round would compare sixteen texts with
        // the expected eight.
        out.clear();
        if (!re.FindAllCapturedSubstringWithBuffer(line, indices, out).ok() ||
            out != Texts{"2024", "01", "31", "INFO", "2024", "02", "01", "WARN"}) {
          ++wrong;
        }
        if (!re.MatchString(line)) ++wrong;
        // The limit error makes MatchString answer false, so true would be wrong here. Running it
        // every 50th round, at 0, 50 and so on to 250, keeps the costly match rare.
        if (i % 50 == 0 && bomb.MatchString(bad)) ++wrong;
      }
    });
  }
  // The threads use this function's locals by reference, so they must have ended before the totals
  // are read and the locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Eight threads with six failing matches each give 48; a lost update in the counter or an error
  // in the ordinary matches would change the sum.
  EXPECT_EQ(ExecErrorCount() - before, kThreads * (kRounds / 50));
}

}  // namespace
}  // namespace regex
