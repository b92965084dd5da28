/*
 * Exercises the configuration tree from parsing to merging by feeding it small YAML texts and
 * checking what typed reads, paths and error messages come back. Most tests build a tree through
 * MustParse, act on it and read it again through dotted names. An index of -1 beside a name means
 * the name itself, and zero or more picks an element of the list found there. Setters and merges
 * return an error that is true on failure, so ASSERT_FALSE around them means success. The
 * file-loading tests write real files into a temporary directory first.
 */
#include "basis/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "testsupport/temp_dir.h"

namespace config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A parse failure is recorded without ending the test, because a fatal ASSERT needs a function
// returning void. The empty tree returned in that case lets the caller go on dereferencing the
// pointer.
std::shared_ptr<C> MustParse(std::string_view text) {
  auto c = NewConfigFrom(text);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : C::New();
}

// Writes `content` to `name` in `dir`; the file's path.
std::string WriteIn(const testsupport::TempDir& dir, const std::string& name, const std::string& content) {
  std::string p = dir / name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // any caller opens the returned path.
  std::ofstream(p) << content;
  return p;
}

// Pins both the kind chosen for an unquoted scalar and its canonical text, since several spellings
// of a value have to print alike: "+7" gives 7 and "FALSE" gives false.
TEST(ParsePlainScalarTest, TypesByContent) {
  struct Case {
    std::string text;
    Value::Kind kind;
    std::string canonical;
  };
  // The number rows sit on the edges of the rules. "0644" is 6*64 + 4*8 + 4 = 420, while "08" has
  // a digit octal lacks and is read as decimal. 9223372036854775808 is 2^63, one more than a
  // signed 64-bit integer holds, so it becomes kUint; the 23-digit number exceeds the unsigned
  // range too and becomes a float. Text that only starts like a number, such as "30s" or "1.0.0",
  // stays a string.
  const Case cases[] = {
      {"", Value::Kind::kNull, ""},
      {"~", Value::Kind::kNull, ""},
      {"null", Value::Kind::kNull, ""},
      {"true", Value::Kind::kBool, "true"},
      {"FALSE", Value::Kind::kBool, "false"},
      {"yes", Value::Kind::kString, "yes"},
      {"60", Value::Kind::kInt, "60"},
      {"-7", Value::Kind::kInt, "-7"},
      {"+7", Value::Kind::kInt, "7"},
      {"0x1F", Value::Kind::kInt, "31"},
      {"0o17", Value::Kind::kInt, "15"},
      {"0644", Value::Kind::kInt, "420"},  // file modes: a leading zero is octal
      {"08", Value::Kind::kInt, "8"},
      {"0", Value::Kind::kInt, "0"},
      {"-9223372036854775808", Value::Kind::kInt, "-9223372036854775808"},
      {"9223372036854775808", Value::Kind::kUint, "9223372036854775808"},
      {"1.5", Value::Kind::kFloat, "1.5"},
      {".5", Value::Kind::kFloat, "0.5"},
      {"1e3", Value::Kind::kFloat, "1000"},
      {"99999999999999999999999", Value::Kind::kFloat, "1e+23"},
      {"1.0.0", Value::Kind::kString, "1.0.0"},
      {"30s", Value::Kind::kString, "30s"},
      {"0xZZ", Value::Kind::kString, "0xZZ"},
  };
  for (const Case& c : cases) {
    Value v = ParsePlainScalar(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(v.ScalarText(), c.canonical) << c.text;
  }
  // These two stay out of the table because NaN is unequal even to itself, so a predicate has to
  // be used.
  EXPECT_TRUE(std::isinf(ParsePlainScalar("-.inf").float_value()));
  EXPECT_TRUE(std::isnan(ParsePlainScalar(".nan").float_value()));
}

TEST(NewConfigFromTest, QuotedScalarsStayText) {
  // Quotes and the !!str tag both switch off typing by content, so "30" in quotes is a string
  // while the bare 30 is an integer.
  auto c = MustParse("a: \"30\"\nb: 30\nc: 'true'\nd: true\ne: !!str 5\n");
  EXPECT_EQ(c->dict().at("a").kind(), Value::Kind::kString);
  EXPECT_EQ(c->dict().at("b").kind(), Value::Kind::kInt);
  EXPECT_EQ(c->dict().at("c").kind(), Value::Kind::kString);
  EXPECT_EQ(c->dict().at("d").kind(), Value::Kind::kBool);
  EXPECT_EQ(c->dict().at("e").kind(), Value::Kind::kString);
}

TEST(NewConfigFromTest, DottedKeysNestAndMerge) {
  // The dotted key and the nested map both describe input.log. The later map has to add to what
  // the dotted key created; replacing it would lose close_inactive.
  auto c = MustParse(
      "input.log.close_inactive: 60\n"
      "input:\n"
      "  log:\n"
      "    scan_frequency: 10s\n"
      "  type: log\n");
  EXPECT_EQ(*c->Int("input.log.close_inactive", -1), 60);
  EXPECT_EQ(*c->String("input.log.scan_frequency", -1), "10s");
  EXPECT_EQ(*c->String("input.type", -1), "log");
  // The keys come back sorted rather than in the order of the text, where type stands after
  // scan_frequency only by chance.
  EXPECT_THAT(c->FlattenedKeys(), ElementsAre("input.log.close_inactive", "input.log.scan_frequency", "input.type"));
}

TEST(NewConfigFromTest, MalformedInputIsAnError) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The first two texts are broken YAML, and their message must mention a line. The other three
  // are well-formed YAML that can not become a tree: a root without keys, a name with an empty
  // segment, and a list used as a key.
  const Case cases[] = {
      {"a: [1, 2", "line"},
      {"a: b: c", "line"},
      {"just a scalar", "not a scalar"},
      {"a..b: 1", "invalid key 'a..b'"},
      {"? [1, 2]\n: x\n", "a key must be a plain value"},
  };
  for (const Case& c : cases) {
    auto r = NewConfigFrom(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want)) << c.text;
  }
}

