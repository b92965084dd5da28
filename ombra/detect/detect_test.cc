#include "ombra/detect/detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace detect {
namespace {

// A rule found by the keyword `word` (in value or not), with optional
// forward links.
io::RulePtr WordRule(int64_t id, const std::string& word, bool in_value, int64_t priority = 0) {
  auto r = std::make_shared<io::Rule>();
  r->Enabled = true;
  r->RuleID = id;
  r->RuleNameEN = "rule" + std::to_string(id);
  r->Priority = priority;
  r->SensitiveType = "session";
  r->Anchor.Finders.push_back(io::AnchorFinder{"word", {word}, in_value, {{"case_sensitive", true}}});
  return r;
}

io::ExtensionExtender Link(std::string mode, std::vector<std::string> values, int64_t min, int64_t max, bool in_value) {
  return io::ExtensionExtender{std::move(mode), std::move(values), min, max, in_value, {}};
}

std::shared_ptr<io::Profile> ProfileOf(std::vector<io::RulePtr> rules) {
  auto p = std::make_shared<io::Profile>();
  for (auto& r : rules) {
    p->RuleSlice.push_back(r);
    p->Rules[r->RuleID] = r;
  }
  return p;
}

struct Found {
  int64_t rule;
  int64_t start;
  int64_t end;
  friend bool operator==(const Found&, const Found&) = default;
};

std::vector<Found> Spans(const io::MatchList& ms) {
  std::vector<Found> out;
  for (const auto& m : ms.Items) out.push_back({m->RuleID, m->ByteStart, m->ByteEnd});
  return out;
}

std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << "{" << f.rule << " " << f.start << "-" << f.end << "}";
}

std::shared_ptr<const Detector> MustDetector(std::shared_ptr<io::Profile> p, bool skip = false) {
  auto d = NewDetector(std::move(p), skip);
  EXPECT_TRUE(d.ok()) << d.error().Message();
  return d.ok() ? *d : nullptr;
}

// A text and the values the detector finds in it.
struct TextSpans {
  std::string text;
  std::vector<Found> want;
};

void ExpectSpans(const Detector& d, const std::vector<TextSpans>& cases) {
  for (const TextSpans& c : cases) EXPECT_EQ(Spans(d.Detect(c.text, {})), c.want) << c.text;
}

// A text, the values the detector finds in it, and how many hits the
// anchor store reports for it.
struct SpansAndHits {
  std::string text;
  std::vector<Found> want;
  size_t hits;
};

void ExpectSpansAndHits(const Detector& d, const std::vector<SpansAndHits>& cases) {
  for (const SpansAndHits& c : cases) {
    EXPECT_EQ(Spans(d.Detect(c.text, {})), c.want) << c.text;
    auto hits = d.anchor_finder_store().SearchBytes(c.text);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(hits->size(), c.hits) << c.text;
  }
}

// A key, a connector that is not in value, and the value behind it.
io::RulePtr KeyValueRule(int64_t id, const std::string& key, bool key_in_value, int64_t priority = 0) {
  auto r = WordRule(id, key, key_in_value, priority);
  r->Forward.Extenders = {Link("literal", {"="}, 0, 1, false), Link("character_set", {"$numbers"}, 1, 20, true)};
  return r;
}

