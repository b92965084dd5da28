/*
 * Checks how configuration sections become string maps, using small YAML texts for nested
 * sections, absent keys and error texts. MustParse turns a text into a tree, most cases then read
 * one key with UnpackMetadataMap, and the last runs Metadata::Unpack over all its keys.
 */
#include "common/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "basis/config/config.h"

namespace common {
namespace {

using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// A text that does not parse is recorded as a test failure, yet an empty tree comes back, so
// callers can dereference the result at once.
std::shared_ptr<config::C> MustParse(std::string_view text) {
  auto c = config::NewConfigFrom(text);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : config::C::New();
}

TEST(UnpackMetadataMapTest, FlattensNestedEntries) {
  auto tree = MustParse("labels:\n  app: web\n  tier:\n    name: db\n");
  auto m = UnpackMetadataMap(*tree, "labels");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_TRUE(m->has_value());
  EXPECT_THAT(**m, UnorderedElementsAre(Pair("app", "web"), Pair("tier.name", "db")));
}

TEST(UnpackMetadataMapTest, SectionDeepInsideTheTree) {
  // The keys are relative to the section wherever it sits, and a key that
  // happens to repeat the section's name is kept whole.
  auto tree =
      MustParse("autodiscover:\n  metadata:\n    labels:\n      labels.x: 1\n      app.kubernetes.io/name: api\n");
  auto section = *tree->Child("autodiscover.metadata", -1);
  auto m = UnpackMetadataMap(*section, "labels");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_THAT(**m, UnorderedElementsAre(Pair("labels.x", "1"), Pair("app.kubernetes.io/name", "api")));
}

TEST(UnpackMetadataMapTest, AbsentKeysGiveNoMap) {
  // An empty document, a dictionary with another key only, and a list, which has no dictionary
  // part.
  for (const char* yaml : {"", "other: 1", "[1, 2]"}) {
    auto m = UnpackMetadataMap(*MustParse(yaml), "labels");
    ASSERT_TRUE(m.ok()) << yaml;
    EXPECT_FALSE(m->has_value()) << yaml;
  }
}

TEST(UnpackMetadataMapTest, Errors) {
  // A scalar fails when the sub-tree is fetched, before an entry is read, so the message names the
  // key alone.
  auto scalar = UnpackMetadataMap(*MustParse("labels: text"), "labels");
  ASSERT_FALSE(scalar.ok());
  EXPECT_THAT(scalar.error().Message(), HasSubstr("unpack autodiscover metadata labels: "));

  // If the environment held this variable, the reference would resolve and entry b would not fail.
  unsetenv("TESSERA_METADATA_TEST_UNSET");
  auto entry = UnpackMetadataMap(*MustParse("envs:\n  a: ok\n  b: ${TESSERA_METADATA_TEST_UNSET}\n"), "envs");
  ASSERT_FALSE(entry.ok());
  EXPECT_EQ(entry.error().Message(),
            "unpack autodiscover metadata envs.b: can not resolve reference: "
            "TESSERA_METADATA_TEST_UNSET");
}

TEST(MetadataTest, UnpackReadsAllThreeAndStopsAtTheFirstError) {
  Metadata md;
  ASSERT_FALSE(md.Unpack(*MustParse("labels: {a: 1}\nenvs: {E: x}\n")));
  ASSERT_TRUE(md.Labels.has_value());
  EXPECT_FALSE(md.Annotations.has_value());
  ASSERT_TRUE(md.Envs.has_value());
  EXPECT_EQ(md.Envs->at("E"), "x");

  Metadata partial;
  // The envs section is valid here, so its absence below shows that Unpack stopped at annotations.
  auto err = partial.Unpack(*MustParse("labels: {a: 1}\nannotations: bad\nenvs: {E: x}\n"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("unpack autodiscover metadata annotations"));
  EXPECT_TRUE(partial.Labels.has_value());
  EXPECT_FALSE(partial.Annotations.has_value());
  EXPECT_FALSE(partial.Envs.has_value());
}

}  // namespace
}  // namespace common