// With no content the root is neither a dict nor a list, so code that branches on IsDict and
// IsArray needs to cope with both being false.
TEST(NewConfigFromTest, EmptyTextIsAnEmptyTree) {
  auto c = MustParse("");
  EXPECT_FALSE(c->IsDict());
  EXPECT_FALSE(c->IsArray());
  EXPECT_EQ(*c->CountField(""), 0);
}

TEST(NewConfigFromTest, AliasExplosionIsRefused) {
  // Each level doubles the tree; far past any real configuration.
  std::string text = "a0: &a0 [x, x]\n";
  // a0 holds 2 scalars and level i holds 2^(i+1), so a29 alone would expand to 2^30, over a
  // billion, from a text of only thirty lines.
  for (int i = 1; i < 30; ++i) {
    text += fmt::format("a{}: &a{} [*a{}, *a{}]\n", i, i, i - 1, i - 1);
  }
  auto r = NewConfigFrom(text);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("too large"));
}

TEST(NewConfigFromTest, MergeKeysFillInMissingKeys) {
  // Here `one` overrides a merged key, while `two` merges a list of maps that both define b, and
  // also has its own sub next to the one in base.
  auto c = MustParse(
      "base: &base {a: 1, b: 1, sub: {x: 1}}\n"
      "other: &other {b: 2, c: 2}\n"
      "one:\n  <<: *base\n  b: 3\n"
      "two:\n  <<: [*base, *other]\n  sub: {y: 1}\n");
  EXPECT_EQ(*c->Int("one.a", -1), 1);
  EXPECT_EQ(*c->Int("one.b", -1), 3);  // the map's own key wins
  EXPECT_EQ(*c->Int("two.b", -1), 1);  // earlier mappings win
  EXPECT_EQ(*c->Int("two.c", -1), 2);
  // The sub of `two` is {y: 1} alone: a key the map already has is left as it is, even when both
  // sides hold maps.
  EXPECT_FALSE(*c->Has("two.sub.x", -1));  // whole keys, not merged into
  EXPECT_FALSE(c->HasField("<<"));
  // A merge key needs a map, or a list of maps, to take keys from; a scalar there is an error and
  // is not ignored.
  auto bad = NewConfigFrom("a:\n  <<: 5\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("merge key"));
  // A quoted "<<" is an ordinary key.
  EXPECT_EQ(*MustParse("\"<<\": 5")->Int("<<", -1), 5);
}

// An already parsed YAML node gives the same kind of tree as text does, with dotted reads working
// on it.
TEST(NewConfigFromTest, FromYamlNode) {
  YAML::Node n = YAML::Load("a: {b: 1}");
  auto c = NewConfigFrom(n);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*(*c)->Int("a.b", -1), 1);
}

