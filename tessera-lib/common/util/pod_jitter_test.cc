/*
 * Exercises the jitter from its arithmetic up to the whole wait, together with the cluster
 * settings and client it relies on. A loopback HTTP server plays the cluster API, so requests go
 * through the real client, while recorders stand in for sleeping, exiting and logging, so the
 * drawn seconds are not really slept. Pure functions come first, then the daemon-set lookup, then
 * SleepRandomTimeByPodNum with its failure paths, and last the reading of service variables and
 * mounted files.
 */
#include "common/util/pod_jitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "testsupport/http_server.h"
#include "testsupport/vars_env.h"

namespace util {
namespace {

// A stand-in for the cluster API on 127.0.0.1 that answers daemon-set reads
// from a table and records what it was asked.
class FakeClusterAPI {
 public:
  FakeClusterAPI() {
    // Runs before route matching, so a target that no route matches is recorded too; Unhandled
    // lets normal routing go on.
    srv_.server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> l(mu_);
      last_target_ = req.target;  // as sent, before percent-decoding
      return httplib::Server::HandlerResponse::Unhandled;
    });
    srv_.server().Get(R"(/apis/apps/v1/namespaces/([^/]+)/daemonsets/([^/]+))", [this](const httplib::Request& req,
                                                                                       httplib::Response& res) {
      std::lock_guard<std::mutex> l(mu_);
      last_auth_ = req.get_header_value("Authorization");
      std::string key = req.matches[1].str() + "/" + req.matches[2].str();
      auto it = unavailable_.find(key);
      if (it == unavailable_.end()) {
        res.status = 404;
        res.set_content(
            R"({"kind":"Status","message":"daemonsets.apps \")" + req.matches[2].str() + R"(\" not found","code":404})",
            "application/json");
        return;
      }
      // A count of 30 gives {"numberUnavailable":30} and a negative one an empty status object.
      std::string status = it->second < 0 ? "{}" : R"({"numberUnavailable":)" + std::to_string(it->second) + "}";
      res.set_content(R"({"kind":"DaemonSet","status":)" + status + "}", "application/json");
    });
    srv_.Start();
  }

  // -1 answers a daemon set without numberUnavailable (0 is left out).
  void Set(const std::string& ns, const std::string& name, int n) {
    std::lock_guard<std::mutex> l(mu_);
    unavailable_[ns + "/" + name] = n;
  }
  KubeConfig Config() const {
    KubeConfig c;
    c.host = srv_.BaseURL();
    c.bearer_token = "secret-token";
    c.timeout = std::chrono::seconds(5);
    return c;
  }
  std::string last_target() {
    std::lock_guard<std::mutex> l(mu_);
    return last_target_;
  }
  std::string last_auth() {
    std::lock_guard<std::mutex> l(mu_);
    return last_auth_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> unavailable_;
  std::string last_target_, last_auth_;
  testsupport::LoopbackServer srv_;  // last: stopped before the state its handlers use
};

