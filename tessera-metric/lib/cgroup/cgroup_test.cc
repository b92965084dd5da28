/*
 * Checks the quota lookup, the processor-list parser and the one-time Init against fake
 * control-group trees held in a FaultEnv. Tree writes the files of a case, GetCPUQuota reads them
 * back through the same environment, and the quota found is passed to AvailableCPUsFor with a
 * fixed 8 logical processors. The table results therefore do not depend on the machine that runs
 * the tests.
 */
#include "lib/cgroup/cgroup.h"

#include <gtest/gtest.h>

#include <map>

#include "testsupport/fault_env.h"

namespace cgroup {
namespace {

// A fake control-group tree: every file of `files`, with its directories.
std::unique_ptr<testsupport::FaultEnv> Tree(const std::map<std::string, std::string>& files) {
  auto env = std::make_unique<testsupport::FaultEnv>();
  for (const auto& [path, text] : files) {
    // EXPECT rather than ASSERT: gtest's fatal assertions return without a value, so they cannot
    // be used in a function that returns one. A false result from these calls means that there was
    // no error.
    EXPECT_FALSE(osenv::CreateDirs(*env, path.substr(0, path.rfind('/')), 0755));
    auto f = env->NewWritableFile(path, osenv::WriteMode::kTruncate, 0644);
    EXPECT_TRUE(f.ok());
    EXPECT_FALSE((*f)->Append(text));
    EXPECT_FALSE((*f)->Close());
  }
  return env;
}

TEST(CgroupTest, QuotaAndCountByTable) {
  const std::string online = "/sys/devices/system/cpu/online";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    double quota;
    // The count expected with 8 logical processors: a quota of 16 is capped to 8, and both 0 and
    // -1 also give 8.
    int count_on_8;
  } cases[] = {
      {"v2 max", {{"/sys/fs/cgroup/cpu.max", "max 100000\n"}, {online, "0-3,5\n"}}, 5, 5},
      {"v2 max, more online than logical", {{"/sys/fs/cgroup/cpu.max", "max 100000"}, {online, "0-15"}}, 16, 8},
      {"v2 max, online unknown", {{"/sys/fs/cgroup/cpu.max", "max 100000"}}, -1, 8},
      {"v2 1.5", {{"/sys/fs/cgroup/cpu.max", "150000 100000\n"}}, 1.5, 2},
      {"v2 0.5", {{"/sys/fs/cgroup/cpu.max", "50000 100000"}}, 0.5, 1},
      {"v2 0.2", {{"/sys/fs/cgroup/cpu.max", "20000 100000"}}, 0.2, 1},
      {"v2 one field", {{"/sys/fs/cgroup/cpu.max", "100000"}}, 0, 8},
      {"v2 three fields", {{"/sys/fs/cgroup/cpu.max", "1 2 3"}}, 0, 8},
      {"v2 bad quota", {{"/sys/fs/cgroup/cpu.max", "x 100000"}}, 0, 8},
      {"v2 bad period", {{"/sys/fs/cgroup/cpu.max", "1 y"}}, 0, 8},
      {"v1",
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", " 300000\n"}, {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       3,
       3},
      {"v1 unlimited",
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000"},
        {online, "0-1"}},
       2,
       2},
      {"v1 bad, v2 read",
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "x"}, {"/sys/fs/cgroup/cpu.max", "400000 100000"}},
       4,
       4},
      {"v1 through the process's group",
       {{"/proc/self/cgroup", "12:memory:/m\n4:cpu,cpuacct:/kube/pod1\n"},
        {"/sys/fs/cgroup/cpu/kube/pod1/cpu.cfs_quota_us", "200000"},
        {"/sys/fs/cgroup/cpu/kube/pod1/cpu.cfs_period_us", "100000"}},
       2,
       2},
      {"v2 through the process's group",
       {{"/proc/self/cgroup", "0::/app.slice\n"}, {"/sys/fs/cgroup/app.slice/cpu.max", "100000 100000"}},
       1,
       1},
      {"group line too short", {{"/proc/self/cgroup", "0:/x\n"}}, 0, 8},
      {"nothing at all", {}, 0, 8},
  };
  for (const Case& c : cases) {
    auto env = Tree(c.files);
    const double q = GetCPUQuota(*env, Paths{});
    EXPECT_DOUBLE_EQ(q, c.quota) << c.name;
    EXPECT_EQ(AvailableCPUsFor(q, 8), c.count_on_8) << c.name;
  }
}

TEST(CgroupTest, CountCPUsByTable) {
  struct Case {
    std::string list;
    int want;
  } cases[] = {{"0-3,5", 5}, {"0", 1}, {"0-7\n", 8}, {"0-3,x", -1}, {"", -1}, {"1-", -1}, {"0,2,4-5", 4}};
  // Ranges and single entries add up: "0,2,4-5" is 1 + 1 + 2 = 4.
  for (const Case& c : cases) EXPECT_EQ(CountCPUs(c.list), c.want) << c.list;
}

TEST(CgroupTest, InitFixesTheCountOnce) {
  auto env = Tree({{"/cg/cpu.max", "100000 100000"}});
  // "/none" does not exist, so version 1 fails both directly and through the group file, and
  // "/cg/cpu.max" is read instead. Its quota of 100000 / 100000 = 1 gives a count of 1 on any
  // machine.
  Init(*env, Paths{"/cg", "/none", "/none"});
  EXPECT_EQ(AvailableCPUs(), 1);
  auto other = Tree({{"/cg/cpu.max", "max 100000"}});
  // This tree has no limit and no online list, so a second computation would give the logical
  // processor count. The once flag lasts for the whole process, so another test that called Init
  // earlier would fix the count before this one.
  Init(*other, Paths{"/cg", "/none", "/none"});
  EXPECT_EQ(AvailableCPUs(), 1);
}

}  // namespace
}  // namespace cgroup
