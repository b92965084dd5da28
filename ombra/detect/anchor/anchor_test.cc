#include "ombra/detect/anchor/anchor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kit/tasks.h"
#include "ombra/internal/ahocorasick/ahocorasick.h"

namespace anchor {
namespace {

using namespace std::string_literals;

// One hit as the tests compare it: span, word and the owning rule ids in
// registration order.
struct Hit {
  int64_t start;
  int64_t end;
  std::string word;
  std::vector<int64_t> rules;
  friend bool operator==(const Hit&, const Hit&) = default;
  friend auto operator<=>(const Hit&, const Hit&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Hit& h) {
    os << "[" << h.start << "," << h.end << ") " << h.word << " rules";
    for (int64_t r : h.rules) os << " " << r;
    return os;
  }
};

// The rules are the entries' own (by their index into the store's rules),
// and each entry is checked against the registration it stands for.
std::vector<Hit> Hits(const FinderStore& store, const std::vector<Match>& matches) {
  std::vector<Hit> out;
  for (const Match& m : matches) {
    Hit h{m.ByteStart, m.ByteEnd, std::string(m.Word), {}};
    EXPECT_FALSE(m.Rules.empty());
    for (const HitRule& e : m.Rules) {
      const MatchRule* r = e.registration;
      // A scanner's registrations stand for every pattern of its
      // generator: their word is empty.
      if (!r->Word.empty()) {
        EXPECT_EQ(r->Word, m.Word);
      }
      EXPECT_LT(e.rule, store.rule_ids().size());
      if (e.rule >= store.rule_ids().size()) continue;
      EXPECT_EQ(store.rule_ids()[e.rule], r->RuleID);
      EXPECT_EQ(e.in_value, r->InValue);
      h.rules.push_back(store.rule_ids()[e.rule]);
    }
    out.push_back(std::move(h));
  }
  return out;
}

ExtraRef MakeExtra(io::Extra extra) { return std::make_shared<const io::Extra>(std::move(extra)); }

// A registration of one finder, added to a fresh store.
struct Reg {
  std::string mode;
  std::vector<std::string> values;
  int64_t rule = 1;
  io::Extra extra = {};
};

std::unique_ptr<FinderStore> Build(const std::vector<Reg>& regs) {
  auto store = NewFinderStore();
  EXPECT_TRUE(store.ok());
  for (const Reg& r : regs) {
    auto f = (*store)->GetFinder(r.mode);
    EXPECT_TRUE(f.ok()) << f.error().Message();
    if (!f) continue;
    ExtraRef extra = r.extra.empty() ? nullptr : MakeExtra(r.extra);
    EXPECT_FALSE((*f)->AddRule(r.values, r.rule, false, extra));
  }
  return std::move(*store);
}

std::vector<Hit> SearchAll(const FinderStore& store, std::string_view text) {
  auto got = store.SearchBytes(text);
  EXPECT_TRUE(got.ok()) << got.error().Message();
  return got ? Hits(store, *got) : std::vector<Hit>{};
}

// Scanner hits, their order and the left-byte condition.
TEST(FinderStoreTest, ScannerHits) {
  struct Case {
    std::string name;
    std::vector<Reg> regs;
    std::string text;
    std::vector<Hit> want;
  };
  const io::Extra hex_small = {{"left_byte_not", "hex_small"}};
  const std::vector<Case> cases = {
      {"ipv4 in an address",
       {{"scanner", {"ipv4_prefix"}, 3}},
       "10.0.0.1",
       {{1, 5, "0.0.", {3}}, {0, 5, "10.0.", {3}}, {3, 7, "0.0.", {3}}}},
      {"ipv4 after a key",
       {{"scanner", {"ipv4_prefix"}, 3}},
       "ip=192.168.1.20;",
       {{5, 11, "2.168.", {3}},
        {4, 11, "92.168.", {3}},
        {3, 11, "192.168.", {3}},
        {9, 13, "8.1.", {3}},
        {8, 13, "68.1.", {3}},
        {7, 13, "168.1.", {3}}}},
      {"hex run with left_byte_not",
       {{"scanner", {"hex_small_prefix"}, 4, hex_small}},
       "id=1a2b3c",
       {{3, 7, "1a2b", {4}}}},
      {"hex run without condition",
       {{"scanner", {"hex_small_prefix"}, 4}},
       "id=1a2b3c",
       {{3, 7, "1a2b", {4}}, {4, 8, "a2b3", {4}}, {5, 9, "2b3c", {4}}}},
      {"left_byte_not holds at offset 0",
       {{"scanner", {"hex_small_prefix"}, 4, hex_small}},
       "beef",
       {{0, 4, "beef", {4}}}},
      {"hex_capital lets a small letter pass",
       {{"scanner", {"hex_capital_prefix"}, 5, {{"left_byte_not", "hex_capital"}}}},
       "fBEEF",
       {{1, 5, "BEEF", {5}}}},
      {"hex drops after any hex digit",
       {{"scanner", {"hex_capital_prefix"}, 5, {{"left_byte_not", "hex"}}}},
       "fBEEF",
       {}},
      {"unknown condition kind never fails",
       {{"scanner", {"hex_small_prefix"}, 4, {{"left_byte_not", "octal"}}}},
       "1beef",
       {{0, 4, "1bee", {4}}, {1, 5, "beef", {4}}}},
      {"non-text condition value never fails",
       {{"scanner", {"hex_small_prefix"}, 4, {{"left_byte_not", 1}}}},
       "1beef",
       {{0, 4, "1bee", {4}}, {1, 5, "beef", {4}}}},
      {"ipv6 pattern without letters registers twice",
       {{"scanner", {"ipv6_prefix"}, 6}},
       "10:",
       {{1, 3, "0:", {6, 6}}, {0, 3, "10:", {6, 6}}}},
      {"ipv6 pattern with letters registers once",
       {{"scanner", {"ipv6_prefix"}, 6}},
       "fe:",
       {{1, 3, "e:", {6}}, {0, 3, "fe:", {6}}}},
      {"mac prefix", {{"scanner", {"mac_prefix"}, 7}}, "00:1b:2c:Aa-", {{0, 6, "00:1b:", {7}}, {3, 9, "1b:2c:", {7}}}},
      // Words and several scanners: one order by end and then length; at
      // one span, one hit with the words' registrations first.
      {"words and scanners in one order",
       {{"word", {"138", "13800", "1b:"}, 1, {{"case_sensitive", true}}},
        {"scanner", {"china_mobile_prefix"}, 2},
        {"scanner", {"mac_prefix"}, 3}},
       "x138 00:1b:2c 13800",
       {{1, 4, "138", {1, 2}},
        {8, 11, "1b:", {1}},
        {5, 11, "00:1b:", {3}},
        {14, 17, "138", {1, 2}},
        {14, 19, "13800", {1}}}},
      {"scanners without words",
       {{"word", {"absent"}, 1}, {"scanner", {"mac_prefix"}, 3}, {"scanner", {"china_mobile_prefix"}, 2}},
       "139:00:13:",
       {{0, 3, "139", {2}}, {1, 7, "39:00:", {3, 3}}, {4, 10, "00:13:", {3, 3}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Build(c.regs);
    ASSERT_FALSE(store->Compile());
    EXPECT_EQ(SearchAll(*store, c.text), c.want);
  }
}

// Words: expansion, case sensitivity, steps and their extra parsing.
TEST(FinderStoreTest, WordRegistrations) {
  struct Case {
    std::string name;
    io::Extra extra = {};
    std::string text;
    std::vector<Hit> want;  // rule 1 registers "user_id"; rule 9 the step-1 word "zz"
  };
  const std::string camel = "x userId y";
  const std::string exact = "x user_id y";
  const std::vector<Hit> expanded = {{2, 8, "userId", {1}}};
  const std::vector<Case> cases = {
      {"no extra expands", {}, camel, expanded},
      {"step 1 expands", {{"step", "1"}}, camel, expanded},
      {"step 0 falls back to 1", {{"step", "0"}}, camel, expanded},
      {"step 11 falls back to 1", {{"step", "11"}}, camel, expanded},
      {"step -3 falls back to 1", {{"step", "-3"}}, camel, expanded},
      {"step +1 parses", {{"step", "+1"}}, camel, expanded},
      {"numeric step is ignored", {{"step", 2}}, camel, expanded},
      {"case_sensitive text is ignored", {{"case_sensitive", "true"}}, camel, expanded},
      {"case_sensitive false expands", {{"case_sensitive", false}}, camel, expanded},
      {"case_sensitive true is exact", {{"case_sensitive", true}}, camel, {}},
      {"case_sensitive true finds the word as written", {{"case_sensitive", true}}, exact, {{2, 9, "user_id", {1}}}},
      {"stepped word is exact", {{"step", "2"}}, "u\0s\0e\0r\0I\0d\0"s, {}},
      {"stepped word at step 2", {{"step", "2"}}, "u\0s\0e\0r\0_\0i\0d\0"s, {{0, 13, "user_id", {1}}}},
      {"stepped word at step 3", {{"step", "3"}}, "-u..s..e..r.._..i..d"s, {{1, 20, "user_id", {1}}}},
      {"stepped word at step 10",
       {{"step", "10"}},
       "u.........s.........e.........r........._.........i.........d",
       {{0, 61, "user_id", {1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Build({{"word", {"user_id"}, 1, c.extra}, {"word", {"zz"}, 9, {{"case_sensitive", true}}}});
    ASSERT_FALSE(store->Compile());
    EXPECT_EQ(SearchAll(*store, c.text), c.want);
  }
}

// A case-sensitive word is found only as written: the one pass reads
// letters in either case and then compares the text's bytes with the
// word's, for words of every length the comparison reads in a different
// way, with the case of any one letter changed.
TEST(FinderStoreTest, CaseSensitiveWordsHitOnlyAsWritten) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyzabcdefghijklmn";
  for (const size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 40}) {
    const std::string word = letters.substr(0, n);
    SCOPED_TRACE(word);
    auto store = Build({{"word", {word}, 1, {{"case_sensitive", true}}}});
    ASSERT_FALSE(store->Compile());
    const std::string text = "- " + word + " -";
    EXPECT_EQ(SearchAll(*store, text), (std::vector<Hit>{{2, static_cast<int64_t>(2 + n), word, {1}}}));
    for (size_t i = 0; i < n; ++i) {
      std::string changed = text;
      changed[2 + i] = static_cast<char>(std::toupper(static_cast<unsigned char>(changed[2 + i])));
      EXPECT_EQ(SearchAll(*store, changed), std::vector<Hit>{}) << changed;
    }
  }
}

TEST(FinderStoreTest, SteppedPwd) {
  auto store = Build({{"word", {"pwd"}, 2, {{"step", "2"}}}, {"word", {"key"}, 3}});
  ASSERT_FALSE(store->Compile());
  auto got = store->SearchBytes("p\0w\0d\0"s);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  const Match& m = (*got)[0];
  EXPECT_EQ(m.ByteStart, 0);
  EXPECT_EQ(m.ByteEnd, 5);
  EXPECT_EQ(m.Word, "pwd");
  ASSERT_EQ(m.Rules.size(), 1u);
  EXPECT_EQ(m.Rules[0].registration->RuleID, 2);
  EXPECT_EQ(m.Rules[0].registration->Step, 2);
  // Registrations are looked up by word alone: the step-2 rule shows also on
  // a plain occurrence once some step-1 registration of pwd exists.
  auto both = Build({{"word", {"pwd"}, 2, {{"step", "2"}}}, {"word", {"pwd"}, 3, {{"case_sensitive", true}}}});
  ASSERT_FALSE(both->Compile());
  EXPECT_EQ(SearchAll(*both, "pwd p.w.d"), (std::vector<Hit>{{0, 3, "pwd", {2, 3}}, {4, 9, "pwd", {2, 3}}}));
}

TEST(FinderStoreTest, SharedWordsAndRegistrationDetails) {
  auto store = NewFinderStore();
  ASSERT_TRUE(store.ok());
  Finder* word = *(*store)->GetFinder("word");
  const ExtraRef extra = MakeExtra({{"case_sensitive", true}, {"note", "kept"}});
  ASSERT_FALSE(word->AddRule({"token", "token"}, 5, true, extra));
  ASSERT_FALSE(word->AddRule({"token"}, 6, false, extra));
  ASSERT_FALSE((*store)->Compile());
  auto got = (*store)->SearchBytes("a token, token");
  ASSERT_TRUE(got.ok());
  // One hit per occurrence, carrying every registration; a value listed
  // twice is registered twice.
  EXPECT_EQ(Hits(**store, *got), (std::vector<Hit>{{2, 7, "token", {5, 5, 6}}, {9, 14, "token", {5, 5, 6}}}));
  const MatchRule* r = (*got)[0].Rules[0].registration;
  EXPECT_TRUE((*got)[0].Rules[0].in_value);
  EXPECT_FALSE((*got)[0].Rules[2].in_value);
  EXPECT_EQ(r->Step, 1);
  EXPECT_EQ(r->Extra.get(), extra.get());  // shared, not copied
}

// Each hit's entries name their rules by index into the store's rules,
// whatever the ids: far apart, negative, shared by words and scanners, a
// span that words and a scanner join into one hit, a pattern listed twice,
// and a hit that keeps only the registrations whose left byte holds.
TEST(FinderStoreTest, EntriesNameTheirRules) {
  auto store = NewFinderStore();
  ASSERT_TRUE(store.ok());
  Finder* word = *(*store)->GetFinder("word");
  Finder* scanner = *(*store)->GetFinder("scanner");
  const ExtraRef exact = MakeExtra({{"case_sensitive", true}});
  ASSERT_FALSE(word->AddRule({"beef"}, 900, true, exact));
  ASSERT_FALSE(
      word->AddRule({"beef", "10:"}, -3, false, MakeExtra({{"case_sensitive", true}, {"left_byte_not", "hex"}})));
  ASSERT_FALSE(word->AddRule({"beef"}, 41, false, exact));
  ASSERT_FALSE(scanner->AddRule({"ipv6_prefix"}, 41, true, nullptr));
  ASSERT_FALSE(scanner->AddRule({"hex_small_prefix"}, INT64_MIN, true, nullptr));
  ASSERT_FALSE((*store)->Compile());
  EXPECT_EQ((*store)->rule_ids(), (std::vector<int64_t>{INT64_MIN, -3, 41, 900}));
  // Hits checks every entry against its registration.
  EXPECT_EQ(SearchAll(**store, "beef 1beef 10:"), (std::vector<Hit>{{0, 4, "beef", {900, -3, 41, INT64_MIN}},
                                                                    {5, 9, "1bee", {INT64_MIN}},
                                                                    {6, 10, "beef", {900, 41, INT64_MIN}},
                                                                    {12, 14, "0:", {41, 41}},
                                                                    {11, 14, "10:", {-3, 41, 41}}}));
  const auto hits = (*store)->SearchBytes("1beef");
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);
  // The flag is the registration's: in value for 900 and the scanners.
  std::vector<bool> flags;
  for (const HitRule& e : (*hits)[1].Rules) flags.push_back(e.in_value);
  EXPECT_EQ(flags, (std::vector<bool>{true, false, true}));
}

// What a rule needs after its scanner's hits: the hit is reported only
// where the bytes after it meet the need of one of the scanner's rules,
// and always when one rule of the scanner has none.
TEST(FinderStoreTest, ScannerHitsMeetWhatFollows) {
  // After "hh:hh:", three more groups of two hexadecimal digits, each
  // after a separator: the need of a MAC address that follows a prefix.
  std::vector<std::array<bool, 256>> mac(11);
  for (size_t k = 0; k < mac.size(); ++k) {
    for (int b = 0; b < 256; ++b) {
      const bool hex = std::isxdigit(b) != 0;
      mac[k][static_cast<size_t>(b)] = k % 3 == 2 ? b == ':' || b == '-' : hex;
    }
  }
  const Following need(mac, {});
  ASSERT_EQ(need.size(), 11u);
  // A blank right after the hit, or the text's end.
  std::vector<std::array<bool, 256>> blank(1);
  blank[0][' '] = true;
  const Following blank_or_end(blank, {0});
  struct Case {
    std::string name;
    std::map<int64_t, Following> needs;  // rule 7, and 8 where it has one or `rule8`, scan
    bool rule8 = false;
    std::string text;
    std::vector<Hit> want;
  };
  const std::vector<Case> cases = {
      {"an address", {{7, need}}, false, "00:1a:2b:3c:4d:5e", {{0, 6, "00:1a:", {7}}}},
      {"dashes", {{7, need}}, false, "x0A-1B-2C-3D-4E-5F", {{1, 7, "0A-1B-", {7}}}},
      {"separators that differ from the prefix's", {{7, need}}, false, "00:1a:2b-3c-4d-5e", {{0, 6, "00:1a:", {7}}}},
      {"a time stamp", {{7, need}}, false, "at 12:34:56.789 up", {}},
      {"one byte short at the text's end", {{7, need}}, false, "00:1a:2b:3c:4d:5", {}},
      {"a time stamp followed by more groups", {{7, need}}, false, "12:34:56:78:9a:bc", {{0, 6, "12:34:", {7, 7}}}},
      {"every rule must say",
       {{7, need}},
       true,
       "12:34:56:",
       {{0, 6, "12:34:", {7, 8, 7, 8}}, {3, 9, "34:56:", {7, 8, 7, 8}}}},
      {"one of the rules' needs",
       {{7, need}, {8, blank_or_end}},
       true,
       "12:34: 56:78:",
       {{0, 6, "12:34:", {7, 8, 7, 8}}, {7, 13, "56:78:", {7, 8, 7, 8}}}},
      {"no need without the call", {}, false, "12:34:56:", {{0, 6, "12:34:", {7, 7}}, {3, 9, "34:56:", {7, 7}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Reg> regs = {{"word", {"absent"}, 1}, {"scanner", {"mac_prefix"}, 7}};
    if (c.rule8) regs.push_back({"scanner", {"mac_prefix"}, 8});
    auto store = Build(regs);
    for (const auto& [rule, n] : c.needs) store->SetFollowing(rule, n);
    ASSERT_FALSE(store->Compile());
    EXPECT_EQ(SearchAll(*store, c.text), c.want);
  }
  // Across the blocks the pass reads, near the text's end and beside
  // another scanner: the hits of the store with the need are those of the
  // store without it whose next eleven bytes are as the need says.
  auto with = Build({{"word", {"absent"}, 1}, {"scanner", {"mac_prefix"}, 7}, {"scanner", {"ipv6_prefix"}, 9}});
  with->SetFollowing(7, need);
  ASSERT_FALSE(with->Compile());
  auto without = Build({{"word", {"absent"}, 1}, {"scanner", {"mac_prefix"}, 7}, {"scanner", {"ipv6_prefix"}, 9}});
  ASSERT_FALSE(without->Compile());
  const auto meets = [&](std::string_view text, int64_t end) {
    if (text.size() < static_cast<size_t>(end) + 11) return false;
    for (size_t k = 0; k < 11; ++k) {
      if (!mac[k][static_cast<uint8_t>(text[static_cast<size_t>(end) + k])]) return false;
    }
    return true;
  };
  std::mt19937 rng(20261221);
  const std::string alphabet = "0019aafAF::-- x";
  size_t kept = 0;
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (size_t i = 0, n = rng() % 70; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    std::string mac_text = "3c:22:fb:0a:1b:2c";
    if (rng() % 2 == 0) mac_text[8 + 3 * (rng() % 3)] = '-';
    text.insert(std::min<size_t>(text.size(), 12 + rng() % 8), mac_text);
    std::vector<Hit> want;
    for (Hit& h : SearchAll(*without, text)) {
      if (h.rules.front() == 7 && !meets(text, h.end)) continue;
      kept += h.rules.front() == 7 ? 1 : 0;
      want.push_back(std::move(h));
    }
    ASSERT_EQ(SearchAll(*with, text), want) << text;
  }
  EXPECT_GE(kept, 400u);
}

// What a rule needs before its scanner's hits, read leftwards from the
// hit's start: the hit is reported only where those bytes meet the need of
// one of the scanner's rules, and always when one rule of the scanner has
// none.
TEST(FinderStoreTest, ScannerHitsMeetWhatPrecedes) {
  // "=" or a blank right before the hit, a small letter before that.
  std::vector<std::array<bool, 256>> key(2);
  for (int b = 0; b < 256; ++b) {
    key[0][static_cast<size_t>(b)] = b == '=' || b == ' ';
    key[1][static_cast<size_t>(b)] = b >= 'a' && b <= 'z';
  }
  const Following need(key, {});
  const Following need_or_start(key, {0});
  std::vector<std::array<bool, 256>> blank(1);
  blank[0][' '] = true;
  const Following blank_or_start(blank, {0});
  // After the hit, three more groups of an address.
  std::vector<std::array<bool, 256>> mac(11);
  for (size_t k = 0; k < mac.size(); ++k) {
    for (int b = 0; b < 256; ++b) {
      mac[k][static_cast<size_t>(b)] = k % 3 == 2 ? b == ':' || b == '-' : std::isxdigit(b) != 0;
    }
  }
  const Following after(mac, {});
  struct Case {
    std::string name;
    std::map<int64_t, Following> before;  // by rule: 7, and 8 with `rule8`
    std::map<int64_t, Following> after;
    bool rule8 = false;
    std::string text;
    std::vector<Hit> want;
  };
  const std::vector<Case> cases = {
      {"a key", {{7, need}}, {}, false, "mac=0a:1b:", {{4, 10, "0a:1b:", {7}}}},
      {"a blank", {{7, need}}, {}, false, "at 0a:1b:", {{3, 9, "0a:1b:", {7}}}},
      {"a byte the need does not take", {{7, need}}, {}, false, "mac:0a:1b:", {}},
      {"a byte the need does not take further left", {{7, need}}, {}, false, "m9=0a:1b:", {}},
      {"the text's start", {{7, need}}, {}, false, "0a:1b:", {}},
      {"the text's start where the need lets it be",
       {{7, need_or_start}},
       {},
       false,
       "0a:1b:",
       {{0, 6, "0a:1b:", {7}}}},
      {"one byte short of the text's start", {{7, need_or_start}}, {}, false, "=0a:1b:", {}},
      {"every rule must say", {{7, need}}, {}, true, "x:0a:1b:", {{2, 8, "0a:1b:", {7, 8}}}},
      {"one of the rules' needs",
       {{7, need}, {8, blank_or_start}},
       {},
       true,
       "0a:1b: 2c:3d:-4e:5f:",
       {{0, 6, "0a:1b:", {7, 8}}, {7, 13, "2c:3d:", {7, 8}}}},
      {"both sides", {{7, need}}, {{7, after}}, false, "mac=0a:1b:2c x=0a:1b:2c:3d:4e:5f", {{15, 21, "0a:1b:", {7}}}},
      {"no need without the call", {}, {}, false, "x:0a:1b:", {{2, 8, "0a:1b:", {7}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Reg> regs = {{"word", {"absent"}, 1}, {"scanner", {"mac_prefix"}, 7}};
    if (c.rule8) regs.push_back({"scanner", {"mac_prefix"}, 8});
    auto store = Build(regs);
    for (const auto& [rule, n] : c.before) store->SetPreceding(rule, n);
    for (const auto& [rule, n] : c.after) store->SetFollowing(rule, n);
    ASSERT_FALSE(store->Compile());
    EXPECT_EQ(SearchAll(*store, c.text), c.want);
  }
  // Across the blocks the pass reads, near the text's start and beside
  // another scanner: the hits of the store with the need are those of the
  // store without it whose two bytes before are as the need says.
  auto with = Build({{"word", {"absent"}, 1}, {"scanner", {"mac_prefix"}, 7}, {"scanner", {"ipv6_prefix"}, 9}});
  with->SetPreceding(7, need);
  ASSERT_FALSE(with->Compile());
  auto without = Build({{"word", {"absent"}, 1}, {"scanner", {"mac_prefix"}, 7}, {"scanner", {"ipv6_prefix"}, 9}});
  ASSERT_FALSE(without->Compile());
  const auto meets = [&](std::string_view text, int64_t start) {
    if (start < 2) return false;
    for (size_t k = 0; k < 2; ++k) {
      if (!key[k][static_cast<uint8_t>(text[static_cast<size_t>(start) - 1 - k])]) return false;
    }
    return true;
  };
  std::mt19937 rng(20261222);
  const std::string alphabet = "0019aafAF::-- =x";
  size_t kept = 0;
  size_t dropped = 0;
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (size_t i = 0, n = rng() % 70; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    const std::string plant = std::string(rng() % 2 == 0 ? "id=" : "id:") + "3c:22:fb:0a:1b:2c";
    text.insert(std::min<size_t>(text.size(), rng() % 40), plant);
    std::vector<Hit> want;
    for (Hit& h : SearchAll(*without, text)) {
      if (h.rules.front() == 7 && !meets(text, h.start)) {
        ++dropped;
        continue;
      }
      kept += h.rules.front() == 7 ? 1 : 0;
      want.push_back(std::move(h));
    }
    ASSERT_EQ(SearchAll(*with, text), want) << text;
  }
  EXPECT_GE(kept, 150u);
  EXPECT_GE(dropped, 400u);
}

// A need may run past the first bytes of a value to what follows a part of
// fixed length, and let the text end there: eight digits and a boundary
// byte, or the text's end after the eight. A scanner's hit is kept where,
// for one of its rules, what that rule needs on both sides holds; a byte
// that one rule takes at an offset and another rule at the next does not
// make a value of either.
TEST(FinderStoreTest, ScannerHitsMeetOneRulesNeeds) {
  const auto need = [](const std::vector<std::string>& sets, const std::vector<size_t>& edges) {
    std::vector<std::array<bool, 256>> bytes(sets.size());
    for (size_t k = 0; k < sets.size(); ++k) {
      for (const char c : sets[k]) bytes[k][static_cast<uint8_t>(c)] = true;
    }
    return Following(bytes, edges);
  };
  const std::string digits = "0123456789";
  // Not a letter, digit or "-": a blank, punctuation, a byte of a
  // multi-byte character.
  std::string boundary;
  for (int b = 1; b < 256; ++b) {
    if (std::isalnum(b) == 0 && b != '-') boundary += static_cast<char>(b);
  }
  std::vector<std::string> eight_sets(8, digits);
  eight_sets.push_back(boundary);
  const Following eight = need(eight_sets, {8});
  const std::vector<std::string> spaced_sets = {" -",   digits, digits, digits, digits,  " -",
                                                digits, digits, digits, digits, boundary};
  const Following spaced = need(spaced_sets, {10});
  const Following colon = need({":"}, {});
  struct Case {
    std::string name;
    std::string text;
    bool colon = false;  // rule 8 needs ":" before the hit
    std::vector<Hit> want;
  };
  const std::vector<Case> cases = {
      {"a number", "13812345678 x", false, {{0, 3, "138", {7, 8}}}},
      {"a number that ends the text", "13812345678", false, {{0, 3, "138", {7, 8}}}},
      {"before a Chinese comma", "13812345678\uFF0C", false, {{0, 3, "138", {7, 8}}}},
      {"before an accented letter", "13812345678\u00E9", false, {{0, 3, "138", {7, 8}}}},
      {"a digit after the eight", "138123456789", false, {}},
      {"a dash after the eight", "13812345678-", false, {}},
      {"one digit short at the text's end", "1381234567", false, {}},
      {"inside an ID number", "id 11010119900307123X", false, {}},
      {"the other rule's shape", "138 1234 5678", false, {{0, 3, "138", {7, 8}}}},
      {"the other rule's shape with dashes", "138-1234-5678,", false, {{0, 3, "138", {7, 8}}}},
      {"the other rule's shape, a digit too many", "138 1234 56789", false, {}},
      // A blank where one rule needs it, digits where the other does.
      {"neither rule's shape", "138 12345678", false, {}},
      {"what one rule needs before", "tel:138 1234 5678", true, {{4, 7, "138", {7, 8}}}},
      {"what one rule needs after but not before", "tel 138 1234 5678", true, {}},
      {"what the other needs after alone", "tel 13812345678", true, {{4, 7, "138", {7, 8}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Build({{"scanner", {"china_mobile_prefix"}, 7}, {"scanner", {"china_mobile_prefix"}, 8}});
    store->SetFollowing(7, eight);
    store->SetFollowing(8, spaced);
    if (c.colon) store->SetPreceding(8, colon);
    ASSERT_FALSE(store->Compile());
    EXPECT_EQ(SearchAll(*store, c.text), c.want);
  }
  // Across the blocks the pass reads, near the text's edges and beside
  // multi-byte characters: the hits of the store with the needs are those
  // of the store without them after which one of the shapes stands.
  auto with = Build({{"scanner", {"china_mobile_prefix"}, 7}, {"scanner", {"china_mobile_prefix"}, 8}});
  with->SetFollowing(7, eight);
  with->SetFollowing(8, spaced);
  ASSERT_FALSE(with->Compile());
  auto without = Build({{"scanner", {"china_mobile_prefix"}, 7}, {"scanner", {"china_mobile_prefix"}, 8}});
  ASSERT_FALSE(without->Compile());
  const auto shape = [](std::string_view text, size_t end, const std::vector<std::string>& sets) {
    for (size_t k = 0; k < sets.size(); ++k) {
      if (end + k == text.size()) return k + 1 == sets.size();
      if (sets[k].find(text[end + k]) == std::string::npos) return false;
    }
    return true;
  };
  std::mt19937 rng(20261220);
  const std::vector<std::string> alphabet = {"1", "1", "3", "8", "0", "9", " ", "-", "x", "\u00E9", "\uFF0C"};
  const std::vector<std::string> plants = {"13812345678", "138 1234 5678", "139-0000-1111", "19900307123X"};
  size_t kept = 0;
  size_t dropped = 0;
  for (int round = 0; round < 1000; ++round) {
    std::string text;
    for (size_t i = 0, n = rng() % 40; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    for (int k = 0, n = static_cast<int>(rng() % 4); k < n; ++k) {
      const size_t at = rng() % (text.size() + 1);
      if (at > 0 && at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80) continue;
      text.insert(at, plants[rng() % plants.size()]);
    }
    std::vector<Hit> want;
    for (Hit& h : SearchAll(*without, text)) {
      const auto end = static_cast<size_t>(h.end);
      if (!shape(text, end, eight_sets) && !shape(text, end, spaced_sets)) {
        ++dropped;
        continue;
      }
      ++kept;
      want.push_back(std::move(h));
    }
    ASSERT_EQ(SearchAll(*with, text), want) << text;
  }
  EXPECT_GE(kept, 150u) << dropped;
  EXPECT_GE(dropped, 200u) << kept;
}

// What rules need of the byte right before a scanner's hit and the one
// right after it: the hits are exactly those of the store without needs
// where one rule's needs hold, wherever the hit stands (the text's edges,
// across blocks and the runs of a long text, in the copies of its start
// and its end) and whatever the neighbours are (bytes above 0x7F; 0xFF,
// which the copies put past the text's end).
TEST(FinderStoreTest, ScannerHitsMeetTheirOneByteNeighbours) {
  struct Side {
    std::string bytes;  // allowed right beside the hit
    bool edge = false;  // or the text's edge there
  };
  struct Rule {
    Side before;
    Side after;
  };
  const auto need = [](const Side& side) {
    std::vector<std::array<bool, 256>> bytes(1);
    for (const char c : side.bytes) bytes[0][static_cast<uint8_t>(c)] = true;
    return Following(bytes, side.edge ? std::vector<size_t>{0} : std::vector<size_t>{});
  };
  // Whether the byte at `at` (the one before a hit's start, or after its
  // end) is one `side` allows; `edge` is where the text has none.
  const auto holds = [](const Side& side, std::string_view text, size_t at, size_t edge) {
    if (side.bytes.empty()) return true;
    if (at == edge) return side.edge;
    return side.bytes.find(text[edge == 0 ? at - 1 : at]) != std::string::npos;
  };
  const std::string hex = "0123456789abcdefABCDEF";
  std::string not_hex;
  for (int b = 0; b < 256; ++b) {
    if (std::isxdigit(b) == 0 && b != ':' && b != '-') not_hex += static_cast<char>(b);
  }
  struct Case {
    std::string name;
    std::string scanner;
    std::string plant;
    std::vector<Rule> rules;  // rules 7, 8, ...; an empty side needs nothing
  };
  const std::vector<Case> cases = {
      {"not a digit before, one after", "mac_prefix", "0a:1b:", {{{not_hex}, {hex}}}},
      {"one of two rules' bytes after", "china_mobile_prefix", "139", {{{}, {"0123456789"}}, {{}, {" -"}}}},
      {"the text's edges where the needs let them be",
       "yyyymmdd",
       "20200101",
       {{{"0123456789", true}, {"\x80", true}}}},
      {"the byte the copies put past the edges", "hex_small_prefix", "ab12", {{{"\xFF"}, {"\xFF"}}}},
      {"a hit whose start is not its key byte's", "ipv4_prefix", "10.1.", {{{"="}, {"0123456789"}}}},
  };
  const std::vector<std::string> neighbours = {"", "0", "a", "F", "-", " ", "=", "\x7F", "\x80", "\xFF"};
  std::vector<size_t> places;
  for (size_t k = 0; k < 40; ++k) places.push_back(k);
  for (size_t k = 500; k < 530; ++k) places.push_back(k);
  for (size_t k = 580; k < 600; ++k) places.push_back(k);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Reg> regs = {{"word", {"absent"}, 1}};
    for (size_t r = 0; r < c.rules.size(); ++r) regs.push_back({"scanner", {c.scanner}, static_cast<int64_t>(7 + r)});
    auto with = Build(regs);
    for (size_t r = 0; r < c.rules.size(); ++r) {
      if (!c.rules[r].before.bytes.empty()) with->SetPreceding(static_cast<int64_t>(7 + r), need(c.rules[r].before));
      if (!c.rules[r].after.bytes.empty()) with->SetFollowing(static_cast<int64_t>(7 + r), need(c.rules[r].after));
    }
    ASSERT_FALSE(with->Compile());
    auto without = Build(regs);
    ASSERT_FALSE(without->Compile());
    size_t kept = 0;
    size_t dropped = 0;
    for (const size_t place : places) {
      for (const size_t rest : {0, 3, 30}) {
        for (const std::string& before : neighbours) {
          for (const std::string& after : neighbours) {
            const std::string text = std::string(place, 'z') + before + c.plant + after + std::string(rest, 'z');
            std::vector<Hit> want;
            for (Hit& h : SearchAll(*without, text)) {
              const bool meets =
                  h.rules.front() == 1 || std::any_of(c.rules.begin(), c.rules.end(), [&](const Rule& r) {
                    return holds(r.before, text, static_cast<size_t>(h.start), 0) &&
                           holds(r.after, text, static_cast<size_t>(h.end), text.size());
                  });
              (meets ? kept : dropped) += 1;
              if (meets) want.push_back(std::move(h));
            }
            ASSERT_EQ(SearchAll(*with, text), want) << place << " " << rest << " [" << before << "|" << after << "]";
          }
        }
      }
    }
    EXPECT_GT(kept, 0u);
    EXPECT_GT(dropped, kept);
  }
}

TEST(FinderStoreTest, OverlappingWordsInOrder) {
  auto store = Build({{"word", {"he", "she", "his", "hers"}, 1, {{"case_sensitive", true}}},
                      {"word", {"ab"}, 2, {{"step", "2"}}},
                      {"word", {"ab"}, 3, {{"step", "3"}}}});
  ASSERT_FALSE(store->Compile());
  EXPECT_EQ(SearchAll(*store, "ushers a.b"),
            (std::vector<Hit>{{2, 4, "he", {1}}, {1, 4, "she", {1}}, {2, 6, "hers", {1}}, {7, 10, "ab", {2, 3}}}));
  EXPECT_EQ(SearchAll(*store, "a..b"), (std::vector<Hit>{{0, 4, "ab", {2, 3}}}));
  EXPECT_TRUE(SearchAll(*store, "").empty());
}

TEST(FinderStoreTest, EmptyWordsAreSkipped) {
  auto store = Build({{"word", {"", "pin"}, 1}});
  ASSERT_FALSE(store->Compile());
  EXPECT_FALSE(store->word2rules().contains(""));
  EXPECT_EQ(SearchAll(*store, "pin"), (std::vector<Hit>{{0, 3, "pin", {1}}}));
  auto only_empty = Build({{"word", {""}, 1}});
  EXPECT_EQ(only_empty->Compile().Message(), "init FinderStore aho-corasick acm: empty keywords");
}

TEST(FinderStoreTest, Errors) {
  auto store = NewFinderStore();
  ASSERT_TRUE(store.ok());
  auto missing = (*store)->GetFinder("regexp");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "anchor mode does not exist: regexp");

  Finder* word = *(*store)->GetFinder("word");
  kit::Error bad_step = word->AddRule({"pwd"}, 1, false, MakeExtra({{"step", "abc"}}));
  EXPECT_EQ(bad_step.Message(), R"(parse step "abc": invalid syntax)");
  EXPECT_EQ(word->AddRule({"pwd"}, 1, false, MakeExtra({{"step", "99999999999999999999"}})).Message(),
            R"(parse step "99999999999999999999": value out of range)");
  EXPECT_TRUE(word->AddRule({"pwd"}, 1, false, MakeExtra({{"step", ""}})));
  EXPECT_TRUE(word->AddRule({"pwd"}, 1, false, MakeExtra({{"step", "+-2"}})));
  EXPECT_TRUE(word->AddRule({"pwd"}, 1, false, MakeExtra({{"step", "2 "}})));

  struct Case {
    std::string name;
    std::vector<Reg> regs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no rules", {}, "init FinderStore aho-corasick acm: empty keywords"},
      {"stepped words only",
       {{"word", {"pwd"}, 1, {{"step", "2"}}}},
       "init FinderStore aho-corasick acm: empty keywords"},
      {"unknown scanner",
       {{"word", {"pwd"}, 1}, {"scanner", {"ipv7_prefix"}, 2}},
       "Anchor.Compile() mode=scanner: scanner (name=ipv7_prefix) does not exist"},
      {"stepped word the trie cannot hold",
       {{"word", {"pwd"}, 1}, {"word", {"a\xff"}, 2, {{"step", "2"}}}},
       "init FinderStore aho-corasick as.acmsteps[2]: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Build(c.regs);
    auto before = s->SearchBytes("pwd");
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error().Message(), "this FinderStore has not been compiled");
    kit::Error err = s->Compile();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want);
    EXPECT_FALSE(s->compiled());
    auto after = s->SearchBytes("pwd");
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().Message(), "this FinderStore has not been compiled");
  }
}

TEST(FinderStoreTest, ValidateByExtra) {
  struct Case {
    std::string text;
    int64_t start;
    std::string key;
    brisa::Value value;
    bool want;
  };
  const std::vector<Case> cases = {
      {"1beef", 1, "left_byte_not", "hex", false},        {"gbeef", 1, "left_byte_not", "hex", true},
      {"Fbeef", 1, "left_byte_not", "hex", false},        {"Fbeef", 1, "left_byte_not", "hex_small", true},
      {"fbeef", 1, "left_byte_not", "hex_small", false},  {"9BEEF", 1, "left_byte_not", "hex_capital", false},
      {"fBEEF", 1, "left_byte_not", "hex_capital", true}, {"beef", 0, "left_byte_not", "hex", true},
      {"1beef", 1, "left_byte_not", true, true},          {"1beef", 1, "step", "hex", true},
      {"1beef", 1, "case_sensitive", "hex", true},        {"1beef", 1, "left_byte_not", "decimal", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + c.key);
    EXPECT_EQ(FinderStore::ValidateByExtra(c.text, c.start, c.start + 4, c.key, c.value), c.want);
  }
  // The test of a registration stops at its first failing entry; the others
  // keep their order.
  const MatchRuleRef a = std::make_shared<const MatchRule>(MatchRule{"beef", 1, false, 1, nullptr});
  const MatchRuleRef b = std::make_shared<const MatchRule>(
      MatchRule{"beef", 2, false, 1, MakeExtra({{"left_byte_not", "hex"}, {"step", "x"}})});
  const MatchRuleRef c =
      std::make_shared<const MatchRule>(MatchRule{"beef", 3, false, 1, MakeExtra({{"left_byte_not", "hex_capital"}})});
  const std::vector<MatchRuleRef> rules = {a, b, c};
  EXPECT_EQ(FinderStore::FilterByExtra("fbeef", 1, 5, rules), (std::vector<const MatchRule*>{a.get(), c.get()}));
  EXPECT_EQ(FinderStore::FilterByExtra("beef", 0, 4, rules),
            (std::vector<const MatchRule*>{a.get(), b.get(), c.get()}));
}

TEST(ScannerGeneratorsTest, Lists) {
  struct Case {
    std::string name;
    size_t count;
    std::vector<std::string> head;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"ipv4_prefix", 65536, {"0.0.", "0.1."}, "255.255."},
      {"ipv6_prefix", 131072, {"0:", "0:", "1:", "1:"}, "FFFF:"},
      {"china_mobile_prefix", 70, {"130", "131"}, "199"},
      {"mac_prefix", 262144, {"00:00:", "00:00:", "00-00-", "00-00-", "00:01:"}, "FF-FF-"},
      {"hex_small_prefix", 65536, {"0000", "0001"}, "ffff"},
      {"hex_capital_prefix", 65536, {"0000", "0001"}, "FFFF"},
  };
  const auto& generators = ScannerGenerators();
  EXPECT_EQ(generators.size(), 7u);
  EXPECT_TRUE(generators.contains("yyyymmdd"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = generators.find(c.name);
    ASSERT_NE(it, generators.end());
    const std::vector<std::string> list = it->second();
    ASSERT_EQ(list.size(), c.count);
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + static_cast<long>(c.head.size())), c.head);
    EXPECT_EQ(list.back(), c.last);
  }
  const std::vector<std::string> v6 = generators.find("ipv6_prefix")->second();
  EXPECT_EQ(v6[20], "a:");
  EXPECT_EQ(v6[21], "A:");
  const std::vector<std::string> mac = generators.find("mac_prefix")->second();
  EXPECT_EQ(mac[4 * 0xab + 1], "00:AB:");
}

// A local moment, read the way the date list reads it.
kit::WallTime Local(int year, int month, int day, int hour) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(ScannerGeneratorsTest, Dates) {
  EXPECT_EQ(DatePatterns(Local(1900, 1, 3, 9)), (std::vector<std::string>{"19000101", "19000102", "19000103"}));
  EXPECT_EQ(DatePatterns(Local(1900, 1, 3, 7)), (std::vector<std::string>{"19000101", "19000102"}));
  EXPECT_TRUE(DatePatterns(Local(1900, 1, 1, 8)).empty());  // the first moment is not before itself
  const std::vector<std::string> to2024 = DatePatterns(Local(2024, 3, 1, 12));
  ASSERT_FALSE(to2024.empty());
  EXPECT_EQ(to2024.back(), "20240301");
  EXPECT_NE(std::find(to2024.begin(), to2024.end(), "20000229"), to2024.end());
  EXPECT_EQ(std::find(to2024.begin(), to2024.end(), "19000229"), to2024.end());
  EXPECT_EQ(std::set<std::string>(to2024.begin(), to2024.end()).size(), to2024.size());
  // 1900-01-01 to 2024-03-01 inclusive.
  EXPECT_EQ(to2024.size(), 45351u);
}

// Hits a plain search gives for every registered (word, step): each place
// where the word's bytes stand `step` apart, with all registrations of the
// word that pass the left-byte condition.
std::vector<Hit> Naive(const FinderStore& store, std::string_view text, bool step1_only = false) {
  std::vector<Hit> hits;
  for (const auto& [word, regs] : store.word2rules()) {
    std::set<int> steps;
    for (const MatchRuleRef& r : regs) steps.insert(r->Step);
    for (int step : steps) {
      if (step1_only && step != 1) continue;
      const size_t span = static_cast<size_t>(step) * (word.size() - 1) + 1;
      for (size_t p = 0; p + span <= text.size(); ++p) {
        bool found = true;
        for (size_t k = 0; k < word.size() && found; ++k) found = text[p + k * static_cast<size_t>(step)] == word[k];
        if (!found) continue;
        Hit h{static_cast<int64_t>(p), static_cast<int64_t>(p + span), word, {}};
        for (const MatchRule* r : FinderStore::FilterByExtra(text, h.start, h.end, regs)) h.rules.push_back(r->RuleID);
        if (!h.rules.empty()) hits.push_back(std::move(h));
      }
    }
  }
  std::sort(hits.begin(), hits.end());
  return hits;
}

// Every scanner's matcher finds what one machine over its generator's whole
// list finds, each hit as often as the list holds its text.
TEST(ScannerMatcherTest, FindsWhatTheGeneratedListFinds) {
  std::mt19937 rng(20261219);
  const std::string alphabet = "0123456789abcfABCF.:-x";
  for (const auto& [name, generate] : ScannerGenerators()) {
    SCOPED_TRACE(name);
    const std::vector<std::string> list = generate();
    std::map<std::string, int, std::less<>> times;
    for (const std::string& p : list) ++times[p];
    ahocorasick::Machine machine;
    ASSERT_FALSE(machine.Build(list));
    const ScannerMatcher matcher(name);
    for (int round = 0; round < 300; ++round) {
      std::string text;
      // Dates need runs of digits near their list, at any offset and next
      // to shorter runs; others the mixed alphabet.
      if (name == "yyyymmdd") {
        for (int piece = 0, pieces = 1 + static_cast<int>(rng() % 3); piece < pieces; ++piece) {
          for (int i = 0, n = static_cast<int>(rng() % 10); i < n; ++i) text += alphabet[rng() % alphabet.size()];
          text += std::to_string(1899 + rng() % 130) + std::to_string(rng() % 10) + std::to_string(rng() % 10) +
                  std::to_string(rng() % 10) + std::to_string(rng() % 10) + "x" + std::to_string(rng());
        }
      } else {
        // Long enough for several blocks of the scanners' sixteen-byte
        // reads and a tail after them.
        for (int i = 0, n = static_cast<int>(rng() % 80); i < n; ++i) text += alphabet[rng() % alphabet.size()];
      }
      std::vector<std::tuple<size_t, size_t, int>> want;
      ahocorasick::State st = ahocorasick::kRootState;
      for (size_t i = 0; i < text.size(); ++i) {
        st = machine.Transition(st, static_cast<uint8_t>(text[i]));
        for (const ahocorasick::Term* t : machine.Outputs(st)) {
          want.emplace_back(i + 1 - static_cast<size_t>(t->Len), i + 1, times.find(t->WordStr)->second);
        }
      }
      std::vector<std::tuple<size_t, size_t, int>> got;
      auto on_hit = [&](size_t start, size_t end, int n) { got.emplace_back(start, end, n); };
      matcher.Scan(text, on_hit);
      EXPECT_EQ(got, want) << text;
    }
  }
}

// The date matcher reads eight bytes at once: each listed date is found
// where it stands, and nothing else, beside the bytes just outside the
// digits ("/" and ":"), on every day of a month's edges and in every
// digit's place.
TEST(ScannerMatcherTest, DatesAreReadDigitByDigit) {
  const std::vector<std::string> list = ScannerGenerators().at("yyyymmdd")();
  const std::set<std::string, std::less<>> listed(list.begin(), list.end());
  const ScannerMatcher matcher("yyyymmdd");
  const auto every_place = [&](std::string_view text) {
    std::vector<std::pair<size_t, size_t>> want;
    for (size_t k = 0; k + 8 <= text.size(); ++k) {
      if (listed.contains(text.substr(k, 8))) want.emplace_back(k, k + 8);
    }
    return want;
  };
  const auto found = [&](std::string_view text) {
    std::vector<std::pair<size_t, size_t>> got;
    auto on_hit = [&](size_t start, size_t end, int times) {
      EXPECT_EQ(times, 1);
      got.emplace_back(start, end);
    };
    matcher.Scan(text, on_hit);
    return got;
  };
  struct Case {
    std::string text;
    size_t hits;
  };
  const std::vector<Case> cases = {
      {"19000101", 1},         {"19000100", 0}, {"19000229", 0},   {"20000229", 1}, {"19960229", 1},
      {"19970229", 0},         {"19991231", 1}, {"19991232", 0},   {"19991331", 0}, {"20200431", 0},
      {"20200430", 1},         {"2020043", 0},  {"x20200430x", 1}, {"1999/231", 0}, {"1999:231", 0},
      {"19991:31", 0},         {"1999123:", 0}, {":9991231", 0},   {"/9991231", 0}, {"199912310101", 1},
      {"1999123119991231", 2}, {"29991231", 0}, {"18991231", 0},   {"20000101", 1}, {"1999?231", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(found(c.text), every_place(c.text));
    EXPECT_EQ(found(c.text).size(), c.hits);
  }
  // Listed dates, and dates with one byte changed to a neighbour of the
  // digits or to another digit, one after the other and between other
  // bytes, across the blocks the matcher reads.
  std::mt19937 rng(20261222);
  size_t hits = 0;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    while (text.size() < 120) {
      std::string date = list[rng() % list.size()];
      if (rng() % 2 == 0) date[rng() % 8] = "/:0123456789"[rng() % 12];
      text += date;
      if (rng() % 3 == 0) text += "x/:-"[rng() % 4];
    }
    const auto want = every_place(text);
    hits += want.size();
    ASSERT_EQ(found(text), want) << text;
  }
  EXPECT_GT(hits, 3000u);
}

TEST(FinderStoreTest, MatchesNaiveSearch) {
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string alphabet = "abAB0.";
  auto random_text = [&](int len) {
    std::string s;
    for (int i = 0; i < len; ++i) s += alphabet[static_cast<size_t>(pick(static_cast<int>(alphabet.size())))];
    return s;
  };
  size_t stepped_hits = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto store = NewFinderStore();
    ASSERT_TRUE(store.ok());
    Finder* word = *(*store)->GetFinder("word");
    const int rules = 1 + pick(6);
    for (int r = 0; r < rules; ++r) {
      std::vector<std::string> values;
      for (int v = 0, n = 1 + pick(3); v < n; ++v) values.push_back(random_text(1 + pick(4)));
      io::Extra extra = {{"case_sensitive", true}};
      if (pick(3) == 0) extra["step"] = std::to_string(1 + pick(4));
      if (pick(4) == 0) extra["left_byte_not"] = "hex";
      ASSERT_FALSE(word->AddRule(values, r, false, MakeExtra(extra)));
    }
    ASSERT_FALSE(word->AddRule({random_text(2)}, 100, false, nullptr));  // at least one step-1 word
    ASSERT_FALSE((*store)->Compile());
    for (int t = 0; t < 5; ++t) {
      const std::string text = random_text(pick(60));
      std::vector<Hit> got = SearchAll(**store, text);
      // Step-1 hits come first, by end offset and then by word length.
      std::vector<Hit> step1 = Naive(**store, text, true);
      std::sort(step1.begin(), step1.end(), [](const Hit& a, const Hit& b) {
        return std::tuple(a.end, a.end - a.start) < std::tuple(b.end, b.end - b.start);
      });
      ASSERT_GE(got.size(), step1.size());
      EXPECT_EQ(std::vector<Hit>(got.begin(), got.begin() + static_cast<long>(step1.size())), step1) << text;
      for (const Hit& h : got) stepped_hits += h.end - h.start > static_cast<int64_t>(h.word.size()) ? 1 : 0;
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, Naive(**store, text)) << text;
    }
  }
  EXPECT_GT(stepped_hits, 10u);  // the seed exercises the step passes
}

// The store's one pass (the words' start filter and every scanner's key
// bytes found sixteen bytes at a time, then tested byte by byte) against a
// search that tests every span of the text: is it a word, is it a pattern
// of a generator's list. Texts of random bytes from an alphabet that holds
// every anchor class, multi-byte characters and 0xFF, with words and
// patterns planted across the sixteen-byte blocks, the runs of blocks and
// the text's last bytes.
TEST(FinderStoreTest, OnePassFindsWhatEverySpanHolds) {
  const std::vector<std::string> words = {
      "@", "pw", "pwd", "Password", "passwd", "token", "\xe5\xaf\x86\xe7\xa0\x81", "13800", "1b:", "x-k", "key", "ey"};
  const std::vector<std::string> generators = {
      "china_mobile_prefix", "hex_capital_prefix", "hex_small_prefix", "ipv4_prefix",
      "ipv6_prefix",         "mac_prefix",         "yyyymmdd"};
  // Registrations: the words as written, one rule; each generator its own
  // rule, the small hexadecimal one with its left-byte condition. Uses are
  // ordered by generator name.
  std::vector<Reg> regs = {{"word", words, 1, {{"case_sensitive", true}}}};
  for (size_t g = 0; g < generators.size(); ++g) {
    io::Extra extra;
    if (generators[g] == "hex_small_prefix") extra = {{"left_byte_not", "hex_small"}};
    regs.push_back({"scanner", {generators[g]}, static_cast<int64_t>(10 + g), extra});
  }
  auto store = Build(regs);
  ASSERT_FALSE(store->Compile());
  std::vector<std::map<std::string, int, std::less<>>> lists(generators.size());
  size_t longest = 0;
  for (size_t g = 0; g < generators.size(); ++g) {
    for (const std::string& p : ScannerGenerators().at(generators[g])()) {
      ++lists[g][p];
      longest = std::max(longest, p.size());
    }
  }
  for (const std::string& w : words) longest = std::max(longest, w.size());
  const auto hex_small = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // Every span, by end and then by length: the words' registration first,
  // then each list's, as often as it lists the span's text.
  const auto every_span = [&](std::string_view text) {
    std::vector<Hit> want;
    for (size_t end = 1; end <= text.size(); ++end) {
      for (size_t len = 1; len <= std::min(end, longest); ++len) {
        const size_t start = end - len;
        const std::string_view spelt = text.substr(start, len);
        Hit h{static_cast<int64_t>(start), static_cast<int64_t>(end), std::string(spelt), {}};
        if (std::find(words.begin(), words.end(), spelt) != words.end()) h.rules.push_back(1);
        for (size_t g = 0; g < generators.size(); ++g) {
          auto it = lists[g].find(spelt);
          if (it == lists[g].end()) continue;
          if (generators[g] == "hex_small_prefix" && start > 0 && hex_small(text[start - 1])) continue;
          for (int t = 0; t < it->second; ++t) h.rules.push_back(static_cast<int64_t>(10 + g));
        }
        if (!h.rules.empty()) want.push_back(std::move(h));
      }
    }
    return want;
  };
  std::mt19937 rng(20261220);
  const std::vector<std::string> alphabet = {"0",
                                             "1",
                                             "2",
                                             "3",
                                             "9",
                                             "a",
                                             "f",
                                             "A",
                                             "F",
                                             "e",
                                             "y",
                                             "k",
                                             "p",
                                             "w",
                                             "d",
                                             ".",
                                             ":",
                                             "-",
                                             "@",
                                             " ",
                                             "\xe5\xaf\x86",
                                             "\xe7\xa0\x81",
                                             "\xff",
                                             "x"};
  const std::vector<std::string> plants = {"Password",
                                           "13812",
                                           "19991231",
                                           "20260101",
                                           "3c:22:fb:",
                                           "AB:CD:",
                                           "10.1.2.3",
                                           "fe80:",
                                           "beef",
                                           "BEEF",
                                           "@",
                                           "x-k",
                                           "\xe5\xaf\x86\xe7\xa0\x81",
                                           "1b:2c:3d:",
                                           "00-1b-2c-",
                                           "0A-FF-"};
  // Lengths around the block, read-ahead and run edges.
  std::vector<size_t> lengths = {0,  1,  2,  3,  15, 16,  17,  23,  24,  25,  31,  32,  33, 39,
                                 40, 41, 47, 48, 49, 511, 512, 513, 520, 535, 536, 537, 600};
  for (int extra = 0; extra < 200; ++extra) lengths.push_back(rng() % 120);
  size_t checked_hits = 0;
  for (size_t round = 0; round < lengths.size(); ++round) {
    std::string text;
    while (text.size() < lengths[round]) text += alphabet[rng() % alphabet.size()];
    text.resize(lengths[round]);
    // Plants at block edges and at the end, where they fit.
    for (int k = 0; k < 4 && !text.empty(); ++k) {
      const std::string& plant = plants[rng() % plants.size()];
      if (plant.size() > text.size()) continue;
      const size_t edge = 16 * (rng() % (text.size() / 16 + 1));
      size_t at = edge + (rng() % 5) - 2 + (k == 3 ? text.size() : 0);
      at = std::min(at > text.size() ? text.size() - plant.size() : at, text.size() - plant.size());
      text.replace(at, plant.size(), plant);
    }
    const std::vector<Hit> want = every_span(text);
    checked_hits += want.size();
    ASSERT_EQ(SearchAll(*store, text), want) << "round " << round << " text " << testing::PrintToString(text);
  }
  EXPECT_GT(checked_hits, 2000u);
}

// The one pass with the case variants of words and with needs beside the
// scanners' hits, against a plain search of every span: a word's hit where
// the text spells one of its variants exactly, a pattern's where its list
// holds the text, its left byte holds and the bytes beside it meet its
// rule's needs, read byte by byte here. Variants and patterns are planted
// across the blocks, at the text's start and at its end, so that a hit
// lost, doubled or out of its place at an edge fails.
TEST(FinderStoreTest, OnePassWithVariantsAndNeedsFindsWhatEverySpanHolds) {
  using Bytes = std::vector<std::array<bool, 256>>;
  const auto of = [](size_t n, auto&& holds) {
    Bytes bytes(n);
    for (size_t k = 0; k < n; ++k) {
      for (int b = 0; b < 256; ++b) bytes[k][static_cast<size_t>(b)] = holds(k, b);
    }
    return bytes;
  };
  const auto digit = [](int b) { return b >= '0' && b <= '9'; };
  // One rule a scanner, so that each use's need is its rule's own.
  struct Need {
    Bytes bytes;
    bool or_edge = false;
  };
  struct Use {
    std::string generator;
    int64_t rule;
    std::optional<Need> after;
    std::optional<Need> before;
    io::Extra extra = {};
  };
  const std::vector<Use> uses = {
      // Two more digits after "1xy", no digit before it.
      {"china_mobile_prefix", 3, Need{of(2, [&](size_t, int b) { return digit(b); })},
       Need{of(1, [&](size_t, int b) { return !digit(b); }), true}},
      // A blank after the four digits, or the text's end; no such digit
      // before them.
      {"hex_small_prefix",
       4,
       Need{of(1, [](size_t, int b) { return b == ' '; }), true},
       std::nullopt,
       {{"left_byte_not", "hex_small"}}},
      {"ipv4_prefix", 5, std::nullopt, Need{of(1, [&](size_t, int b) { return !digit(b) && b != '.'; }), true}},
      // Two hexadecimal digits after "hh:hh:".
      {"mac_prefix", 6, Need{of(2, [](size_t, int b) { return std::isxdigit(b) != 0; })}, std::nullopt},
      {"yyyymmdd", 7, std::nullopt, std::nullopt},
  };
  std::vector<Reg> regs = {{"word", {"Token", "card_no"}, 1}, {"word", {"pw"}, 2, {{"case_sensitive", true}}}};
  for (const Use& u : uses) regs.push_back({"scanner", {u.generator}, u.rule, u.extra});
  auto store = Build(regs);
  // A need that holds at the text's edge names the edge's offset 0.
  const auto edges = [](const Need& n) { return n.or_edge ? std::vector<size_t>{0} : std::vector<size_t>{}; };
  for (const Use& u : uses) {
    if (u.after) store->SetFollowing(u.rule, Following(u.after->bytes, edges(*u.after)));
    if (u.before) store->SetPreceding(u.rule, Following(u.before->bytes, edges(*u.before)));
  }
  ASSERT_FALSE(store->Compile());
  // The variants searched: more than one spelling of each word.
  ASSERT_GT(store->word2rules().size(), 4u);
  std::vector<std::map<std::string, int, std::less<>>> lists(uses.size());
  size_t longest = 0;
  for (size_t u = 0; u < uses.size(); ++u) {
    for (const std::string& p : ScannerGenerators().at(uses[u].generator)()) {
      ++lists[u][p];
      longest = std::max(longest, p.size());
    }
  }
  for (const auto& [word, rules] : store->word2rules()) longest = std::max(longest, word.size());
  const auto meets = [](std::string_view text, size_t end, size_t start, const Use& u) {
    if (u.after) {
      const Need& n = *u.after;
      const bool edge = n.or_edge && end == text.size();
      for (size_t k = 0; k < n.bytes.size() && !edge; ++k) {
        if (end + k >= text.size() || !n.bytes[k][static_cast<uint8_t>(text[end + k])]) return false;
      }
    }
    if (u.before) {
      const Need& n = *u.before;
      const bool edge = n.or_edge && start == 0;
      for (size_t k = 0; k < n.bytes.size() && !edge; ++k) {
        if (start < k + 1 || !n.bytes[k][static_cast<uint8_t>(text[start - 1 - k])]) return false;
      }
    }
    return true;
  };
  const auto hex_small = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto every_span = [&](std::string_view text) {
    std::vector<Hit> want;
    for (size_t end = 1; end <= text.size(); ++end) {
      for (size_t len = 1; len <= std::min(end, longest); ++len) {
        const size_t start = end - len;
        const std::string_view spelt = text.substr(start, len);
        Hit h{static_cast<int64_t>(start), static_cast<int64_t>(end), std::string(spelt), {}};
        if (auto it = store->word2rules().find(spelt); it != store->word2rules().end()) {
          for (const MatchRuleRef& r : it->second) h.rules.push_back(r->RuleID);
        }
        for (size_t u = 0; u < uses.size(); ++u) {
          auto it = lists[u].find(spelt);
          if (it == lists[u].end() || !meets(text, end, start, uses[u])) continue;
          if (!uses[u].extra.empty() && start > 0 && hex_small(text[start - 1])) continue;
          for (int t = 0; t < it->second; ++t) h.rules.push_back(uses[u].rule);
        }
        if (!h.rules.empty()) want.push_back(std::move(h));
      }
    }
    return want;
  };
  std::mt19937 rng(20261221);
  const std::vector<std::string> alphabet = {"0",   "1", "3", "9", "2", "a", "e", "f", "t", "o", "k", "n",
                                             "T",   "O", "K", "N", "c", "r", "d", "_", ".", ":", " ", "\xe7\xa0\x81",
                                             "\xff"};
  // Spellings that are variants and some that are not (a letter's case
  // changed first, last or inside), beside scanners' patterns.
  const std::vector<std::string> plants = {
      "token",   "TOKEN", "Token", "tokeN",  "tOken",    "ToKen",    "card_no",  "CARD_NO", "cardNo",  "Card_no",
      "card_nO", "pw",    "PW",    "13812 ", "19991231", "10.1.2.3", "1b:2c:3d", "beef ",   "x13900 ", "1a:2b:c"};
  std::vector<size_t> lengths = {0, 1, 2, 5, 15, 16, 17, 31, 32, 33, 47, 48, 49, 511, 512, 513, 520, 536, 537};
  for (int extra = 0; extra < 200; ++extra) lengths.push_back(rng() % 100);
  std::map<int64_t, size_t> hits_of;  // by rule
  for (size_t round = 0; round < lengths.size(); ++round) {
    std::string text;
    while (text.size() < lengths[round]) text += alphabet[rng() % alphabet.size()];
    text.resize(lengths[round]);
    // The first plant at the text's start, the last at its end, the
    // others across a block's edge.
    for (int k = 0; k < 5 && !text.empty(); ++k) {
      const std::string& plant = plants[rng() % plants.size()];
      if (plant.size() > text.size()) continue;
      size_t at = k == 0 ? 0 : k == 4 ? text.size() - plant.size() : 16 * (rng() % (text.size() / 16 + 1)) + rng() % 5;
      at = std::min(at >= 2 ? at - 2 : at, text.size() - plant.size());
      text.replace(at, plant.size(), plant);
    }
    const std::vector<Hit> want = every_span(text);
    for (const Hit& h : want) {
      for (int64_t r : h.rules) ++hits_of[r];
    }
    ASSERT_EQ(SearchAll(*store, text), want) << "round " << round << " text " << testing::PrintToString(text);
  }
  // Every word and every scanner had hits to check.
  for (int64_t rule = 1; rule <= 7; ++rule) EXPECT_GT(hits_of[rule], 10u) << "rule " << rule;
}

// A compiled store is searched from many tasks at once.
TEST(FinderStoreTest, ConcurrentSearch) {
  auto store = Build({{"word", {"password", "user_id"}, 1},
                      {"word", {"pwd"}, 2, {{"step", "2"}}},
                      {"scanner", {"ipv4_prefix", "hex_small_prefix"}, 3, {{"left_byte_not", "hex_small"}}}});
  ASSERT_FALSE(store->Compile());
  const std::string text = "userId=7 PASSWORD=x p\0w\0d\0 ip=10.1.2.3 id=1a2b3c"s;
  const std::vector<Hit> want = SearchAll(*store, text);
  ASSERT_GE(want.size(), 6u);
  std::vector<int> mismatches(8, 0);
  std::vector<kit::Task> tasks;
  for (size_t i = 0; i < mismatches.size(); ++i) {
    tasks.push_back(kit::Go("anchor/search_test", [&, i] {
      for (int n = 0; n < 200; ++n) {
        auto got = store->SearchBytes(text);
        if (!got || Hits(*store, *got) != want) ++mismatches[i];
      }
    }));
  }
  for (auto& t : tasks) t.Join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace anchor