TEST(DetectTest, ChainsBuildValues) {
  auto d = MustDetector(
      ProfileOf({KeyValueRule(1, "pin", false), WordRule(2, "secret", true), KeyValueRule(3, "tok", true)}));
  ASSERT_NE(d, nullptr);
  struct Case {
    std::string name;
    std::string text;
    std::vector<Found> want;
  };
  const std::vector<Case> cases = {
      {"empty text", "", {}},
      {"value behind a connector", "a pin=1234 b", {{1, 6, 10}}},
      {"chain fails", "pin=x", {}},
      {"anchor itself in value, no links", "my secret here", {{2, 3, 9}}},
      // In value, a connector that is not, then a value: two matches.
      {"two pieces of one attempt", "tok=42", {{3, 0, 3}, {3, 4, 6}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Spans(d->Detect(c.text, {})), c.want) << c.name;
}

// A detector of each case's own rules, and the values it reports in the
// case's text.
struct RulesCase {
  std::string name;
  std::vector<io::RulePtr> rules;
  std::string text;
  std::vector<Found> want;
};
void ExpectSpansOfRules(const std::vector<RulesCase>& cases) {
  for (const auto& c : cases) {
    auto d = MustDetector(ProfileOf(c.rules));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Spans(d->Detect(c.text, {})), c.want) << c.name;
  }
}

// Priority first, then start; a value overlapping one kept before it is
// dropped, values that only touch both stay.
TEST(DetectTest, OverlapsByPriority) {
  // Rule 1 (priority 0) finds "abcdefg" at 3..10 via its anchor; rule 2
  // (priority 0) "hijk" at 8..12; rule 3 (priority 1) "fgh" at 8..11 is
  // checked against a wider one of priority 0.
  const std::vector<RulesCase> cases = {
      {"same priority, earlier start wins",
       {WordRule(1, "defghij", true), WordRule(2, "ijkl", true)},
       "abcdefghijklmn",
       {{1, 3, 10}}},
      {"higher priority wins over wider",
       {WordRule(1, "abcdefghijklmnopqrst", true), WordRule(2, "fghi", true, 1)},
       "abcdefghijklmnopqrstuv",
       {{2, 5, 9}}},
      {"touching spans both stay",
       {WordRule(1, "abcd", true), WordRule(2, "efgh", true)},
       "abcdefgh",
       {{1, 0, 4}, {2, 4, 8}}},
  };
  ExpectSpansOfRules(cases);
}

// Every hit is tried with the rule of its own id, whatever the id: ids
// side by side, far apart, negative and at the ends of the range.
TEST(DetectTest, EveryIdFindsItsRule) {
  std::vector<int64_t> ids = {0, -1, -7, 1 << 16, (1 << 16) + 1, int64_t{1} << 40, INT64_MAX, INT64_MIN};
  for (int64_t id = 80; id < 120; ++id) ids.push_back(id);
  std::vector<io::RulePtr> rules;
  std::string text;
  std::vector<Found> want;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string word = "kw" + std::to_string(i) + "x";
    rules.push_back(WordRule(ids[i], word, true));
    if (!text.empty()) text += ' ';
    const auto start = static_cast<int64_t>(text.size());
    text += word;
    want.push_back({ids[i], start, static_cast<int64_t>(text.size())});
  }
  auto d = MustDetector(ProfileOf(rules));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Spans(d->Detect(text, {})), want);
}

TEST(DetectTest, OnlyEnableRules) {
  auto d = MustDetector(ProfileOf({WordRule(1, "alpha", true), WordRule(2, "beta", true)}));
  ASSERT_NE(d, nullptr);
  auto only = [](std::unordered_map<int64_t, bool> m) {
    return io::CallOption([m](io::CallCtx& c) { c.OnlyEnableRules = m; });
  };
  EXPECT_EQ(Spans(d->Detect("alpha beta", {only({{1, false}, {2, false}})})), std::vector<Found>{});
  EXPECT_EQ(Spans(d->Detect("alpha beta", {only({{2, true}})})), (std::vector<Found>{{2, 6, 10}}));
  EXPECT_EQ(Spans(d->Detect("alpha beta", {})), (std::vector<Found>{{1, 0, 5}, {2, 6, 10}}));
}

// A forward excluder rejects an attempt after its anchor view was set
// aside as pending: nothing of it is reported, and the next attempt of the
// same text starts clean.
TEST(DetectTest, RejectedAttemptDropsItsPendingViews) {
  auto r = KeyValueRule(1, "tok", true);
  r->Forward.Excluders = {io::Excluder{"contain", {"99"}}};
  auto d = MustDetector(ProfileOf({r}));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Spans(d->Detect("tok=99 tok=12", {})), (std::vector<Found>{{1, 7, 10}, {1, 11, 13}}));
}

// A hit's entry says which rule to try and whether the hit is part of
// the value: one rule registers the same word in value and not, and
// another shares the word under an id far from it. The value excluder
// rejects any value that holds the key word, so each registration finds
// values the other does not.
TEST(DetectTest, EachRegistrationOfAHitIsTried) {
  auto both = WordRule(5, "tok", true);
  both->Anchor.Finders.push_back(io::AnchorFinder{"word", {"tok"}, false, {{"case_sensitive", true}}});
  both->Forward.Extenders = {Link("character_set", {"$numbers"}, 1, 20, true)};
  both->ValueExcluders = {io::Excluder{"contain", {"tok"}}};
  auto d = MustDetector(ProfileOf({both, WordRule(900, "tok", true)}));
  ASSERT_NE(d, nullptr);
  const std::vector<TextSpans> cases = {
      // In value, "tok12" is one piece and rejected; out of it, "12".
      {"tok12", {{900, 0, 3}, {5, 3, 5}}},
      {"tok7 tok88", {{900, 0, 3}, {5, 3, 4}, {900, 5, 8}, {5, 8, 10}}},
      {"x tok", {{900, 2, 5}}},
  };
  ExpectSpans(*d, cases);
}

