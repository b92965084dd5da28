/*
 * Checks the child process class against a real shell and a real sleep: one child ends by itself,
 * the other outlasts a short wait and is killed.
 */
#include "testsupport/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "testsupport/temp_dir.h"

namespace testsupport {
namespace {

// Wait returns as soon as the child ends, so a long limit costs a passing test no time.
constexpr auto kWait = std::chrono::seconds(30);

TEST(ChildProcessTest, StatusOutputEnvironmentAndFileSizeLimit) {
  TempDir dir("child");
  setenv("CHILD_PROCESS_TEST_DROPPED", "x", 1);
  ChildProcess::Options o;
  // ${...:-none} prints "none" for an unset variable, so the single line "out yes none" checks
  // both env and unset_env.
  o.args = {"/bin/sh", "-c",
            "echo out $CHILD_PROCESS_TEST_SET ${CHILD_PROCESS_TEST_DROPPED:-none}; echo err >&2; "
            "head -c 10000 /dev/zero > big; echo $? > rc; exit 3"};
  o.env = {{"CHILD_PROCESS_TEST_SET", "yes"}};
  o.unset_env = {"CHILD_PROCESS_TEST_DROPPED"};
  o.output_prefix = dir / "sh";
  o.working_dir = dir.path();
  // head tries to write 10000 bytes, so big ends at exactly 4096, while the short outputs stay
  // below the limit.
  o.file_size_limit = 4096;
  ChildProcess p(o);
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.Wait(kWait), 3);
  EXPECT_FALSE(p.signaled());
  EXPECT_EQ(p.Stdout(), "out yes none\n");
  // The write past the limit failed (EFBIG) instead of killing the writer.
  EXPECT_EQ(p.Stderr().rfind("err\n", 0), 0u) << p.Stderr();
  EXPECT_NE(p.Stderr().find("File too large"), std::string::npos) << p.Stderr();
  EXPECT_EQ(std::filesystem::file_size(dir / "big"), 4096u);
  EXPECT_NE(ReadFileText(dir / "rc"), "0\n");
  unsetenv("CHILD_PROCESS_TEST_DROPPED");
}

TEST(ChildProcessTest, SignalUsageAndTimeout) {
  TempDir dir("child");
  ChildProcess::Options o;
  o.args = {"/bin/sleep", "100"};
  o.output_prefix = dir / "sleep";
  ChildProcess p(o);
  // The timeout must leave the child running, or LiveUsage below would have nothing to read.
  EXPECT_EQ(p.Wait(std::chrono::milliseconds(50)), std::nullopt);
  auto live = p.LiveUsage();
  ASSERT_TRUE(live.has_value());
  EXPECT_GT(live->max_rss_kib, 0);
  p.Signal(SIGKILL);
  EXPECT_EQ(p.Wait(kWait), 128 + SIGKILL);
  EXPECT_TRUE(p.signaled());
  EXPECT_EQ(p.term_signal(), SIGKILL);
  EXPECT_FALSE(p.LiveUsage().has_value());
  EXPECT_GT(p.usage().max_rss_kib, 0);
}

}  // namespace
}  // namespace testsupport
