/*
 * Checks the path lookup alone, without the processor around it. Each case parses a path, looks it
 * up in a JSON text and compares the raw text found, or the absence of any. The first test runs
 * many paths over one shared document and also compares the kind; the second varies the JSON, with
 * arrays at the top, leading white space, broken texts and bare values.
 */
#include "pipeline/processors/json_extract/path.h"

#include <gtest/gtest.h>

namespace json_extract {
namespace {

using brisa::scan::Kind;

constexpr std::string_view kDoc = R"({"user":{"name":"Ann","id":7},"tags":["a","b","c"],"dot.key":1,"star*":2,
 "items":[{"sku":"x1","qty":2,"opts":[1,2]},{"sku":"y2","qty":5,"opts":[3]},{"qty":0}],
 "none":null,"3":"three","q\"k":true,"nested":[[1,2],[3]],"\u00e9":"E","ab":"AB"})";

TEST(PathTest, Lookups) {
  struct Case {
    std::string path;
    std::optional<std::string> want;  // the raw text; nothing: not found
    Kind kind = Kind::kNull;
  };
  // Document order decides between wildcard matches: "?" gives the member "3", which stands before
  // the accented letter. items.#.opts.0 takes the first entry of each opts found, 1 and 3, while
  // items.#.sku|0 takes the first of the collected skus. A per-element lookup without any hit
  // still finds an empty array.
  const std::vector<Case> cases = {
      {"user.name", R"("Ann")", Kind::kString},
      {"user", R"({"name":"Ann","id":7})", Kind::kObject},
      {"user.missing", std::nullopt},
      {"missing.name", std::nullopt},
      {"tags.1", R"("b")", Kind::kString},
      {"tags.3", std::nullopt},
      {"tags.99999999999999999999999", std::nullopt},
      {"items.1.qty", "5", Kind::kNumber},
      {"none", "null", Kind::kNull},  // found, with kind null
      // digits on an object are a name
      {"3", R"("three")", Kind::kString},
      // backslashes make separators and wildcards part of a name
      {"dot\\.key", "1", Kind::kNumber},
      {"dot.key", std::nullopt},
      {"star\\*", "2", Kind::kNumber},
      {R"(q\"k)", "true", Kind::kTrue},
      // wildcards: the first member that matches; '?' is one character
      {"us*.id", "7", Kind::kNumber},
      {"u?er.id", "7", Kind::kNumber},
      {"*.id", "7", Kind::kNumber},
      {"*s.0", R"("a")", Kind::kString},
      {"??", R"("AB")", Kind::kString},  // not the two bytes of "\u00e9"
      {"?", R"("three")", Kind::kString},
      {"\xc3\xa9", R"("E")", Kind::kString},
      {"a*b*", R"("AB")", Kind::kString},
      {"st*\\*", "2", Kind::kNumber},
      {"zz*", std::nullopt},
      // counts and per-element lookups
      {"tags.#", "3", Kind::kNumber},
      {"user.#", std::nullopt},
      {"items.#.sku", R"(["x1","y2"])", Kind::kArray},
      {"items.#.opts", "[[1,2],[3]]", Kind::kArray},
      {"items.#.opts.0", "[1,3]", Kind::kArray},
      {"items.#.missing", "[]", Kind::kArray},
      {"nested.#.#", "[2,1]", Kind::kArray},
      // '|' ends the per-element part; otherwise it separates like '.'
      {"items.#.sku|0", R"("x1")", Kind::kString},
      {"items.#.qty|#", "3", Kind::kNumber},
      {"items|1|sku", R"("y2")", Kind::kString},
      {"tags.#|0", std::nullopt},
      // steps into values that have no members
      {"tags.x", std::nullopt},
      {"user.name.x", std::nullopt},
      {"user.id.0", std::nullopt},
  };
  for (const auto& c : cases) {
    // The Path is a temporary, which is fine because the result owns its text.
    std::optional<Found> got = Path(c.path).Get(kDoc);
    // Stops the test on a difference, so past the next line both optionals are known to hold a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path << ": " << (got ? got->Raw : "");
    if (!got) continue;
    EXPECT_EQ(got->Raw, *c.want) << c.path;
    EXPECT_EQ(got->Kind, c.kind) << c.path;
  }
}

TEST(PathTest, TextsThatAreNotObjects) {
  struct Case {
    std::string json, path;
    std::optional<std::string> want;
  };
  // A member whose value or colon is missing counts as not found, even when an intact member
  // stands before it.
  const std::vector<Case> cases = {
      {" \n{\"a\" : 1 }", "a", "1"},
      {R"([{"a":1},{"a":2}])", "1.a", "2"},
      {R"([{"a":1},{"a":2}])", "#.a", "[1,2]"},
      {"", "a", std::nullopt},
      {"plain text", "a", std::nullopt},
      {R"({"a":)", "a", std::nullopt},
      {R"({"b":1,"a")", "a", std::nullopt},
      {"42", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<Found> got = Path(c.path).Get(c.json);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.json << " " << c.path;
    if (!got) continue;
    EXPECT_EQ(got->Raw, *c.want) << c.json << " " << c.path;
  }
}

}  // namespace
}  // namespace json_extract
