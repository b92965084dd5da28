#include "regex/pcre/pcre.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace regex::pcre {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

Regex MustBuild(std::string_view pattern, int study_flags = PCRE_STUDY_JIT_COMPILE) {
  auto re = Compile(pattern, PCRE_UTF8);
  EXPECT_TRUE(re.ok()) << re.error().Message();
  EXPECT_FALSE(re->Study(study_flags)) << pattern;
  return std::move(*re);
}

TEST(PcreCompile, ErrorsCarryPcreMessageAndOffset) {
  auto re = Compile("ab(c", PCRE_UTF8);
  ASSERT_FALSE(re.ok());
  EXPECT_EQ(re.error().Message(), "PCRE compile error: missing ) at offset: 4");

  re = Compile("a{2,1}", PCRE_UTF8);
  ASSERT_FALSE(re.ok());
  EXPECT_THAT(re.error().Message(), StartsWith("PCRE compile error: numbers out of order"));
}

TEST(PcreCompile, PatternWithNulIsRefusedNotTruncated) {
  // Read as a C string, "ab\0|" would compile as "ab" and match far less
  // than the rule author wrote; refuse it instead.
  auto re = Compile(std::string_view("ab\0|x", 5), PCRE_UTF8);
  ASSERT_FALSE(re.ok());
  EXPECT_EQ(re.error().Message(), "PCRE compile error: pattern holds a NUL byte at offset: 2");
}

TEST(PcreRegex, StudyTwiceFails) {
  Regex re = MustBuild("a+b");
  EXPECT_EQ(re.Study(PCRE_STUDY_JIT_COMPILE).Message(), "PCRE study error: already studied");
}

TEST(PcreRegex, ExecPassesBytesAndVectorThrough) {
  Regex re = MustBuild("b(c)?");
  std::vector<int> v(30, 0);
  // A zero byte inside the subject is ordinary data.
  std::string subject("a\0bc", 4);
  EXPECT_EQ(re.Exec(subject, 0, 0, v), 2);
  EXPECT_THAT(std::vector<int>(v.begin(), v.begin() + 4), ElementsAre(2, 4, 3, 4));

  EXPECT_EQ(re.Exec("xyz", 0, 0, v), PCRE_ERROR_NOMATCH);
  // No vector: a match answers 0.
  EXPECT_EQ(re.Exec("abc", 0, 0, {}), 0);
  // An empty subject is valid even though string_view has no data.
  EXPECT_EQ(re.Exec(std::string_view(), 0, 0, v), PCRE_ERROR_NOMATCH);
  EXPECT_EQ(re.Exec("abc", 7, 0, v), PCRE_ERROR_BADOFFSET);
  EXPECT_EQ(re.Exec("\xff", 0, 0, v), PCRE_ERROR_BADUTF8);
}

TEST(PcreRegex, GroupInformation) {
  Regex re = MustBuild(R"((?<year>\d{4})-(\d\d)-(?<day>\d\d))");
  EXPECT_EQ(*re.CaptureCount(), 3);
  auto infos = re.CaptureInfos();
  ASSERT_TRUE(infos.ok());
  // The name table is sorted by name.
  EXPECT_THAT(*infos, ElementsAre(CaptureInfo{"day", 3}, CaptureInfo{"year", 1}));
  EXPECT_EQ(*re.GetStringNumber("year"), 1);
  EXPECT_EQ(*re.GetStringNumber("day"), 3);
  EXPECT_EQ(*re.GetStringNumber("month"), -1);
  // A NUL byte must not shorten the name to one that exists.
  EXPECT_EQ(*re.GetStringNumber(std::string_view("year\0x", 6)), -1);

  Regex plain = MustBuild("abc");
  EXPECT_EQ(*plain.CaptureCount(), 0);
  EXPECT_TRUE(plain.CaptureInfos()->empty());
}

TEST(PcreRegex, CloseIsIdempotentAndLeavesACleanState) {
  Regex re = MustBuild("a");
  re.Close();
  re.Close();
  EXPECT_TRUE(re.closed());
  EXPECT_EQ(re.Exec("a", 0, 0, {}), PCRE_ERROR_NULL);
  EXPECT_EQ(re.CaptureCount().error().Message(), "PCRE fullinfo CAPTURECOUNT error: -2");
  EXPECT_EQ(re.CaptureInfos().error().Message(), "PCRE fullinfo NAMECOUNT error: -2");
  EXPECT_EQ(re.GetStringNumber("x").error().Message(), "PCRE get_stringnumber error: -2");
}

TEST(PcreRegex, MoveTransfersOwnership) {
  Regex a = MustBuild("x+");
  a.SetExecLimits(1000, 100);
  Regex b(std::move(a));
  EXPECT_TRUE(a.closed());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.Exec("axx", 0, 0, {}), 0);
  Regex c;
  c = std::move(b);
  EXPECT_EQ(c.Exec("axx", 0, 0, {}), 0);
}

TEST(PcreRegex, MatchLimitStopsBacktrackingUnderJit) {
  Regex re = MustBuild("(a+)+$");
  re.SetExecLimits(100000, 1000);
  std::string subject(40, 'a');
  subject += '!';
  int rc = re.Exec(subject, 0, 0, {});
  EXPECT_TRUE(rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_JIT_STACKLIMIT) << rc;
}

TEST(PcreRegex, RecursionLimitBoundsTheInterpreter) {
  // Without JIT code the interpreter recurses once per repetition of the
  // group; the limit turns deep recursion into an error, not a stack
  // overflow.
  Regex re = MustBuild("(?:a|b)*c", 0);
  re.SetExecLimits(10'000'000, 200);
  std::string subject(5000, 'a');
  EXPECT_EQ(re.Exec(subject, 0, 0, {}), PCRE_ERROR_RECURSIONLIMIT);
  EXPECT_EQ(re.Exec("abac", 0, 0, {}), 0);
}

TEST(PcreRegex, LimitsSetBeforeStudyCarryOver) {
  auto compiled = Compile("(a+)+$", PCRE_UTF8);
  ASSERT_TRUE(compiled.ok());
  Regex re = std::move(*compiled);
  re.SetExecLimits(50000, 1000);
  ASSERT_FALSE(re.Study(PCRE_STUDY_JIT_COMPILE));
  std::string subject(40, 'a');
  subject += '!';
  int rc = re.Exec(subject, 0, 0, {});
  EXPECT_TRUE(rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_JIT_STACKLIMIT) << rc;
}

TEST(PcreRegex, JitStackIsLargerThanPcreDefault) {
  // A group repeated over a long subject needs far more than PCRE's 32 KiB
  // built-in JIT stack; with the per-thread stack it matches.
  Regex re = MustBuild("^(?:(a)|b)*$");
  re.SetExecLimits(10'000'000, 5000);
  std::string subject;
  for (int i = 0; i < 5000; ++i) subject += "ab";
  EXPECT_EQ(re.Exec(subject, 0, 0, {}), 0);

  Regex plain = MustBuild("^(?:(a)|b)*$");
  EXPECT_EQ(plain.Exec(subject, 0, 0, {}), PCRE_ERROR_JIT_STACKLIMIT);
}

}  // namespace
}  // namespace regex::pcre
