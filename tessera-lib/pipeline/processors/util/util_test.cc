#include <atomic>
#include <thread>
#include <gtest/gtest.h>

#include "basis/config/config.h"
#include "pipeline/processors/util/errors.h"
#include "pipeline/processors/util/overwrite.h"
#include "pipeline/processors/util/trim.h"
#include "pipeline/processors/util/whole_value.h"

namespace procutil {
namespace {

TEST(TrimTest, Modes) {
  struct Case {
    std::string mode, chars, text, want;
  };
  const std::vector<Case> cases = {
      {"none", " ", "  a  ", "  a  "},
      {"left", " ", "  a  ", "a  "},
      {"right", " ", "  a  ", "  a"},
      {"all", " ", "  a  ", "a"},
      // the whole run of any characters of the set, not only the last one
      {"right", " \t-", "a-b \t- -", "a-b"},
      {"left", " \t-", "- \t-a-b", "a-b"},
      {"all", "xy", "xyxaxyx", "a"},
      {"all", "xy", "xyyx", ""},
      {"all", "", " a ", " a "},
      {"right", " ", "", ""},
      // characters, not bytes: "é" (C3 A9) removes no byte of "è" (C3 A8)
      {"right", "\xc3\xa9", "a\xc3\xa8", "a\xc3\xa8"},
      {"right", "\xc3\xa9", "a\xc3\xa9\xc3\xa9", "a"},
      {"left", "\xe2\x82\xac ",
       "\xe2\x82\xac \xe2\x82\xac"
       "5",
       "5"},
      // an invalid byte is a character of its own, never in the set
      {"right", "\xa9", "a\xa9", "a\xa9"},
      {"right", " ", "a\xc3 ", "a\xc3"},
      {"upper", " ", " a ", " a "},
      // an ASCII set stops at the first byte of a multi-byte or invalid
      // character, from either end
      {"all", "\"", "\"\xc3\xa9\"", "\xc3\xa9"},
      {"all", "\" ", " \xff\"x\"\x80 ", "\xff\"x\"\x80"},
  };
  for (const auto& c : cases) {
    TrimConfig t{c.mode, c.chars};
    EXPECT_EQ(t.Trim(c.text), c.want) << c.mode << " [" << c.chars << "] [" << c.text << "]";
  }
}

TEST(TrimTest, Validate) {
  for (const char* ok : {"none", "left", "right", "all"}) EXPECT_FALSE((TrimConfig{ok, ""}.Validate())) << ok;
  for (const char* bad : {"", "Left", "both", "all "}) {
    EXPECT_EQ((TrimConfig{bad, ""}.Validate().Message()), std::string("unknown mode: ") + bad);
  }
  // Checked when a processor's settings are read.
  auto tree = config::NewConfigFrom("trim: {mode: sideways, chars: ' '}");
  ASSERT_TRUE(tree.ok());
  TrimConfig direct;
  EXPECT_EQ((*tree)->Child("trim", -1).value()->Unpack(direct).Message(), "unknown mode: sideways");
}

AllowOverwriteKeys Overwrite(bool allow, bool skip) {
  AllowOverwriteKeys o;
  o.AllowOverwriteKeys = allow;
  o.SkipOverwriteKeysValidate = skip;
  return o;
}

std::vector<std::string> Keys(const std::vector<proto::LogContent>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.Key + "=" + c.Value);
  return out;
}

TEST(CheckOverwriteTest, Cases) {
  struct Case {
    bool allow, skip;
    std::vector<proto::LogContent> in;
    std::vector<std::string> want;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {false, false, {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {"a=1", "b=2", "a=3"}, "duplicate key found: a"},
      {true, false, {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {"b=2", "a=3"}, ""},
      {true, false, {{"a", "1"}, {"a", "2"}, {"a", "3"}, {"b", "4"}}, {"a=3", "b=4"}, ""},
      {false, false, {{"a", "1"}, {"b", "2"}}, {"a=1", "b=2"}, ""},
      {false, true, {{"a", "1"}, {"a", "2"}}, {"a=1", "a=2"}, ""},
      {true, false, {}, {}, ""},
      // Keys alike in length and both ends are told apart; empty keys are
      // one key.
      {false, false, {{"time", "1"}, {"tame", "2"}, {"tie", "3"}}, {"time=1", "tame=2", "tie=3"}, ""},
      {true, false, {{"time", "1"}, {"tame", "2"}, {"time", "3"}}, {"tame=2", "time=3"}, ""},
      {false, false, {{"", "1"}, {"tame", "2"}, {"", "3"}}, {"=1", "tame=2", "=3"}, "duplicate key found: "},
  };
  for (const auto& c : cases) {
    AllowOverwriteKeys o = Overwrite(c.allow, c.skip);
    ASSERT_FALSE(o.Validate());
    auto contents = c.in;
    kit::Error err = o.CheckOverwrite(contents);
    EXPECT_EQ(err.Message(), c.want_err);
    EXPECT_EQ(Keys(contents), c.want);
    EXPECT_EQ(o.LastSize(), 0u);
  }
}

TEST(CheckOverwriteTest, PointerListAndReuse) {
  AllowOverwriteKeys o = Overwrite(true, false);
  std::vector<proto::LogContent> store = {{"k", "1"}, {"x", "2"}, {"k", "3"}};
  std::vector<proto::LogContent*> list = {&store[0], &store[1], &store[2]};
  ASSERT_FALSE(o.CheckOverwrite(list));
  EXPECT_EQ(list, (std::vector<proto::LogContent*>{&store[1], &store[2]}));
  // The scratch state of one call does not leak into the next.
  std::vector<proto::LogContent> next = {{"x", "9"}, {"k", "8"}};
  ASSERT_FALSE(o.CheckOverwrite(next));
  EXPECT_EQ(Keys(next), (std::vector<std::string>{"x=9", "k=8"}));
}

// Long lists, whose keys share table slots, after short ones on the same
// thread: the last entry of every key stays, in order, and a repeat is
// found at its first place.
TEST(CheckOverwriteTest, LongListsAfterShortOnes) {
  const AllowOverwriteKeys allow = Overwrite(true, false);
  const AllowOverwriteKeys refuse = Overwrite(false, false);
  for (size_t keys : {1u, 20u, 500u, 2u}) {
    SCOPED_TRACE(keys);
    // k0 .. k<keys-1>, then each again in the same order.
    std::vector<proto::LogContent> once, twice;
    std::vector<std::string> want;
    for (size_t i = 0; i < keys; ++i) once.push_back({"k" + std::to_string(i), "1st"});
    twice = once;
    for (size_t i = 0; i < keys; ++i) {
      twice.push_back({"k" + std::to_string(i), std::to_string(i)});
      want.push_back(twice.back().Key + "=" + twice.back().Value);
    }
    std::vector<proto::LogContent> checked = once;
    EXPECT_FALSE(refuse.CheckOverwrite(checked));
    EXPECT_EQ(checked.size(), keys);
    checked = twice;
    EXPECT_EQ(refuse.CheckOverwrite(checked).Message(), "duplicate key found: k0");
    EXPECT_EQ(checked.size(), 2 * keys);
    EXPECT_EQ(refuse.LastSize(), 0u);
    ASSERT_FALSE(allow.CheckOverwrite(twice));
    EXPECT_EQ(Keys(twice), want);
    EXPECT_EQ(allow.LastSize(), 0u);
  }
}

// One instance checks lists on several threads at once, as the global
// chain's processors do.
TEST(CheckOverwriteTest, ConcurrentCallsOnOneInstance) {
  const AllowOverwriteKeys o = Overwrite(true, false);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string v = std::to_string(t * 10000 + i);
        std::vector<proto::LogContent> list = {{"a", "1"}, {"k" + v, v}, {"a", v}};
        if (!o.CheckOverwrite(list).ok() || Keys(list) != std::vector<std::string>{"k" + v + "=" + v, "a=" + v})
          ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(CheckOverwriteTest, ReadFromSettings) {
  auto tree = config::NewConfigFrom("{allow_overwrite_keys: true, skip_overwrite_keys_validate: false}");
  ASSERT_TRUE(tree.ok());
  AllowOverwriteKeys o;
  ASSERT_FALSE((*tree)->Unpack(o));
  EXPECT_TRUE(o.AllowOverwriteKeys);
  EXPECT_FALSE(o.SkipOverwriteKeysValidate);
}

TEST(ErrorsTest, SharedValuesKeepTheirIdentity) {
  kit::Error wrapped = kit::Errorf("run fail: {}", ErrFieldEmpty);
  EXPECT_TRUE(kit::Is(wrapped, ErrFieldEmpty));
  EXPECT_FALSE(kit::Is(wrapped, ErrFieldsEmpty));
  EXPECT_EQ(ErrKeysValuesMismatch.Message(), "number of keys and values do not match");
}

// The wrapped pattern spans the whole value; its own groups follow the
// outer one; a text that only balances inside the wrapper is refused.
TEST(CompileWholeValueTest, MatchesOnlyWholeValues) {
  auto re = CompileWholeValue(R"((\w+)-(\d+))");
  ASSERT_TRUE(re.ok()) << re.error().Message();
  auto all = re->FindAllCapturedSubstring("ab-12");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::vector<std::string>{"ab-12", "ab", "12"}));
  all = re->FindAllCapturedSubstring("x ab-12");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  // A top-level alternation is anchored as a whole.
  auto alt = CompileWholeValue("a|b");
  ASSERT_TRUE(alt.ok());
  EXPECT_FALSE(alt->MatchString("ax"));
  EXPECT_TRUE(alt->MatchString("b"));
  EXPECT_FALSE(CompileWholeValue("a)|(b").ok());
  EXPECT_FALSE(CompileWholeValue("(a").ok());
}

}  // namespace
}  // namespace procutil
