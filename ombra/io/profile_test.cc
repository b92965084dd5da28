/*
 * Checks reading rule files and editing the rules of a profile. Texts that must read go through
 * MustRead and are then compared with the records field by field. Broken texts are checked for the
 * common error prefix and for the part of the message that tells the fault, mostly with its place.
 * The remaining tests follow the next free id and the Enabled flags as rules are added, enabled
 * and disabled.
 */
#include "ombra/io/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace io {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns an empty profile after a failed read, so callers can dereference the result without a
// check. EXPECT is used because the ASSERT macros only work in functions returning void; a
// caller's own ASSERT on the list size then ends the test.
std::shared_ptr<Profile> MustRead(std::string_view text) {
  auto p = NewProfileFromJSON(text);
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : std::make_shared<Profile>();
}

TEST(NewProfileFromJSONTest, ReadsEveryFieldOfARule) {
  // The text gives each field a value other than its default, so a key that isn't read shows up
  // below. "enabled" is false to show that the file's flag doesn't win.
  auto p = MustRead(R"({
    "base_profile_id": 20240824,
    "comment": "keys the records don't name are ignored",
    "rules": [{
      "enabled": false,
      "rule_id": 1016,
      "rule_version": 3,
      "rule_name_en": "[kv] token",
      "rule_name_zh": "令牌",
      "vdt_id": -7,
      "sensitive_type": "session",
      "priority": 9,
      "owner": "ombra",
      "editors": ["ana", "bo"],
      "anchor": {
        "finders": [{"mode": "word", "values": ["access_token"], "in_value": true,
                     "extra": {"case_sensitive": true, "step": "2", "depth": {"n": [1, null]}}}],
        "excluders": [{"mode": "equal", "values": ["none"]}]
      },
      "forward": {
        "extenders": [{"mode": "regexp", "values": ["[a-z]+"], "min_length": 4, "max_length": 512,
                       "in_value": true, "extra": {"use_fast_regexp_engine": false}}],
        "excluders": [{"mode": "contain", "values": ["xx"]}]
      },
      "backward": {"extenders": [{"mode": "boundary"}]},
      "value_excluders": [{"mode": "regexp", "values": ["^0+$"]}],
      "unknown": [1, 2]
    }]
  })");
  EXPECT_EQ(p->BaseProfileID, 20240824);
  // Fatal, unlike an EXPECT, so that the index into the list below is never reached with an empty
  // list. The other size checks before an index do the same.
  ASSERT_EQ(p->RuleSlice.size(), 1u);
  const Rule& r = *p->RuleSlice[0];
  EXPECT_TRUE(r.Enabled);  // every rule is enabled when read
  EXPECT_EQ(r.RuleID, 1016);
  EXPECT_EQ(r.RuleVersion, 3);
  EXPECT_EQ(r.RuleNameEN, "[kv] token");
  EXPECT_EQ(r.RuleNameZH, "令牌");
  // A negative number takes the signed branch of ReadInt, while the other ids here take the
  // unsigned one.
  EXPECT_EQ(r.VantrDataTagID, -7);
  EXPECT_EQ(r.SensitiveType, "session");
  EXPECT_EQ(r.Priority, 9);
  EXPECT_EQ(r.Owner, "ombra");
  EXPECT_THAT(r.Editors, ElementsAre("ana", "bo"));

  ASSERT_EQ(r.Anchor.Finders.size(), 1u);
  const AnchorFinder& f = r.Anchor.Finders[0];
  EXPECT_EQ(f.Mode, "word");
  EXPECT_THAT(f.Values, ElementsAre("access_token"));
  EXPECT_TRUE(f.InValue);
  ASSERT_EQ(f.Extra.size(), 3u);
  EXPECT_EQ(f.Extra.at("case_sensitive"), brisa::Value(true));
  // The option stays the text "2"; options are not converted to the type their name might suggest.
  EXPECT_EQ(f.Extra.at("step"), brisa::Value("2"));
  const brisa::Value* n = f.Extra.at("depth").Find("n");
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(n->is_array());
  // Inside an option a null is a value of its own: [1, null] keeps two elements.
  EXPECT_EQ(n->if_array()->size(), 2u);
  ASSERT_EQ(r.Anchor.Excluders.size(), 1u);
  EXPECT_EQ(r.Anchor.Excluders[0].Mode, "equal");
  EXPECT_THAT(r.Anchor.Excluders[0].Values, ElementsAre("none"));

  ASSERT_EQ(r.Forward.Extenders.size(), 1u);
  const ExtensionExtender& e = r.Forward.Extenders[0];
  EXPECT_EQ(e.Mode, "regexp");
  EXPECT_THAT(e.Values, ElementsAre("[a-z]+"));
  EXPECT_EQ(e.MinLength, 4);
  EXPECT_EQ(e.MaxLength, 512);
  EXPECT_TRUE(e.InValue);
  // An option set to false is stored, not dropped; at() would throw if the key were missing.
  EXPECT_EQ(e.Extra.at("use_fast_regexp_engine"), brisa::Value(false));
  ASSERT_EQ(r.Forward.Excluders.size(), 1u);
  EXPECT_EQ(r.Forward.Excluders[0].Mode, "contain");
  ASSERT_EQ(r.Backward.Extenders.size(), 1u);
  EXPECT_EQ(r.Backward.Extenders[0].Mode, "boundary");
  // The file gives this extender only a mode, so its other fields keep their defaults.
  EXPECT_TRUE(r.Backward.Extenders[0].Values.empty());
  EXPECT_TRUE(r.Backward.Excluders.empty());
  ASSERT_EQ(r.ValueExcluders.size(), 1u);
  EXPECT_THAT(r.ValueExcluders[0].Values, ElementsAre("^0+$"));

  ASSERT_EQ(p->Rules.size(), 1u);
  // Compares pointers: the index must hold the same object as the list, not an equal copy.
  EXPECT_EQ(p->Rules.at(1016), p->RuleSlice[0]);
}

