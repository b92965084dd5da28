// Copy-truncate with a fast writer, end to end: the real `tessera` program
// collects one file that is copied away, emptied and at once written again
// past the agent's read offset, generation after generation, with heads that
// differ or that are the same every time. The copies lie outside the rule's
// pattern, so every line must arrive exactly once, from the collected file
// alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

TEST(EndToEnd, CopyTruncateWithAFastWriterLosesNothing) {
  Options o;
  o.agent_binary = TESSERA_AGENT_BINARY;
  o.glob = "app.log";
  Harness h(o);
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  const std::string path = h.LogPath("app.log");
  Writer w(path, "w");
  constexpr int kGenerations = 5;
  for (int gen = 0; gen < kGenerations; ++gen) {
    if (gen > 0) {
      // The agent has read the generation before to its end and waits
      // there: the copy, the truncation and a refill past its offset all
      // fall within one wait.
      std::filesystem::copy_file(path, h.LogPath("app.log." + std::to_string(gen)));
      ASSERT_EQ(truncate(path.c_str(), 0), 0);
    }
    // Each generation is longer than the one before, in quick writes.
    for (int burst = 0; burst < 10; ++burst) w.Write(100 + 20 * gen);
    const std::map<std::string, int64_t> so_far = {{"w", w.next()}};
    ASSERT_TRUE(h.WaitForLines(so_far, kWait)) << "generation " << gen << ": " << h.Count(so_far).Summary() << "\n"
                                               << h.AgentLogs();
  }
  const std::map<std::string, int64_t> want = {{"w", w.next()}};
  Tally t = h.Count(want);
  std::printf("copy-truncate with a fast writer: %lld lines in %d generations, %lld duplicates\n",
              static_cast<long long>(w.next()), kGenerations, static_cast<long long>(t.duplicates));
  EXPECT_EQ(t.missing, 0) << t.Summary();
  EXPECT_EQ(t.duplicates, 0) << t.Summary();
  EXPECT_EQ(t.unknown, 0) << t.Summary();
  EXPECT_EQ(h.StopAgent(), 0) << h.agent()->Stderr();
}

// Copy-truncate where every generation begins with the same header (18
// fixed comment lines, more than 2 KB, longer than the head the checksum
// covers), each generation refilled past the agent's read offset in one
// write: neither the file's size nor its head shows the truncation, and
// reading on from the old offset would lose the start of each generation.
TEST(EndToEnd, CopyTruncateWithTheSameHeaderLosesNothing) {
  Options o;
  o.agent_binary = TESSERA_AGENT_BINARY;
  o.glob = "app.log";
  Harness h(o);
  ASSERT_FALSE(h.StartAgent()) << h.AgentLogs();
  std::string header;
  for (int i = 0; i < 18; ++i)
    header += "# fixed header line " + std::to_string(100 + i) + " " + std::string(100, '-') + "\n";
  ASSERT_GT(header.size(), 2048u);
  const std::string path = h.LogPath("app.log");
  Writer w(path, "w");
  constexpr int kGenerations = 5;
  for (int gen = 0; gen < kGenerations; ++gen) {
    if (gen > 0) {
      // The agent has read the generation before to its end and waits
      // there; the copy, the truncation and the refill fall within one wait.
      std::filesystem::copy_file(path, h.LogPath("app.log." + std::to_string(gen)));
      ASSERT_EQ(truncate(path.c_str(), 0), 0);
    }
    // The header and more lines than the generation before, in one write.
    w.Write(100 + 20 * gen, header);
    const std::map<std::string, int64_t> so_far = {{"w", w.next()}};
    ASSERT_TRUE(h.WaitForLines(so_far, kWait)) << "generation " << gen << ": " << h.Count(so_far).Summary() << "\n"
                                               << h.AgentLogs();
  }
  const std::map<std::string, int64_t> want = {{"w", w.next()}};
  ASSERT_TRUE(h.WaitForRecords(w.next() + 18 * kGenerations, kWait)) << h.Count(want).Summary();
  Tally t = h.Count(want);
  std::printf("copy-truncate with the same header: %lld lines in %d generations, %lld duplicates\n",
              static_cast<long long>(w.next()), kGenerations, static_cast<long long>(t.duplicates));
  EXPECT_EQ(t.missing, 0) << t.Summary();
  EXPECT_EQ(t.duplicates, 0) << t.Summary();
  // The header lines: once per generation.
  EXPECT_EQ(t.unknown, 18 * kGenerations) << t.Summary();
  EXPECT_EQ(h.StopAgent(), 0) << h.agent()->Stderr();
}

}  // namespace
}  // namespace e2e
