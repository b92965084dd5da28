/*
 * Exercises metric keys, the registry, the JSON form and the metrics created at process start.
 * Most registry tests build a local AgentMetricSet, update values through the records it returns,
 * take a snapshot and look entries up with Reported. The AgentMetricTest cases construct records
 * directly and need no registry. The last two tests use GlobalAgentMetricSet, which is shared by
 * the whole process, so one accepts a larger size than the list and the other drains earlier
 * counts before measuring.
 */
#include "basis/metric/agent_metric.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "basis/metric/metric_list.h"

namespace metric {
namespace {

// The value a snapshot reports for (name, tags), or nullopt when absent.
std::optional<int64_t> Reported(const std::vector<AgentMetric>& snap, std::string_view name,
                                const TagMap* tags = nullptr) {
  // Snapshots have no fixed order, so the entry is searched for. The kind is not compared: with a
  // counter and a gauge of one name and tag set, the first found wins.
  for (const auto& m : snap) {
    // Null `tags` matches a record with no map or an empty one, and never a tagged instance. A
    // given map must equal the record's map in full; an empty map passed here does not match a
    // record whose Tags is null.
    const bool same_tags = (!tags && (!m.Tags || m.Tags->empty())) || (tags && m.Tags && *m.Tags == *tags);
    if (m.MetricName == name && same_tags) return m.Load();
  }
  // Distinct from a reported 0, so a test can tell "not listed" from "listed with no amount".
  return std::nullopt;
}

// The literal hashes pin the key's text layout; a changed separator, tag order or kind number
// fails here.
TEST(MetricKeyTest, HashesNameTagsAndKindAsOneText) {
  // FNV-1a of "tessera.cpu,2" and of "tessera_lag,account_id:b,topic_id:a,0".
  EXPECT_EQ(MetricKey("tessera.cpu", nullptr, MetricsType::Gauge), 0x0889a5295e07a3bcULL);
  // Written with topic_id first, but the map iterates account_id first, which is the order in the
  // hashed text.
  TagMap tags{{"topic_id", "a"}, {"account_id", "b"}};
  EXPECT_EQ(MetricKey("tessera_lag", &tags, MetricsType::Counter), 0xc9a139ddd5f3ae12ULL);

  // With no tags to append, both calls hash "x,0".
  TagMap empty;
  EXPECT_EQ(MetricKey("x", nullptr, MetricsType::Counter), MetricKey("x", &empty, MetricsType::Counter));
  // The texts differ only in the kind: "x,0" against "x,2".
  EXPECT_NE(MetricKey("x", nullptr, MetricsType::Counter), MetricKey("x", nullptr, MetricsType::Gauge));
}

TEST(AgentMetricSetTest, SameTripleGivesSameRecordOtherKindAnother) {
  AgentMetricSet set;
  AgentMetric a = set.GetOrCreateMetric("tessera.cpu", nullptr, MetricsType::Gauge);
  AgentMetric b = set.GetOrCreateMetric("tessera.cpu", nullptr, MetricsType::Gauge);
  EXPECT_EQ(a.Value, b.Value);  // one shared cell
  // A write through one returned record is read through the other, since both hold the registry's
  // cell.
  a.Store(42);
  EXPECT_EQ(b.Load(), 42);

  // The same name under another kind is a second entry with its own cell, so the 42 stored above
  // does not show in it.
  AgentMetric c = set.GetOrCreateMetric("tessera.cpu", nullptr, MetricsType::Counter);
  EXPECT_NE(a.Value, c.Value);
  EXPECT_EQ(c.Load(), 0);
  EXPECT_EQ(set.size(), 2u);
}

TEST(AgentMetricSetTest, TagOrderAndAbsentVersusEmptyTagsDoNotMatter) {
  AgentMetricSet set;
  // The two maps are filled in opposite orders, yet std::map sorts by key, so both yield the same
  // key and cell.
  TagMap ab;
  ab.emplace("topic_id", "a");
  ab.emplace("account_id", "b");
  TagMap ba;
  ba.emplace("account_id", "b");
  ba.emplace("topic_id", "a");
  EXPECT_EQ(set.GetOrCreateMetric("tessera_lag", &ab, MetricsType::Counter).Value,
            set.GetOrCreateMetric("tessera_lag", &ba, MetricsType::Counter).Value);

  TagMap empty;
  EXPECT_EQ(set.GetOrCreateMetric("m", nullptr, MetricsType::Counter).Value,
            set.GetOrCreateMetric("m", &empty, MetricsType::Counter).Value);

  TagMap other{{"topic_id", "c"}};
  // Same name and kind, so the tags alone must separate these two instances.
  EXPECT_NE(set.GetOrCreateMetric("tessera_lag", &ab, MetricsType::Counter).Value,
            set.GetOrCreateMetric("tessera_lag", &other, MetricsType::Counter).Value);
}

// Covers the five outcomes of a snapshot: positive counter, positive gauge, negative counter, zero
// gauge, and a kind that is neither.
TEST(AgentMetricSetTest, SnapshotReportsAndResetsCountersKeepsGauges) {
  AgentMetricSet set;
  AgentMetric counter = set.GetOrCreateMetric("c", nullptr, MetricsType::Counter);
  AgentMetric gauge = set.GetOrCreateMetric("g", nullptr, MetricsType::Gauge);
  AgentMetric negative = set.GetOrCreateMetric("n", nullptr, MetricsType::Counter);
  AgentMetric zero_gauge = set.GetOrCreateMetric("z", nullptr, MetricsType::Gauge);
  // The enum has a fixed underlying type, so 1 is a valid value without being an enumerator. Such
  // an entry must be neither listed nor reset.
  AgentMetric odd = set.GetOrCreateMetric("odd", nullptr, static_cast<MetricsType>(1));

  counter.Add(5);
  counter.Add(3);
  gauge.Store(7);
  // A counter below 0 is still exchanged with 0 but stays out of the report, so the -4 does not
  // reduce what is counted later.
  negative.Add(-4);
  odd.Store(9);

  auto first = set.HeartAgentMetrics();
  EXPECT_EQ(Reported(first, "c"), 8);
  EXPECT_EQ(Reported(first, "g"), 7);
  EXPECT_EQ(Reported(first, "n"), std::nullopt);
  EXPECT_EQ(Reported(first, "z"), std::nullopt);
  EXPECT_EQ(Reported(first, "odd"), std::nullopt);
  // Of the five entries, just "c" with 5 + 3 = 8 and "g" with 7 are listed.
  EXPECT_EQ(first.size(), 2u);

  // Read through the caller's record: the reset reaches it because it shares the registry's cell.
  EXPECT_EQ(counter.Load(), 0);
  EXPECT_EQ(negative.Load(), 0);  // reset, not reported
  EXPECT_EQ(gauge.Load(), 7);
  EXPECT_EQ(odd.Load(), 9);

  // The reported records carry cells of their own: later updates of the
  // metric do not change a report already taken.
  counter.Add(100);
  EXPECT_EQ(Reported(first, "c"), 8);
  // Discards the 100 added above; otherwise the second snapshot would list "c".
  counter.Swap(0);

  auto second = set.HeartAgentMetrics();
  EXPECT_EQ(Reported(second, "c"), std::nullopt);
  EXPECT_EQ(Reported(second, "g"), 7);

  // With the gauge at 0 nothing is left to list, although "odd" still holds 9.
  gauge.Store(0);
  EXPECT_TRUE(set.HeartAgentMetrics().empty());
}

TEST(AgentMetricSetTest, SnapshotKeepsTags) {
  AgentMetricSet set;
  TagMap tags{{"topic_id", "t1"}};
  // The returned temporary is gone after this statement, but its Add went to the cell the registry
  // keeps.
  set.GetOrCreateMetric("put_logs_raw_bytes", &tags, MetricsType::Counter).Add(10);
  auto snap = set.HeartAgentMetrics();
  ASSERT_EQ(snap.size(), 1u);
  ASSERT_TRUE(snap[0].Tags);
  EXPECT_EQ(*snap[0].Tags, tags);
  EXPECT_EQ(snap[0].Load(), 10);
}

TEST(AgentMetricSetTest, RemoveDeletesOnlyThatEntryAndToleratesMissing) {
  AgentMetricSet set;
  TagMap tags{{"topic", "t"}};
  AgentMetric tagged = set.GetOrCreateMetric("eventloop_full_topic", &tags, MetricsType::Counter);
  AgentMetric plain = set.GetOrCreateMetric("eventloop_full_topic", nullptr, MetricsType::Counter);
  ASSERT_EQ(set.size(), 2u);

  set.Remove(tagged);
  EXPECT_EQ(set.size(), 1u);
  set.Remove(tagged);  // already gone
  // Built outside the set, so its key has no entry there and removing it must change nothing.
  AgentMetric stranger("never_created", nullptr, MetricsType::Gauge);
  set.Remove(stranger);
  EXPECT_EQ(set.size(), 1u);

  // A removed metric's holders may still count; nothing is reported.
  tagged.Add(3);
  // Gives the surviving entry a positive value, so the single record listed below can be checked
  // to be the untagged one.
  plain.Add(1);
  auto snap = set.HeartAgentMetrics();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_FALSE(snap[0].Tags);
}

// Increments from many threads racing with snapshots are each reported
// exactly once: in one snapshot or the next.
TEST(AgentMetricSetTest, ConcurrentAddsAreNeverLostAcrossSnapshots) {
  AgentMetricSet set;
  AgentMetric counter = set.GetOrCreateMetric("c", nullptr, MetricsType::Counter);
  constexpr int kThreads = 8;
  constexpr int kAdds = 20000;
  std::atomic<bool> done{false};
  // Needs no atomic: the snapshot thread alone writes it until join, and the main thread touches
  // it after that.
  int64_t reported = 0;
  std::thread snapshotter([&] {
    while (!done.load()) {
      // Reads the copies' own cells, so increments made meanwhile do not alter the amounts being
      // summed.
      for (const auto& m : set.HeartAgentMetrics()) reported += m.Load();
    }
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) counter.Add(1);
    });
  }
  // The order matters: adders finish first, then the snapshot thread is stopped and joined, and
  // one last snapshot collects what its final pass did not see.
  for (auto& t : adders) t.join();
  done = true;
  snapshotter.join();
  for (const auto& m : set.HeartAgentMetrics()) reported += m.Load();
  // 8 threads times 20000 adds: a lost increment gives less than 160000, a doubly reported one
  // more.
  EXPECT_EQ(reported, int64_t{kThreads} * kAdds);
}