TEST(ReadTest, TypedReadsAndConversions) {
  // The values are chosen in pairs around each conversion: 3.0 reads as an integer while 2.5 does
  // not, and quoted "17" and "false" convert where "hello" can not. 18446744073709551615 is 2^64 -
  // 1, which fits an unsigned 64-bit integer but not the signed one Int returns.
  auto c = MustParse(
      "b: true\nbs: \"false\"\ni: 42\nis: \"17\"\nf: 2.5\nwhole: 3.0\ns: hello\n"
      "list: [10, 20, 30]\nbig: 18446744073709551615\nnull_key:\n");
  EXPECT_TRUE(*c->Bool("b", -1));
  EXPECT_FALSE(*c->Bool("bs", -1));
  EXPECT_EQ(*c->Int("i", -1), 42);
  EXPECT_EQ(*c->Int("is", -1), 17);
  EXPECT_EQ(*c->Int("whole", -1), 3);
  EXPECT_DOUBLE_EQ(*c->Float("f", -1), 2.5);
  EXPECT_DOUBLE_EQ(*c->Float("i", -1), 42.0);
  EXPECT_EQ(*c->String("s", -1), "hello");
  EXPECT_EQ(*c->String("i", -1), "42");
  EXPECT_EQ(*c->String("b", -1), "true");
  // The index argument and a number inside the name reach elements in the same way, both counting
  // from zero.
  EXPECT_EQ(*c->Int("list", 1), 20);
  EXPECT_EQ(*c->Int("list.2", -1), 30);

  struct Bad {
    kit::Error err;
    std::string want;
  };
  // A missing-field message names the path only as far as the first segment that is absent.
  // Reading missing.key stops at 'missing', whereas i exists but is an integer without children,
  // so that message says 'i.sub'.
  const Bad bad[] = {
      {c->Int("s", -1).error(), "can not convert 'string' into 'int' accessing 's'"},
      {c->Int("f", -1).error(), "not a whole number"},
      {c->Int("big", -1).error(), "out of range"},
      {c->Bool("i", -1).error(), "can not convert 'int' into 'bool' accessing 'i'"},
      {c->String("list", -1).error(), "can not convert 'array' into 'string' accessing 'list'"},
      {c->String("null_key", -1).error(), "can not convert 'null'"},
      {c->Int("missing.key", -1).error(), "missing field accessing 'missing'"},
      {c->Int("list", 7).error(), "missing field accessing 'list.7'"},
      {c->Int("i.sub", -1).error(), "missing field accessing 'i.sub'"},
  };
  for (const Bad& b : bad) {
    ASSERT_TRUE(b.err) << b.want;
    EXPECT_THAT(b.err.Message(), HasSubstr(b.want));
  }
  // The error can be recognised by its type, so callers can tell an absent key from a failed
  // conversion without comparing message text.
  EXPECT_NE(kit::As<MissingFieldError>(c->Int("nope", -1).error()), nullptr);
}

TEST(ReadTest, HasAndHasField) {
  // The key n has no value, yet Has reports it as present. References differ here: to them a null
  // key counts as missing.
  auto c = MustParse("a:\n  b: 1\nl: [x]\nn:\n");
  EXPECT_TRUE(*c->Has("a.b", -1));
  EXPECT_FALSE(*c->Has("a.c", -1));
  EXPECT_TRUE(*c->Has("l", 0));
  EXPECT_FALSE(*c->Has("l", 1));
  EXPECT_TRUE(*c->Has("n", -1));
  EXPECT_TRUE(c->HasField("a"));
  EXPECT_FALSE(c->HasField("a.b"));  // no path splitting
  // A malformed name is an error rather than a plain false, so the result has to be checked before
  // it is dereferenced.
  EXPECT_FALSE(c->Has("a..b", -1).ok());
}

