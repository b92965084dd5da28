/*
 * Checks how ${...} references in string values are resolved: first in the tree holding the
 * string, then in the trees above it, then in the variables of the tree's environment. Trees from
 * MustParse share one fake environment, which EnvVar objects fill for the length of a test, so the
 * process's own variables play no part. Reads go either through String and Child or straight to
 * C::Resolve, where the resulting kind or the options matter. The last tests cover trees with
 * different environments and the limits on recursion.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "basis/config/config.h"
#include "testsupport/fault_env.h"
#include "testsupport/vars_env.h"

namespace config {
namespace {

using ::testing::HasSubstr;

// The environment of the trees of these tests.
testsupport::VarsEnv& Vars() {
  // A tree refers to its environment and does not copy it. As a function-local static this one is
  // built on first use and outlives the trees of the tests.
  static testsupport::VarsEnv vars;
  return vars;
}

// Sets a variable of Vars() for the life of the object.
class EnvVar {
 public:
  // A null value makes sure the variable is unset, which differs from setting it to an empty text.
  // The name is kept as a pointer, so it has to outlive the object; string literals do.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) {
      Vars().Set(name, value);
    } else {
      Vars().Unset(name);
    }
  }
  // The variable ends up unset and is not put back to an earlier value, so two overlapping objects
  // for one name would disturb each other.
  ~EnvVar() { Vars().Unset(name_); }

 private:
  const char* name_;
};

// A tree of the text with the environment Vars().
std::shared_ptr<C> MustParse(std::string_view text) {
  // A failed parse is recorded and replaced by an empty tree, which still gets the environment, so
  // callers can use the result either way.
  auto c = NewConfigFrom(text);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  std::shared_ptr<C> tree = c.ok() ? *c : C::New();
  tree->SetEnvironment(Vars());
  return tree;
}

TEST(ReferenceTest, FormsResolve) {
  EnvVar set("TESSERA_CFG_TEST_SET", "from-env");
  EnvVar empty("TESSERA_CFG_TEST_EMPTY", "");
  EnvVar unset("TESSERA_CFG_TEST_UNSET", nullptr);
  const char* base =
      "host: web01\n"
      "port: 8080\n"
      "nested: {name: inner}\n"
      "nullkey:\n";
  struct Case {
    std::string value;  // YAML text of key `v`
    std::string want;
  };
  // A colon ends only the name, so in ${X:a:b} the argument is "a:b". "$$" gives one dollar sign,
  // which leaves "{host}" as plain text in the row $${host}. "$}" gives a brace that does not
  // close the reference, so the default {$} comes out as "{}". With :+ a missing name gives an
  // empty text, hence "xy".
  const Case cases[] = {
      {"${host}", "web01"},
      {"\"${host}:${port}\"", "web01:8080"},
      {"${nested.name}", "inner"},
      {"${TESSERA_CFG_TEST_SET}", "from-env"},
      {"${TESSERA_CFG_TEST_UNSET:fallback}", "fallback"},
      {"${TESSERA_CFG_TEST_EMPTY:fallback}", "fallback"},  // empty counts as missing
      {"${nullkey:fallback}", "fallback"},
      {"${host:fallback}", "web01"},
      {"${host:+present}", "present"},
      {"x${TESSERA_CFG_TEST_UNSET:+present}y", "xy"},
      {"${TESSERA_CFG_TEST_UNSET:${host}}", "web01"},
      {"${TESSERA_CFG_TEST_UNSET:a:b}", "a:b"},
      {"${TESSERA_CFG_TEST_UNSET:}", ""},
      {"cost $$5", "cost $5"},
      {"$${host}", "${host}"},
      {"\"${TESSERA_CFG_TEST_UNSET:{$}}\"", "{}"},
      {"a$b", "a$b"},
      {"50%", "50%"},
  };
  for (const Case& c : cases) {
    auto tree = MustParse(std::string(base) + "v: " + c.value + "\n");
    auto got = tree->String("v", -1);
    ASSERT_TRUE(got.ok()) << c.value << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.value;
  }
}

TEST(ReferenceTest, ErrorsHaveTheirTexts) {
  EnvVar unset("TESSERA_CFG_TEST_UNSET", nullptr);
  struct Case {
    std::string yaml;
    std::string want;
  };
  // A cycle is reported for the key that is met again while it is still being resolved. From v the
  // lookups go to a, then b, then a again, so the message names 'a' and not v, where the read
  // began.
  const Case cases[] = {
      {"v: ${TESSERA_CFG_TEST_UNSET}", "can not resolve reference: TESSERA_CFG_TEST_UNSET"},
      {"v: ${v}", "cyclic reference detected for key: 'v'"},
      {"v: ${a}\na: ${b}\nb: ${a}\n", "cyclic reference detected for key: 'a'"},
      {"v: ${TESSERA_CFG_TEST_UNSET:?the variable must be set}", "the variable must be set"},
      {"v: \"${host\"", "missing '}' closing a reference"},
      {"v: \"${}\"", "empty reference name"},
      {"v: \"x ${d}\"\nd: {k: 1}\n", "can not splice an object into text"},
  };
  for (const Case& c : cases) {
    auto tree = MustParse(c.yaml);
    auto got = tree->String("v", -1);
    ASSERT_FALSE(got.ok()) << c.yaml;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want)) << c.yaml;
  }
}

TEST(ReferenceTest, ExactErrorTexts) {
  EnvVar unset("TESSERA_CFG_TEST_UNSET", nullptr);
  auto tree = MustParse("a: ${b}\nb: ${a}\nc: ${TESSERA_CFG_TEST_UNSET}\n");
  // Reading a does not itself count as a lookup. The references find b, then a, then b a second
  // time, so 'b' is the key named.
  EXPECT_EQ(tree->String("a", -1).error().Message(), "cyclic reference detected for key: 'b'");
  EXPECT_EQ(tree->String("c", -1).error().Message(), "can not resolve reference: TESSERA_CFG_TEST_UNSET");
}

TEST(ReferenceTest, LookupGoesUpTheTreesThenToTheEnvironment) {
  // The variable has the same name as a key, so a wrong search order would show up as "env-level".
  EnvVar shadow("level", "env-level");
  auto tree = MustParse(
      "level: root\n"
      "only_root: r\n"
      "outer:\n"
      "  level: outer\n"
      "  inner:\n"
      "    a: ${level}\n"
      "    b: ${only_root}\n"
      "    c: ${outer.level}\n"
      "  list:\n"
      "    - x: ${level}\n");
  // The tree inner has no level of its own, so the search climbs one step and stops at outer,
  // before reaching the root's value.
  EXPECT_EQ(*tree->String("outer.inner.a", -1), "outer");
  EXPECT_EQ(*tree->String("outer.inner.b", -1), "r");
  // A dotted name is tried whole at each step. Neither inner nor outer contains outer.level, so it
  // is found only from the root.
  EXPECT_EQ(*tree->String("outer.inner.c", -1), "outer");
  EXPECT_EQ(*tree->String("outer.list.0.x", -1), "outer");
  EXPECT_EQ(*MustParse("v: ${level}")->String("v", -1), "env-level");
}

TEST(ReferenceTest, WholeValueReferencesKeepTheirType) {
  EnvVar num("TESSERA_CFG_TEST_NUM", "42");
  // Row c is quoted in the YAML, yet its default is typed as a plain scalar and gives the integer
  // 7. Row d mixes text with a reference, so it is always a string.
  auto tree = MustParse(
      "port: 8080\n"
      "a: ${port}\n"
      "b: ${TESSERA_CFG_TEST_NUM}\n"
      "c: \"${TESSERA_CFG_TEST_UNSET_Y:7}\"\n"
      "d: \"n=${port}\"\n"
      "section: {k: v}\n"
      "e: ${section}\n");
  auto a = C::Resolve(tree->dict().at("a"), *tree, kStandardOptions);
  EXPECT_EQ(a->kind(), Value::Kind::kInt);
  auto b = C::Resolve(tree->dict().at("b"), *tree, kStandardOptions);
  EXPECT_EQ(b->kind(), Value::Kind::kInt);
  auto c = C::Resolve(tree->dict().at("c"), *tree, kStandardOptions);
  EXPECT_EQ(c->kind(), Value::Kind::kInt);
  auto d = C::Resolve(tree->dict().at("d"), *tree, kStandardOptions);
  EXPECT_EQ(d->kind(), Value::Kind::kString);
  // A reference that makes up the whole value can stand for a tree, so Child follows it and hands
  // out the section.
  auto e = tree->Child("e", -1);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(*(*e)->String("k", -1), "v");
}

TEST(ReferenceTest, NoopOptionsKeepUnresolvedText) {
  EnvVar set("TESSERA_CFG_TEST_SET", "from-env");
  auto tree = MustParse(
      "host: web01\n"
      "a: ${host}\n"
      "b: ${TESSERA_CFG_TEST_SET}\n"
      "c: \"path/${missing}/x\"\n"
      "d: ${missing:default}\n");
  // The raw value is taken from the dict and resolved here, because String does not let the caller
  // choose the options.
  auto read = [&](const char* key) {
    auto v = C::Resolve(tree->dict().at(key), *tree, kNoopOptions);
    EXPECT_TRUE(v.ok()) << key;
    return v.ok() ? v->ScalarText() : std::string();
  };
  EXPECT_EQ(read("a"), "web01");
  // No environment lookup with these options.
  EXPECT_EQ(read("b"), "${TESSERA_CFG_TEST_SET}");
  EXPECT_EQ(read("c"), "path/${missing}/x");
  // With these options an unfound name yields its own reference text as if it had been found. The
  // default is therefore never used, and it is missing from the text given back.
  EXPECT_EQ(read("d"), "${missing}");
}

// The variables are those of the environment the tree was read with or
// given, reached from every sub-tree and kept by copies; a tree without one
// resolves none, whatever the process's environment holds.
TEST(ReferenceTest, VariablesComeFromTheTreesOwnEnvironment) {
  testsupport::FaultEnv files;
  files.PutDurable("/a.yml", "v: ${TESSERA_CFG_TEST_OWN:none}\nsub: {w: \"${TESSERA_CFG_TEST_OWN}!\"}\n");
  // Both environments read the same file but hold their own variables. They are declared before
  // the trees that point to them, so they are destroyed after them.
  testsupport::VarsEnv one(files), two(files);
  one.Set("TESSERA_CFG_TEST_OWN", "one");
  two.Set("TESSERA_CFG_TEST_OWN", "two");
  auto from_one = LoadFile("/a.yml", one);
  auto from_two = LoadFiles({"/a.yml"}, two);
  ASSERT_TRUE(from_one.ok()) << from_one.error().Message();
  ASSERT_TRUE(from_two.ok()) << from_two.error().Message();
  EXPECT_EQ(*(*from_one)->String("v", -1), "one");
  EXPECT_EQ(*(*from_two)->String("v", -1), "two");
  // A sub-tree handed out, a copy of it, and a copy set into a tree
  // without an environment read the variables of the tree they came from.
  auto sub = (*from_one)->Child("sub", -1);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(*(*sub)->String("w", -1), "one!");
  auto copy = NewConfigFrom(**sub);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ((*copy)->Environment(), &one);
  EXPECT_EQ(*(*copy)->String("w", -1), "one!");
  auto holder = C::New();
  // The holder has no environment of its own; the variable is found because the string belongs to
  // the copied child, which kept its environment.
  ASSERT_FALSE(holder->SetChild("s", -1, **sub));
  EXPECT_EQ(*holder->String("s.w", -1), "one!");
  // A tree given no environment: the reference is missing.
  auto bare = NewConfigFrom("v: ${TESSERA_CFG_TEST_OWN:none}\nw: ${TESSERA_CFG_TEST_OWN}\n");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)->Environment(), nullptr);
  EXPECT_EQ(*(*bare)->String("v", -1), "none");
  EXPECT_EQ((*bare)->String("w", -1).error().Message(), "can not resolve reference: TESSERA_CFG_TEST_OWN");
  (*bare)->SetEnvironment(two);
  // The same read failed just before. It works now because references are resolved again on each
  // read and no result is stored.
  EXPECT_EQ(*(*bare)->String("w", -1), "two");
}

TEST(ReferenceTest, DeepChainsAndNestingAreBounded) {
  std::string yaml = "k0: end\n";
  // The doubled braces are fmt escapes, so the first line added is "k1: ${k0}". Reading k400 would
  // need 400 lookups inside one another, more than the limit of 256, while k100 stays well below
  // it.
  for (int i = 1; i <= 400; ++i) yaml += fmt::format("k{}: ${{k{}}}\n", i, i - 1);
  auto tree = MustParse(yaml);
  auto got = tree->String("k400", -1);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("too long"));
  EXPECT_EQ(*tree->String("k100", -1), "end");

  std::string nested;
  // Each "${x:" opens another reference inside the default of the one before. At 200 levels this
  // passes the limit of 64 while the string is still being parsed, before any x is looked up.
  for (int i = 0; i < 200; ++i) nested += "${x:";
  for (int i = 0; i < 200; ++i) nested += "}";
  auto n = MustParse("v: \"" + nested + "\"\n");
  auto r = n->String("v", -1);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("nested too deeply"));
}

}  // namespace
}  // namespace config