// Values in report order (priority descending, then start ascending)
// whatever order the hits find them in, and a value that overlaps one kept
// before it dropped. A value whose backward chain reaches back over or
// before one found earlier comes first (and drops it where they overlap);
// values apart in start order but of different priority change places;
// the value found first is kept against a later one of higher priority
// only where they do not overlap.
TEST(DetectTest, ReportOrderWhateverOrderValuesAreFoundIn) {
  // Rule 3's value runs back from "kk" over letters and blanks.
  auto back = WordRule(3, "kk", true);
  back->Backward.Extenders = {Link("character_set", {"$alphabets", " "}, 1, 20, true)};
  // Rule 5's value is the number before " zz " and the key "kk".
  auto behind = WordRule(5, "kk", false);
  behind->Backward.Extenders = {Link("literal", {" zz "}, 4, 4, false),
                                Link("character_set", {"$numbers"}, 1, 20, true)};
  const std::vector<RulesCase> cases = {
      {"a later hit's value starts first and covers an earlier one",
       {WordRule(1, "zz", true), back},
       "ab zz cdkk",
       {{3, 0, 10}}},
      {"a later hit's value stands wholly before an earlier one",
       {WordRule(1, "zz", true), behind},
       "12 zz kk",
       {{5, 0, 2}, {1, 3, 5}}},
      {"apart, the later of higher priority first",
       {WordRule(1, "abcd", true), WordRule(2, "efgh", true, 1)},
       "abcd efgh",
       {{2, 5, 9}, {1, 0, 4}}},
      {"overlapping, the later of higher priority wins",
       {WordRule(1, "abcdef", true), WordRule(2, "efgh", true, 1)},
       "abcdefgh",
       {{2, 4, 8}}},
      {"three in order, the middle overlapping both",
       {WordRule(1, "ab", true), WordRule(2, "bcd", true), WordRule(4, "de", true)},
       "abcde",
       {{1, 0, 2}, {4, 3, 5}}},
  };
  ExpectSpansOfRules(cases);
}

// An attempt's pieces are reported only when both chains and their
// excluders hold, and each piece is tested as a value on its own. Rule 7:
// the key "id" in value, "=" not, digits in value, "-" not, digits in
// value, and "@" (not in value) before the key: three pieces. Its value
// excluder rejects a piece holding "00".
TEST(DetectTest, PiecesOfAnAttemptStandOrFallTogether) {
  auto r = WordRule(7, "id", true);
  r->Forward.Extenders = {Link("literal", {"="}, 1, 1, false), Link("character_set", {"$numbers"}, 1, 20, true),
                          Link("literal", {"-"}, 1, 1, false), Link("character_set", {"$numbers"}, 1, 20, true)};
  r->Backward.Extenders = {Link("literal", {"@"}, 1, 1, false)};
  r->ValueExcluders = {io::Excluder{"contain", {"00"}}};
  auto d = MustDetector(ProfileOf({r}));
  ASSERT_NE(d, nullptr);
  const std::vector<TextSpans> cases = {
      {"@id=12-5", {{7, 1, 3}, {7, 4, 6}, {7, 7, 8}}},
      // The forward chain holds, the backward one does not: no piece.
      {"xid=12-5", {}},
      {"xid=12-5 @id=34-6", {{7, 10, 12}, {7, 13, 15}, {7, 16, 17}}},
      // The forward chain fails after two pieces were set aside.
      {"@id=12-x @id=5-6", {{7, 10, 12}, {7, 13, 14}, {7, 15, 16}}},
      // One piece is no value; the others still are.
      {"@id=1007-5", {{7, 1, 3}, {7, 9, 10}}},
      {"@id=5-1007", {{7, 1, 3}, {7, 4, 5}}},
  };
  ExpectSpans(*d, cases);
}

