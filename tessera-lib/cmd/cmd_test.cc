// Runs the real `tessera` program as a child process against a scratch home
// and watches it through its files, its local HTTP interface, its exit
// status and the daemon's ready event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basis/logp/global.h"
#include "cmd/cmd.h"
#include "cmd/instance/home.h"
#include "cmd/instance/run.h"
#include "common/util/kube_client.h"
#include "kit/timer.h"
#include "platform/event.h"
#include "platform/osenv/env.h"
#include "testsupport/child_process.h"
#include "testsupport/free_port.h"
#include "testsupport/temp_dir.h"
#include "tests/standin/standin.h"

namespace {

// An upper bound for a program to become ready or to end, not a fixed delay.
constexpr auto kWait = std::chrono::seconds(60);

// One run of the agent program; the daemon's handles are passed only when
// `env` names them.
class Agent {
 public:
  Agent(const std::string& out_dir, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    testsupport::ChildProcess::Options o;
    o.args = std::move(args);
    o.args.insert(o.args.begin(), TESSERA_AGENT_BINARY);
    // The test process may have these variables set itself, and a child that inherited them would
    // take a handle not meant for it. The loop reads env, so it has to run before env is moved
    // from below.
    for (const char* name : {"TESSERA_STOP_HANDLE", "TESSERA_READY_HANDLE"}) {
      if (!env.count(name)) o.unset_env.push_back(name);
    }
    o.env = std::move(env);
    // The counter keeps agents that share out_dir apart: the first one in this process writes
    // under out-1, the next under out-2, so a second agent cannot overwrite output that the first
    // one's checks still read.
    o.output_prefix = out_dir + "/out-" + std::to_string(++count_);
    child_ = std::make_unique<testsupport::ChildProcess>(std::move(o));
  }

  pid_t pid() const { return child_->pid(); }
  // The exit status; -1 when the program did not end in time.
  int Wait() { return child_->Wait(kWait).value_or(-1); }
  std::string Stdout() const { return child_->Stdout(); }
  std::string Stderr() const { return child_->Stderr(); }

 private:
  static inline int count_ = 0;
  std::unique_ptr<testsupport::ChildProcess> child_;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.AddKey("ak", "sk");
    testsupport::WriteFileText(dir_ / "agent.yml", "output:\n  quill:\n" + Tenant("    ") + "http:\n  enable: false\n");
  }
  // A static tenant of the stand-in, each key indented by `indent`.
  std::string Tenant(const std::string& indent, const std::string& secret = "sk") const {
    // The indent has to fit the YAML around it: four spaces under output.quill, six inside a
    // multi_tenant_config entry, where four spaces and "- " already stand before account_id.
    return indent + "region: r1\n" + indent + "endpoint: " + service_.BaseURL() + "\n" + indent + "secret_id: ak\n" +
           indent + "secret_key: " + secret + "\n";
  }
  std::string Home() const { return dir_ / "home"; }
  // Every log file of the home, in name order.
  std::string Logs() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Home() + "/logs")) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    std::string all;
    for (const auto& n : names) all += testsupport::ReadFileText(n);
    return all;
  }
  std::vector<std::string> RunArgs() const { return {"--home", Home(), "-c", dir_ / "agent.yml"}; }

  testsupport::TempDir dir_;
  standin::LogService service_;
};

// Each case is a program run of its own. Error texts go to standard error, so a refused command
// line must leave standard output empty. "-home" is refused because BadShortGroup meets an 'h' in
// a one-dash word, "-e=maybe" because the text is no switch value.
TEST_F(AgentTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // "*": anything
  } cases[] = {
      {{"--version"}, 0, "tessera-2.4.6\n"},
      {{"-v"}, 0, "tessera-2.4.6\n"},
      {{"--help"}, 0, "*"},
      {{"--no-such-option"}, 1, ""},
      {{"-home", "/tmp"}, 1, ""},
      {{"-httpprof", "127.0.0.1:1"}, 1, ""},
      {{"--promscrape.config", "x"}, 1, ""},
      {{"stray"}, 1, ""},
      {{"-c"}, 1, ""},
      {{"-e=maybe"}, 1, ""},
      // Outside a container platform the start-up wait ends at once.
      {{"init"}, 1, ""},
  };
  for (const auto& c : cases) {
    Agent a(dir_.path(), c.args);
    EXPECT_EQ(a.Wait(), c.status) << c.args[0];
    if (c.out != "*") {
      EXPECT_EQ(a.Stdout(), c.out) << c.args[0];
    }
  }
}

