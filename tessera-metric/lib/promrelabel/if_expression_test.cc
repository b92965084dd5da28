/*
 * Covers conditions from selector text to match result, through direct parsing as well as YAML and
 * JSON. Tables pair each input with a match result or an exact error message, and accepted forms
 * are written out and read back to compare their texts. The last test evaluates one shared
 * expression from several tasks at once.
 */
#include "lib/promrelabel/if_expression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/tasks.h"

namespace promrelabel {
namespace {

// Keeps the order of the pairs and any duplicates, which the cases with repeated labels depend on.
LabelList L(std::vector<std::pair<std::string, std::string>> kv) {
  LabelList out;
  for (auto& [k, v] : kv) out.push_back({k, v});
  return out;
}

TEST(IfExpressionTest, MatchesLabelSets) {
  const LabelList up_job = L({{"__name__", "up"}, {"job", "node"}, {"instance", "10.0.0.1:9100"}});
  const LabelList no_name = L({{"a", "1"}});
  // An equality filter for "a" passes over "b" and still finds its value in the second entry.
  const LabelList two_jobs = L({{"job", "b"}, {"job", "a"}});
  // Equality stops at the first name, "x", so `up` fails here, while a pattern goes on to the
  // second name and matches.
  const LabelList two_names = L({{"__name__", "x"}, {"__name__", "up"}});
  struct Case {
    std::string selector;
    LabelList labels;
    bool want;
  };
  // A name before the braces applies to each or-group: up{a='1' or b='2'} fails on b="2" alone and
  // holds once the name is "up".
  const std::vector<Case> cases = {
      {"up", up_job, true},
      {"{__name__='up'}", up_job, true},
      {"down", up_job, false},
      {"up{job='node',instance=~'10[.].*'}", up_job, true},
      {"up{job='node',instance!~'10[.].*'}", up_job, false},
      {"{job=\"node\"}", up_job, true},
      {"{job=`node`}", up_job, true},
      // A label that is absent reads as the empty value.
      {"{job='a'}", no_name, false},
      {"{job=''}", no_name, true},
      {"{job!='a'}", no_name, true},
      {"{job=~''}", no_name, true},
      {"{job=~'.+'}", no_name, false},
      // The metric name does not: an absent one is never equal, but a
      // pattern is tried on the empty text.
      {"{__name__=''}", no_name, false},
      {"{__name__=~''}", no_name, true},
      {"{__name__=~'.*'}", no_name, true},
      {"{__name__!=''}", no_name, true},
      // Repeated labels: any one may match, but only the first name counts
      // for equality.
      {"{job='a'}", two_jobs, true},
      {"{job!='a'}", two_jobs, false},
      {"up", two_names, false},
      {"{__name__=~'up'}", two_names, true},
      // Or-groups.
      {"{a='1' or b='2'}", L({{"b", "2"}}), true},
      {"{a='1' or b='2'}", L({{"a", "1"}}), true},
      {"{a='1' or b='2'}", L({{"a", "2"}, {"b", "1"}}), false},
      {"up{a='1' or b='2'}", L({{"b", "2"}}), false},
      {"up{a='1' or b='2'}", L({{"__name__", "up"}, {"b", "2"}}), true},
  };
  for (const auto& c : cases) {
    IfExpression ie;
    // An error converts to true, so ASSERT_FALSE means that parsing succeeded.
    ASSERT_FALSE(ie.Parse(c.selector)) << c.selector;
    EXPECT_EQ(ie.Match(c.labels), c.want) << c.selector;
    // The text comes back exactly as given, with its own style of quotes.
    EXPECT_EQ(ie.String(), c.selector);
  }
}

TEST(IfExpressionTest, ParseErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The selectors inside the messages have double quotes although the inputs use single ones,
  // because they are printed from the parsed expression and not from the input.
  const std::vector<Case> cases = {
      {"rate(up)", "expecting series selector; got \"rate(up)\""},
      {"1", "expecting series selector; got \"1\""},
      {"up + 1", "expecting series selector; got \"up + 1\""},
      {"{a=~'('}",
       "cannot parse series selector: cannot parse {a=~\"(\"}: cannot parse regexp for a=~\"(\": "
       "error parsing regexp: missing closing ): `(`"},
      {"up{a=~'x' or b=~'[a'}",
       "cannot parse series selector: cannot parse up{a=~\"x\" or b=~\"[a\"}: cannot parse regexp for b=~\"[a\": "
       "error parsing regexp: missing closing ]: `[a`"},
  };
  for (const auto& c : cases) {
    IfExpression ie;
    // Gives the expression a known content first, so that the check after the failed parse has
    // something to compare.
    ASSERT_FALSE(ie.Parse("keep")) << c.text;
    kit::Error err = ie.Parse(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(ie.String(), "keep") << "a failed parse changes nothing";
  }
  // For plain syntax errors only the failure is checked, not the wording.
  for (const std::string bad : {"", "{", "up{a}", "up{a='1'", "{a='1' b='2'}", "up{a=\"\\q\"}"}) {
    IfExpression ie;
    EXPECT_TRUE(ie.Parse(bad)) << bad;
  }
}

TEST(IfExpressionTest, AbsentAndEmptyMatchEverything) {
  const LabelList labels = L({{"a", "1"}});
  // The casts choose between the two pointer overloads; a bare nullptr would be ambiguous.
  EXPECT_TRUE(Match(static_cast<const IfExpression*>(nullptr), labels));
  EXPECT_TRUE(Match(static_cast<const IfExpressionItem*>(nullptr), labels));
  EXPECT_EQ(String(static_cast<const IfExpression*>(nullptr)), "{}");
  EXPECT_EQ(String(static_cast<const IfExpressionItem*>(nullptr)), "");
  IfExpression empty;
  // An empty list is valid input and leaves no selectors, so the expression matches like an absent
  // one.
  ASSERT_FALSE(empty.UnmarshalYAML(YAML::Load("[]")));
  EXPECT_TRUE(empty.Match(labels));
}

TEST(IfExpressionTest, YAMLAndJSONForms) {
  const LabelList labels = L({{"__name__", "up"}, {"job", "b"}});
  struct Case {
    std::string yaml;
    std::string error;  // empty: parses
    bool match;
    std::string json;
  };
  // The labels are the name "up" and job "b". The list with `down` matches through its second
  // selector alone, and the list of one is written back as a bare text.
  const std::vector<Case> cases = {
      {"up", "", true, "\"up\""},
      {"\"{job='b'}\"", "", true, "\"{job='b'}\""},
      {"[down, '{job=\"b\"}']", "", true, "[\"down\",\"{job=\\\"b\\\"}\"]"},
      {"[down]", "", false, "\"down\""},
      {"[up, 1]", "unexpected `match` item type; got 1; want string", false, ""},
      {"{a: b}", "unexpected `match` type; got map{a: b}; want string or an array of strings", false, ""},
      {"1", "unexpected `match` type; got 1; want string or an array of strings", false, ""},
      {"'rate(x)'", "unexpected `match` option: expecting series selector; got \"rate(x)\"", false, ""},
      {"['x', 'f(y)']", "unexpected `match` item: expecting series selector; got \"f(y)\"", false, ""},
  };
  for (const auto& c : cases) {
    IfExpression ie;
    kit::Error err = ie.UnmarshalYAML(YAML::Load(c.yaml));
    if (!c.error.empty()) {
      ASSERT_TRUE(err) << c.yaml;
      EXPECT_EQ(err.Message(), c.error);
      // A rejected form has nothing to match or to write back.
      continue;
    }
    ASSERT_FALSE(err) << c.yaml << ": " << err.Message();
    EXPECT_EQ(ie.Match(labels), c.match) << c.yaml;
    auto js = ie.MarshalJSON();
    ASSERT_TRUE(js.ok());
    EXPECT_EQ(*js, c.json);
    // Both forms read back into the same expression.
    IfExpression from_json;
    ASSERT_FALSE(from_json.UnmarshalJSON(*js)) << *js;
    EXPECT_EQ(from_json.String(), ie.String());
    IfExpression from_yaml;
    ASSERT_FALSE(from_yaml.UnmarshalYAML(ie.MarshalYAML()));
    EXPECT_EQ(from_yaml.String(), ie.String());
  }
  IfExpression ie;
  // Valid JSON with an item of the wrong type fails at the type check; the truncated list below it
  // fails earlier, as invalid JSON.
  EXPECT_TRUE(ie.UnmarshalJSON("[\"up\", 2]"));
  EXPECT_TRUE(ie.UnmarshalJSON("[\"up\""));
  auto empty = IfExpression().MarshalJSON();
  ASSERT_TRUE(empty.ok());
  // An empty expression yields no bytes at all, not a JSON null or an empty list.
  EXPECT_EQ(*empty, "");

  IfExpressionItem item;
  ASSERT_FALSE(item.UnmarshalYAML(YAML::Load("up{a=\"<&>\"}")));
  EXPECT_EQ(*item.MarshalJSON(), "\"up{a=\\\"\\u003c\\u0026\\u003e\\\"}\"");
  EXPECT_EQ(item.UnmarshalYAML(YAML::Load("'f(x)'")).Message(),
            "cannot parse `if` series selector: expecting series selector; got \"f(x)\"");
  // A single item takes one text only, so a list is refused even when its sole entry is a valid
  // selector.
  EXPECT_TRUE(item.UnmarshalYAML(YAML::Load("[up]")));
  EXPECT_TRUE(item.UnmarshalJSON("1"));
  ASSERT_FALSE(item.UnmarshalJSON("\"down\""));
  // The item is still usable after the failed attempts and takes the new selector.
  EXPECT_EQ(item.String(), "down");
}

TEST(IfExpressionTest, SharedAcrossTasks) {
  IfExpression ie;
  ASSERT_FALSE(ie.Parse("{job=~'n[a-z]+[0-9]'}"));
  std::vector<kit::Task> tasks;
  for (int t = 0; t < 4; ++t) {
    // The expression is shared by reference while `t` is copied, as the loop variable changes
    // before a task may run.
    tasks.push_back(kit::Go("test/if", [&ie, t] {
      for (int i = 0; i < 300; ++i) {
        // The pattern must fit the whole value and allows one digit, so node0 to node9 match and
        // node10 to node19 do not. With t=3, i=5 gives node8 and true, while i=12 gives node15 and
        // false.
        EXPECT_EQ(ie.Match(L({{"job", "node" + std::to_string((i + t) % 20)}})), (i + t) % 20 < 10);
      }
    }));
  }
  // Joining here keeps the shared expression alive until every task has finished with it.
  for (const kit::Task& task : tasks) task.Join();
}

}  // namespace
}  // namespace promrelabel