TEST(AgentMetricTest, JsonStringHasTheFourKeys) {
  AgentMetric plain("tessera.cpu", nullptr, MetricsType::Gauge, 12);
  EXPECT_EQ(plain.JsonString(), R"({"metric_name":"tessera.cpu","value":12,"tags":null,"metric_type":2})");
  // Listed topic_id first; the expected text has account_id first because the map orders its keys.
  auto tags = std::make_shared<const TagMap>(TagMap{{"topic_id", "t"}, {"account_id", "a"}});
  AgentMetric tagged("tessera_lag", tags, MetricsType::Counter, -1);
  EXPECT_EQ(tagged.JsonString(),
            R"({"metric_name":"tessera_lag","value":-1,"tags":{"account_id":"a","topic_id":"t"},"metric_type":0})");
  EXPECT_EQ(AgentMetricsJson({}), "[]");
  EXPECT_EQ(AgentMetricsJson({plain}), R"([{"metric_name":"tessera.cpu","value":12,"tags":null,"metric_type":2}])");
}

// Tag values come from rule and account ids the log service hands out: they
// are written the way every agent document is (HTML characters escaped,
// bad UTF-8 replaced), and a list holds the value each metric had when
// written.
TEST(AgentMetricTest, JsonEscapesTextsLikeEveryAgentDocument) {
  auto tags = std::make_shared<const TagMap>(TagMap{{"topic_id", "a<b>&c"}, {"account_id", "x\xff"}});
  AgentMetric m("put_logs_raw_bytes", tags, MetricsType::Counter, 9);
  EXPECT_EQ(m.JsonString(), R"({"metric_name":"put_logs_raw_bytes","value":9,)"
                            R"("tags":{"account_id":"x\ufffd","topic_id":"a\u003cb\u003e\u0026c"},"metric_type":0})");
  AgentMetric g("tessera.mem", nullptr, MetricsType::Gauge, 1);
  // The list holds copies that share the cells of m and g, so the later Store(2) is what gets
  // written, not the initial 1.
  std::vector<AgentMetric> list{m, g};
  g.Store(2);
  EXPECT_EQ(AgentMetricsJson(list),
            R"([{"metric_name":"put_logs_raw_bytes","value":9,)"
            R"("tags":{"account_id":"x\ufffd","topic_id":"a\u003cb\u003e\u0026c"},"metric_type":0},)"
            R"({"metric_name":"tessera.mem","value":2,"tags":null,"metric_type":2}])");
}