// Follows one whole life of the agent under a daemon. Both events are inherited by handle number
// through the environment; files and HTTP are checked between ready and stop, and the lock on the
// home is tried while the agent runs and again after its end.
TEST_F(AgentTest, RunsUntilTheDaemonsStopEvent) {
  auto stop = platform::Event::Create(true);
  auto ready = platform::Event::Create(true);
  ASSERT_TRUE(stop.ok() && ready.ok());
  int port = testsupport::FreeLoopbackPort();
  std::vector<std::string> args = RunArgs();
  args.push_back("--httpprof");
  args.push_back("127.0.0.1:" + std::to_string(port));
  // A pushed configuration that does not validate: the agent starts on -c
  // alone and marks it failed.
  ASSERT_TRUE(instance::InitPaths(dir_ / "tessera", Home(), osenv::Default()).ok());
  // Written before the agent starts, because the start has to find it and leave the 4.yml.fail
  // that is checked below.
  testsupport::WriteFileText(Home() + "/data/ops/4.yml", "output:\n  worker_num: 0\n");

  Agent a(dir_.path(), args,
          {{"TESSERA_STOP_HANDLE", std::to_string(stop->handle())},
           {"TESSERA_READY_HANDLE", std::to_string(ready->handle())}});
  // The files, the port and the lock are looked at only after this event; earlier they might not
  // be there yet.
  auto up = ready->Wait(kWait);
  ASSERT_TRUE(up.ok() && *up) << a.Stderr();

  EXPECT_EQ(testsupport::ReadFileText(Home() + "/pid"), std::to_string(a.pid()));
  EXPECT_NE(testsupport::ReadFileText(Home() + "/agent_info.json").find("\"version\": \"2.4.6\""), std::string::npos);
  std::string meta = testsupport::ReadFileText(Home() + "/data/meta.json");
  EXPECT_NE(meta.find("\"version\":\"2.4.6\"}\n"), std::string::npos) << meta;
  EXPECT_NE(testsupport::ReadFileText(Home() + "/data/ops/4.yml.fail").find("output.worker_num must be greater than 0"),
            std::string::npos);

  httplib::Client http("127.0.0.1", port);
  auto health = http.Get("/health_check");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "healthy\n");

  // A second agent on the same home.
  Agent second(dir_.path(), RunArgs());
  // RunArgs carries no --httpprof, so the second agent cannot fail on the first one's port, which
  // leaves the lock as the cause.
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(second.Stderr(), "tessera exit due to error: run tessera fail: filelock: " + Home() +
                                 "/data/tessera.lock already locked by another tessera\n");

  ASSERT_FALSE(stop->Set());
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  EXPECT_EQ(a.Stderr(), "");
  EXPECT_NE(Logs().find("tessera stopped"), std::string::npos);
  // The lock went with the process.
  EXPECT_TRUE(instance::HomeLock::Lock(Home() + "/data", osenv::Default()).ok());
}

// No stop handle is passed, so the signal has to end the program. The second round starts on the
// home the first one left, which also shows that an orderly stop lets the next agent in.
TEST_F(AgentTest, InterruptAndTerminateStopInOrder) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto ready = platform::Event::Create(true);
    ASSERT_TRUE(ready.ok());
    Agent a(dir_.path(), RunArgs(), {{"TESSERA_READY_HANDLE", std::to_string(ready->handle())}});
    // A signal sent before the program has its handlers in place would end it by the default
    // action, and the status would not be 0. Waiting for readiness rules that out.
    auto up = ready->Wait(kWait);
    ASSERT_TRUE(up.ok() && *up) << a.Stderr();
    kill(a.pid(), sig);
    EXPECT_EQ(a.Wait(), 0) << "signal " << sig << ": " << a.Stderr();
    EXPECT_EQ(a.Stderr(), "");
  }
}

