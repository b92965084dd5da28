/*
 * Checks flag parsing from argument list to stored values, leftover arguments, error texts and
 * printed help. Most cases build a fresh Fixture, whose set writes to a string stream, then parse
 * a short list and read the results through the references that registration returned.
 */
#include "kit/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kit {
namespace {

// Member order matters: the references are initialized from fs, so it must come before them, and
// out comes before fs so that it outlives the set writing to it.
struct Fixture {
  std::ostringstream out;
  FlagSet fs{"prog"};
  const bool& on = fs.Bool("on", false, "a switch");
  const int64_t& n = fs.Int("n", 7, "a number");
  const double& f = fs.Float("f", 0.5, "a fraction");
  const std::string& s = fs.String("s", "x", "a text");
  const Duration& d = fs.DurationFlag("d", std::chrono::seconds(30), "a period");
  Fixture() { fs.SetOutput(out); }
};

TEST(FlagSetTest, ParsesEveryForm) {
  Fixture fx;
  // Parsing stops at "rest", so the "-n=1" behind it is left over and n stays -12. "-s=" replaces
  // the default "x" with an empty text.
  ASSERT_FALSE(fx.fs.Parse({"-on", "--n=-12", "-f", "1e3", "-s=", "--d", "1m30s", "rest", "-n=1"}));
  EXPECT_TRUE(fx.on);
  EXPECT_EQ(fx.n, -12);
  EXPECT_EQ(fx.f, 1000);
  EXPECT_EQ(fx.s, "");
  EXPECT_EQ(fx.d, std::chrono::seconds(90));
  EXPECT_EQ(fx.fs.Args(), (std::vector<std::string>{"rest", "-n=1"}));
  // The default text was taken at registration and does not follow the parsed value.
  EXPECT_EQ(fx.fs.Lookup("n")->def_value, "7");
  EXPECT_EQ(fx.fs.Lookup("d")->def_value, "30s");
  EXPECT_EQ(fx.fs.Lookup("d")->value->String(), "1m30s");
}

TEST(FlagSetTest, DoubleDashEndsFlags) {
  Fixture fx;
  ASSERT_FALSE(fx.fs.Parse({"-n", "0x10", "--", "-on"}));
  EXPECT_EQ(fx.n, 16);
  EXPECT_FALSE(fx.on);
  EXPECT_EQ(fx.fs.Args(), std::vector<std::string>{"-on"});
}

TEST(FlagSetTest, ErrorsCarryTheUsualTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-zz"}, "flag provided but not defined: -zz"},
      {{"---n"}, "bad flag syntax: ---n"},
      {{"-="}, "bad flag syntax: -="},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-d=5"}, "invalid value \"5\" for flag -d: parse error"},
      {{"-on=yes"}, "invalid boolean value \"yes\" for -on: parse bool \"yes\" fail: invalid syntax"},
  };
  for (const Case& c : cases) {
    // A new set for each case keeps printed text and values from carrying over.
    Fixture fx;
    Error err = fx.fs.Parse(c.args);
    EXPECT_EQ(err.Message(), c.want) << c.args[0];
    EXPECT_EQ(fx.n, 7) << "a failed parse keeps the value";
    EXPECT_NE(fx.out.str().find(c.want + "\nUsage of prog:\n"), std::string::npos) << fx.out.str();
  }
}

TEST(FlagSetTest, HelpPrintsUsageThroughTheWrappedPrinter) {
  Fixture fx;
  // A copy is needed here, as SetUsage replaces the function that Usage() refers to.
  auto prev = fx.fs.Usage();
  fx.fs.SetUsage([&] {
    fx.out << "v1.2\n";
    prev();
  });
  EXPECT_TRUE(Is(fx.fs.Parse({"-help"}), ErrHelp));
  // Flags come in name order, not in order of registration. "-on" is longer than one letter, so
  // its help moves to a second line, and its false default is not shown.
  EXPECT_EQ(fx.out.str(),
            "v1.2\nUsage of prog:\n"
            "  -d\ta period (default 30s)\n"
            "  -f\ta fraction (default 0.5)\n"
            "  -n\ta number (default 7)\n"
            "  -on\n    \ta switch\n"
            "  -s\ta text (default x)\n");
}

TEST(FlagSetTest, VisitSeesOnlyTheFlagsGivenAndUintKeepsItsRange) {
  Fixture x;
  const uint64_t& u = x.fs.Uint("u", 0, "a count");
  // Both s and on are given their default values, yet Visit must report them: being given counts,
  // not being changed.
  ASSERT_FALSE(x.fs.Parse({"-s=x", "-on=false", "-u", "18446744073709551615"}));
  EXPECT_EQ(u, UINT64_MAX);
  std::vector<std::string> seen;
  x.fs.Visit([&](const Flag& f) { seen.push_back(f.name + "=" + f.value->String()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"on=false", "s=x", "u=18446744073709551615"}));
  // One above UINT64_MAX, the smallest number that no longer fits.
  EXPECT_EQ(x.fs.Parse({"-u=18446744073709551616"}).Message(),
            "invalid value \"18446744073709551616\" for flag -u: value out of range");
  EXPECT_EQ(x.fs.Parse({"-u=-1"}).Message(), "invalid value \"-1\" for flag -u: parse error");
}

TEST(ParseBoolTest, AcceptsTheTwelveTexts) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Matching is exact: mixed case such as "tRUE" and a leading space are refused.
  for (std::string_view bad : {"", "yes", "tRUE", " 1"}) EXPECT_FALSE(ParseBool(bad).ok()) << bad;
}

}  // namespace
}  // namespace kit
