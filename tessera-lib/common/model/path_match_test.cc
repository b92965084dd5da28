#include "common/model/path_match.h"

#include <gtest/gtest.h>

namespace model {
namespace {

using filepath::Flavor;

struct Case {
  const char* pattern;
  const char* name;
  bool match;
};

TEST(PathMatchTest, PosixRules) {
  const Case cases[] = {
      {"/var/log/*.log", "/var/log/a.log", true},
      {"/var/log/*.log", "/var/log/.log", true},
      {"/var/log/*.log", "/var/log/sub/a.log", false},  // "*" stays in one element
      {"/var/log/*", "/var/log/", true},
      {"/var/log/*", "/var/log", false},
      {"/var/log/?.log", "/var/log/a.log", true},
      {"/var/log/?.log", "/var/log/ab.log", false},
      {"/var/?", "/var//", false},                 // "?" never takes a separator
      {"/var/log/?.log", "/var/log/é.log", true},  // one character, two bytes
      {"/var/log/[abc].log", "/var/log/b.log", true},
      {"/var/log/[abc].log", "/var/log/d.log", false},
      {"/var/log/[^abc].log", "/var/log/d.log", true},
      {"/var/log/[^abc].log", "/var/log/a.log", false},
      {"/var/log/[a-c0-9]x", "/var/log/7x", true},
      {"/var/log/[a-c0-9]x", "/var/log/dx", false},
      {"/logs/app[[]1].log", "/logs/app[1].log", true},  // an escaped bracket
      {"/logs/a\\*b", "/logs/a*b", true},
      {"/logs/a\\*b", "/logs/axb", false},
      {"/logs/[\\]]", "/logs/]", true},
      {"/a/*x*y", "/a/1x2x3y", true},  // backtracking of the last star
      {"/a/*x*y", "/a/1x2x3y/", false},
      {"/a/*/b/*.log", "/a/1/b/c.log", true},
      {"*/b", "a/c/b", false},
      {"/Logs/a", "/logs/a", false},  // letters agree in case
      {"", "", true},
      {"", "/a", false},
      {"/a/**", "/a/b/c", false},  // "**" is two stars, not recursion
      // Malformed patterns never match, not even names they would cover.
      {"/logs/[a", "/logs/[a", false},
      {"/logs/[]a]", "/logs/]", false},
      {"/logs/[-a]", "/logs/-", false},
      {"/logs/[a-]", "/logs/a", false},
      {"/logs/x\\", "/logs/x\\", false},
      {"/logs/*[", "/logs/a[", false},
      {"/logs/[^]", "/logs/a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathMatch(Flavor::kPosix, c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
  }
  EXPECT_FALSE(ValidPathPattern(Flavor::kPosix, "/a/[b"));
  EXPECT_TRUE(ValidPathPattern(Flavor::kPosix, "/a/[b]/*"));
}

TEST(PathMatchTest, WindowsRules) {
  const Case cases[] = {
      {"C:\\logs\\*.log", "C:\\logs\\app.log", true},
      {"C:\\logs\\*.log", "C:\\logs\\sub\\app.log", false},
      {"C:\\logs\\app.log", "C:\\logs\\app.log", true},
      {"C:\\logs\\?pp.log", "C:\\logs\\app.log", true},
      {"C:\\logs\\app[[]1].log", "C:\\logs\\app[1].log", true},
      {"C:\\logs\\*", "C:\\logs\\a\\b", false},
      // The backslash separates and escapes nothing; "/" is an ordinary
      // character to the matcher.
      {"C:\\logs\\*.log", "C:\\logs\\a/b.log", true},
      {"C:\\logs\\*.log", "C:\\logs/a.log", false},
      {"c:\\logs\\a.log", "C:\\logs\\a.log", false},
      {"C:\\logs\\[a\\]", "C:\\logs\\a", true},  // a backslash is a class member; "]" closes
      {"C:\\logs\\x\\", "C:\\logs\\x\\", true},  // a trailing backslash is a separator
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathMatch(Flavor::kWindows, c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
  }
}

}  // namespace
}  // namespace model