TEST_F(AgentTest, LogToStdoutSwitch) {
  for (const char* form : {"-e", "--e", "--e=true"}) {
    auto ready = platform::Event::Create(true);
    ASSERT_TRUE(ready.ok());
    std::vector<std::string> args = RunArgs();
    args.push_back(form);
    Agent a(dir_.path(), args, {{"TESSERA_READY_HANDLE", std::to_string(ready->handle())}});
    auto up = ready->Wait(kWait);
    ASSERT_TRUE(up.ok() && *up) << a.Stderr();
    kill(a.pid(), SIGTERM);
    EXPECT_EQ(a.Wait(), 0);
    // Read after the exit, when the output is complete. The text is a log line, so finding it here
    // shows that the switch sent the log to standard output.
    EXPECT_NE(a.Stdout().find("tessera is ready"), std::string::npos) << form;
  }
}

// The options as ParseCommandLine leaves them.
struct Parsed {
  std::optional<int> status;
  std::string config;
  bool to_stdout = false;
  bool check = false;
};

// Runs the real command tree inside the test process. The option values are process-wide, so they
// are cleared before parsing, copied into p, and cleared again; otherwise one case's "-e" would
// show up in the next.
Parsed Parse(std::vector<std::string> args) {
  instance::ConfigPathFlag.clear();
  logp::SetLogToStdoutFlag(false);
  auto app = cmd::GenTesseraInstanceCmd();
  Parsed p;
  p.status = cmd::ParseCommandLine(*app, std::move(args));
  p.config = instance::ConfigPathFlag;
  p.to_stdout = logp::LogToStdoutFlag();
  p.check = app->get_subcommand("check")->parsed();
  instance::ConfigPathFlag.clear();
  logp::SetLogToStdoutFlag(false);
  return p;
}

// "-c=x=y.yml" is rewritten to "--c=x=y.yml", which the framework splits at the first equals sign,
// giving "x=y.yml". "-e=0 -e" becomes "--e=false -e", and the last one holds, so the switch is on.
// "-c/etc/a.yml" passes the group check because c takes the rest as its value, while "-x=1" is not
// rewritten and is refused for its 'x'.
TEST(CommandLineTest, OneLetterOptionsTakeTheirValueAfterAnEqualsSign) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string config;
    bool to_stdout;
  } cases[] = {
      {{"-c=/etc/a.yml"}, std::nullopt, "/etc/a.yml", false},
      {{"--c=/etc/a.yml"}, std::nullopt, "/etc/a.yml", false},
      {{"-c", "/etc/a.yml"}, std::nullopt, "/etc/a.yml", false},
      {{"-c/etc/a.yml"}, std::nullopt, "/etc/a.yml", false},
      {{"-c=x=y.yml"}, std::nullopt, "x=y.yml", false},
      {{"-e"}, std::nullopt, "", true},
      {{"-e=true"}, std::nullopt, "", true},
      {{"-e=T"}, std::nullopt, "", true},
      {{"--e=1"}, std::nullopt, "", true},
      {{"-e=false"}, std::nullopt, "", false},
      {{"-e", "--e=False"}, std::nullopt, "", false},
      {{"-e=0", "-e"}, std::nullopt, "", true},
      {{"-e=maybe"}, 1, "", false},
      {{"-e=yes"}, 1, "", false},
      {{"-e", "true"}, 1, "", true},  // a stray word after the root command
      {{"-x=1"}, 1, "", false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Parsed p = Parse(c.args);
    EXPECT_EQ(p.status, c.status);
    // A refused command line may have set options before the error was met, as "-e true" does, so
    // the values count only when parsing succeeded.
    if (c.status) continue;
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.to_stdout, c.to_stdout);
  }
  // Persistent: the forms work after the sub-command as well.
  Parsed p = Parse({"check", "-c=/etc/b.yml", "-e=true"});
  // Parsing does not run the command, so check contacts no tenant here.
  EXPECT_EQ(p.status, std::nullopt);
  EXPECT_TRUE(p.check);
  EXPECT_EQ(p.config, "/etc/b.yml");
  EXPECT_TRUE(p.to_stdout);
}