TEST(AgentMetricTest, AtomicOperations) {
  AgentMetric m;
  // Add returns the value after the change (0 + 5, then 5 - 2), while Swap returns the one before
  // it, hence 3 and not 10.
  EXPECT_EQ(m.Add(5), 5);
  EXPECT_EQ(m.Add(-2), 3);
  EXPECT_EQ(m.Swap(10), 3);
  EXPECT_EQ(m.Load(), 10);
  m.Store(-7);
  EXPECT_EQ(m.Load(), -7);
  AgentMetric copy = m;  // shares the cell
  copy.Add(1);
  EXPECT_EQ(m.Load(), -6);
}

// One row per listed metric, pairing the handle with the name and kind written in the list.
struct Listed {
  const AgentMetric* handle;
  const char* name;
  MetricsType type;
};
// Turns X(TesseraCpu, "tessera.cpu", Gauge) into {&TesseraCpu, "tessera.cpu", MetricsType::Gauge}.
// The handle is a reference, so & gives the address of the stored record.
#define LISTED_ENTRY_(handle, name, kind) {&handle, name, MetricsType::kind},
const Listed kListed[] = {TESSERA_AGENT_METRICS(LISTED_ENTRY_)};
#undef LISTED_ENTRY_

TEST(GlobalAgentMetricSetTest, ListedMetricsExistFromProcessStart) {
  std::set<std::string> names;
  int counters = 0, gauges = 0;
  for (const Listed& l : kListed) {
    // The set drops duplicates, so its size matches the count below just when no name is listed
    // twice.
    names.insert(l.handle->MetricName);
    EXPECT_EQ(l.handle->MetricName, l.name);
    EXPECT_EQ(l.handle->MetricType, l.type) << l.name;
    EXPECT_FALSE(l.handle->Tags) << l.name;
    // A missing entry would be created here with a new cell, so comparing cells proves that the
    // handle and the registry already share one.
    EXPECT_EQ(GlobalAgentMetricSet.GetOrCreateMetric(l.name, nullptr, l.type).Value, l.handle->Value) << l.name;
    (l.type == MetricsType::Counter ? counters : gauges)++;
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kListedMetricCount));
  // 131 + 41 = 172. Adding or removing a listed metric means updating these totals along with
  // kListedMetricCount.
  EXPECT_EQ(counters, 131);
  EXPECT_EQ(gauges, 41);
  // A lower bound, since other tests in the process may have added tagged instances.
  EXPECT_GE(GlobalAgentMetricSet.size(), static_cast<size_t>(kListedMetricCount));

  // Spot checks of names sent exactly as written.
  EXPECT_EQ(BorrowQuotaTimeout56.MetricName, "borrow_quota_timeout56");
  EXPECT_EQ(TesseraMetricMemUsed.MetricName, "tessera.metric_Mem_used");
  EXPECT_EQ(TesseraStartTimestamp.MetricType, MetricsType::Gauge);
  EXPECT_EQ(TesseraRestarted.MetricType, MetricsType::Counter);
  EXPECT_EQ(NetWriteBytes.MetricType, MetricsType::Gauge);
}

