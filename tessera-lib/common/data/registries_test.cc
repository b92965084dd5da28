/*
 * Checks three in-memory registries: machine group labels with an expiry, containers, and pipeline
 * configs. The label tests give the registry a clock that reads a hand-moved time, so hours pass
 * without waiting and the moment of expiry can be hit to the nanosecond. The other tests change
 * the caller's object after handing it over, to show that the registry works on its own copy.
 */
#include <gtest/gtest.h>

#include "typeconv/time.h"
#include "common/data/containers.h"
#include "common/data/machine_group_labels.h"
#include "common/data/pipeline_configs.h"

namespace data {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

class FakeTime {
 public:
  typeconv::Time Now() const { return now_; }
  void Advance(kit::Duration d) { now_ = now_.Add(d); }
  // The closure captures this, so the FakeTime has to outlive the registry that calls it; the
  // tests declare it first, and it is therefore destroyed last.
  ServiceNameAccountIDMachineGroupLabels::Clock Clock() {
    return [this] { return Now(); };
  }

 private:
  typeconv::Time now_ = typeconv::Time::Unix(1700000000, 0, typeconv::Zone::UTC());
};

TEST(MachineGroupLabelsTest, StaticLabelsNeverExpire) {
  FakeTime t;
  ServiceNameAccountIDMachineGroupLabels labels(t.Clock());
  labels.Configure(false, hours(1));
  labels.Add("svc", "acc", "label");
  t.Advance(hours(1000));
  labels.Add("svc", "acc", "other");
  auto m = labels.Clone();
  ASSERT_EQ(m["svc"]["acc"].size(), 2u);
  // With the first Configure argument false the one-hour TTL has no effect: the label carries the
  // zero time, printed as year 1 in the JSON below.
  EXPECT_TRUE(m["svc"]["acc"]["label"].IsZero());
  EXPECT_EQ(labels.JsonString(),
            "{\n  \"svc\": {\n    \"acc\": {\n      \"label\": \"0001-01-01T00:00:00Z\",\n"
            "      \"other\": \"0001-01-01T00:00:00Z\"\n    }\n  }\n}");
}

TEST(MachineGroupLabelsTest, DynamicLabelsExpireAfterTheirTtl) {
  FakeTime t;
  ServiceNameAccountIDMachineGroupLabels labels(t.Clock());
  labels.Configure(true, hours(1));
  labels.Add("svc", "acc", "old");
  labels.Add("svc2", "acc2", "kept");
  auto m = labels.Clone();
  EXPECT_TRUE(m["svc"]["acc"]["old"].Equal(t.Now().Add(hours(1))));

  // The renewal at minute 50 moves "kept" to 1 h 50 min, while "old" still ends at 1 h, the time
  // reached by the next advance.
  t.Advance(minutes(50));
  labels.Add("svc2", "acc2", "kept");  // renews
  t.Advance(minutes(10));
  // Exactly at the expiry: not yet before now.
  EXPECT_EQ(labels.Clone().count("svc"), 1u);

  t.Advance(std::chrono::nanoseconds(1));
  m = labels.Clone();
  EXPECT_EQ(m.count("svc"), 0u);  // the emptied account and service went too
  ASSERT_EQ(m.count("svc2"), 1u);
  EXPECT_EQ(m["svc2"]["acc2"].count("kept"), 1u);

  // Now 3 h and 1 ns after the start, past the end of "kept". No Clone or Add has run since the
  // advance, so JsonString has to leave expired labels out itself.
  t.Advance(hours(2));
  EXPECT_EQ(labels.JsonString(), "{}");
}

TEST(MachineGroupLabelsTest, ExpiredLabelsAreDroppedByAdd) {
  FakeTime t;
  ServiceNameAccountIDMachineGroupLabels labels(t.Clock());
  labels.Configure(true, hours(1));
  labels.Add("svc", "acc", "old");
  t.Advance(hours(2));
  labels.Add("svc", "acc", "new");
  auto m = labels.Clone();
  EXPECT_EQ(m["svc"]["acc"].count("old"), 0u);
  EXPECT_EQ(m["svc"]["acc"].count("new"), 1u);
}

TEST(ContainersTest, AddReplaceDelete) {
  Containers reg;
  EXPECT_EQ(reg.JsonString(), "");
  model::Container c;
  c.ID = "abc";
  c.Container.Name = "one";
  reg.Add(c);
  c.Container.Name = "two";  // the registry holds its own copy
  EXPECT_EQ(reg.Get("abc")->Container.Name, "one");
  reg.Add(c);
  EXPECT_EQ(reg.Get("abc")->Container.Name, "two");
  EXPECT_EQ(reg.JsonString(), c.JsonString() + "\n");
  reg.Delete("abc");
  reg.Delete("unknown");
  EXPECT_FALSE(reg.Get("abc").has_value());
  EXPECT_EQ(reg.JsonString(), "");
}

TEST(PipelineConfigsTest, StoreReplacesAndForRangeStops) {
  PipelineConfigs reg;
  // The registry only passes references around; null ones serve here.
  PipelineConfigMap m;
  m[""][1] = nullptr;
  m[""][2] = nullptr;
  m["container"][3] = nullptr;
  reg.Store(m);

  int visits = 0;
  reg.ForRange([&](const auto&) {
    ++visits;
    return true;
  });
  EXPECT_EQ(visits, 3);

  // Returning false ends the whole walk, not just that of one inner map: one visit in total,
  // although two outer keys are stored.
  visits = 0;
  reg.ForRange([&](const auto&) {
    ++visits;
    return false;
  });
  EXPECT_EQ(visits, 1);

  m.erase("container");
  reg.Store(m);
  m.clear();  // the registry keeps its own maps
  visits = 0;
  reg.ForRange([&](const auto&) {
    ++visits;
    return true;
  });
  EXPECT_EQ(visits, 2);
}

}  // namespace
}  // namespace data