struct Logs {
  std::vector<std::string> lines;
  // The function points at this object, which must stay in place and outlive every copy of it.
  // Lines are added without a lock, so it suits only calls from one thread at a time.
  PlainLog fn() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

PodEnv Env(std::string qps, std::string ns, std::string pod) {
  return PodEnv{std::move(qps), std::move(ns), std::move(pod)};
}

// 5 / 2 = 2.5 must give 3, which rounding half to even would make 2, and 5 / 4 = 1.25 must give 1.
// The tiny rate 1e-300 makes a quotient far beyond int64_t, so it shows that the limit applies
// before the conversion.
TEST(MaxSleepSeconds, Table) {
  struct Case {
    int64_t unavailable;
    double qps;
    int64_t want;
  };
  const Case cases[] = {
      {0, 1, 60},      {-3, 1, 60},     {30, 1, 30}, {3000, 2, 1200}, {1, 4, 1}, {5, 2, 3},         {7, 2, 4},
      {1199, 1, 1199}, {1201, 1, 1200}, {3, 2, 2},   {5, 4, 1},       {9, 4, 2}, {1, 1e-300, 1200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaxSleepSeconds(c.unavailable, c.qps), c.want) << c.unavailable << "/" << c.qps;
  }
}

TEST(PodEnv, DefaultsOnlyForUnsetVariables) {
  std::map<std::string, std::string> vars;
  // Tells a missing variable (no value) from one set to empty text, the difference this test is
  // about. It reads vars by reference, so the second round sees the new table.
  auto lookup = [&](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  PodEnv d = PodEnv::From(lookup);
  EXPECT_EQ(d.init_qps, "1");
  EXPECT_EQ(d.pod_namespace, "default");
  EXPECT_EQ(d.pod_name, "tessera");
  vars = {{"INIT_QPS", ""}, {"POD_NAMESPACE", "logging"}, {"HOSTNAME", "tessera-ds-x7k2p"}};
  PodEnv e = PodEnv::From(lookup);
  EXPECT_EQ(e.init_qps, "");
  EXPECT_EQ(e.pod_namespace, "logging");
  EXPECT_EQ(e.pod_name, "tessera-ds-x7k2p");
}

// The process's wait takes the pod and the cluster settings from the
// environment it is given, not from the process's.
TEST(PodEnv, ProcessWaitReadsTheGivenEnvironment) {
  testsupport::VarsEnv vars;
  vars.Set("POD_NAMESPACE", "logging");
  vars.Set("HOSTNAME", "tessera-ds-x7k2p");
  PodJitterEnv j = ProcessPodJitterEnv(vars);
  EXPECT_EQ(j.pod.pod_namespace, "logging");
  EXPECT_EQ(j.pod.pod_name, "tessera-ds-x7k2p");
  // No service variables were set, so the loader must fail; had it looked at the process's own
  // environment, a run inside a cluster could succeed.
  kit::Result<KubeConfig> none = j.load_config();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"),
            std::string::npos);
}

TEST(GetMaxSleepTime, AgainstStandInAPI) {
  FakeClusterAPI api;
  api.Set("logging", "tessera-ds", 30);
  api.Set("logging", "big", 3000);
  api.Set("logging", "one", 1);
  api.Set("logging", "five", 5);
  api.Set("logging", "calm", -1);
  auto client = NewKubeClient(api.Config());
  ASSERT_TRUE(client) << client.error().Message();

  struct Case {
    const char* name;
    PodEnv env;
    int64_t want;
    // The exact lines expected, in order; an empty list means that nothing may be logged.
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"30 unavailable, qps unset", Env("1", "logging", "tessera-ds-x7k2p"), 30, {}},
      {"held to 1200", Env("2", "logging", "big-abcde"), 1200, {}},
      {"held to 1", Env("4", "logging", "one-abcde"), 1, {}},
      {"2.5 rounds up", Env("2", "logging", "five-abcde"), 3, {}},
      {"none unavailable", Env("1", "logging", "calm-abcde"), 60, {}},
      {"qps not a number",
       Env("fast", "logging", "tessera-ds-x7k2p"),
       30,
       {"INIT_QPS is not right. value: fast, err: parsing \"fast\": invalid syntax"}},
      {"qps empty",
       Env("", "logging", "tessera-ds-x7k2p"),
       30,
       {"INIT_QPS is not right. value: , err: parsing \"\": invalid syntax"}},
      {"qps zero",
       Env("0", "logging", "tessera-ds-x7k2p"),
       30,
       {"INIT_QPS is not right. value: 0, err: parsing \"0\": must be a positive number"}},
      {"qps negative",
       Env("-2", "logging", "big-abcde"),
       1200,
       {"INIT_QPS is not right. value: -2, err: parsing \"-2\": must be a positive number"}},
      {"qps nan",
       Env("nan", "logging", "five-abcde"),
       5,
       {"INIT_QPS is not right. value: nan, err: parsing \"nan\": must be a positive number"}},
      {"qps fraction", Env("0.5", "logging", "five-abcde"), 10, {}},
      {"unknown daemon set",
       Env("1", "logging", "gone-abcde"),
       60,
       {"get daemonset gone err: daemonsets.apps \"gone\" not found (status code 404), use default sleep time"}},
      {"pod name without dash",
       Env("1", "logging", "tessera"),
       60,
       {"get daemonset  err: pod name \"tessera\" does not name a daemon set, use default sleep time"}},
  };
  for (const auto& c : cases) {
    Logs logs;
    EXPECT_EQ(GetMaxSleepTime(**client, c.env, logs.fn()), c.want) << c.name;
    EXPECT_EQ(logs.lines, c.logs) << c.name;
  }
  // The pod name without a dash sends no request, so this header comes from the "gone" lookup, the
  // last one to reach the route.
  EXPECT_EQ(api.last_auth(), "Bearer secret-token");
}

TEST(GetMaxSleepTime, NamesAreEscapedIntoOnePathSegment) {
  FakeClusterAPI api;
  auto client = NewKubeClient(api.Config());
  ASSERT_TRUE(client);
  Logs logs;
  // The name is cut at the last dash to "a/b?c". The table is empty, so the result is the default
  // 60 and the proof lies in the raw target: an unescaped slash or question mark would change the
  // path or begin a query.
  EXPECT_EQ(GetMaxSleepTime(**client, Env("1", "../kube-system", "a/b?c-xyz"), logs.fn()), 60);
  EXPECT_EQ(api.last_target(), "/apis/apps/v1/namespaces/..%2Fkube-system/daemonsets/a%2Fb%3Fc");
}

