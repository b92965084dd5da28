/*
 * Runs match and replace templates through tables of inputs and expected results. The match table
 * also checks the list left behind by a failed match, which shows how far the walk got. The
 * replace table expands against one fixed list of three matches.
 */
#include "lib/promrelabel/graphite.h"

#include <gtest/gtest.h>

namespace promrelabel {
namespace {

using Strings = std::vector<std::string>;

TEST(GraphiteMatchTemplateTest, MatchesByTable) {
  struct Case {
    std::string tmpl, name;
    bool ok;
    Strings matches;
  } cases[] = {
      {"foo.*.baz", "foo.bar.baz", true, {"foo.bar.baz", "bar"}},
      {"foo.*.baz", "foo.b.r.baz", false, {"foo.b.r.baz"}},
      {"foo.*", "foo.bar", true, {"foo.bar", "bar"}},
      {"foo.*", "foo.bar.x", false, {"foo.bar.x"}},
      {"*.*.baz", "a.b.baz", true, {"a.b.baz", "a", "b"}},
      {"foo.*.baz", "foo.bar.qux", false, {"foo.bar.qux"}},  // rejected before the walk
      {"foo.*.baz", "foo..baz", true, {"foo..baz", ""}},     // a star may match nothing
      {"foo.*.baz", "xfoo.bar.baz", false, {"xfoo.bar.baz"}},
      {"*_total", "a.b_total", false, {"a.b_total"}},
      {"*.x", "a.x.x", false, {"a.x.x", "a"}},  // the first occurrence is taken
      {"foo", "foo", true, {"foo"}},
      {"foo", "foo.bar", false, {"foo.bar"}},
      {"", "", true, {""}},
      {"", "x", false, {"x"}},
  };
  for (const Case& c : cases) {
    kit::Result<GraphiteMatchTemplate> t = GraphiteMatchTemplate::New(c.tmpl);
    ASSERT_TRUE(t.ok()) << c.tmpl;
    Strings m;
    EXPECT_EQ(t->Match(&m, c.name), c.ok) << c.tmpl << " on " << c.name;
    // Compared after failures too: "foo.*.baz" on "foo.b.r.baz" leaves only the name, because the
    // star's text "b.r" is refused before it is appended.
    EXPECT_EQ(m, c.matches) << c.tmpl << " on " << c.name;
    EXPECT_EQ(t->String(), c.tmpl);
  }
  // The dot between the stars is a literal of its own, which is why this template is accepted
  // while "a.**" is not.
  EXPECT_EQ(GraphiteMatchTemplate::New("*.*.baz")->parts(), (Strings{"*", ".", "*", ".baz"}));
  EXPECT_EQ(GraphiteMatchTemplate::New("a.**").error().Message(),
            "cannot parse graphite match template \"a.**\": two stars side by side");
}

TEST(GraphiteReplaceTemplateTest, ExpandsByTable) {
  // Valid references are 0 to 2, so "$5" in the table stays as written.
  const Strings matches{"foo.bar.baz", "bar", "baz"};
  struct Case {
    std::string tmpl, want;
  } cases[] = {
      {"job_$1", "job_bar"}, {"${1}_${2}", "bar_baz"},
      {"$0", "foo.bar.baz"}, {"x$5y", "x$5y"},
      {"$$1", "$1"},         {"$", "$"},
      {"${1", "${1"},        {"plain", "plain"},
      {"$2$1", "bazbar"},    {"", ""},
  };
  for (const Case& c : cases) {
    GraphiteReplaceTemplate t = GraphiteReplaceTemplate::New(c.tmpl);
    // The text already in place shows that Expand appends and does not overwrite.
    std::string out = "pre:";
    t.Expand(&out, matches);
    EXPECT_EQ(out, "pre:" + c.want) << c.tmpl;
    EXPECT_EQ(t.String(), c.tmpl);
  }
  GraphiteLabelRule r{GraphiteReplaceTemplate::New("job_$1"), "job"};
  EXPECT_EQ(r.String(), "replaceTemplate=job_$1, targetLabel=job");
}

}  // namespace
}  // namespace promrelabel