TEST(NewProfileFromJSONTest, EnablesEveryRuleAndIndexesTheLaterOfOneID) {
  // The first rule 7 is marked disabled and loses its index entry to the third. Finding it enabled
  // therefore shows that enabling goes over the list and not over the index.
  auto p = MustRead(R"({"rules": [
    {"rule_id": 7, "enabled": false, "rule_name_en": "first"},
    {"rule_id": 8, "enabled": true},
    {"rule_id": 7, "rule_name_en": "second"}
  ]})");
  ASSERT_EQ(p->RuleSlice.size(), 3u);
  for (const auto& r : p->RuleSlice) EXPECT_TRUE(r->Enabled);
  // The ids 7, 8 and 7 give three list entries but two index entries.
  ASSERT_EQ(p->Rules.size(), 2u);
  EXPECT_EQ(p->Rules.at(7)->RuleNameEN, "second");
  EXPECT_EQ(p->Rules.at(7), p->RuleSlice[2]);
  EXPECT_EQ(p->RuleSlice[0]->RuleNameEN, "first");
}

TEST(NewProfileFromJSONTest, ReadsNullAsEmpty) {
  auto p = MustRead(R"({"base_profile_id": null, "rules": [{
    "rule_id": 1, "editors": null, "owner": null, "value_excluders": null,
    "anchor": {"finders": [{"mode": "word", "values": null, "extra": null}, null], "excluders": null},
    "forward": {"extenders": null, "excluders": null},
    "backward": null
  }]})");
  ASSERT_EQ(p->RuleSlice.size(), 1u);
  const Rule& r = *p->RuleSlice[0];
  EXPECT_TRUE(r.Editors.empty());
  EXPECT_TRUE(r.ValueExcluders.empty());
  // A null finder still takes its slot in the list, whereas a null rule is refused.
  ASSERT_EQ(r.Anchor.Finders.size(), 2u);
  EXPECT_TRUE(r.Anchor.Finders[0].Values.empty());
  EXPECT_TRUE(r.Anchor.Finders[0].Extra.empty());
  EXPECT_EQ(r.Anchor.Finders[1].Mode, "");  // a null finder is an empty one
  EXPECT_TRUE(r.Anchor.Excluders.empty());
  EXPECT_TRUE(r.Forward.Extenders.empty());
  EXPECT_TRUE(r.Forward.Excluders.empty());
  EXPECT_TRUE(r.Backward.Extenders.empty());

  // A file that is just null also gives a profile, because ReadObject accepts null at the top as
  // it does further down.
  for (std::string_view text : {"{}", R"({"rules": null})", "null", R"({"rules": []})"}) {
    auto empty = MustRead(text);
    EXPECT_TRUE(empty->RuleSlice.empty()) << text;
    EXPECT_TRUE(empty->Rules.empty()) << text;
  }
}

