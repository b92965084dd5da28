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
  EXPECT_EQ(TakeField(contents, ""), std::nullopt);
  EXPECT_EQ(Of(contents), (Pairs{{"a", "1"}, {"b", "2"}, {"m", "second"}}));
}

TEST(AddFieldTest, TrimsAndSkipsEmpty) {
  const TrimConfig quotes{std::string(kTrimAll), "\""};
  struct Case {
    std::string key, value;
    bool allow_empty;
    Pairs want;
  };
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
    AddField(contents, c.key, c.value, quotes, c.allow_empty);
    EXPECT_EQ(Of(contents), c.want);
  }
}

}  // namespace
}  // namespace procutil
