/*
 * Pins down which edits of a pipeline configuration must keep its hash and which must change it.
 * BaseRule builds a fixed rule, and HashOf wraps it in a PipelineConfig, applies an optional edit
 * and computes the hash. The table tests compare each edited copy with the hash of the untouched
 * rule. The last test calls StructureHashOf directly on plain containers.
 */
#include "common/model/structure_hash.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/model/pipeline_config.h"

namespace model {
namespace {

Config BaseRule() {
  Config r;
  r.ConfigID = "rule-1";
  r.ConfigName = "name";
  r.AccountID = "acc";
  r.Region = "cn-test";
  r.TopicID = "topic";
  r.Version = 1;
  r.Paths = {"/var/log/a.log", "/var/log/b.log"};
  r.Fields = {{"k1", "v1"}, {"k2", "v2"}};
  // Puts dynamic values inside a member that can be reset, which gives the cases "acker value" and
  // "acker absent" something to change.
  r.Acker = std::map<std::string, brisa::Value>{{"type", brisa::Value("quill")}};
  r.ContainerRule.IncludeContainerLabelRegex = {{"app", "web"}};
  return r;
}

// Rule edits are made by the caller before this call, while edit works on the finished
// PipelineConfig just before hashing. A failed hash is recorded as a test failure and returned as
// 0.
uint64_t HashOf(const Config& rule, const std::function<void(PipelineConfig&)>& edit = {}) {
  PipelineConfig c(rule);
  // Follows rule.Paths, so a path edit made on the rule reaches this field as well.
  c.TargetPaths = rule.Paths;
  c.ContainerMetadata = {{"a", "1"}, {"b", "2"}};
  if (edit) edit(c);
  auto h = c.ComputeHash();
  EXPECT_TRUE(h.ok()) << h.error().Message();
  return h.ok() ? *h : 0;
}

TEST(StructureHashTest, VersionNameAndDerivedFieldsKeepTheHash) {
  const uint64_t base = HashOf(BaseRule());
  // The two rules are built separately, so an address leaking into the hash would show up here.
  EXPECT_EQ(base, HashOf(BaseRule())) << "same content, same hash";
  struct Case {
    const char* what;
    std::function<void(Config&)> edit;
  };
  const Case kept[] = {
      {"Version", [](Config& r) { r.Version = 7; }},
      {"ConfigName", [](Config& r) { r.ConfigName = "renamed"; }},
      {"ModifyTimestamp", [](Config& r) { r.ModifyTimestamp = typeconv::Time::Unix(1700000000, 0); }},
      {"HandledPaths", [](Config& r) { r.HandledPaths = {"/x"}; }},
      {"compiled pattern",
       [](Config& r) { r.ContainerRule.HandledIncludeContainerLabelRegex["app"] = *CompileRegex("web"); }},
      {"rule context", [](Config& r) { r.RuleContext = std::make_shared<RuleContext>(); }},
  };
  for (const auto& c : kept) {
    // Each case starts from a fresh rule; otherwise edits would pile up and a failure could not be
    // pinned on one field.
    Config r = BaseRule();
    c.edit(r);
    EXPECT_EQ(base, HashOf(r)) << c.what;
  }
  // The field that holds the hash must not feed into it, or computing it again after storing the
  // result would give another value.
  EXPECT_EQ(base, HashOf(BaseRule(), [](PipelineConfig& c) { c.Hash = 42; }));
  EXPECT_EQ(base, HashOf(BaseRule(), [](PipelineConfig& c) { c.HandleContainerMetadata(); }));
}

TEST(StructureHashTest, ContentChangesTheHash) {
  const uint64_t base = HashOf(BaseRule());
  struct Case {
    const char* what;
    std::function<void(Config&)> edit;
  };
  // Every entry makes a single edit, so a failure names the one that went unnoticed. The path
  // order case swaps two entries without changing the set of paths, which shows that lists count
  // in sequence.
  const Case changed[] = {
      {"path", [](Config& r) { r.Paths[1] = "/var/log/c.log"; }},
      {"path order", [](Config& r) { std::swap(r.Paths[0], r.Paths[1]); }},
      {"field value", [](Config& r) { r.Fields["k1"] = "other"; }},
      {"acker value", [](Config& r) { (*r.Acker)["type"] = brisa::Value("other"); }},
      {"acker absent", [](Config& r) { r.Acker.reset(); }},
      {"topic", [](Config& r) { r.TopicID = "t2"; }},
      {"input type", [](Config& r) { r.InputType = 1; }},
      {"container pattern", [](Config& r) { r.ContainerRule.IncludeContainerLabelRegex["app"] = "db"; }},
      {"creation time", [](Config& r) { r.CreateTimestamp = typeconv::Time::Unix(1700000000, 0); }},
  };
  for (const auto& c : changed) {
    Config r = BaseRule();
    c.edit(r);
    EXPECT_NE(base, HashOf(r)) << c.what;
  }
  EXPECT_NE(base, HashOf(BaseRule(), [](PipelineConfig& c) { c.ContainerID = "c1"; }));
  EXPECT_NE(base, HashOf(BaseRule(), [](PipelineConfig& c) { c.ContainerMetadata["a"] = "9"; }));
  // Moving text between neighbouring strings must not collide.
  EXPECT_NE(HashOf(BaseRule(),
                   [](PipelineConfig& c) {
                     c.TargetPaths = {"ab", "c"};
                   }),
            HashOf(BaseRule(), [](PipelineConfig& c) {
              c.TargetPaths = {"a", "bc"};
            }));
}

TEST(StructureHashTest, MapEntriesCountRegardlessOfOrder) {
  // Both maps end up with the same 64 pairs, k0 to 0 through k63 to 63, inserted in opposite
  // orders.
  std::unordered_map<std::string, int64_t> a, b;
  for (int i = 0; i < 64; ++i) a["k" + std::to_string(i)] = i;
  for (int i = 63; i >= 0; --i) b["k" + std::to_string(i)] = i;
  b.rehash(1024);  // a different bucket layout, so a different walk order
  EXPECT_EQ(*StructureHashOf(a), *StructureHashOf(b));
  // Changes one value out of 64, from 0 to 100, to show that sorting the entry hashes does not
  // hide a difference in a single entry.
  b["k0"] = 100;
  EXPECT_NE(*StructureHashOf(a), *StructureHashOf(b));
  // The lists differ in count as well as content: 1 and "x" against a bare 0.
  std::vector<std::string> one{"x"};
  std::vector<std::string> none;
  EXPECT_NE(*StructureHashOf(one), *StructureHashOf(none));
}

}  // namespace
}  // namespace model
