/*
 * Runs relabeling rules written as YAML text over small label lists and compares the printed
 * outcome with an expected string. MustParse turns the text into a ParsedConfigs, L builds the
 * input, and Apply or ApplyDebug yields the list that LabelsToString prints. One table-driven test
 * covers the actions; the others cover refused configs, the debug trace with the text form, and
 * one config used by several tasks at once. As the comparisons are on printed text, they also fix
 * how labels are ordered, quoted and named in the output.
 */
#include "lib/promrelabel/relabel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/tasks.h"

namespace promrelabel {
namespace {

// Keeps the order of the pairs and neither sorts nor drops any. An entry such as {"a", ""}
// therefore reaches Apply as a real label, which lets the cases with empty values show that it is
// removed there.
LabelList L(std::vector<std::pair<std::string, std::string>> kv) {
  LabelList out;
  for (auto& [k, v] : kv) out.push_back({k, v});
  return out;
}

// A fatal assertion cannot be used in a function that returns a value, so a failed parse is
// recorded with EXPECT_TRUE and the caller goes on with an empty ParsedConfigs instead of
// dereferencing an error.
ParsedConfigs MustParse(const std::string& yaml) {
  auto pcs = ParseRelabelConfigsData(yaml);
  EXPECT_TRUE(pcs.ok()) << yaml << ": " << pcs.error().Message();
  return pcs.ok() ? std::move(*pcs) : ParsedConfigs();
}

TEST(RelabelTest, Actions) {
  struct Case {
    std::string rules;
    LabelList in;
    std::string want;  // LabelsToString of the result
  };
  // The names are out of order here while the expected strings list a, b, job, so a case that
  // keeps the whole list checks the ordering too.
  const LabelList up = L({{"__name__", "up"}, {"job", "node"}, {"a", "x"}, {"b", "y"}});
  // Some results turn on small rules. A regex has to match the whole joined value: 'n' does not
  // keep job="node", but 'no.*' does. Missing sources count as empty, so [m, n] joins to ";". In a
  // replacement, '$1x' asks for a capture named "1x", which does not exist, so the value is empty
  // and c vanishes; '${1}x' gives "dex". A replace whose regex does not match leaves the list
  // alone.
  const std::vector<Case> cases = {
      // keep / drop, with and without an expression and a condition.
      {"- action: keep", up, R"(up{a="x",b="y",job="node"})"},
      {"- action: drop", up, "{}"},
      {"- {action: keep, if: 'up{job=\"other\"}'}", up, "{}"},
      {"- {action: drop, if: 'up{job=\"other\"}'}", up, R"(up{a="x",b="y",job="node"})"},
      {"- {action: drop, if: 'up{job=\"node\"}'}", up, "{}"},
      {"- {action: keep, source_labels: [job], regex: 'no.*'}", up, R"(up{a="x",b="y",job="node"})"},
      {"- {action: keep, source_labels: [job], regex: 'n'}", up, "{}"},
      {"- {action: drop, source_labels: [a, b], regex: 'x;y'}", up, "{}"},
      // replace: joined sources, "$1", constants, capture targets.
      {"- {source_labels: [a, b], target_label: c}", up, R"(up{a="x",b="y",c="x;y",job="node"})"},
      {"- {source_labels: [m, n], target_label: c}", up, R"(up{a="x",b="y",c=";",job="node"})"},
      {"- {source_labels: [a, b], separator: '', target_label: c, replacement: 'v-$1'}", up,
       R"(up{a="x",b="y",c="v-xy",job="node"})"},
      {"- {target_label: job, replacement: fixed}", up, R"(up{a="x",b="y",job="fixed"})"},
      {"- {source_labels: [job], regex: 'zzz', target_label: c, replacement: fixed}", up,
       R"(up{a="x",b="y",job="node"})"},
      {"- {source_labels: [job], regex: 'n(o)(?P<rest>.*)', target_label: c, replacement: '${1}x$rest$$'}", up,
       R"(up{a="x",b="y",c="oxde$",job="node"})"},
      {"- {source_labels: [job], regex: '(.*)', target_label: 'l_$1', replacement: v}", up,
       R"(up{a="x",b="y",job="node",l_node="v"})"},
      {"- {source_labels: [job], regex: 'no(.*)', target_label: c, replacement: '$1x'}", up,
       R"(up{a="x",b="y",job="node"})"},
      {"- {source_labels: [job], regex: 'no(.*)', target_label: c, replacement: '${1}x'}", up,
       R"(up{a="x",b="y",c="dex",job="node"})"},
      {"- {target_label: c, replacement: '{{job}}-{{a}}-{{none}}'}", up, R"(up{a="x",b="y",c="node-x-",job="node"})"},
      {"- {target_label: job, replacement: ''}", up, R"(up{a="x",b="y"})"},
      // replace_all, labelmap, labelmap_all, labeldrop, labelkeep.
      {"- {action: replace_all, source_labels: [v], target_label: v, regex: '-', replacement: _}", L({{"v", "a-b-c"}}),
       R"({v="a_b_c"})"},
      {"- {action: replace_all, source_labels: [v], target_label: w, regex: '-', replacement: _}", L({{"v", "abc"}}),
       R"({v="abc"})"},
      {"- {action: replace_all, source_labels: [v], target_label: v, regex: 'b*', replacement: '<$0>'}",
       L({{"v", "abc"}}), R"({v="<>a<b>c<>"})"},
      {"- {action: labelmap, regex: '__meta_(.+)'}", L({{"__meta_x", "1"}, {"__meta_", "2"}}),
       R"({__meta_="2",__meta_x="1",x="1"})"},
      {"- {action: labelmap, regex: 'a(.*)', replacement: 'z$1'}", L({{"ab", "1"}, {"b", "2"}}),
       R"({ab="1",b="2",zb="1"})"},
      {"- {action: labelmap, regex: 'ab', replacement: 'c'}", L({{"ab", "1"}}), R"({ab="1",c="1"})"},
      {"- {action: labelmap_all, regex: '[.-]', replacement: _}", L({{"a.b", "1"}, {"a-b", "2"}}),
       R"({a_b="1",a_b="2"})"},
      {"- {action: labeldrop, regex: 'a|b'}", up, R"(up{job="node"})"},
      {"- {action: labelkeep, regex: '__name__|a'}", up, R"(up{a="x"})"},
      // hashmod: XXH64 of the joined text (xxhsum -H64 of "a;b" is ede028f38e3f9c9a).
      {"- {action: hashmod, source_labels: [v, w], target_label: h, modulus: 1000}", L({{"v", "a"}, {"w", "b"}}),
       R"({h="274",v="a",w="b"})"},
      {"- {action: hashmod, source_labels: [v], target_label: h, modulus: 10}", L({{"v", "node-1"}}),
       R"({h="5",v="node-1"})"},
      {"- {action: hashmod, source_labels: [v], target_label: h, modulus: 1}", L({{"v", "node-1"}}),
       R"({h="0",v="node-1"})"},
      // The equality and containment tests.
      {"- {action: keep_if_equal, source_labels: [a, c]}", L({{"a", "1"}, {"c", "1"}}), R"({a="1",c="1"})"},
      {"- {action: keep_if_equal, source_labels: [a, c]}", L({{"a", "1"}, {"c", "2"}}), "{}"},
      {"- {action: drop_if_equal, source_labels: [a, c]}", L({{"a", "1"}, {"c", "1"}}), "{}"},
      {"- {action: keep_if_contains, source_labels: [a], target_label: t}", L({{"a", "b"}, {"t", "abc"}}),
       R"({a="b",t="abc"})"},
      {"- {action: keep_if_contains, source_labels: [a], target_label: t}", L({{"a", "x"}, {"t", "abc"}}), "{}"},
      {"- {action: keep_if_contains, source_labels: [none], target_label: t}", L({{"t", "q"}}), R"({t="q"})"},
      {"- {action: drop_if_contains, source_labels: [a], target_label: t}", L({{"a", "b"}, {"t", "abc"}}), "{}"},
      {"- {action: keepequal, source_labels: [a], target_label: t}", L({{"a", "1"}, {"t", "1"}}), R"({a="1",t="1"})"},
      {"- {action: keepequal, source_labels: [a], target_label: t}", L({{"a", ""}, {"b", "1"}}), R"({b="1"})"},
      {"- {action: keepequal, source_labels: [a], target_label: t}", L({{"a", "1"}}), "{}"},
      {"- {action: dropequal, source_labels: [a], target_label: t}", L({{"a", "1"}, {"t", "1"}}), "{}"},
      // Case changes and graphite.
      {"- {action: lowercase, source_labels: [a], target_label: l}", L({{"a", "ÀbC"}}), R"({a="ÀbC",l="àbc"})"},
      {"- {action: uppercase, source_labels: [a], target_label: a}", L({{"a", "àbc"}}), R"({a="ÀBC"})"},
      {"- {action: graphite, match: 'foo.*.baz', labels: {__name__: 'foo_$1', job: 'j-$0'}}",
       L({{"__name__", "foo.bar.baz"}}), R"(foo_bar{job="j-foo.bar.baz"})"},
      {"- {action: graphite, match: 'foo.*.baz', labels: {__name__: 'foo_$1'}}", L({{"__name__", "x.bar.baz"}}),
       "x.bar.baz"},
      // A list stops at a removal; empty labels go at the end.
      {"- action: drop\n- {target_label: c, replacement: v}", up, "{}"},
      {"- {target_label: c, replacement: v}\n- {target_label: a, replacement: ''}", up,
       R"(up{b="y",c="v",job="node"})"},
      {"[]", L({{"a", ""}, {"b", "1"}}), R"({b="1"})"},
  };
  // Each case runs twice, from offset 0 and then behind a head of two labels, and both runs must
  // print the same text.
  for (const auto& c : cases) {
    const ParsedConfigs pcs = MustParse(c.rules);
    EXPECT_EQ(LabelsToString(pcs.Apply(c.in, 0)), c.want) << c.rules;
    // The caller's head stays as it is and is not seen by the rules.
    LabelList with_head = L({{"a", "head"}, {"__name__", "head"}});
    // The head reuses the names a and __name__, which many rules read or change. If a rule looked
    // before the offset, labeldrop with 'a|b' would take the head's a away, and the checks below
    // would fail.
    with_head.insert(with_head.end(), c.in.begin(), c.in.end());
    LabelList out = pcs.Apply(with_head, 2);
    // Guards the two index reads and the begin() + 2 below. After a drop the list still holds the
    // head, so its size is 2 and the tail prints as "{}".
    ASSERT_GE(out.size(), 2u) << c.rules;
    EXPECT_EQ(out[0].Value, "head");
    EXPECT_EQ(out[1].Value, "head");
    EXPECT_EQ(LabelsToString(LabelList(out.begin() + 2, out.end())), c.want) << c.rules << " (offset 2)";
  }
}

TEST(RelabelTest, ConfigErrors) {
  // Most entries lack something their action needs: hashmod has no modulus, keep_if_equal has a
  // single source label, replace_all has no sources, replace has no target, graphite has no
  // labels, and a regex stands without source_labels. The rest have an unknown action or key, an
  // unclosed group, a function call where a selector belongs, or a map where a list of rules is
  // expected.
  const std::vector<std::string> bad = {
      "- action: nope",
      "- {action: hashmod, source_labels: [a], target_label: b}",
      "- {action: keep_if_equal, source_labels: [a]}",
      "- {action: replace_all, target_label: b}",
      "- {action: replace}",
      "- {action: graphite, match: 'a.*'}",
      "- {action: keep, source_labels: [a], regex: '('}",
      "- {action: keep, if: 'f(x)'}",
      "- {action: keep, extra: 1}",
      "- {action: keep, regex: 'a'}",
      "{a: b}",
  };
  for (const auto& rules : bad) EXPECT_FALSE(ParseRelabelConfigsData(rules).ok()) << rules;
  // The message counts rules from 1, so the first one in the list is #1.
  EXPECT_EQ(ParseRelabelConfigsData("- action: nope").error().Message(),
            "cannot parse relabel config #1: unknown `action` \"nope\"");
}

TEST(RelabelTest, DebugStepsAndTextForm) {
  const ParsedConfigs pcs = MustParse("- {target_label: c, replacement: v}\n- {target_label: a, replacement: ''}");
  std::vector<DebugStep> steps;
  LabelList out = pcs.ApplyDebug(L({{"__name__", "up"}, {"a", "1"}}), &steps);
  EXPECT_EQ(LabelsToString(out), R"(up{c="v"})");
  // Two rules give three steps, because taking out the empty labels at the end is traced as a step
  // of its own.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].In, R"(up{a="1"})");
  EXPECT_EQ(steps[0].Out, R"(up{a="1",c="v"})");
  // Setting a label to the empty string does not remove it at once: a="" is still in the list
  // after the second rule and goes only in the last step.
  EXPECT_EQ(steps[1].Out, R"(up{a="",c="v"})");
  EXPECT_EQ(steps[2].String(), R"(rule="remove empty labels", in=up{a="",c="v"}, out=up{c="v"})");

  // The vector is reused, so it is emptied first to make the next checks count only what the
  // following calls add.
  steps.clear();
  // With no rules, a step appears only if there is an empty label to remove: {a="1"} adds none,
  // while {a="", b="1"} adds one.
  ParsedConfigs().ApplyDebug(L({{"a", "1"}}), &steps);
  EXPECT_TRUE(steps.empty());
  ParsedConfigs().ApplyDebug(L({{"a", ""}, {"b", "1"}}), &steps);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Rule, "remove empty labels");