// A cluster client whose daemon set has no unavailable pods.
class CalmCluster final : public util::KubeClient {
 public:
  kit::Result<util::DaemonSetStatus> GetDaemonSet(const std::string&, const std::string&) const override {
    return util::DaemonSetStatus{};
  }
};

// Both cases cost seven seconds, by different ways. In the first the random draw gives 7 and
// env.sleep moves the fake clock on by the time chosen; in the second new_client moves it by 7 s
// and then fails. InitContainer takes the difference of two clock readings, so no real time passes
// and the line can be compared exactly.
TEST(InitContainerTest, WritesTheCostLineAndAfterAFatalStopThePanicLine) {
  struct Case {
    std::string name;
    bool client_fails;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"wait", false, 0, {"init Container cost: 7s"}},
      {"fatal stop",
       true,
       1,
       {"init Container cost: 7s",
        "init Container panic: unable to build kubernetes client: cluster API host must not be empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::FakeClock clock;
    std::vector<std::string> lines;
    util::PodJitterEnv env;
    env.log = [&](std::string_view line) { lines.emplace_back(line); };
    env.pod.pod_name = "tessera-ds-x7k2p";
    env.load_config = []() -> kit::Result<util::KubeConfig> { return util::KubeConfig{}; };
    // A client that cannot be made fails after a while (the cluster's
    // address does not answer); the cost line shows that time.
    env.new_client = [&](const util::KubeConfig&) -> kit::Result<std::unique_ptr<util::KubeClient>> {
      if (!c.client_fails) return std::unique_ptr<util::KubeClient>(new CalmCluster);
      clock.Advance(std::chrono::seconds(7));
      return kit::Error::New("cluster API host must not be empty");
    };
    env.crypto_rand = [](int64_t) -> kit::Result<int64_t> { return 7; };
    env.sleep = [&](kit::Duration d) { clock.Advance(d); };
    // load_config succeeds in both cases, so this way out must not be taken. A real exit would end
    // the test program as well.
    env.exit = [](int) { FAIL() << "the wait ended the process"; };
    EXPECT_EQ(cmd::InitContainer(env, clock), c.status);
    EXPECT_EQ(lines, c.lines);
  }
}

// Start failures give exit status 1 and one message on standard error. Those for a bad handle lack
// the "run tessera fail: " part that the others carry. badvalue.yml has an empty quill section, so
// that worker_num is what gets reported, while noquill.yml leaves output out altogether.
TEST_F(AgentTest, StartFailures) {
  testsupport::WriteFileText(dir_ / "noquill.yml", "http:\n  enable: false\n");
  testsupport::WriteFileText(dir_ / "badvalue.yml", "output:\n  quill: {}\n  worker_num: 0\nhttp:\n  enable: false\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {RunArgs(), {{"TESSERA_STOP_HANDLE", "0"}}, "tessera exit due to error: invalid inherited stop event\n"},
      {RunArgs(), {{"TESSERA_STOP_HANDLE", "text"}}, "tessera exit due to error: invalid inherited stop event\n"},
      {RunArgs(), {{"TESSERA_READY_HANDLE", "-1"}}, "tessera exit due to error: invalid inherited ready event\n"},
      {{"--home", Home()}, {}, "tessera exit due to error: run tessera fail: configuration path is empty\n"},
      {{"--home", Home(), "-c", dir_ / "badvalue.yml"},
       {},
       "tessera exit due to error: run tessera fail: output.worker_num must be greater than 0, got 0\n"},
      {{"--home", Home(), "-c", dir_ / "noquill.yml"}, {}, "tessera exit due to error: run tessera fail: *"},
  };
  ASSERT_TRUE(instance::InitPaths(dir_ / "tessera", Home(), osenv::Default()).ok());
  for (const auto& c : cases) {
    Agent a(dir_.path(), c.args, c.env);
    EXPECT_EQ(a.Wait(), 1) << c.err;
    std::string err = a.Stderr();
    // A trailing '*' marks a prefix: the star is cut off, and rfind from position 0 can match only
    // at the very start. Without it the whole text must be equal.
    if (c.err.back() == '*') {
      EXPECT_EQ(err.rfind(c.err.substr(0, c.err.size() - 1), 0), 0) << err;
      EXPECT_NE(err.find("missing field accessing 'output"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, c.err);
    }
    // The lock is released on every way out.
    EXPECT_TRUE(instance::HomeLock::Lock(Home() + "/data", osenv::Default()).ok()) << c.err;
  }
}

TEST_F(AgentTest, ReadinessFailureStopsAtOnce) {
  // A descriptor that cannot be written stands for a ready event that
  // cannot be set.
  int ro = open("/dev/null", O_RDONLY);
  ASSERT_GE(ro, 0);
  Agent a(dir_.path(), RunArgs(), {{"TESSERA_READY_HANDLE", std::to_string(ro)}});
  // The descriptor was opened without O_CLOEXEC, so the child inherits it under the number given
  // in the variable. The child has its own copy by now, and closing this one does not touch it.
  close(ro);
  EXPECT_EQ(a.Wait(), 1);
  std::string err = a.Stderr();
  EXPECT_EQ(err.rfind("tessera exit due to error: run tessera fail: notify daemon readiness failed: set event " +
                          std::to_string(ro) + " fail: ",
                      0),
            0)
      << err;
  EXPECT_TRUE(instance::HomeLock::Lock(Home() + "/data", osenv::Default()).ok());
}

// Runs the check three times beside a live agent: with two tenants of which one is refused, with
// an absent file, and with a file that does not validate. The check reports its errors on standard
// output, unlike the start failures above.
TEST_F(AgentTest, CheckCommand) {
  // Beside a running agent: the check takes no lock.
  auto ready = platform::Event::Create(true);
  ASSERT_TRUE(ready.ok());
  Agent running(dir_.path(), RunArgs(), {{"TESSERA_READY_HANDLE", std::to_string(ready->handle())}});
  auto up = ready->Wait(kWait);
  ASSERT_TRUE(up.ok() && *up) << running.Stderr();

  // A configuration only the Windows rules refuse passes; options may stand
  // after the sub-command, and stray words after it are ignored.
  // Two tenants, one with a key the service refuses: its error line comes
  // first, then the other's success, then the host; the status is 0.
  testsupport::WriteFileText(dir_ / "docker.yml",
                             "docker_mode: true\noutput:\n  quill:\n    label: blue\n"
                             "    multi_tenant_config:\n    - account_id: 1\n" +
                                 Tenant("      ") + "    - account_id: 2\n" + Tenant("      ", "wrong"));
  Agent check(dir_.path(), {"check", "extra", "-c", dir_ / "docker.yml"});
  EXPECT_EQ(check.Wait(), 0) << check.Stderr();
  std::string out = check.Stdout();
  EXPECT_EQ(out.rfind("[ERROR] check account_id: 2 heartbeat failed: ", 0), 0) << out;
  EXPECT_NE(out.find("SignatureDoesNotMatch"), std::string::npos) << out;
  // The leading newline makes sure that this text starts a line of its own after the error. The
  // address that follows "Tessera IP: " is not compared, because it depends on the machine.
  size_t ok = out.find("\n[OK] check account_id: 1 heartbeat success\nTessera IP: ");
  ASSERT_NE(ok, std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nTessera Label: blue\n")) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no colours when not on a terminal";

  Agent missing(dir_.path(), {"-c", dir_ / "absent.yml", "check"});
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_EQ(missing.Stdout().rfind("[ERROR] load yaml config failed: ", 0), 0) << missing.Stdout();

  testsupport::WriteFileText(dir_ / "invalid.yml", "log_max_bytes: 0\n");
  Agent invalid(dir_.path(), {"check", "-c", dir_ / "invalid.yml"});
  EXPECT_EQ(invalid.Wait(), 1);
  EXPECT_EQ(invalid.Stdout(), "[ERROR] validate config failed: log_max_bytes must be greater than 0\n");

  // The status 0 also shows that the checks left the running agent able to stop in order.
  kill(running.pid(), SIGTERM);
  EXPECT_EQ(running.Wait(), 0);
}

}  // namespace