// A one-byte boundary that opens the backward chain is tested before the
// forward chain; where the rule counts it in the value, the byte it covers
// is part of the value, and at the text's start it holds covering none.
TEST(DetectTest, OneByteBoundaryBeforeTheHit) {
  auto r = WordRule(8, "kw", true);
  r->Forward.Extenders = {Link("boundary", {"[^a-z]"}, 1, 1, false)};
  r->Backward.Extenders = {Link("boundary", {"[^a-z]"}, 1, 1, true)};
  auto d = MustDetector(ProfileOf({r}));
  ASSERT_NE(d, nullptr);
  const std::vector<TextSpans> cases = {
      {",kw;", {{8, 0, 3}}}, {"kw", {{8, 0, 2}}}, {"x ,kw", {{8, 2, 5}}}, {"akw;", {}}, {",kwa", {}},
  };
  ExpectSpans(*d, cases);
}

// A rule found by a scanner, with links as given.
io::RulePtr ScannerRule(int64_t id, const std::string& scanner, std::vector<io::ExtensionExtender> forward,
                        std::vector<io::ExtensionExtender> backward) {
  auto r = std::make_shared<io::Rule>();
  r->Enabled = true;
  r->RuleID = id;
  r->RuleNameEN = "rule" + std::to_string(id);
  r->SensitiveType = "scanned";
  r->Anchor.Finders.push_back(io::AnchorFinder{"scanner", {scanner}, true, {}});
  r->Forward.Extenders = std::move(forward);
  r->Backward.Extenders = std::move(backward);
  return r;
}

// A MAC address: the scanner's "hh:hh:" or "hh-hh-", four more groups of
// one separator, a boundary on each side.
io::RulePtr MacRule() {
  const auto boundary = Link("boundary", {"[^0-9A-Fa-f:-]"}, 1, 1, false);
  return ScannerRule(
      166, "mac_prefix",
      {Link("regexp", {"([0-9A-Fa-f]{2}-){3}[0-9A-Fa-f]{2}|([0-9A-Fa-f]{2}:){3}[0-9A-Fa-f]{2}"}, 11, 11, true),
       boundary},
      {boundary});
}

// A national ID number: a date from the scanner, a region before it and
// four characters after it, a boundary on each side.
io::RulePtr IdRule() {
  const auto boundary = Link("boundary", {"[^0-9a-zA-Z_]"}, 1, 1, false);
  return ScannerRule(82, "yyyymmdd", {Link("regexp", {"\\d{3}[0-9Xx]"}, 4, 4, true), boundary},
                     {Link("regexp", {"(11|12|65)\\d{4}|810000"}, 6, 6, true), boundary});
}

// The national ID rule whose boundaries belong to the value: the text's
// edge stands for them all the same.
io::RulePtr IdRuleWithBoundariesInValue() {
  io::RulePtr r = IdRule();
  r->RuleID = 83;
  r->Forward.Extenders.back().InValue = true;
  r->Backward.Extenders.back().InValue = true;
  return r;
}

// A MAC address after a blank or "=", which the text's start stands for.
io::RulePtr KeyedMacRule() {
  io::RulePtr r = MacRule();
  r->RuleID = 167;
  r->Backward.Extenders = {Link("regexp", {"[ =]"}, 1, 1, false)};
  return r;
}

// Mobile numbers, written plain or in three groups, after a key word's
// punctuation or a Chinese letter and not after an id; a boundary after
// them.
std::vector<io::RulePtr> MobileRules() {
  const auto boundary = Link("boundary", {"[^A-Za-z0-9-]"}, 1, 1, false);
  const std::vector<io::ExtensionExtender> backward = {
      Link("regexp", {"\\(?(%2B|\\+)?86\\)?[\\s-]?"}, 0, 8, true),
      Link("regexp", {"[\\x{4E00}-\\x{9FFF}\"'`:=\\s\\[,\uFF0C\uFF1A\u3002\uFF1B\u3001\uFF08\uFF09]+"}, 1, 20, false),
      Link("regexp", {"(id|ID|Id)[sS]?|COL"}, 0, 9, false)};
  const auto separator = Link("character_set", {" ", "-"}, 1, 1, true);
  const auto four = Link("character_set", {"$numbers"}, 4, 4, true);
  io::RulePtr spaced = ScannerRule(111, "china_mobile_prefix", {separator, four, separator, four, boundary}, backward);
  io::RulePtr plain =
      ScannerRule(112, "china_mobile_prefix", {Link("character_set", {"$numbers"}, 8, 8, true), boundary}, backward);
  for (const io::RulePtr& r : {spaced, plain})
    r->Backward.Excluders = {io::Excluder{"regexp", {"(id|ID|Id)[sS]?|COL"}}};
  return {spaced, plain};
}

