/*
 * Runs the library's start-up once for the whole suite, over a fake clock and a test file system,
 * and then checks what it left in the process-wide flag set, counter set and task list. The set-up
 * writes a processor quota before it calls Init, so the values derived from the quota are known
 * numbers. The tests share this state, so a test that changes it has to put it back.
 */
#include "lib/startup/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "kit/tasks.h"
#include "lib/cgroup/cgroup.h"
#include "lib/counters/counters.h"
#include "lib/flagutil/flagutil.h"
#include "testsupport/fault_env.h"

namespace startup {
namespace {

class StartupTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, because Init is given the addresses of both objects and this function returns before
    // the first test runs.
    static kit::FakeClock clock;
    static testsupport::FaultEnv env;
    // The file calls yield an error that tests false on success. A failed assertion returns from
    // the set-up at once, so Init never runs without the quota file.
    ASSERT_FALSE(osenv::CreateDirs(env, "/cg", 0755));
    auto f = env.NewWritableFile("/cg/cpu.max", osenv::WriteMode::kTruncate, 0644);
    ASSERT_TRUE(f.ok());
    // Quota and period of a cgroup v2 group: 200000 / 100000 gives two processors.
    ASSERT_FALSE((*f)->Append("200000 100000\n"));
    ASSERT_FALSE((*f)->Close());
    Init(Options{&clock, &env, cgroup::Paths{"/cg", "/none", "/none"}, nullptr});
    Init(Options{});  // a second call changes nothing
  }
};

TEST_F(StartupTest, RegistersFlagsWithDefaults) {
  kit::FlagSet& fs = flagutil::CommandLine();
  // Defaults are compared as text, so a duration must be spelled as the flag prints it: six
  // minutes is "6m0s", not "6m".
  struct Case {
    std::string name, def;
  } cases[] = {
      {"version", "false"},
      {"loggerLevel", "INFO"},
      {"loggerFormat", "default"},
      {"loggerOutput", "stderr"},
      {"loggerTimezone", "UTC"},
      {"loggerMaxArgLen", "1000"},
      {"internStringMaxLen", "500"},
      {"internStringCacheExpireDuration", "6m0s"},
      {"memory.allowedPercent", "60"},
      {"memory.allowedBytes", "0"},
      {"promscrape.discovery.concurrency", "100"},
      {"promscrape.kubernetes.apiServerTimeout", "30m0s"},
      {"promscrape.ec2SDCheckInterval", "1m0s"},
      {"promscrape.dnsSDCheckInterval", "30s"},
      {"promscrape.consul.waitTime", "0s"},
      {"maxConcurrentInserts", "4"},  // twice the two processors of the fake quota
      {"insert.maxQueueDuration", "1m0s"},
      {"promscrape.maxDroppedTargets", "10000"},
      {"promscrape.config.strictParse", "true"},
      {"promscrape.cluster.memberNum", "0"},
      {"promscrape.maxScrapeSize", "16777216"},
      {"promscrape.fileSDCheckInterval", "1m0s"},
      {"http.connTimeout", "2m0s"},
      {"http.maxGracefulShutdownDuration", "7s"},
      {"httpAuth.password", "secret"},
      {"tls", ""},
  };
  for (const Case& c : cases) {
    const kit::Flag* f = fs.Lookup(c.name);
    // Fatal, since the next line dereferences the flag.
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->def_value, c.def) << c.name;
  }
  EXPECT_EQ(cgroup::AvailableCPUs(), 2);
  EXPECT_THAT(fs.Lookup("promscrape.kumaSDCheckInterval")->usage,
              testing::HasSubstr("This works only if kuma_sd_configs is configured"));
}

TEST_F(StartupTest, UsageStartsWithTheVersionLine) {
  kit::FlagSet& fs = flagutil::CommandLine();
  std::ostringstream out;
  fs.SetOutput(out);
  fs.Usage()();
  // The flag set outlives this test while the stream is local, so the output is redirected before
  // the stream is destroyed.
  fs.SetOutput(std::cerr);
  EXPECT_THAT(out.str(), testing::StartsWith("\nUsage of tessera:\n"));
}

TEST_F(StartupTest, RegistersCountersAndStartsTasks) {
  counters::Set& cs = counters::Default();
  for (const char* name : {"process_cpu_cores_available", "lumo_filestream_readers", "lumo_concurrent_insert_capacity",
                           "lumo_promscrape_discovery_nomad_service_watchers_created_total",
                           "lumo_promscrape_discovery_kubernetes_group_watchers",
                           "lumo_promscrape_scrapes_total{status_code=\"200\"}", "lumo_promscrape_scraped_samples",
                           "lumo_http_requests_all_total", "lumo_http_request_duration_seconds{path=\"/metrics\"}"}) {
    // Tests presence alone: a counter still at zero passes.
    EXPECT_TRUE(cs.Value(name).has_value()) << name;
  }
  EXPECT_EQ(cs.Value("process_cpu_cores_available"), 2.0);
  // Twice the two processors, matching the default of maxConcurrentInserts.
  EXPECT_EQ(cs.Value("lumo_concurrent_insert_capacity"), 4.0);
  std::vector<std::string> names;
  for (const kit::TaskInfo& t : kit::Tasks()) names.push_back(t.name);
  // A superset check, so further tasks and any order are accepted.
  EXPECT_THAT(names,
              testing::IsSupersetOf({"metric/fasttime", "metric/intern_cleaner",
                                     "metric/log_throttler/proxyProtocolReadError", "metric/group_watchers_cleaner"}));
  EXPECT_EQ(EmptyPayloadDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace startup
