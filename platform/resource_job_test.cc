#include "platform/resource_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/osenv/env.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace platform {
namespace {

using testsupport::ChildProcess;
using testsupport::ReadFileText;
using testsupport::TempDir;
using testsupport::WriteFileText;

// The child sleeps for 1000 seconds, far beyond the 30 seconds the tests wait for an end, so
// within a test it ends only when it is signalled.
ChildProcess::Options Sleeper(const TempDir& dir, const std::string& name) {
  ChildProcess::Options o;
  o.args = {"/bin/sleep", "1000"};
  o.output_prefix = dir / name;
  return o;
}

// The record's story, on a stand-in cgroup v2 tree and without any
// hierarchy: the limits hold while a member lives, and a job whose members
// have all ended starts anew.
TEST(ResourceJobTest, LimitsStayWhileAMemberLives) {
  for (bool cgroup : {true, false}) {
    SCOPED_TRACE(cgroup ? "cgroup" : "none");
    TempDir dir("job");
    JobPlaces places{dir / "state", cgroup ? dir / "cg" : "", dir / "proc"};
    // The first number is a share in ten-thousandths of the host's processors, so 2500 is a
    // quarter; the second is in bytes, 2 << 30 being 2147483648.
    const JobLimits first{2500, 2ull << 30};
    ChildProcess a(Sleeper(dir, "a"));
    if (cgroup) {
      std::filesystem::create_directories(places.cgroup_root);
      WriteFileText(places.cgroup_root + "/cgroup.controllers", "cpu memory");
      std::filesystem::create_directories(places.proc_root + "/" + std::to_string(a.pid()));
      // The line names the root as the child's own group. The job's group is made below the group
      // read here, so the file must be there before Add.
      WriteFileText(places.proc_root + "/" + std::to_string(a.pid()) + "/cgroup", "0::/\n");
    }
    {
      auto job = ResourceJob::Open(places, "Global\\Tessera.Resource.ab", osenv::Default());
      ASSERT_TRUE(job.ok()) << job.error().Message();
      EXPECT_EQ(job->Limits(), std::nullopt);  // a new job
      ASSERT_FALSE(job->SetLimits(first));
      // An error converts to true, so ASSERT_FALSE asks for success. Add succeeds even with no
      // hierarchy to use; the shortfall shows only in Enforcement.
      ASSERT_FALSE(job->Add(a.pid()));
      EXPECT_EQ(job->Enforcement().cpu, cgroup);
      EXPECT_EQ(job->Enforcement().memory, cgroup);
      auto in = job->Contains(a.pid());
      ASSERT_TRUE(in.ok());
      EXPECT_TRUE(*in);
      EXPECT_FALSE(*job->Contains(::getpid()));
    }
    // Opened again while the member lives: the old limits are in force.
    auto again = ResourceJob::Open(places, "Global\\Tessera.Resource.ab", osenv::Default());
    ASSERT_TRUE(again.ok());
    // The first job object is gone by now, so these limits come from what it left behind, not from
    // its memory.
    EXPECT_EQ(again->Limits(), first);
    // Once it has ended the job is new again.
    a.Signal(SIGKILL);
    // The reopening below must come after the child has ended, because a living member would keep
    // the old limits in force.
    ASSERT_TRUE(a.Wait(std::chrono::seconds(30)).has_value());
    auto fresh = ResourceJob::Open(places, "Global\\Tessera.Resource.ab", osenv::Default());
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->Limits(), std::nullopt);
    EXPECT_FALSE(*fresh->Contains(a.pid()));
  }
}