TEST(TreeTest, PathsOfChildren) {
  // Paths are counted from the root, and list elements appear in them as their index, as in
  // processors.0.
  auto c = MustParse("output:\n  quill:\n    x: 1\nprocessors:\n  - add_fields: {a: 1}\n");
  auto quill = c->Child("output.quill", -1);
  ASSERT_TRUE(quill.ok());
  EXPECT_EQ((*quill)->Path(), "output.quill");
  EXPECT_EQ((*quill)->PathOf("x"), "output.quill.x");
  EXPECT_EQ(c->Path(), "");
  EXPECT_EQ(c->PathOf("top"), "top");
  auto proc = c->Child("processors", 0);
  ASSERT_TRUE(proc.ok());
  EXPECT_EQ((*proc)->Path(), "processors.0");
  auto bad = c->Child("output.quill.x", -1);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("can not convert 'int' into 'object' accessing 'output.quill.x'"));
}

TEST(TreeTest, ChildKeepsItsRootAlive) {
  // The only other pointer to the root goes away with the inner block. Reading path afterwards
  // still has to climb to the root to find home, because references are resolved at read time, so
  // a child must keep the trees above it alive.
  std::shared_ptr<C> sub;
  {
    auto c = MustParse("home: /opt/tessera\nlogging:\n  path: ${home}/logs\n");
    sub = *c->Child("logging", -1);
  }
  EXPECT_EQ(*sub->String("path", -1), "/opt/tessera/logs");
  EXPECT_EQ(sub->Path(), "logging");
}

TEST(TreeTest, CountField) {
  // An empty name counts the root's own entries, four here. For a named field a list gives its
  // length, while a scalar or a dict counts as 1 however many keys the dict has.
  auto c = MustParse("a: 1\nl: [1, 2, 3]\nd: {x: 1, y: 2}\ne: []\n");
  EXPECT_EQ(*c->CountField(""), 4);
  EXPECT_EQ(*c->CountField("a"), 1);
  EXPECT_EQ(*c->CountField("l"), 3);
  EXPECT_EQ(*c->CountField("d"), 1);
  EXPECT_EQ(*c->CountField("e"), 0);
  auto missing = c->CountField("d.x");  // taken literally: no such key
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(kit::As<MissingFieldError>(missing.error()), nullptr);
  auto list = MustParse("[1, 2]");
  EXPECT_EQ(*list->CountField(""), 2);
  EXPECT_TRUE(list->IsArray());
  EXPECT_FALSE(list->IsDict());
}

TEST(TreeTest, FlattenedKeysAndFields) {
  // FlattenedKeys goes down to the leaves, so the empty dict adds nothing to it; GetFields lists
  // the top-level names and does include it.
  auto c = MustParse("b: {y: 1, x: [a, {k: v}]}\na: 1\nempty: {}\n");
  EXPECT_THAT(c->FlattenedKeys(), ElementsAre("a", "b.x.0", "b.x.1.k", "b.y"));
  EXPECT_THAT(c->GetFields(), ElementsAre("a", "b", "empty"));
  auto b = *c->Child("b", -1);
  // Keys are relative to the tree they are asked of, so the leading "b." is gone.
  EXPECT_THAT(b->FlattenedKeys(), ElementsAre("x.0", "x.1.k", "y"));
}

TEST(TreeTest, SettersCreatePaths) {
  auto c = C::New();
  ASSERT_FALSE(c->SetInt("a.b.c", -1, 5));
  ASSERT_FALSE(c->SetString("a.s", -1, "text"));
  // The list does not exist yet. Setting index 2 creates it with three elements, so that indexes 0
  // and 1 exist as well.
  ASSERT_FALSE(c->SetBool("flags", 2, true));
  ASSERT_FALSE(c->SetFloat("f", -1, 0.25));
  EXPECT_EQ(*c->Int("a.b.c", -1), 5);
  EXPECT_EQ(*c->String("a.s", -1), "text");
  EXPECT_EQ(*c->CountField("flags"), 3);
  EXPECT_TRUE(*c->Bool("flags", 2));
  EXPECT_FALSE(*c->Has("flags", 3));
  EXPECT_DOUBLE_EQ(*c->Float("f", -1), 0.25);
  // A scalar in the way is replaced by the new path.
  ASSERT_FALSE(c->SetInt("f.g", -1, 1));
  EXPECT_EQ(*c->Int("f.g", -1), 1);

  auto sub = MustParse("k: v");
  ASSERT_FALSE(c->SetChild("a.sub", -1, *sub));
  auto got = *c->Child("a.sub", -1);
  EXPECT_EQ(got->Path(), "a.sub");
  EXPECT_EQ(*got->String("k", -1), "v");
  // SetChild copies: changing the source later does not reach the tree.
  ASSERT_FALSE(sub->SetString("k", -1, "changed"));
  EXPECT_EQ(*c->String("a.sub.k", -1), "v");

  // Both calls must fail: an empty name gives no place to store the value, and index 2^30 would
  // need a list padded to over a billion elements.
  EXPECT_TRUE(c->SetInt("", -1, 1));
  EXPECT_TRUE(c->SetInt("x", 1 << 30, 1));
}

