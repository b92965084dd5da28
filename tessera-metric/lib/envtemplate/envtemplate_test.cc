/*
 * Tests the expansion at three levels: Expand on single texts, NewTable on lists of entries, and
 * Init on the real process environment. NewTable's warnings are collected by Warned, and those of
 * Init by a temporary log writer.
 */
#include "lib/envtemplate/envtemplate.h"

#include <gtest/gtest.h>

#include "lib/logger/logger.h"

namespace envtemplate {
namespace {

struct Warned {
  std::vector<std::string> names;
  std::function<void(const std::string&, const kit::Error&)> fn() {
    // The callback holds a pointer to this object, which must stay in place for as long as the
    // callback is used.
    return [this](const std::string& n, const kit::Error&) { names.push_back(n); };
  }
};

TEST(EnvTemplateTest, ResolvesChainsAndStopsCycles) {
  Warned w;
  // "D" has no "=" and gets an empty value. The second E replaces the first and is split at its
  // first "=", which leaves "2=3".
  Table t = NewTable({"A=%{B}", "B=x", "C=%{A}", "D", "E=1", "E=2=3", "X=%{Y}", "Y=%{X}"}, w.fn());
  // X takes Y's text "%{X}" and Y takes X's "%{Y}" in the first pass; from then on both expand to
  // themselves.
  EXPECT_EQ(t, (Table{{"A", "x"}, {"B", "x"}, {"C", "x"}, {"D", ""}, {"E", "2=3"}, {"X", "%{X}"}, {"Y", "%{Y}"}}))
      << "a cycle ends after as many passes as entries";
  // The names in a cycle exist in the table, so a cycle is not reported as a missing variable.
  EXPECT_TRUE(w.names.empty());
}

TEST(EnvTemplateTest, KeepsWhatItCannotExpand) {
  Warned w;
  // USES first takes over the raw text of MISS and then fails on NOT_SET itself in the next pass,
  // so both are warned about, in the table's name order.
  Table t = NewTable({"BAD=%{1x}", "OPEN=a%{B", "MISS=pre %{NOT_SET} post", "USES=%{MISS}", "OK=v"}, w.fn());
  EXPECT_EQ(t.at("BAD"), "%{1x}");
  EXPECT_EQ(t.at("OPEN"), "a%{B");
  EXPECT_EQ(t.at("MISS"), "pre %{NOT_SET} post") << "kept raw, the agent goes on";
  EXPECT_EQ(t.at("USES"), "pre %{NOT_SET} post");
  EXPECT_EQ(w.names, (std::vector<std::string>{"MISS", "USES"}));
}

TEST(EnvTemplateTest, ExpandByTable) {
  const Table t{{"A", "1"}, {"b.c-d", "2"}};
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"", "", ""},
      {"plain } text", "plain } text", ""},
      {"%{A}%{b.c-d}", "12", ""},
      {"x%{A}y%{", "x1y%{", ""},
      {"%{}", "%{}", ""},
      {"%{ A}", "%{ A}", ""},
      {"%{A}%{Z}", "", "missing \"Z\" env var"},
  };
  for (const Case& c : cases) {
    kit::Result<std::string> r = Expand(t, c.in);
    EXPECT_EQ(r.ok() ? *r : std::string(), c.want) << c.in;
    EXPECT_EQ(r.error().Message(), c.err) << c.in;
  }
}

TEST(EnvTemplateTest, InitSnapshotsTheProcessEnvironment) {
  // The variables must be set before Init, which takes its snapshot once per process. An earlier
  // call from another test would leave them out.
  ASSERT_EQ(setenv("TESSERA_ENVTEMPLATE_A", "%{TESSERA_ENVTEMPLATE_B}!", 1), 0);
  ASSERT_EQ(setenv("TESSERA_ENVTEMPLATE_B", "b", 1), 0);
  ASSERT_EQ(setenv("TESSERA_ENVTEMPLATE_SECRET", "s3cr3t %{TESSERA_ENVTEMPLATE_UNSET}", 1), 0);
  std::vector<std::string> lines;
  logger::Writer prev = logger::SetWriter([&lines](std::string_view l) { lines.emplace_back(l); });
  Init();
  // The temporary writer refers to the local `lines`, so the previous writer goes back before that
  // vector is destroyed.
  logger::SetWriter(prev);
  // Other variables of the test's own environment may be reported too.
  std::string line;
  for (const std::string& l : lines) {
    if (l.find("TESSERA_ENVTEMPLATE_SECRET") != std::string::npos) line = l;
  }
  EXPECT_NE(line.find("\twarn\t"), std::string::npos) << line;
  EXPECT_NE(line.find("cannot expand \"TESSERA_ENVTEMPLATE_SECRET\" env var: missing "
                      "\"TESSERA_ENVTEMPLATE_UNSET\" env var"),
            std::string::npos)
      << line;
  for (const std::string& l : lines) EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << "values are never logged";
  EXPECT_EQ(LookupEnv("TESSERA_ENVTEMPLATE_SECRET"), "s3cr3t %{TESSERA_ENVTEMPLATE_UNSET}");
  EXPECT_EQ(LookupEnv("TESSERA_ENVTEMPLATE_A"), "b!");
  EXPECT_EQ(*ReplaceString("[%{TESSERA_ENVTEMPLATE_A}]"), "[b!]");
  EXPECT_EQ(LookupEnv("TESSERA_ENVTEMPLATE_NONE"), std::nullopt);
}

}  // namespace
}  // namespace envtemplate
