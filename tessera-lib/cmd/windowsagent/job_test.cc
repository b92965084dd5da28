/*
 * Checks how limit options are parsed, how homes map to job names, and when a process may join a
 * job. The first two tests are pure computation on tables and strings. The last one starts real
 * child processes and keeps the job state in a temporary directory, and its steps build on each
 * other: members must be alive for the refusal and gone for the renewal.
 */
#include "cmd/windowsagent/job.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/osenv/env.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace windowsagent {
namespace {

// A row with a non-empty `error` expects that exact message, and its rate and byte columns are not
// read. Rates round down: 200% of 3 processors is 2000000 / 300, which gives 6666. New rows should
// keep both sides of a limit covered, as 8E and 8EiB do for 2^63.
TEST(JobTest, ResolveLimits) {
  const char* cpu_shape = "CPU limit must be a percentage, for example 25%";
  const char* cpu_range = "CPU limit cannot be represented by Job Object";
  struct Case {
    const char* cpu;
    const char* memory;
    uint32_t processors;
    uint32_t rate;
    uint64_t bytes;
    std::string error;
  } cases[] = {
      {"200%", "2G", 8, 2500, 2147483648, ""},
      {"200%", "2g", 3, 6666, 2147483648, ""},
      {"200%", "2GB", 1, 10000, 2000000000, ""},  // clamped to the processors
      {"12.5%", "1.5G", 4, 312, 1610612736, ""},
      {"0.01%", "512M", 64, 0, 0, cpu_range},
      {"0.01%", "512M", 1, 1, 536870912, ""},
      {"100000000000000000000%", "4096", 2, 10000, 4096, ""},
      {" 50% ", "2 GiB", 4, 1250, 2147483648, ""},
      {"50%", "1,024", 4, 1250, 1024, ""},
      {"25", "2G", 4, 0, 0, cpu_shape},
      {"25 %", "2G", 4, 0, 0, cpu_shape},
      {"-5%", "2G", 4, 0, 0, cpu_shape},
      {"5.%", "2G", 4, 0, 0, cpu_shape},
      {"0%", "2G", 4, 0, 0, "invalid CPU limit \"0%\""},
      {" 0.0%", "2G", 4, 0, 0, "invalid CPU limit \" 0.0%\""},
      {"25%", "0", 4, 0, 0, "invalid memory limit \"0\""},
      {"25%", "", 4, 0, 0, "invalid memory limit \"\""},
      {"25%", "2X", 4, 0, 0, "invalid memory limit \"2X\""},
      {"25%", "1e9", 4, 0, 0, "invalid memory limit \"1e9\""},
      {"25%", "8EiB", 4, 0, 0, "invalid memory limit \"8EiB\""},  // 2^63 bytes
      {"25%", "8E", 4, 625, 8000000000000000000, ""},
      {"25", "2X", 4, 0, 0, cpu_shape},  // the CPU is checked first
      {"25%", "2G", 0, 0, 0, "cannot determine system processor count"},
  };
  for (const auto& c : cases) {
    auto got = ResolveLimits(c.cpu, c.memory, c.processors);
    // Names the options in any failure below, since all rows share the same assertions.
    SCOPED_TRACE(std::string(c.cpu) + " / " + c.memory);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->rate, c.rate);
    EXPECT_EQ(got->memory, c.bytes);
  }
}

TEST(JobTest, JobNameIgnoresSpellingOfTheSameHome) {
  using filepath::Flavor;
  std::string win = JobName("C:\\ProgramData\\Tessera", Flavor::kWindows);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(win.rfind("Global\\Tessera.Resource.", 0), 0u);
  EXPECT_EQ(win.size(), std::string("Global\\Tessera.Resource.").size() + 32);
  // Forward slashes, the trailing separator and letter case must all vanish before hashing; the
  // next line does the same for "." and "x\..".
  EXPECT_EQ(JobName("c:/programdata/tessera/", Flavor::kWindows), win);
  EXPECT_EQ(JobName("C:\\ProgramData\\.\\x\\..\\Tessera", Flavor::kWindows), win);
  EXPECT_NE(JobName("C:\\ProgramData\\Other", Flavor::kWindows), win);
  // Paths here tell letter case apart.
  EXPECT_EQ(JobName("/opt/tessera/", Flavor::kPosix), JobName("/opt/./tessera", Flavor::kPosix));
  EXPECT_NE(JobName("/opt/Tessera", Flavor::kPosix), JobName("/opt/tessera", Flavor::kPosix));
}

// Two sleeping children act as job members, and their pids are passed in so that the test process
// itself never joins a job.
TEST(JobTest, JoinWithOtherLimitsRefusedWhileAMemberLives) {
  testsupport::TempDir dir("join");
  platform::JobPlaces places{dir / "state", ""};
  testsupport::ChildProcess::Options o;
  o.args = {"/bin/sleep", "1000"};
  o.output_prefix = dir / "a";
  testsupport::ChildProcess first(o);
  o.output_prefix = dir / "b";
  testsupport::ChildProcess second(o);

  // This call and the next fail before the job is opened, the first on the home and the second on
  // the missing percent sign, so neither child is a member of a job yet.
  EXPECT_EQ(JoinResources(osenv::Default(), "relative/home", "200%", "2G", places, first.pid()).error().Message(),
            "Windows agent home must be absolute");
  EXPECT_EQ(JoinResources(osenv::Default(), "/home", "2", "2G", places, first.pid()).error().Message(),
            "CPU limit must be a percentage, for example 25%");
  // 4000P is 4000 * 10^15, or 4 * 10^18 bytes, which is still below the 2^63 bound.
  auto joined = JoinResources(osenv::Default(), "/opt/tessera", "200%", "4000P", places, first.pid());
  ASSERT_TRUE(joined.ok()) << joined.error().Message();
  EXPECT_EQ(joined->limits.memory, 4000000000000000000u);  // P is decimal
  // The same limits join the same job; another home is another job.
  EXPECT_TRUE(JoinResources(osenv::Default(), "/opt/tessera/", "200%", "4000P", places, second.pid()).ok());
  EXPECT_TRUE(JoinResources(osenv::Default(), "/opt/other", "100%", "4000P", places, second.pid()).ok());
  // The first child is still in this home's job under 200%. With two processors that is a rate of
  // 10000 against the 5000 asked for here, and the memory is the same, so the CPU rate alone
  // causes the refusal.
  auto refused = JoinResources(osenv::Default(), "/opt/tessera", "100%", "4000P", places, second.pid());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "resource job limits differ from service arguments; stop all agent processes before changing limits");

  // Both children joined the job of /opt/tessera, so both have to end. Waiting for each one
  // matters, because a signal only starts the end and the next join needs a job with no living
  // member.
  first.Signal(SIGKILL);
  second.Signal(SIGKILL);
  ASSERT_TRUE(first.Wait(std::chrono::seconds(30)).has_value());
  ASSERT_TRUE(second.Wait(std::chrono::seconds(30)).has_value());
  o.output_prefix = dir / "c";
  testsupport::ChildProcess third(o);
  auto renewed = JoinResources(osenv::Default(), "/opt/tessera", "100%", "4000P", places, third.pid());
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  // 100% is one processor's share, 10000 divided by the processor count; integer division rounds
  // down here just as ResolveRate does.
  EXPECT_EQ(renewed->limits.rate, 100u * 100 / platform::ActiveProcessorCount());
}

}  // namespace
}  // namespace windowsagent