TEST(GetMaxSleepTime, UnreachableAPIGivesDefault) {
  KubeConfig cfg;
  {
    FakeClusterAPI api;  // learn a free port, then close it
    cfg = api.Config();
  }
  cfg.timeout = std::chrono::seconds(2);
  auto client = NewKubeClient(cfg);
  ASSERT_TRUE(client);
  Logs logs;
  EXPECT_EQ(GetMaxSleepTime(**client, Env("1", "logging", "tessera-ds-x7k2p"), logs.fn()), 60);
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_EQ(logs.lines[0].rfind("get daemonset tessera-ds err: get http://127.0.0.1:", 0), 0u) << logs.lines[0];
}

TEST(CryptoRandInt, RangeAndSpread) {
  EXPECT_FALSE(CryptoRandInt(0));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(*CryptoRandInt(1), 0);
  std::vector<int> hits(30);
  for (int i = 0; i < 3000; ++i) {
    auto r = CryptoRandInt(30);
    ASSERT_TRUE(r);
    ASSERT_GE(*r, 0);
    ASSERT_LT(*r, 30);
    hits[*r]++;
  }
  // Each value is expected about 100 times in 3000 draws, so a missing one by chance is
  // practically impossible: (29/30)^3000 is near e^-102.
  for (int h : hits) EXPECT_GT(h, 0);  // every value drawn at least once
}

// The whole wait against the stand-in API with a fake sleeper.
struct JitterRun {
  PodJitterEnv env;
  Logs logs;
  std::vector<kit::Duration> slept;
  std::vector<int> exits;
  KubeConfig seen_cfg;

  // The functions stored in env point at this object and its logs, so a JitterRun must not be
  // copied or moved. The replaced exit returns, which lets the no-settings test go on and see a
  // zero result. The client factory and random source stay real unless a test replaces them.
  explicit JitterRun(const PodEnv& pod) {
    env.pod = pod;
    env.log = logs.fn();
    env.sleep = [this](kit::Duration d) { slept.push_back(d); };
    env.exit = [this](int code) { exits.push_back(code); };
  }
};

TEST(SleepRandomTimeByPodNum, WaitsBelowTheMaximum) {
  FakeClusterAPI api;
  api.Set("logging", "tessera-ds", 30);
  JitterRun run(Env("1", "logging", "tessera-ds-x7k2p"));
  run.env.load_config = [&]() -> kit::Result<KubeConfig> { return api.Config(); };
  run.env.new_client = [&](const KubeConfig& c) {
    run.seen_cfg = c;
    return NewKubeClient(c);
  };
  int64_t asked = -1;
  run.env.crypto_rand = [&](int64_t n) -> kit::Result<int64_t> {
    asked = n;
    return CryptoRandInt(n);
  };
  for (int i = 0; i < 20; ++i) {
    kit::Duration d = *SleepRandomTimeByPodNum(run.env);
    EXPECT_GE(d, std::chrono::seconds(0));
    // The bound 30 / 1 = 30 is exclusive, so 29 is the longest wait.
    EXPECT_LE(d, std::chrono::seconds(29));
    EXPECT_EQ(d % std::chrono::seconds(1), kit::Duration(0));
  }
  EXPECT_EQ(asked, 30);
  EXPECT_EQ(run.slept.size(), 20u);
  EXPECT_TRUE(run.exits.empty());
  EXPECT_TRUE(run.logs.lines.empty());
  EXPECT_EQ(run.seen_cfg.qps, 50);
  EXPECT_EQ(run.seen_cfg.burst, 100);
}

// 1 / 4 = 0.25 is raised to a maximum of 1, and a draw from [0, 1) can only be 0.
TEST(SleepRandomTimeByPodNum, OneUnavailablePodAtFourQpsNeverWaits) {
  FakeClusterAPI api;
  api.Set("default", "tessera-ds", 1);
  JitterRun run(Env("4", "default", "tessera-ds-abc"));
  run.env.load_config = [&]() -> kit::Result<KubeConfig> { return api.Config(); };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(*SleepRandomTimeByPodNum(run.env), kit::Duration(0));
}

// 3 / 1 = 3 bounds the fallback draw to 0, 1 or 2 seconds. The failed source is logged, and the
// wait still takes place.
TEST(SleepRandomTimeByPodNum, CryptoFailureFallsBackToPseudoRandom) {
  FakeClusterAPI api;
  api.Set("default", "tessera-ds", 3);
  JitterRun run(Env("1", "default", "tessera-ds-abc"));
  run.env.load_config = [&]() -> kit::Result<KubeConfig> { return api.Config(); };
  run.env.crypto_rand = [](int64_t) -> kit::Result<int64_t> { return kit::Error::New("no entropy"); };
  kit::Duration d = *SleepRandomTimeByPodNum(run.env);
  EXPECT_LT(d, std::chrono::seconds(3));
  ASSERT_EQ(run.slept.size(), 1u);
  EXPECT_EQ(run.slept[0], d);
  EXPECT_EQ(run.logs.lines, std::vector<std::string>{"crypto random error no entropy"});
}