// The job's groups on each kind of hierarchy, laid out in a directory: the
// member's own groups (its /proc/<pid>/cgroup) decide where the job's
// group is made; what the layout does not offer is said, not faked.
TEST(ResourceJobTest, TheJobsGroupsOnEachKindOfHierarchy) {
  // The quota is in microseconds per period of 100000. With 4 processors, 2500 * 4 * 100000 /
  // 10000 is 100000, a quarter of four processors' time, or one processor in full.
  const uint64_t quota = 2500ull * ActiveProcessorCount() * 100000 / 10000;
  const std::string job_name = "Global\\Tessera.Resource.ab";
  const std::string disk = "Global_Tessera.Resource.ab";
  struct Case {
    std::string name;
    std::vector<std::string> dirs;                           // below the root
    std::vector<std::pair<std::string, std::string>> files;  // below the root
    std::string own;                                         // the member's /proc/<pid>/cgroup
    // Written below the root afterwards (path, content); "" content: must
    // not exist.
    std::vector<std::pair<std::string, std::string>> want;
    // Each flag is compared with its own field of Enforcement, since one limit can hold without
    // the other, as in the hybrid case that has only the cpu controller.
    bool cpu, memory;
    std::string why;  // part of why a limit does not hold
  } cases[] = {
      {"v2 under a service manager's delegated group",
       {"system.slice/tessera.service"},
       {{"cgroup.controllers", "cpu memory io"}},
       "0::/system.slice/tessera.service\n",
       {{"system.slice/tessera.service/" + disk + "/cgroup.procs", "PID"},
        {"system.slice/tessera.service/cgroup.subtree_control", "+cpu +memory"},
        {"system.slice/tessera.service/" + disk + "/cpu.max", std::to_string(quota) + " 100000"},
        {"system.slice/tessera.service/" + disk + "/memory.max", "2147483648"},
        {"cgroup.subtree_control", ""},
        {disk, ""}},
       true,
       true,
       ""},
      {"v2, the member in the root (a container)",
       {},
       {{"cgroup.controllers", "cpu memory"}},
       "0::/\n",
       {{disk + "/cgroup.procs", "PID"},
        {"cgroup.subtree_control", "+cpu +memory"},
        {disk + "/memory.max", "2147483648"}},
       true,
       true,
       ""},
      {"v2, a member started inside the job joins it",
       {"system.slice/tessera.service/" + disk},
       {{"cgroup.controllers", "cpu memory"}},
       "0::/system.slice/tessera.service/" + disk + "\n",
       {{"system.slice/tessera.service/" + disk + "/cgroup.procs", "PID"}, {disk, ""}},
       true,
       true,
       ""},
      {"v2, the member's group missing (not ours to write)",
       {},
       {{"cgroup.controllers", "cpu memory"}},
       "0::/user.slice/session-4.scope\n",
       {{"cgroup.subtree_control", ""}},
       false,
       false,
       "make "},
      {"v1",
       {"cpu,cpuacct/system.slice/tessera.service", "memory/system.slice/tessera.service", "unified"},
       {},
       "12:memory:/system.slice/tessera.service\n4:cpu,cpuacct:/system.slice/tessera.service\n"
       "1:name=systemd:/system.slice/tessera.service\n0::/system.slice/tessera.service\n",
       {{"cpu,cpuacct/system.slice/tessera.service/" + disk + "/cgroup.procs", "PID"},
        {"cpu,cpuacct/system.slice/tessera.service/" + disk + "/cpu.cfs_quota_us", std::to_string(quota)},
        {"cpu,cpuacct/system.slice/tessera.service/" + disk + "/cpu.cfs_period_us", "100000"},
        {"memory/system.slice/tessera.service/" + disk + "/cgroup.procs", "PID"},
        {"memory/system.slice/tessera.service/" + disk + "/memory.limit_in_bytes", "2147483648"}},
       true,
       true,
       ""},
      {"hybrid with the cpu controller alone, under its own name",
       {"cpu/a", "unified"},
       {{"unified/cgroup.controllers", ""}},
       "2:cpu:/a\n0::/a\n",
       {{"cpu/a/" + disk + "/cpu.cfs_quota_us", std::to_string(quota)}},
       true,
       false,
       "no cgroup v1 memory group of process"},
      {"v1 memory mounted, the member's group not",
       {"memory"},
       {},
       "3:memory:/lost\n",
       {},
       false,
       false,
       "no memory hierarchy mounted under"},
      {"nothing mounted", {}, {}, "0::/\n", {{disk, ""}}, false, false, "no cgroup v1 cpu group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("layout");
    ChildProcess a(Sleeper(dir, "a"));
    const std::string pid = std::to_string(a.pid());
    JobPlaces places{dir / "state", dir / "cg", dir / "proc"};
    std::filesystem::create_directories(places.cgroup_root);
    // Directories come before files because a file may lie in one of them, as
    // unified/cgroup.controllers does.
    for (const auto& d : c.dirs) std::filesystem::create_directories(places.cgroup_root + "/" + d);
    for (const auto& [f, text] : c.files) WriteFileText(places.cgroup_root + "/" + f, text);
    std::filesystem::create_directories(places.proc_root + "/" + pid);
    WriteFileText(places.proc_root + "/" + pid + "/cgroup", c.own);
    auto job = ResourceJob::Open(places, job_name, osenv::Default());
    ASSERT_TRUE(job.ok()) << job.error().Message();
    ASSERT_FALSE(job->SetLimits({2500, 2ull << 30}));
    ASSERT_FALSE(job->Add(a.pid()));
    const JobEnforcement& e = job->Enforcement();
    EXPECT_EQ(e.cpu, c.cpu) << e.why_not;
    EXPECT_EQ(e.memory, c.memory) << e.why_not;
    // An empty reason demands an empty report, so a case with both limits in force also fails on a
    // stray complaint.
    if (c.why.empty()) {
      EXPECT_EQ(e.why_not, "");
    } else {
      EXPECT_NE(e.why_not.find(c.why), std::string::npos) << e.why_not;
    }
    for (const auto& [f, text] : c.want) {
      const std::string path = places.cgroup_root + "/" + f;
      if (text.empty()) {
        EXPECT_FALSE(std::filesystem::exists(path)) << f;
      } else {
        // The table cannot know the child's id, so the word PID stands for it there.
        EXPECT_EQ(ReadFileText(path), text == "PID" ? pid : text) << f;
      }
    }
    // No other means stands in: the member's address space stays unbounded.
    const std::string limits = ReadFileText("/proc/" + pid + "/limits");
    const size_t at = limits.find("Max address space");
    ASSERT_NE(at, std::string::npos);
    // Only the text up to the line's end is searched; later rows can contain the word unlimited
    // too and would hide a bound.
    EXPECT_NE(limits.substr(at, limits.find('\n', at) - at).find("unlimited"), std::string::npos);
  }
}

// Against the real hierarchy of this host, when asked for
// (TESSERA_TEST_REAL_CGROUP=1): a sleeping child joins a job of a unique
// name; whatever holds reads back from its group; the groups are removed.
TEST(ResourceJobTest, TheRealHierarchyWhenAskedFor) {
  const char* asked = std::getenv("TESSERA_TEST_REAL_CGROUP");
  if (asked == nullptr || std::string(asked) != "1") GTEST_SKIP() << "set TESSERA_TEST_REAL_CGROUP=1 to run";
  TempDir dir("real-job");
  ChildProcess a(Sleeper(dir, "a"));
  JobPlaces places{dir / "state", "/sys/fs/cgroup", "/proc"};
  const std::string name = "tessera-test-" + std::to_string(::getpid());
  std::vector<std::string> groups;
  {
    auto job = ResourceJob::Open(places, name, osenv::Default());
    ASSERT_TRUE(job.ok()) << job.error().Message();
    ASSERT_FALSE(job->SetLimits({5000, 256ull << 20}));
    ASSERT_FALSE(job->Add(a.pid()));
    const JobEnforcement& e = job->Enforcement();
    // Copied, because e refers into the job, which is destroyed at the end of this block, while
    // the paths are still needed for the removal.
    groups = e.groups;
    std::printf("cpu=%d memory=%d groups=%zu why_not=%s\n", e.cpu, e.memory, e.groups.size(), e.why_not.c_str());
    for (const auto& g : groups) {
      EXPECT_NE(ReadFileText(g + "/cgroup.procs").find(std::to_string(a.pid())), std::string::npos) << g;
    }
  }
  a.Signal(SIGKILL);
  // The kernel refuses to remove a group that still has a process in it, so the child must have
  // ended first.
  ASSERT_TRUE(a.Wait(std::chrono::seconds(30)).has_value());
  // A cgroup directory goes with a plain rmdir although it shows control files; those cannot be
  // deleted one by one.
  for (const auto& g : groups) EXPECT_EQ(::rmdir(g.c_str()), 0) << g;
}

// A running process has a start time and id 0 has none. The processor count must be above zero
// because the expected cpu quota is a multiple of it.
TEST(ResourceJobTest, StartTimeTellsAReusedIdApart) {
  EXPECT_TRUE(ProcessStartTime(::getpid(), osenv::Default()).has_value());
  EXPECT_FALSE(ProcessStartTime(0, osenv::Default()).has_value());
  EXPECT_GT(ActiveProcessorCount(), 0u);
}

}  // namespace
}  // namespace platform