TEST(TreeTest, Remove) {
  auto c = MustParse("a: {b: 1, c: 2}\nl: [{k: 0}, {k: 1}, {k: 2}]\n");
  // Remove tells whether something was there. Removing the same key again gives false and is not
  // an error.
  EXPECT_TRUE(*c->Remove("a.b", -1));
  EXPECT_FALSE(*c->Remove("a.b", -1));
  EXPECT_FALSE(*c->Has("a.b", -1));
  EXPECT_TRUE(*c->Has("a.c", -1));
  EXPECT_TRUE(*c->Remove("l", 0));
  EXPECT_EQ(*c->CountField("l"), 2);
  // The element with k: 0 is gone, so the one with k: 1 has moved to index 0.
  EXPECT_EQ(*c->Int("l.0.k", -1), 1);
  // Later elements are renumbered.
  EXPECT_EQ((*c->Child("l", 1))->Path(), "l.1");
}

TEST(TreeTest, EnabledCases) {
  struct Case {
    std::string yaml;
    bool want;
  };
  // Only a value that reads as false switches a section off. An absent, empty, unreadable or
  // unresolvable flag leaves it on.
  const Case cases[] = {
      {"x: 1", true},
      {"enabled: true", true},
      {"enabled: false", false},
      {"enabled: \"false\"", false},
      {"enabled: maybe", true},
      {"enabled: 0", true},  // not a flag: counts as true
      {"enabled:", true},
      {"enabled: ${UNSET_CONFIG_TEST_VAR_X}", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustParse(c.yaml)->Enabled(), c.want) << c.yaml;
  }
  // The free function also takes a null pointer and treats it as disabled, unlike an empty tree,
  // which counts as enabled.
  EXPECT_FALSE(Enabled(std::shared_ptr<C>()));
  EXPECT_TRUE(Enabled(MustParse("")));
}

TEST(MergeTest, LaterValuesWin) {
  struct Case {
    std::string base;
    std::string over;
    std::string key;
    std::string want;
  };
  // Dicts merge key by key and lists index by index, so [1, 2, 3] with [9] laid over it becomes
  // [9, 2, 3]. Each row reads one key after the merge; where a row reads an old value, it checks
  // that the merge left it alone.
  const Case cases[] = {
      {"a: 1", "a: 2", "a", "2"},
      {"a: {x: 1, y: 2}", "a: {y: 3}", "a.x", "1"},
      {"a: {x: 1, y: 2}", "a: {y: 3}", "a.y", "3"},
      {"a: 1", "b: 2", "a", "1"},
      {"a: 1", "a:", "a", "1"},                   // an empty key does not erase
      {"a: {x: 1}", "a: scalar", "a", "scalar"},  // a scalar replaces a tree
      {"a: [1, 2, 3]", "a: [9]", "a.0", "9"},
      {"a: [1, 2, 3]", "a: [9]", "a.2", "3"},
      {"a: [{x: 1, y: 1}]", "a: [{y: 2}]", "a.0.x", "1"},
      {"a: [{x: 1, y: 1}]", "a: [{y: 2}]", "a.0.y", "2"},
  };
  for (const Case& c : cases) {
    auto base = MustParse(c.base);
    ASSERT_FALSE(base->Merge(c.over)) << c.over;
    auto got = base->String(c.key, -1);
    ASSERT_TRUE(got.ok()) << c.base << " <- " << c.over << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.base << " <- " << c.over;
  }
}

TEST(MergeTest, MergedSubTreesKnowTheirNewPlace) {
  // The merged part comes from a separately parsed text, so its sub-trees have to report paths
  // within the tree that took them in.
  auto base = MustParse("x: 1");
  ASSERT_FALSE(base->Merge("a: {b: {c: 1}}"));
  EXPECT_EQ((*base->Child("a.b", -1))->Path(), "a.b");
}

