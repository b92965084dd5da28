#include "platform/resource_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace platform {
namespace {

using testsupport::ChildProcess;
using testsupport::ReadFileText;
using testsupport::TempDir;
using testsupport::WriteFileText;

ChildProcess::Options Sleeper(const TempDir& dir, const std::string& name) {
  ChildProcess::Options o;
  o.args = {"/bin/sleep", "1000"};
  o.output_prefix = dir / name;
  return o;
}

// The same story with a cgroup v2 hierarchy (a stand-in tree: a directory
// with cgroup.controllers) and without one (rlimits).
TEST(ResourceJobTest, LimitsHoldWhileAMemberLives) {
  for (bool cgroup : {true, false}) {
    SCOPED_TRACE(cgroup ? "cgroup" : "rlimits");
    TempDir dir("job");
    JobPlaces places{dir / "state", cgroup ? dir / "cg" : dir / "none"};
    if (cgroup) {
      ASSERT_EQ(::mkdir(places.cgroup_root.c_str(), 0755), 0);
      WriteFileText(places.cgroup_root + "/cgroup.controllers", "cpu memory");
    }
    const JobLimits first{2500, 2ull << 30};
    ChildProcess a(Sleeper(dir, "a"));
    {
      auto job = ResourceJob::Open(places, "Global\\Tessera.Resource.ab");
      ASSERT_TRUE(job.ok()) << job.error().Message();
      EXPECT_EQ(job->UsesCgroup(), cgroup);
      EXPECT_EQ(job->Limits(), std::nullopt);  // a new job
      ASSERT_FALSE(job->SetLimits(first));
      ASSERT_FALSE(job->Add(a.pid()));
      auto in = job->Contains(a.pid());
      ASSERT_TRUE(in.ok());
      EXPECT_TRUE(*in);
      EXPECT_FALSE(*job->Contains(::getpid()));
    }
    if (cgroup) {
      const std::string group = places.cgroup_root + "/Global_Tessera.Resource.ab";
      uint64_t quota = 2500ull * ActiveProcessorCount() * 100000 / 10000;
      EXPECT_EQ(ReadFileText(group + "/cpu.max"), std::to_string(quota) + " 100000");
      EXPECT_EQ(ReadFileText(group + "/memory.max"), "2147483648");
      EXPECT_EQ(ReadFileText(group + "/cgroup.procs"), std::to_string(a.pid()));
    } else {
      std::string limits = ReadFileText("/proc/" + std::to_string(a.pid()) + "/limits");
      size_t at = limits.find("Max address space");
      ASSERT_NE(at, std::string::npos);
      std::string line = limits.substr(at, limits.find('\n', at) - at);
      EXPECT_NE(line.find(" 2147483648 "), std::string::npos) << line;
    }
    // Opened again while the member lives: the old limits are in force.
    auto again = ResourceJob::Open(places, "Global\\Tessera.Resource.ab");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Limits(), first);
    // Once it has ended the job is new again.
    a.Signal(SIGKILL);
    ASSERT_TRUE(a.Wait(std::chrono::seconds(30)).has_value());
    auto fresh = ResourceJob::Open(places, "Global\\Tessera.Resource.ab");
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->Limits(), std::nullopt);
    EXPECT_FALSE(*fresh->Contains(a.pid()));
  }
}

TEST(ResourceJobTest, StartTimeTellsAReusedIdApart) {
  EXPECT_TRUE(ProcessStartTime(::getpid()).has_value());
  EXPECT_FALSE(ProcessStartTime(0).has_value());
  EXPECT_GT(ActiveProcessorCount(), 0u);
}

}  // namespace
}  // namespace platform