// The scanner's shapes that cannot start a value are not reported: a
// time stamp, the tail groups of an address, an address cut by the
// text's end. The values are found as before at every place in the
// sixteen-byte blocks the scanner reads, with either separator, in either
// case.
TEST(DetectTest, MacPrefixesThatCannotStartAnAddress) {
  auto d = MustDetector(ProfileOf({MacRule()}));
  ASSERT_NE(d, nullptr);
  std::vector<SpansAndHits> cases = {
      {"mac 00:1a:2b:3c:4d:5e on", {{166, 4, 21}}, 1},
      {"AA-BB-CC-DD-EE-FF", {{166, 0, 17}}, 1},
      {"ab:cd:EF:01:23:45", {{166, 0, 17}}, 1},
      {"00:1a:2b-3c-4d-5e", {{166, 0, 17}}, 1},
      {"at 12:34:56.789 [19/Dec/2026:10:00:00 +0000]", {}, 0},
      {"12:34:56:78:9a:bc", {{166, 0, 17}}, 1},
      {"00:1a:2b:3c:4d:5", {}, 0},
      // Seven groups: two prefixes have four groups behind them, and the
      // byte after those, which the boundary link reads, is a separator.
      {"00:1a:2b:3c:4d:5e:6f", {}, 0},
      {"00:1a:2b:3c:4d:5e-", {}, 0},
      {"00:1a:2b:3c:4d:5e\xE4\xBD\xA0", {{166, 0, 17}}, 1},
  };
  for (size_t pad : {1, 9, 10, 11, 12, 13, 14, 15, 16, 17, 26, 27, 30, 31, 32, 33, 47, 48}) {
    const std::string mac = pad % 2 == 0 ? "3C:22:FB:0A:1B:2C" : "3c-22-fb-0a-1b-2c";
    const auto at = static_cast<int64_t>(pad);
    cases.push_back({std::string(pad, ' ') + mac, {{166, at, at + 17}}, 1});
    cases.push_back({std::string(pad, ' ') + mac + " x", {{166, at, at + 17}}, 1});
    cases.push_back({std::string(pad, ' ') + mac.substr(0, 16), {}, 0});
  }
  ExpectSpansAndHits(*d, cases);
}

// The scanner's dates that cannot end a region are not reported: inside
// card and phone numbers, at the text's start, after a cut region. The
// numbers are found as before at every place in the sixteen-byte blocks
// the scanner reads.
TEST(DetectTest, DatesThatCannotEndARegion) {
  auto d = MustDetector(ProfileOf({IdRule()}));
  ASSERT_NE(d, nullptr);
  std::vector<SpansAndHits> cases = {
      {"id 11010119900307123X ok", {{82, 3, 21}}, 1},
      {"810000199912310001", {{82, 0, 18}}, 1},
      {"card 6228480019900307 paid", {}, 0},
      {"tel 13919900307", {}, 0},
      {"19900307 up", {}, 0},
      {"x10119900307123X", {}, 0},
      // A region the store lets through, which the link then rejects.
      {"ab 61502519900307123X", {}, 1},
  };
  for (size_t pad : {1, 2, 9, 10, 11, 12, 13, 14, 15, 16, 17, 26, 31, 32, 33, 47}) {
    const std::string id = pad % 2 == 0 ? "65010120000101123x" : "12345619991231000X";
    const auto at = static_cast<int64_t>(pad);
    cases.push_back({std::string(pad, ' ') + id, {{82, at, at + 18}}, 1});
    cases.push_back({std::string(pad, ' ') + id.substr(1), {}, 0});
  }
  ExpectSpansAndHits(*d, cases);
}