// The environment holds no variables, so loading fails and the recorded exit gets status 1. No
// sleep may follow.
TEST(SleepRandomTimeByPodNum, NoClusterSettingsExitsWithOne) {
  JitterRun run(Env("1", "default", "tessera-ds-abc"));
  testsupport::VarsEnv none;
  run.env.load_config = [&none] { return InClusterConfig(none); };
  EXPECT_EQ(*SleepRandomTimeByPodNum(run.env), kit::Duration(0));
  EXPECT_EQ(run.exits, std::vector<int>{1});
  EXPECT_EQ(run.logs.lines, std::vector<std::string>{"unable to get kubeconfig"});
  EXPECT_TRUE(run.slept.empty());
}

// A default KubeConfig has an empty host, which the client factory refuses. The error comes back
// to the caller with no log line and no exit call, unlike missing settings.
TEST(SleepRandomTimeByPodNum, ClientThatCannotBeBuiltIsTheWaitsFatalStop) {
  JitterRun run(Env("1", "default", "tessera-ds-abc"));
  run.env.load_config = []() -> kit::Result<KubeConfig> { return KubeConfig{}; };
  kit::Result<kit::Duration> slept = SleepRandomTimeByPodNum(run.env);
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().Message(), "unable to build kubernetes client: cluster API host must not be empty");
  EXPECT_TRUE(run.exits.empty());
  EXPECT_TRUE(run.logs.lines.empty());
  EXPECT_TRUE(run.slept.empty());
}

TEST(SleepRandomTimeByPodNumDeathTest, ExitsTheProcessWithoutClusterSettings) {
  // The threadsafe style runs the binary anew for the child process, which matters because tests
  // in this binary start server threads. env.exit stays empty below, so the real process exit is
  // reached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PodJitterEnv env;
  testsupport::VarsEnv none;
  env.load_config = [&none] { return InClusterConfig(none); };
  EXPECT_EXIT((void)SleepRandomTimeByPodNum(env), ::testing::ExitedWithCode(1), "unable to get kubeconfig");
}

class InClusterConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("incluster-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    token_ = (dir_ / "token").string();
    ca_ = (dir_ / "ca.crt").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the code under test reads it.
  static void Put(const std::string& p, const std::string& s) { std::ofstream(p) << s; }

  std::filesystem::path dir_;
  std::string token_, ca_;
};

TEST_F(InClusterConfigTest, FromServiceVariablesAndMountedFiles) {
  Put(token_, "tok-123\n");
  Put(ca_, "-----BEGIN CERTIFICATE-----\n");
  testsupport::VarsEnv vars;
  vars.Set("KUBERNETES_SERVICE_HOST", "10.96.0.1");
  vars.Set("KUBERNETES_SERVICE_PORT", "443");
  auto cfg = InClusterConfig(vars, token_, ca_);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->host, "https://10.96.0.1:443");
  EXPECT_EQ(cfg->bearer_token, "tok-123");
  EXPECT_EQ(cfg->ca_file, ca_);

  vars.Set("KUBERNETES_SERVICE_HOST", "fd00::1");
  // Without the authority file the settings still load, with an empty path, and the IPv6 host
  // gains brackets so that its colons are not taken for the port separator.
  std::filesystem::remove(ca_);
  cfg = InClusterConfig(vars, token_, ca_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->host, "https://[fd00::1]:443");
  EXPECT_EQ(cfg->ca_file, "");  // system roots, still verified

  std::filesystem::remove(token_);
  EXPECT_FALSE(InClusterConfig(vars, token_, ca_));

  // The token is put back so that the empty port alone causes the failure; set but empty counts as
  // not defined.
  Put(token_, "tok");
  vars.Set("KUBERNETES_SERVICE_PORT", "");
  auto missing = InClusterConfig(vars, token_, ca_);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"),
            std::string::npos);
}

// A line break inside the token would end the Authorization header early and begin a header of its
// own, so the client is not built.
TEST(NewKubeClient, RefusesTokenThatWouldSplitHeaders) {
  KubeConfig c;
  c.host = "http://127.0.0.1:1";
  c.bearer_token = "tok\r\nX-Evil: 1";
  EXPECT_FALSE(NewKubeClient(c));
}

}  // namespace
}  // namespace util
