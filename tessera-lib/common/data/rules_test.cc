/*
 * Tests the rule registry: lookup, appending loads, the allow and block filter, the text dump, and
 * replacement under concurrent readers. Rules are built from just an ID and a topic, and most
 * checks compare ID lists, which covers both selection and order. The fixture's advance_ is what
 * the tests hand to Load; SetFilter fills it and switches it on. The last test publishes whole
 * registries through a RulesRef while four threads read.
 */
#include "common/data/rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/config.h"

namespace data {
namespace {

model::Config MakeRule(std::string id, std::string topic) {
  model::Config c;
  c.ConfigID = std::move(id);
  c.TopicID = std::move(topic);
  return c;
}

std::vector<std::string> Ids(const std::vector<model::Config>& rules) {
  std::vector<std::string> ids;
  for (const auto& r : rules) ids.push_back(r.ConfigID);
  return ids;
}

class RulesTest : public ::testing::Test {
 protected:
  // Adds to whatever advance_ already holds and turns the filter on even when all four lists are
  // empty. A caller that needs a fresh filter must reset advance_ first, as the AdvanceFilter loop
  // does.
  void SetFilter(std::vector<std::string> allow_topics, std::vector<std::string> allow_rules,
                 std::vector<std::string> block_topics, std::vector<std::string> block_rules) {
    common::Advance& a = advance_;
    for (auto& t : allow_topics) a.AllowedTopicID[t] = true;
    for (auto& t : allow_rules) a.AllowedRuleID[t] = true;
    for (auto& t : block_topics) a.BlockedTopicID[t] = true;
    for (auto& t : block_rules) a.BlockedRuleID[t] = true;
    a.ShouldFilterRule = true;
  }

  // Tenant "a": r1 (t1), r2 (t1), r3 (t2); tenant "b": r4 (t3).
  void Fill(Rules& rules) {
    rules.Set("a", Rule{{MakeRule("r1", "t1"), MakeRule("r2", "t1"), MakeRule("r3", "t2")}, {}});
    rules.Set("b", Rule{{MakeRule("r4", "t3")}, {{"t3", 9}}});
  }

