// Many files at once at the agent's own settings: hundreds of harvesters
// hand small groups to one topic's event loop at the same moment. Every line
// must arrive once; how fast they arrive is measured by
// bench/agent_files_bench.cc.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

TEST(EndToEndManyFiles, FiveHundredFilesWrittenAtOnceArriveOnce) {
  constexpr int kFiles = 500;
  constexpr int64_t kLines = 200;
  Options o;
  o.agent_binary = TESSERA_AGENT_BINARY;
  // The built-in event-loop and input settings: small groups wait for the
  // harvesters' and the loop's own timers and the loop's buffer fills.
  o.quick = false;
  Harness h(o);
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();

  std::vector<std::unique_ptr<Writer>> writers;
  std::map<std::string, int64_t> want;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("f{:03}", i);
    writers.push_back(std::make_unique<Writer>(h.LogPath(name + ".log"), name));
    want[name] = kLines;
  }
  for (auto& w : writers) w->Write(kLines);

  ASSERT_TRUE(h.WaitForLines(want, kWait)) << h.Count(want).Summary() << "\n" << h.AgentLogs();
  Tally t = h.Count(want);
  EXPECT_EQ(t.missing, 0) << t.Summary();
  EXPECT_EQ(t.duplicates, 0) << t.Summary();
  EXPECT_EQ(t.unknown, 0) << t.Summary();
  EXPECT_EQ(h.StopAgent(), 0) << h.agent()->Stderr();
}

}  // namespace
}  // namespace e2e
