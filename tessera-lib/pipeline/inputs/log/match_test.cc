#include "pipeline/inputs/log/match.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace loginput {
namespace {

// Paths are kept by directory and name: every path finds its own entry
// whichever directory was met last, a missing one finds none, and emptying
// the cache forgets all of them.
TEST(MatchCacheTest, PathsByDirectoryAndName) {
  const std::vector<std::string> paths = {"/a/x.log", "/a/y.log", "/a-b/x.log", "/a/b/x.log",
                                          "/x.log",   "x.log",    "rel/x.log",  "/a/"};
  MatchPool pool = NewMatchPool();
  MatchCache cache(&pool);
  std::vector<const Match*> records;
  for (const std::string& p : paths) {
    ASSERT_EQ(cache.Find(p), nullptr) << p;
    MatchPtr m = GetMatch(&pool);
    records.push_back(m.get());
    EXPECT_EQ(cache.Add(p, std::move(m)).get(), records.back()) << p;
  }
  cache.Add("/a/none.log", nullptr);
  // Forwards, backwards, and alternating between directories.
  for (int round = 0; round < 2; ++round) {
    for (size_t k = 0; k < paths.size(); ++k) {
      const size_t i = round == 0 ? k : paths.size() - 1 - k;
      const MatchPtr* m = cache.Find(paths[i]);
      ASSERT_NE(m, nullptr) << paths[i];
      EXPECT_EQ(m->get(), records[i]) << paths[i];
    }
  }
  const MatchPtr* none = cache.Find("/a/none.log");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(*none, nullptr);
  for (const std::string p : {"/a/z.log", "/b/x.log", "/a", "y.log", ""}) EXPECT_EQ(cache.Find(p), nullptr) << p;

  cache.Clear();
  EXPECT_EQ(pool.Idle(), paths.size());  // every record is back
  for (const std::string& p : paths) EXPECT_EQ(cache.Find(p), nullptr) << p;
  // Usable again after emptying.
  cache.Add("/a/x.log", GetMatch(&pool));
  EXPECT_NE(cache.Find("/a/x.log"), nullptr);
}

// Each configuration of a match keeps the path information it was added
// with, whichever of them carry one; a match without any keeps no room for
// it, and a pooled record taken again carries none of its last use.
TEST(MatchRecordTest, PathInformationOfEachConfiguration) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"/h/a"}, {"", ""}, {"/h/a", ""}, {"", "/h/b"}, {"", "/h/b", ""}, {"/h/a", "", "/h/c"},
  };
  MatchPool pool = NewMatchPool();
  for (int round = 0; round < 2; ++round) {
    for (const auto& hosts : cases) {
      MatchPtr m = GetMatch(&pool);
      bool any = false;
      for (const std::string& host : hosts) {
        std::optional<model::PathInfo> info;
        if (!host.empty()) {
          info.emplace();
          info->HostPath = host;
          any = true;
        }
        m->Add(std::make_shared<model::PipelineConfig>(), std::move(info));
      }
      ASSERT_EQ(m->Configs.size(), hosts.size());
      for (size_t i = 0; i < hosts.size(); ++i) {
        const std::optional<model::PathInfo>& got = m->PathinfoOf(i);
        if (hosts[i].empty()) {
          EXPECT_FALSE(got.has_value()) << round << " " << FormatList(hosts) << " " << i;
        } else {
          ASSERT_TRUE(got.has_value()) << round << " " << FormatList(hosts) << " " << i;
          EXPECT_EQ(got->HostPath, hosts[i]);
        }
      }
      EXPECT_FALSE(m->PathinfoOf(hosts.size()).has_value());
      if (!any) {
        EXPECT_TRUE(m->Pathinfos.empty()) << FormatList(hosts);
      }
      PutMatch(&pool, std::move(m));
    }
  }
}

}  // namespace
}  // namespace loginput