  steps.clear();
  const ParsedConfigs drop = MustParse("- action: drop\n- action: keep");
  // The drop leaves nothing, so neither the keep rule nor the removal of empty labels adds a step
  // after it.
  EXPECT_TRUE(drop.ApplyDebug(L({{"a", "1"}}), &steps).empty());
  EXPECT_EQ(steps.size(), 1u) << "the list stops at the removal";

  const ParsedConfigs two = MustParse("- action: drop\n  regex: a\n  source_labels: [x]");
  EXPECT_EQ(two.Len(), 1u);
  EXPECT_EQ(two.String(), "- action: drop\n  regex: a\n  source_labels: [x]");
  EXPECT_EQ(ParsedConfigs().String(), "");
  EXPECT_EQ(ParsedConfigs().Len(), 0u);
}

TEST(RelabelTest, SharedAcrossTasks) {
  // The tasks hold this one config by reference and call Apply on it at the same time, so Apply
  // has to work without changing shared state in an unguarded way. The three rules use a capture,
  // a repeated replacement and a capture into a new label.
  const ParsedConfigs pcs = MustParse(
      "- {action: labelmap, regex: 'k(.)', replacement: 'm$1'}\n"
      "- {action: replace_all, source_labels: [v], target_label: v, regex: '[0-9]', replacement: 'd'}\n"
      "- {source_labels: [v], regex: '(d+)x', target_label: w}");
  std::vector<kit::Task> tasks;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier tasks may still be running.
    tasks.push_back(kit::Go("test/relabel", [&pcs, t] {
      for (int i = 0; i < 200; ++i) {
        // Runs through "0" to "29", so values of one and two digits both occur, and t shifts each
        // task to a different starting value.
        const std::string n = std::to_string((i + t) % 30);
        // For n = "17" the input is k1="1", v="17x". The first rule adds m1="1", the second turns
        // v into "ddx", and the third captures "dd" into w.
        const LabelList out = pcs.Apply(L({{"k" + n.substr(0, 1), "1"}, {"v", n + "x"}}), 0);
        const std::string d(n.size(), 'd');
        EXPECT_EQ(LabelsToString(out),
                  "{k" + n.substr(0, 1) + "=\"1\",m" + n.substr(0, 1) + "=\"1\",v=\"" + d + "x\",w=\"" + d + "\"}");
      }
    }));
  }
  // Every task must end before pcs goes out of scope, since they refer to it.
  for (const kit::Task& task : tasks) task.Join();
}

}  // namespace
}  // namespace promrelabel