  // The agent's `advance` section the rules are loaded with.
  common::Advance advance_;
};

TEST_F(RulesTest, GetAndIsEmpty) {
  Rules rules;
  EXPECT_TRUE(rules.IsEmpty());
  EXPECT_FALSE(rules.Get("nobody").has_value());

  rules.Set("t", Rule{});
  EXPECT_FALSE(rules.IsEmpty());  // a tenant with no rules still counts
  Fill(rules);
  std::optional<Rule> b = rules.Get("b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(Ids(b->Rules), std::vector<std::string>{"r4"});
  EXPECT_EQ(b->Versions.at("t3"), 9);

  // Log and metric rules do not share tenants: "m" is known only as a metric tenant and "a" only
  // as a log tenant, so looking either up on the other side finds nothing.
  rules.SetMetricRule("m", Rule{{MakeRule("m1", "t9")}, {}});
  EXPECT_TRUE(rules.GetMetricRule("m").has_value());
  EXPECT_FALSE(rules.GetMetricRule("a").has_value());
  EXPECT_FALSE(rules.Get("m").has_value());
}

TEST_F(RulesTest, LoadAppendsAfterExistingEntries) {
  Rules rules;
  Fill(rules);
  std::vector<model::Config> out{MakeRule("x", ""), MakeRule("y", "")};
  rules.Load(out, advance_);
  EXPECT_EQ(Ids(out), (std::vector<std::string>{"x", "y", "r1", "r2", "r3", "r4"}));

  rules.SetMetricRule("a", Rule{{MakeRule("m1", "t1")}, {}});
  std::vector<model::Config> metrics{MakeRule("z", "")};
  rules.LoadMetricRule(metrics);
  EXPECT_EQ(Ids(metrics), (std::vector<std::string>{"z", "m1"}));
}

TEST_F(RulesTest, AdvanceFilter) {
  // Each want list follows from the tenants in Fill. For "blocked id beats allowed topic", r1 and
  // r2 are on the allowed t1 but r1 is blocked by ID, and r3 (t2) and r4 (t3) match no allow list,
  // leaving r2. For "blocked topic beats allowed rule", r3 falls to its topic t2 and the others
  // are not allowed, leaving nothing.
  struct Case {
    const char* name;
    std::vector<std::string> allow_topics, allow_rules, block_topics, block_rules;
    std::vector<std::string> want;
  } cases[] = {
      {"block one rule", {}, {}, {}, {"r2"}, {"r1", "r3", "r4"}},
      {"allow topic or rule", {"t1"}, {"r4"}, {}, {}, {"r1", "r2", "r4"}},
      {"blocked id beats allowed topic", {"t1"}, {}, {}, {"r1"}, {"r2"}},
      {"blocked topic beats allowed rule", {}, {"r3"}, {"t2"}, {}, {}},
      {"block a topic", {}, {}, {"t1"}, {}, {"r3", "r4"}},
  };
  for (const Case& c : cases) {
    advance_ = common::Advance{};
    SetFilter(c.allow_topics, c.allow_rules, c.block_topics, c.block_rules);
    Rules rules;
    Fill(rules);
    std::vector<model::Config> out;
    rules.Load(out, advance_);
    EXPECT_EQ(Ids(out), c.want) << c.name;
  }
}

TEST_F(RulesTest, MetricRulesAreNotFiltered) {
  // Blocks the very topic m1 is on, so the rule would go missing if the metric path consulted the
  // filter.
  SetFilter({}, {}, {"t1"}, {});
  Rules rules;
  rules.SetMetricRule("a", Rule{{MakeRule("m1", "t1")}, {}});
  std::vector<model::Config> out;
  rules.LoadMetricRule(out);
  EXPECT_EQ(Ids(out), std::vector<std::string>{"m1"});
}

TEST_F(RulesTest, JsonString) {
  Rules empty;
  EXPECT_EQ(empty.JsonString(), "logRule:\nmetricRule:\n");

  Rules rules;
  rules.Set("a", Rule{{MakeRule("r1", "t1")}, {}});
  rules.SetMetricRule("a", Rule{{MakeRule("m1", "t2")}, {}});
  std::string want =
      "logRule:\n" + MakeRule("r1", "t1").JsonString() + "\nmetricRule:\n" + MakeRule("m1", "t2").JsonString() + "\n";
  EXPECT_EQ(rules.JsonString(), want);
}

// Readers keep the registry they took while the fetcher publishes new ones;
// a reader's registry stays intact and consistent until it lets go.
TEST_F(RulesTest, ReplacingTheRulesWhileReadersHoldTheOldOne) {
  // Writes the generation into both the rule IDs and the version, so a reader can detect a mix of
  // two generations: generation 7 holds g7-0, g7-1, g7-2 and version 7.
  auto make = [](int generation) {
    auto r = std::make_shared<Rules>();
    std::vector<model::Config> list;
    for (int i = 0; i < 3; ++i) {
      list.push_back(MakeRule("g" + std::to_string(generation) + "-" + std::to_string(i), "t"));
    }
    r->Set("tenant", Rule{std::move(list), {{"t", generation}}});
    return r;
  };
  RulesRef current{make(0)};

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_ptr<Rules> held = current.Load();
        std::vector<model::Config> first;
        held->Load(first, advance_);
        // Gives the writer a chance to publish between the two loads; both go through held, so
        // they must still agree.
        std::this_thread::yield();
        std::vector<model::Config> second;
        held->Load(second, advance_);
        // The condition below relies on its order: rule is tested before it is dereferenced, and
        // the size before first[0] is read.
        std::optional<Rule> rule = held->Get("tenant");
        // The same registry must answer the same rules every time.
        if (!rule || first.size() != 3 || Ids(first) != Ids(second) || Ids(rule->Rules) != Ids(first) ||
            first[0].ConfigID != "g" + std::to_string(rule->Versions["t"]) + "-0") {
          bad.fetch_add(1);
        }
        reads.fetch_add(1);
      }
    });
  }
  std::thread writer([&] {
    for (int g = 1; g <= 2000; ++g) current.Store(make(g));
  });
  // The readers are stopped only after the writer is done and at least 100 reads were made, so the
  // test cannot pass with hardly any reading. Joining the writer also makes generation 2000 the
  // last one stored when the final check runs.
  writer.join();
  while (reads.load() < 100) std::this_thread::yield();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(current.Load()->Get("tenant")->Versions.at("t"), 2000);
}

}  // namespace
}  // namespace data