TEST(GlobalAgentMetricSetTest, HandlesReportThroughTheGlobalSnapshotAndWithTagsMakesInstances) {
  GlobalAgentMetricSet.HeartAgentMetrics();  // start from a clean slate
  SplitLogCnt.Add(2);
  TagMap tags{{"topic_id", "topic-1"}};
  AgentMetric instance = PutLogsRawBytes.WithTags(tags);
  EXPECT_EQ(instance.MetricName, "put_logs_raw_bytes");
  EXPECT_EQ(instance.MetricType, MetricsType::Counter);
  instance.Add(100);
  PutLogsRawBytes.WithTags(tags).Add(1);  // the same instance again

  // Both WithTags calls reach one cell, so 100 + 1 is reported as 101, and nothing is added to the
  // untagged metric of that name.
  auto snap = GlobalAgentMetricSet.HeartAgentMetrics();
  EXPECT_EQ(Reported(snap, "split_log_cnt"), 2);
  EXPECT_EQ(Reported(snap, "put_logs_raw_bytes", &tags), 101);
  EXPECT_EQ(Reported(snap, "put_logs_raw_bytes"), std::nullopt);

  // The record keeps its cell alive after removal, so the following Add is valid but no snapshot
  // sees it.
  instance.Remove();
  instance.Add(5);
  EXPECT_EQ(Reported(GlobalAgentMetricSet.HeartAgentMetrics(), "put_logs_raw_bytes", &tags), std::nullopt);
}

}  // namespace
}  // namespace metric