TEST(NewProfileFromJSONTest, RejectsABrokenFileWithTheFaultsPlace) {
  struct Case {
    std::string text;
    std::string want;  // a part of the error text
  };
  // The integer cases sit just past a limit: 9223372036854775808 is one above the largest signed
  // 64-bit value, and 2147483648 and -2147483649 are one beyond the two ends of 32 bits.
  // 99999999999999999999 is too large even for unsigned 64 bits and parses as a float, so its
  // printed form is left out. 1e3 is whole but also a float, printed as 1000.0. The last text is
  // an ordinary literal because a raw one would not turn \xff into a byte, here one that UTF-8
  // doesn't allow.
  const std::vector<Case> cases = {
      {"", "unexpected end of input"},
      {R"({"rules": [{"rule_id": 1})", "unexpected end of input"},
      {R"({"rules": [{"rule_id": 1}]} trailing)", "syntax error"},
      {"[1, 2]", "profile: want an object, got array"},
      {R"({"rules": {"rule_id": 1}})", "rules: want a list, got object"},
      {R"({"rules": [null]})", "rules[0]: a rule is null"},
      {R"({"rules": [{"rule_id": 1}, 5]})", "rules[1]: want an object, got number"},
      {R"({"rules": [{"rule_id": "1"}]})", "rules[0].rule_id: want a number, got string"},
      {R"({"rules": [{"rule_id": 1.5}]})", "rules[0].rule_id: number 1.5 does not fit a signed 64-bit integer"},
      {R"({"rules": [{"rule_id": 1e3}]})", "rules[0].rule_id: number 1000.0 does not fit"},
      {R"({"rules": [{"rule_id": 9223372036854775808}]})",
       "rules[0].rule_id: number 9223372036854775808 does not fit a signed 64-bit integer"},
      {R"({"rules": [{"rule_id": 99999999999999999999}]})", "rules[0].rule_id: number"},
      {R"({"rules": [{"rule_version": 2147483648}]})",
       "rules[0].rule_version: number 2147483648 does not fit a signed 32-bit integer"},
      {R"({"rules": [{"rule_version": -2147483649}]})", "does not fit a signed 32-bit integer"},
      {R"({"base_profile_id": true})", "base_profile_id: want a number, got boolean"},
      {R"({"rules": [{"enabled": "yes"}]})", "rules[0].enabled: want a boolean, got string"},
      {R"({"rules": [{"editors": ["a", 3]}]})", "rules[0].editors[1]: want a text, got number"},
      {R"({"rules": [{"anchor": {"finders": [{"extra": []}]}}]})",
       "rules[0].anchor.finders[0].extra: want an object, got array"},
      {R"({"rules": [{"anchor": {"finders": [{"in_value": 1}]}}]})",
       "rules[0].anchor.finders[0].in_value: want a boolean, got number"},
      {R"({"rules": [{"forward": {"extenders": [{"max_length": "512"}]}}]})",
       "rules[0].forward.extenders[0].max_length: want a number, got string"},
      {R"({"rules": [{"backward": {"excluders": [{"values": "x"}]}}]})",
       "rules[0].backward.excluders[0].values: want a list, got string"},
      {R"({"rules": [{"value_excluders": [{"mode": ["x"]}]}]})",
       "rules[0].value_excluders[0].mode: want a text, got array"},
      {"{\"rules\": [{\"owner\": \"a\xff\"}]}", "UTF-8"},
  };
  for (const auto& c : cases) {
    // Adds the text of the case to any failure below, which would otherwise not tell which case it
    // was.
    SCOPED_TRACE(c.text);
    auto p = NewProfileFromJSON(c.text);
    // Fatal, so error() is not asked of a result that holds a profile. It ends the whole test,
    // leaving later cases unrun.
    ASSERT_FALSE(p.ok());
    EXPECT_THAT(p.error().Message(), StartsWith("decode rule profile fail: "));
    EXPECT_THAT(p.error().Message(), HasSubstr(c.want));
  }
}

