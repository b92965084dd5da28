/*
 * Checks that source fields leave a record, or stay, as asked, and that added fields are trimmed
 * and empty ones skipped. List builds a content list from key and value pairs and Of turns it
 * back, so that whole lists, order and duplicates included, can be compared after a call.
 */
#include "pipeline/processors/util/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace procutil {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Of(const std::vector<proto::LogContent>& contents) {
  Pairs out;
  for (const auto& c : contents) out.emplace_back(c.Key, c.Value);
  return out;
}

std::vector<proto::LogContent> List(const Pairs& pairs) {
  std::vector<proto::LogContent> out;
  for (const auto& [k, v] : pairs) out.push_back(proto::LogContent{k, v});
  return out;
}

TEST(TakeFieldTest, TakesTheFirstContentOfTheKey) {
  auto contents = List({{"a", "1"}, {"m", "first"}, {"b", "2"}, {"m", "second"}});
  EXPECT_EQ(TakeField(contents, "m"), "first");
  EXPECT_EQ(Of(contents), (Pairs{{"a", "1"}, {"b", "2"}, {"m", "second"}}));

  // keys are compared byte for byte
  EXPECT_EQ(TakeField(contents, "M"), std::nullopt);
  // No content here has an empty key, so "" is looked up like another key and finds nothing.
  EXPECT_EQ(TakeField(contents, ""), std::nullopt);
  EXPECT_EQ(Of(contents), (Pairs{{"a", "1"}, {"b", "2"}, {"m", "second"}}));
}

// The source value is the same in every form; what differs is whether the
// field stays and whether the value still reads right once the list grows.
TEST(TakeSourceTest, RemovesUnlessKeptAndCopiesWhereAsked) {
  struct Case {
    bool keep_source;
    Kept kept;
    Pairs after;
    bool in_place;  // the result views the list's own value
  };
  const Case cases[] = {
      {false, Kept::kInPlace, {{"a", "1"}, {"b", "2"}}, false},
      {false, Kept::kCopied, {{"a", "1"}, {"b", "2"}}, false},
      {true, Kept::kInPlace, {{"a", "1"}, {"m", "source"}, {"b", "2"}}, true},
      {true, Kept::kCopied, {{"a", "1"}, {"m", "source"}, {"b", "2"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "keep_source=" << c.keep_source << " copied=" << (c.kept == Kept::kCopied));
    auto contents = List({{"a", "1"}, {"m", "source"}, {"b", "2"}});
    std::string held;
    const std::string_view value = TakeSource(contents, 1, c.keep_source, c.kept, held);
    EXPECT_EQ(value, "source");
    EXPECT_EQ(Of(contents), c.after);
    // Equal addresses, not equal texts, tell whether the result views the list. Index 1 exists in
    // each case: it is `m` when kept and `b` once `m` is gone.
    EXPECT_EQ(value.data() == contents[1].Value.data(), c.in_place);
    // An in-place view is left out, as the growth to 1000 contents moves the list and would leave
    // it dangling.
    if (!c.in_place) {
      // Held apart: it outlives the list moving.
      contents.resize(1000);
      EXPECT_EQ(value, "source");
    }
  }
}

TEST(AddFieldTest, TrimsAndSkipsEmpty) {
  const TrimConfig quotes{std::string(kTrimAll), "\""};
  struct Case {
    std::string key, value;
    bool allow_empty;
    Pairs want;
  };
  // A value of two quotes trims to nothing and is added only with allow_empty, while an empty key
  // is refused even then.
  const std::vector<Case> cases = {
      {"k", "\"v\"", false, {{"k", "v"}}},
      {"k", "v w", false, {{"k", "v w"}}},
      {"", "v", false, {}},
      {"", "v", true, {}},
      {"k", "\"\"", false, {}},
      {"k", "", true, {{"k", ""}}},
      {"k", "\"\"", true, {{"k", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    std::vector<proto::LogContent> contents;
    // Strings pick the string_view overload, which forwards to the FieldText one, so both run
    // here.
    AddField(contents, c.key, c.value, quotes, c.allow_empty);
    EXPECT_EQ(Of(contents), c.want);
  }
}

}  // namespace
}  // namespace procutil
