/*
 * Checks how the memory budget and processor count are settled, reported and turned into limits
 * for other components. The tests go through InitCpuMemoryWith with a map in place of the real
 * environment and, except in one test, without a processor limit, so the test process itself is
 * not restricted. Results are read from three places: the configuration record, Applied() and the
 * metric gauges. The last two are process-wide and keep values from earlier tests, so they are
 * compared only after a run that has set them.
 */
#include "resource/cpu_memory.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "basis/metric/metric_list.h"

namespace resource {
namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kGiB = 1073741824;

// The map is copied into the lookup, which therefore stays valid after the argument is gone. A
// missing name answers nullopt, which is different from a variable set to empty text.
util::EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(CpuMemoryTest, DefaultsWithoutEnvironment) {
  common::Config cfg = common::NewDefaultConfig();
  // An error converts to true, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(InitCpuMemoryWith(cfg, Env({})));
  EXPECT_EQ(cfg.MaxMem, kGiB);
  EXPECT_EQ(cfg.MaxProcs, 1);
  // 0.8 of 1 GiB is 858993459.2, cut to whole bytes.
  EXPECT_EQ(Applied().soft_memory_limit, 858993459);
  EXPECT_EQ(Applied().max_procs, 1);
  // Reported in MiB: 1073741824 / 1048576.
  EXPECT_EQ(metric::TesseraConfigMem.Load(), 1024);
  // One processor counts as 100 percent.
  EXPECT_EQ(metric::TesseraConfigCpu.Load(), 100);
  EXPECT_EQ(metric::TesseraMetricAllowedMaxBytes.Load(), 161061273);         // 15 %
  EXPECT_EQ(metric::TesseraMetricAllowedPerTopic.Load(), 128849018);         // 80 % of that
  EXPECT_EQ(metric::TesseraMetricProcessAllowedMaxBytes.Load(), 912680550);  // 85 %
  // 1 GiB is not below the first low-memory threshold.
  EXPECT_EQ(cfg.Input.Log.HarvesterLimit, 10000);
  // Lowered from the default of 1200000, since the cap is 500000 for budgets up to 1 GiB.
  EXPECT_EQ(cfg.Input.Log.ScanFilesLimit, 500000);
  // At exactly 1 GiB the scale factor is 1, so the default comes through unchanged.
  EXPECT_EQ(cfg.Checkpointer.LimitThreshold, 60000);
}

// Where the budget and the processor count come from, and what is refused.
TEST(CpuMemoryTest, SettlesFromConfigurationAndEnvironment) {
  struct Case {
    std::string name;
    int64_t max_mem;  // configured
    int64_t max_procs;
    std::map<std::string, std::string> env;
    std::string want_err;  // empty: no error
    // 0 together with an expected error means that the budget left in the record is not checked.
    int64_t want_mem;
    // What the record holds afterwards, also on error. MAX_PROCS=-2 is stored before it is
    // refused, so -2 is expected, whereas a refused 0 or unparsable text leaves the 0 that was
    // there.
    int64_t want_procs;
  };
  // The pairs to note: "2GiB" is 2 x 1024^3 = 2147483648 while "2GB" is 2 x 1000^3 = 2000000000,
  // and 1048575 bytes is refused while 1048576 is accepted. Messages name the source of the bad
  // value, in capitals for the variable and in lower case for the configuration key.
  const std::vector<Case> cases = {
      {"MAX_MEM in IEC units", 0, 0, {{"MAX_MEM", "2GiB"}}, "", 2147483648, 1},
      {"MAX_MEM in SI units", 0, 0, {{"MAX_MEM", "2GB"}}, "", 2000000000, 1},
      {"MAX_MEM as bare bytes", 0, 0, {{"MAX_MEM", "536870912"}}, "", 536870912, 1},
      {"configured max_mem wins over MAX_MEM", 3 * kGiB, 0, {{"MAX_MEM", "2GiB"}}, "", 3 * kGiB, 1},
      {"MAX_MEM zero", 0, 0, {{"MAX_MEM", "0"}}, "init max mem fail: value of MAX_MEM is 0", 0, 0},
      {"MAX_MEM unparsable",
       0,
       0,
       {{"MAX_MEM", "lots"}},
       "init max mem fail: invalid size number \"\" in \"lots\"",
       0,
       0},
      {"MAX_MEM with an unknown unit", 0, 0, {{"MAX_MEM", "2 GX"}}, "init max mem fail: unhandled size name: gx", 0, 0},
      {"MAX_MEM under 1 MiB",
       0,
       0,
       {{"MAX_MEM", "1KB"}},
       "init max mem fail: value of MAX_MEM is 1000, less than 1MiB",
       0,
       0},
      {"max_mem under 1 MiB", 1048575, 0, {}, "init max mem fail: value of max_mem is 1048575, less than 1MiB", 0, 0},
      {"max_mem of exactly 1 MiB", kMiB, 0, {}, "", kMiB, 1},
      {"MAX_PROCS", 0, 0, {{"MAX_PROCS", "4"}}, "", kGiB, 4},
      {"configured max_procs wins over MAX_PROCS", 0, 2, {{"MAX_PROCS", "4"}}, "", kGiB, 2},
      {"MAX_PROCS zero", 0, 0, {{"MAX_PROCS", "0"}}, "init max procs fail: value of MAX_PROCS is 0", kGiB, 0},
      {"MAX_PROCS not a number",
       0,
       0,
       {{"MAX_PROCS", "four"}},
       "init max procs fail: parsing \"four\": invalid syntax",
       kGiB,
       0},
      {"MAX_PROCS with trailing text",
       0,
       0,
       {{"MAX_PROCS", "4x"}},
       "init max procs fail: parsing \"4x\": invalid syntax",
       kGiB,
       0},
      {"MAX_PROCS negative",
       0,
       0,
       {{"MAX_PROCS", "-2"}},
       "init max procs fail: value of MAX_PROCS is -2, less than 0",
       kGiB,
       -2},
      {"max_procs negative", 0, -1, {}, "init max procs fail: value of max_procs is -1, less than 0", kGiB, -1},
      // A memory error ends the call before the processors are settled.
      {"memory error first",
       0,
       0,
       {{"MAX_MEM", "0"}, {"MAX_PROCS", "4"}},
       "init max mem fail: value of MAX_MEM is 0",
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, because settling writes its results back into it.
    common::Config cfg = common::NewDefaultConfig();
    cfg.MaxMem = c.max_mem;
    cfg.MaxProcs = c.max_procs;
    kit::Error err = InitCpuMemoryWith(cfg, Env(c.env));
    EXPECT_EQ(err.Message(), c.want_err);
    // Processor errors come after memory is settled, so those cases still expect the default
    // budget of 1 GiB.
    if (c.want_mem != 0 || c.want_err.empty()) {
      EXPECT_EQ(cfg.MaxMem, c.want_mem);
    }
    EXPECT_EQ(cfg.MaxProcs, c.want_procs);
    // A refused count never reaches the gauge, which would still show the previous case's value.
    if (c.want_err.empty()) {
      EXPECT_EQ(metric::TesseraConfigCpu.Load(), c.want_procs * 100);
    }
  }
}

// The settled processor count is applied; a limit that cannot be set
// leaves the agent starting on every processor.
TEST(CpuMemoryTest, AppliesTheProcessorCount) {
  struct Case {
    std::string name;
    int64_t max_procs;
    std::map<std::string, std::string> env;
    bool limit_fails;
    // The counts passed to the limit, in call order. It stays empty when the count is refused
    // before the limit is reached.
    std::vector<int64_t> want_asked;
  };
  const std::vector<Case> cases = {
      {"default", 0, {}, false, {1}},    {"MAX_PROCS", 0, {{"MAX_PROCS", "3"}}, false, {3}},
      {"configured", 6, {}, false, {6}}, {"refused count is not applied", -1, {}, false, {}},
      {"limit fails", 2, {}, true, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::Config cfg = common::NewDefaultConfig();
    cfg.MaxProcs = c.max_procs;
    std::vector<int64_t> asked;
    // Stands in for the platform call: it records the request, then fails or claims processor 0,
    // without touching the process.
    ProcessorLimit limit = [&](int64_t n) -> kit::Result<std::vector<int>> {
      asked.push_back(n);
      if (c.limit_fails) return kit::Error::New("not permitted");
      return std::vector<int>{0};
    };
    kit::Error err = InitCpuMemoryWith(cfg, Env(c.env), limit);
    // Only the negative count may give an error. The case "limit fails" must succeed, since that
    // failure is just logged.
    EXPECT_EQ(static_cast<bool>(err), c.max_procs < 0) << err.Message();
    EXPECT_EQ(asked, c.want_asked);
  }
}

TEST(CpuMemoryTest, ZeroValueErrorIsTheCause) {
  common::Config cfg = common::NewDefaultConfig();
  kit::Error err = InitCpuMemoryWith(cfg, Env({{"MAX_MEM", "0"}}));
  ASSERT_TRUE(err);
  // The prefix "init max mem fail: " belongs to the outer error, and unwrapping once must give the
  // bare cause.
  EXPECT_EQ(err.Unwrap().Message(), "value of MAX_MEM is 0");
}

// The limits of other components that scale with the memory budget.
TEST(CpuMemoryTest, CapsByMemory) {
  struct Case {
    std::string name;
    int64_t max_mem;
    // Lets one case start below the cap: with 512 MiB the cap is 500, and a configured 300 must
    // stay 300.
    int64_t harvester_limit;  // configured
    int64_t want_scan;
    int64_t want_rows;
    int64_t want_harvesters;
  };
  // Rows are 60000 x budget / 1 GiB, truncated: 200 MiB gives 11718.75, so 11718, and one byte
  // under 1 GiB gives 59999. The neighbours of 300 MiB share 17578 rows but move from 100 to 500
  // harvesters, which pins the strict comparison. At 4 GiB the scan cap would be 2000000, so the
  // configured 1200000 remains.
  const std::vector<Case> cases = {
      {"512 MiB", 512 * kMiB, 10000, 500000, 30000, 500},
      {"512 MiB, configured below the cap", 512 * kMiB, 300, 500000, 30000, 300},
      {"200 MiB", 200 * kMiB, 10000, 500000, 11718, 100},
      {"just below 300 MiB", 314572799, 10000, 500000, 17578, 100},
      {"300 MiB", 314572800, 10000, 500000, 17578, 500},
      {"just below 1 GiB", kGiB - 1, 10000, 500000, 59999, 500},
      {"4 GiB", 4 * kGiB, 10000, 1200000, 240000, 10000},
      {"2 GiB", 2 * kGiB, 10000, 1000000, 120000, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::Config cfg = common::NewDefaultConfig();
    cfg.MaxMem = c.max_mem;
    cfg.Input.Log.HarvesterLimit = c.harvester_limit;
    ASSERT_FALSE(InitCpuMemoryWith(cfg, Env({})));
    EXPECT_EQ(cfg.Input.Log.ScanFilesLimit, c.want_scan);
    EXPECT_EQ(cfg.Checkpointer.LimitThreshold, c.want_rows);
    EXPECT_EQ(cfg.Input.Log.HarvesterLimit, c.want_harvesters);
  }
}

// The cap can lower the scan limit but never raise it above what was configured.
TEST(CpuMemoryTest, ScanCapGrowsPastTheConfiguredLimitOnlyUpToIt) {
  common::Config cfg = common::NewDefaultConfig();
  cfg.MaxMem = 8 * kGiB;  // cap 4000000, above the configured 1200000
  ASSERT_FALSE(InitCpuMemoryWith(cfg, Env({})));
  EXPECT_EQ(cfg.Input.Log.ScanFilesLimit, 1200000);

  common::Config off = common::NewDefaultConfig();
  off.Input.Log.ScanFilesLimit = 0;  // no limit stays no limit
  // The budget here is the default 1 GiB, at which a positive limit would be held to 500000.
  ASSERT_FALSE(InitCpuMemoryWith(off, Env({})));
  EXPECT_EQ(off.Input.Log.ScanFilesLimit, 0);
}

}  // namespace
}  // namespace resource