// Deep nesting anywhere in the file gives an error, never a crash; the
// nesting a file can reasonably use is read.
TEST(NewProfileFromJSONTest, RefusesDeepNesting) {
  // nest(3) gives "[[[]]]", a well-formed value, so depth is the only thing wrong with the texts
  // below.
  auto nest = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The "unknown" texts show that the limit also covers values the Reader ignores. In the last one
  // the outer object has depth 0, so the innermost of its 10000 lists starts at depth 10000, the
  // first that is refused.
  for (const std::string& text : {
           R"({"rules": [{"anchor": {"finders": [{"extra": {"x": )" + nest(100000) + "}}]}}]}",
           R"({"unknown": )" + nest(100000) + "}",
           R"({"unknown": )" + nest(10000) + "}",
       }) {
    auto p = NewProfileFromJSON(text);
    ASSERT_FALSE(p.ok());
    // The whole message is compared, so a syntax error can't pass for the depth error.
    EXPECT_EQ(p.error().Message(), "decode rule profile fail: values nest deeper than 10000 levels");
  }
  // These 100 levels also pass through the writing and second parsing that options go through.
  auto p = MustRead(R"({"rules": [{"anchor": {"finders": [{"extra": {"x": )" + nest(100) + "}}]}}]}");
  ASSERT_EQ(p->RuleSlice.size(), 1u);
  EXPECT_TRUE(p->RuleSlice[0]->Anchor.Finders[0].Extra.at("x").is_array());
}

TEST(ProfileTest, GetNextAvailableRuleIDIsOneAboveTheLargest) {
  struct Case {
    std::vector<int64_t> ids;
    std::optional<int64_t> want;
  };
  // In the first case the largest id is in the middle, so taking the last one, 95, would wrongly
  // give 96. The last two cases stand on either side of the limit: the largest value itself can
  // still be handed out, but nothing follows it.
  const std::vector<Case> cases = {
      {{82, 1022, 95}, 1023},
      {{}, 1},
      {{-5, 0}, 1},
      {{std::numeric_limits<int64_t>::max() - 1}, std::numeric_limits<int64_t>::max()},
      {{3, std::numeric_limits<int64_t>::max()}, std::nullopt},
  };
  for (const auto& c : cases) {
    Profile p;
    // The rules start with id 0 and get their id from AddRule.
    for (int64_t id : c.ids) p.AddRule(id, std::make_shared<Rule>());
    EXPECT_EQ(p.GetNextAvailableRuleID(), c.want) << ::testing::PrintToString(c.ids);
  }
}

TEST(ProfileTest, AddOnlyEnableAndDisableRules) {
  auto p = MustRead(R"({"rules": [{"rule_id": 1}, {"rule_id": 2}]})");
  auto added = std::make_shared<Rule>();
  // An id set beforehand shows that AddRule replaces it with its own argument.
  added->RuleID = 99;
  p->AddRule(3, added);
  p->AddRule(4, nullptr);  // ignored
  EXPECT_EQ(added->RuleID, 3);
  EXPECT_TRUE(added->Enabled);
  ASSERT_EQ(p->RuleSlice.size(), 3u);
  EXPECT_EQ(p->RuleSlice[2], added);
  EXPECT_EQ(p->Rules.at(3), added);

  // Reads the flags through the list, while the calls below change them through the index, so this
  // also depends on both sharing their rules. The ids come in list order, which is why {3, 1, 42}
  // is expected back as 1, 3.
  auto enabled = [&] {
    std::vector<int64_t> ids;
    for (const auto& r : p->RuleSlice) {
      if (r->Enabled) ids.push_back(r->RuleID);
    }
    return ids;
  };
  // 42 belongs to no rule and is passed over; rule 2 is not named and is disabled.
  p->OnlyEnableRules({3, 1, 42});
  EXPECT_THAT(enabled(), ElementsAre(1, 3));
  p->DisableRule(3);
  p->DisableRule(42);  // unknown: nothing changes
  EXPECT_THAT(enabled(), ElementsAre(1));
  // An empty list disables every indexed rule; it does not mean "no restriction".
  p->OnlyEnableRules({});
  EXPECT_THAT(enabled(), ElementsAre());
}

}  // namespace
}  // namespace io