TEST(MergeTest, ListStrategies) {
  struct Case {
    ListMerge how;
    std::vector<int64_t> want;
  };
  // The same [9] is merged over [1, 2, 3] each time, so the expected lists differ only by
  // strategy.
  const Case cases[] = {
      {ListMerge::kByIndex, {9, 2, 3}},
      {ListMerge::kReplace, {9}},
      {ListMerge::kAppend, {1, 2, 3, 9}},
      {ListMerge::kPrepend, {9, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    auto base = MustParse("l: [1, 2, 3]\nm: [1, 2, 3]\n");
    MergeOptions opts;
    // Only l is given a strategy by name; m is in the same text to show that the setting does not
    // spread.
    opts.field_lists["l"] = c.how;
    ASSERT_FALSE(base->MergeWithOpts("l: [9]\nm: [9]\n", opts));
    std::vector<int64_t> got;
    for (int i = 0; i < *base->CountField("l"); ++i) got.push_back(*base->Int("l", i));
    EXPECT_EQ(got, c.want);
    // Other lists keep the default strategy.
    EXPECT_EQ(*base->CountField("m"), 3);
  }
  auto base = MustParse("l: [1, 2]");
  MergeOptions all;
  all.lists = ListMerge::kReplace;
  // Under kReplace an empty list really empties the old one. Merging by index would have nothing
  // to lay over it and leave both elements.
  ASSERT_FALSE(base->MergeWithOpts("l: []", all));
  EXPECT_EQ(*base->CountField("l"), 0);
}

TEST(MergeTest, MergeMalformedTextFailsAndKeepsTree) {
  auto base = MustParse("a: 1");
  // The text is refused as a whole, so a caller can report the error and go on using the old tree.
  EXPECT_TRUE(base->Merge("a: [1"));
  EXPECT_EQ(*base->Int("a", -1), 1);
}

TEST(LoadFilesTest, LaterFileWins) {
  testsupport::TempDir dir("config_test");
  std::string first = WriteIn(dir, "first.yml", "a: 1\nb: {x: 1}\nl: [1, 2, 3]\n");
  std::string second = WriteIn(dir, "second.yml", "a: 2\nb: {y: 2}\nl: [9]\n");
  struct Case {
    std::vector<std::string> files;
    std::string key;
    int64_t want;
  };
  // Both file orders are tried, so a result can not come from the file names or contents alone.
  // With second.yml last, l becomes [9, 2, 3]; with first.yml last, its three elements cover the
  // 9.
  const Case cases[] = {
      {{first, second}, "a", 2},   {{second, first}, "a", 1},   {{first, second}, "b.x", 1},
      {{first, second}, "b.y", 2}, {{first, second}, "l.0", 9}, {{first, second}, "l.2", 3},
      {{second, first}, "l.0", 1},
  };
  for (const Case& c : cases) {
    auto tree = LoadFiles(c.files, osenv::Default());
    ASSERT_TRUE(tree.ok()) << tree.error().Message();
    EXPECT_EQ(*(*tree)->Int(c.key, -1), c.want) << c.key;
  }
}

TEST(LoadFilesTest, EmptyListGivesEmptyTree) {
  auto tree = LoadFiles({}, osenv::Default());
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(*(*tree)->CountField(""), 0);
  EXPECT_THAT((*tree)->FlattenedKeys(), IsEmpty());
}

TEST(LoadFilesTest, FirstFailureStops) {
  testsupport::TempDir dir("config_test");
  std::string good = WriteIn(dir, "good.yml", "a: 1\n");
  std::string bad = WriteIn(dir, "bad.yml", "a: [1\n");
  // Two of the three files would fail. The message must name bad.yml, the first of them in the
  // order given.
  auto r = LoadFiles({good, bad, dir.path() + "/missing.yml"}, osenv::Default());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("bad.yml"));
  auto missing = LoadFile(dir.path() + "/missing.yml", osenv::Default());
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), HasSubstr("No such file"));
  // A directory can be opened on some systems and fail only when read, so just the failure is
  // checked and not its text.
  auto directory = LoadFile(dir.path(), osenv::Default());
  ASSERT_FALSE(directory.ok());
}

}  // namespace
}  // namespace config
