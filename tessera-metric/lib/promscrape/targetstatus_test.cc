/*
 * Checks the registry of active targets and the store of dropped ones through their public
 * methods: what reads give before anything is registered, in what order lists come back, which ids
 * find a target and how the store behaves at its limit. Each test builds its own local objects, so
 * no state passes from one to the next. Active targets are made by NewTestTarget, and the sorting
 * test tells them apart by their scrape URL.
 */
#include "lib/promscrape/targetstatus.h"

#include <gtest/gtest.h>

#include "lib/promscrape/targets_test_util.h"

namespace promscrape {
namespace {

// Needs a non-null sw and Config in every status, which holds for registered ones; a default-built
// TargetStatus must not be passed here.
std::vector<std::string> Addresses(const std::vector<TargetStatus>& ts) {
  std::vector<std::string> out;
  for (const TargetStatus& t : ts) out.push_back(t.sw->Config->ScrapeURL);
  return out;
}

TEST(TargetStatusTest, EmptyRegistry) {
  TargetStatusMap tsm;
  DroppedTargets dropped;
  EXPECT_TRUE(tsm.GetActiveTargetStatuses().empty());
  EXPECT_TRUE(tsm.GetByJob("").jobs.empty());
  // The all-zero id is also what a null label list yields, yet it must not find a target here.
  EXPECT_EQ(tsm.GetScrapeWorkByTargetID("0000000000000000"), nullptr);
  EXPECT_TRUE(dropped.GetTargetsList().empty());
  EXPECT_EQ(dropped.GetTotalTargets(), 0);
}

// Sorted by the first __address__ original label; none sorts first.
TEST(TargetStatusTest, ActiveTargetsSortByAddress) {
  TargetStatusMap tsm;
  tsm.Register(NewTestTarget("j", "b", std::nullopt, TestLabels{{"__address__", "b:1"}}, true));
  tsm.Register(NewTestTarget("j", "none", std::nullopt, std::nullopt, true));
  // Only the first __address__ counts: a:1 places this target before b:1, while the later z would
  // have placed it last.
  tsm.Register(NewTestTarget("j", "a", std::nullopt,
                             TestLabels{{"x", "1"}, {"__address__", "a:1"}, {"__address__", "z"}}, true));
  tsm.Register(NewTestTarget("j", "nolabel", std::nullopt, TestLabels{{"x", "1"}}, true));
  auto got = Addresses(tsm.GetActiveTargetStatuses());
  ASSERT_EQ(got.size(), 4u);
  // The two targets without an address share the key "", and the order of equal keys is not fixed,
  // so only the last two entries are compared.
  EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()), (std::vector<std::string>{"a", "b"}));

  DroppedTargets dropped;
  dropped.Register(
      1,
      DroppedTarget{std::make_shared<promutils::Labels>(promutils::Labels{{{"__address__", "z"}}}), nullptr, "r", {}},
      10);
  // A null label list sorts under "", so this target comes out ahead of z although it was
  // registered second.
  dropped.Register(2, DroppedTarget{nullptr, nullptr, "r", {}}, 10);
  auto list = dropped.GetTargetsList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].originalLabels, nullptr);
}

TEST(TargetStatusTest, TargetIDs) {
  TargetStatusMap tsm;
  TargetStatus st = NewTestTarget("j", "u", std::nullopt, TestLabels{{"__address__", "h"}}, true);
  const std::string id = GetLabelsID(st.OriginalLabels());
  // Registers a copy, so st keeps sharing ownership of the scrape work and its pointer can be
  // compared, and passed to Unregister, later.
  tsm.Register(st);
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(GetLabelsID(nullptr), "0000000000000000");
  EXPECT_EQ(tsm.GetScrapeWorkByTargetID(id), st.sw);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // An id is zero-padded to 16 digits; this strips the padding to show that lookup matches the
  // text, not the number it spells.
  const std::string short_id = id.substr(id.find_first_not_of('0'));
  for (const std::string& miss : {upper, short_id, id + "0", std::string()}) {
    if (miss == id) continue;  // an id of digits only reads the same in upper case
    EXPECT_EQ(tsm.GetScrapeWorkByTargetID(miss), nullptr) << miss;
  }
  tsm.Unregister(st.sw.get());
  EXPECT_EQ(tsm.GetScrapeWorkByTargetID(id), nullptr);
}

TEST(TargetStatusTest, LastScrapeTexts) {
  struct Case {
    int64_t scrape_time, now, size;
    std::string duration, size_text;
  } cases[] = {
      {0, 5000, 0, "never scraped", "never scraped"},
      {-1, 5000, -1, "never scraped", "never scraped"},
      {1000, 13345, 1536, "12.345s ago", "1.500KiB"},
      {1000, 1000, 1, "0.000s ago", "0.001KiB"},
  };
  // 13345 - 1000 = 12345 ms gives "12.345s ago", and 1536 / 1024 gives "1.500KiB". One byte is
  // 0.00098 KiB and rounds to 0.001. A scrape at this very moment reads "0.000s ago", distinct
  // from "never scraped".
  for (const Case& k : cases) {
    TargetStatus st;
    st.scrapeTime = k.scrape_time;
    st.scrapeResponseSize = k.size;
    EXPECT_EQ(st.GetDurationFromLastScrape(k.now), k.duration);
    EXPECT_EQ(st.GetSizeFromLastScrape(), k.size_text);
  }
}

// The store keeps at most its limit but counts every dropped target.
TEST(TargetStatusTest, DroppedTargetsKeepTheirLimit) {
  DroppedTargets dropped;
  // With a limit of 3, keys 0, 1 and 2 are kept, while 3 and 4 are only counted.
  for (uint64_t key = 0; key < 5; ++key) dropped.Register(key, DroppedTarget{nullptr, nullptr, "r", {}}, 3);
  // Key 0 is already kept, so it is replaced although the store is full. The call still counts: 5
  // + 1 = 6 in total, 3 kept.
  dropped.Register(0, DroppedTarget{nullptr, nullptr, "replaced", {}}, 3);
  EXPECT_EQ(dropped.GetTargetsList().size(), 3u);
  EXPECT_EQ(dropped.GetTotalTargets(), 6);
}

TEST(TargetStatusTest, Job) {
  ScrapeWork sw;
  EXPECT_EQ(sw.Job(), "");
  // With a repeated job label the first one names the job.
  sw.Labels = std::make_shared<promutils::Labels>(promutils::Labels{{{"a", "1"}, {"job", "node"}, {"job", "x"}}});
  EXPECT_EQ(sw.Job(), "node");
}

}  // namespace
}  // namespace promscrape