// The mobile scanner's prefixes inside longer digit runs (ID, card and
// token numbers) are not reported, nor those that one rule's separators
// and the other's digits would both have to follow; numbers at the text's
// edges and next to multi-byte characters are found as before, at every
// place in the sixteen-byte blocks the scanner reads.
TEST(DetectTest, DigitRunsThatCannotBeMobileNumbers) {
  auto d = MustDetector(ProfileOf(MobileRules()));
  ASSERT_NE(d, nullptr);
  std::vector<SpansAndHits> cases = {
      {"tel 13812345678 ok", {{112, 4, 15}}, 1},
      {"13812345678", {{112, 0, 11}}, 1},
      {"tel:13812345678", {{112, 4, 15}}, 1},
      {"\u7535\u8BDD13812345678\uFF0C\u8BF7\u56DE\u7535", {{112, 6, 17}}, 1},
      {"phone=13812345678\u00E9", {{112, 6, 17}}, 1},
      {"tel 138 1234 5678", {{111, 4, 17}}, 1},
      {"tel 138-1234-5678,", {{111, 4, 17}}, 1},
      {"id 11010119900307123X ok", {}, 0},
      {"card 6213981234567890128 paid", {}, 0},
      {"token 1381234567890abcdef", {}, 0},
      {"tel 138123456789", {}, 0},
      {"tel 13812345678-", {}, 0},
      {"tel 1381234567", {}, 0},
      {"tel 138 1234 56789", {}, 0},
      {"tel 138 12345678", {}, 0},
      // A number the store lets through, which the backward links reject.
      {"x13812345678", {}, 1},
      {"ids:13812345678", {}, 1},
  };
  for (size_t pad : {1, 2, 9, 12, 13, 14, 15, 16, 17, 26, 31, 32, 33, 47}) {
    const std::string number = pad % 2 == 0 ? "13912345678" : "159-0000-1111";
    const auto at = static_cast<int64_t>(pad);
    const auto end = at + static_cast<int64_t>(number.size());
    const int64_t rule = pad % 2 == 0 ? 112 : 111;
    cases.push_back({std::string(pad, ' ') + number, {{rule, at, end}}, 1});
    cases.push_back({std::string(pad, ' ') + number + "\u3002", {{rule, at, end}}, 1});
    cases.push_back({std::string(pad, ' ') + number + "0", {}, 0});
    cases.push_back({std::string(pad, ' ') + number.substr(0, number.size() - 1), {}, 0});
  }
  ExpectSpansAndHits(*d, cases);
}

// The values a scanner rule finds, found without what the store leaves
// out: every shape the scanner's matcher reports, each link asked in turn
// and the stretch each chain covered tried by its excluders, the pieces in
// value joined (they touch in these rules).
std::vector<Found> FromEveryShape(const Detector& d, int64_t id, const anchor::ScannerMatcher& matcher,
                                  std::string_view text) {
  const CRule& rule = *d.compiled_rules().at(id);
  std::vector<Found> out;
  const auto run = [&](const CChain& chain, int64_t pos, int64_t edge, int64_t* reach, int64_t* far) {
    for (const auto& link : chain.CExtenders) {
      extension::Extent got = link->Extend(text, pos);
      if (!got.ok && pos == edge && !link->InValue()) got = {true, pos};
      if (!got.ok) return false;
      if (link->InValue()) *reach = got.pos;
      pos = got.pos;
    }
    *far = pos;
    return true;
  };
  auto on_hit = [&](size_t start, size_t end, int /*times*/) {
    int64_t from = static_cast<int64_t>(start);
    int64_t to = static_cast<int64_t>(end);
    int64_t far = 0;
    if (!run(rule.CForward, to, static_cast<int64_t>(text.size()), &to, &far)) return;
    if (rule.CForward.CExcluders.Exclude(text, static_cast<int64_t>(end), far)) return;
    if (!run(rule.CBackward, from, 0, &from, &far)) return;
    if (rule.CBackward.CExcluders.Exclude(text, far, static_cast<int64_t>(start))) return;
    out.push_back({id, from, to});
  };
  matcher.Scan(text, on_hit);
  return out;
}

// Over texts near the rules' shapes, with the values planted across the
// scanner's blocks: what the detector finds is what every shape of the
// scanner, tried in full by each rule, finds, overlaps dropped by start.
TEST(DetectTest, ScannerRulesFindWhatEveryShapeFinds) {
  struct Case {
    std::vector<io::RulePtr> rules;  // of one scanner and one priority
    std::string alphabet;
    std::vector<std::string> plants;
  };
  const std::vector<Case> cases = {
      {{MacRule()},
       "0019aAfF::-- x",
       {"00:1a:2b:3c:4d:5e", "0A-1B-2C-3D-4E-5F", "12:34:56", "00:1a:2b-3c-4d-5e", "aa:bb:cc:dd:ee:ff:00"}},
      {{IdRule()},
       "01129Xx -a",
       {"11010119900307123X", "650101200001011234", "1990030712", "81000019991231000x", "2000010112",
        "6228480019900307", "13919900307"}},
      {{IdRuleWithBoundariesInValue()},
       "01129Xx -a",
       {"11010119900307123X", "650101200001011234", "1990030712", "81000019991231000x", "6228480019900307"}},
      {{KeyedMacRule()},
       "0019aAfF::-- =x",
       {"00:1a:2b:3c:4d:5e", "=0A-1B-2C-3D-4E-5F", "12:34:56", "x00:1a:2b:3c:4d:5e"}},
      {MobileRules(),
       "0113589 -:=xd\u00E9\uFF0C\u7535",
       {"13812345678", "138 1234 5678", "159-0000-1111", "11010119900307123X", "+86 13912345678", "id:13812345678",
        "\u7535\u8BDD\uFF1A13812345678\u3002"}},
  };
  std::mt19937 rng(1222);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules.front()->RuleID);
    auto d = MustDetector(ProfileOf(c.rules));
    ASSERT_NE(d, nullptr);
    const anchor::ScannerMatcher matcher(c.rules.front()->Anchor.Finders[0].Values[0]);
    // The alphabet's characters, whole.
    std::vector<std::string> chars;
    for (size_t i = 0; i < c.alphabet.size();) {
      size_t n = 1;
      while (i + n < c.alphabet.size() && (static_cast<uint8_t>(c.alphabet[i + n]) & 0xC0) == 0x80) ++n;
      chars.push_back(c.alphabet.substr(i, n));
      i += n;
    }
    size_t values = 0;
    for (int round = 0; round < 600; ++round) {
      std::string text;
      for (size_t i = 0, n = rng() % 60; i < n; ++i) text += chars[rng() % chars.size()];
      for (int k = 0, plants = static_cast<int>(rng() % 3); k < plants; ++k) {
        const std::string& plant = c.plants[rng() % c.plants.size()];
        const size_t at = rng() % (text.size() + 1);
        if (at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80) continue;
        text.insert(at, rng() % 2 == 0 ? " " + plant + " " : plant);
      }
      std::vector<Found> every;
      for (const io::RulePtr& r : c.rules) {
        for (const Found& f : FromEveryShape(*d, r->RuleID, matcher, text)) every.push_back(f);
      }
      std::sort(every.begin(), every.end(),
                [](const Found& a, const Found& b) { return std::tie(a.start, a.end) < std::tie(b.start, b.end); });
      std::vector<Found> want;
      for (const Found& f : every) {
        if (!want.empty() && want.back().end > f.start) continue;
        want.push_back(f);
      }
      values += want.size();
      ASSERT_EQ(Spans(d->Detect(text, {})), want) << text;
    }
    EXPECT_GT(values, 50u);
  }
}

TEST(NewDetectorTest, RuleCompileErrors) {
  auto bad = WordRule(7, "pwd", true);
  bad->RuleNameEN = "broken";
  bad->RuleVersion = 3;
  bad->ValueExcluders = {io::Excluder{"prefix_of", {"x"}}};
  const std::string cause = "filter.NewExcluder(): excluder (mode=prefix_of) does not exist";

  auto strict = NewDetector(ProfileOf({bad, WordRule(1, "ok", true)}), false);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().Message(), "Rule compile error: " + cause);

  auto d = MustDetector(ProfileOf({bad, WordRule(1, "ok", true)}), true);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(*d->compiled_failed_rules(), (FailedRules{{"RuleID:7|RuleNameEN:broken|RuleVersion:3", cause}}));
  EXPECT_EQ(d->compiled_rules().count(7), 0u);
  // The failed rule's anchor stayed in the store; its hits find nothing.
  EXPECT_EQ(Spans(d->Detect("pwd ok", {})), (std::vector<Found>{{1, 4, 6}}));

  EXPECT_EQ(NewDetector(nullptr, false).error().Message(), "DetectorConfig.Profile should not nil");
  auto unknown = WordRule(8, "x", true);
  unknown->Forward.Extenders = {Link("nope", {}, 0, 1, true)};
  EXPECT_EQ(NewDetector(ProfileOf({unknown}), false).error().Message(),
            "Rule compile error: extension.NewExtender(): extender (mode=nope) does not exist");
}

}  // namespace
}  // namespace detect
