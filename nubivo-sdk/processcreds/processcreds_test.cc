/*
 * Runs real shell commands through the credentials provider and compares the value, error code and
 * message that come back. The fixture writes each JSON document to a temporary file and builds a
 * command that prints it, so a test can vary the document and the exit status separately. The last
 * two tests stop a long-running command: it first writes its process id to a file, and the test
 * then checks that the process is gone and that the descriptor and task counts equal those taken
 * before the run.
 */
#include "nubivo-sdk/processcreds/processcreds.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "kit/tasks.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "testsupport/temp_dir.h"

namespace processcreds {
namespace {

using nubivoerr::CodeOf;
using nubivoerr::MessageOf;

using namespace std::chrono_literals;

// The iterator's own descriptor is counted too. That adds the same amount to every call, so only a
// comparison of two results is meaningful.
size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class ProcessCredsTest : public ::testing::Test {
 protected:
  // A command that prints `doc` (kept in a file, so no shell quoting).
  std::string Printing(const std::string& doc, const std::string& after = "") {
    // The counter gives each document its own path, so several providers in one test don't
    // overwrite each other's output.
    std::string path = dir_ / ("doc" + std::to_string(++n_));
    // The temporary stream is flushed and closed at the end of this statement, before any command
    // can read the file.
    std::ofstream(path) << doc;
    return "cat '" + path + "'" + after;
  }
  // Waits (bounded) until the command has written its process id.
  pid_t AwaitPid() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(pidfile_);
      pid_t pid = 0;
      // The shell creates the file before echo fills it, so an empty read is possible; it leaves
      // no positive id and the loop tries again.
      if (in >> pid && pid > 0) return pid;
      std::this_thread::yield();
    }
    // Callers must reject 0 before using it as a process id, since kill with id 0 addresses the
    // caller's own process group.
    return 0;
  }
  // Signal 0 delivers nothing and only tests existence. A killed child that was not yet waited for
  // still exists, so this also requires that it was reaped.
  static bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  // Must stay declared before pidfile_, whose initializer uses it.
  testsupport::TempDir dir_{"processcreds"};
  std::string pidfile_ = dir_ / "pid";
  int n_ = 0;
};

TEST_F(ProcessCredsTest, DocumentTable) {
  struct Case {
    const char* name;
    std::string doc;
    const char* code;  // empty: success
    const char* message;
  };
  // The raw strings keep the backslashes of the escaped-quotes row, and that text must still be
  // accepted. The row with neither id nor secret expects the AccessKeyId message, which fixes the
  // order of the two checks; an empty secret counts as a missing one.
  const Case cases[] = {
      {"full", R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK","SessionToken":"ST"})", "", ""},
      {"lower-case keys", R"({"version":1,"accesskeyid":"AK","secretaccesskey":"SK","sessiontoken":"ST"})", "", ""},
      {"escaped quotes", R"({\"Version\":1,\"AccessKeyId\":\"AK\",\"SecretAccessKey\":\"SK\",\"SessionToken\":\"ST\"})",
       "", ""},
      {"version 2", R"({"Version":2,"AccessKeyId":"AK","SecretAccessKey":"SK"})", "ProcessProviderVersionError",
       "wrong version in process output (not 1)"},
      {"no version", R"({"AccessKeyId":"AK","SecretAccessKey":"SK"})", "ProcessProviderVersionError",
       "wrong version in process output (not 1)"},
      {"no id, no secret", R"({"Version":1})", "ProcessProviderRequiredError", "missing AccessKeyId in process output"},
      {"no secret", R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":""})", "ProcessProviderRequiredError",
       "missing SecretAccessKey in process output"},
      {"not json", "keys: none", "ProcessProviderParseError", "parse failed of credential_process output"},
      {"version as text", R"({"Version":"1","AccessKeyId":"AK","SecretAccessKey":"SK"})", "ProcessProviderParseError",
       "parse failed of credential_process output"},
      {"bad expiration", R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK","Expiration":"tomorrow"})",
       "ProcessProviderParseError", "parse failed of credential_process output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessProvider p(Printing(c.doc));
    kit::Result<sdkcredentials::Value> v = p.Retrieve();
    if (std::string(c.code).empty()) {
      ASSERT_TRUE(v.ok()) << v.error().Message();
      EXPECT_EQ(*v, (sdkcredentials::Value{"AK", "SK", "ST", "ProcessProvider"}));
      EXPECT_FALSE(p.IsExpired());
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(CodeOf(v.error()), c.code);
      EXPECT_EQ(MessageOf(v.error()), c.message);
    }
  }
}

TEST_F(ProcessCredsTest, ExpirationAndNullExpiration) {
  kit::WallTime now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 15h;
  ProcessProvider p(
      Printing(R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK","Expiration":"2026-01-02T16:00:00Z"})"));
  // Captured by reference, so changing `now` below moves the provider's time: 15:00 plus 61
  // minutes is 16:01, one minute past the expiration.
  p.Expiry.CurrentTime = [&] { return now; };
  ASSERT_TRUE(p.Retrieve().ok());
  EXPECT_EQ(p.ExpiresAt(), std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 16h);
  EXPECT_FALSE(p.IsExpired());
  now += 61min;
  EXPECT_TRUE(p.IsExpired());

  ProcessProvider windowed(
      Printing(R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK","Expiration":"2026-01-02T16:00:00+00:00"})"));
  // 16:00 less the 10-minute window gives 15:50. The document also spells UTC as +00:00 instead of
  // Z.
  windowed.ExpiryWindow = 10min;
  ASSERT_TRUE(windowed.Retrieve().ok());
  EXPECT_EQ(windowed.ExpiresAt(), std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 15h + 50min);

  ProcessProvider never(Printing(R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK","Expiration":null})"));
  never.Expiry.CurrentTime = [&] { return now + 24h * 365 * 100; };
  ASSERT_TRUE(never.Retrieve().ok());
  EXPECT_FALSE(never.IsExpired());
}

TEST_F(ProcessCredsTest, FailedRuns) {
  // A valid document does not save a failing command.
  ProcessProvider failing(Printing(R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK"})", "; exit 1"));
  kit::Result<sdkcredentials::Value> v = failing.Retrieve();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(CodeOf(v.error()), "ProcessProviderExecutionError");
  EXPECT_EQ(MessageOf(v.error()), "error in credential_process");
  const nubivoerr::BatchedErrors* b = nubivoerr::AsBatched(v.error());
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->OrigErrs().size(), 1u);
  EXPECT_EQ(b->OrigErrs()[0].Message(), "exit status 1");

  // A blank command never starts a process.
  ProcessProvider blank(" \t ");
  v = blank.Retrieve();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(CodeOf(v.error()), "ProcessProviderExecutionError");
  EXPECT_EQ(MessageOf(v.error()), "failed to prepare command: command must not be empty");
}

TEST_F(ProcessCredsTest, CredentialsCacheRunsTheCommandOnFirstUse) {
  // Each run appends "run" and a newline, 4 bytes, so the file size counts the runs: 4 after two
  // Get calls means the second was served from the cache.
  std::string counter = dir_ / "runs";
  auto creds = NewCredentials(
      Printing(R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK"})", "; echo run >> '" + counter + "'"));
  EXPECT_FALSE(std::filesystem::exists(counter));
  kit::Result<sdkcredentials::Value> v = creds->Get();
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->ProviderName, "ProcessProvider");
  ASSERT_TRUE(creds->Get().ok());  // keys without expiration are kept
  EXPECT_EQ(std::filesystem::file_size(counter), 4u);
}

// A command that never ends times out on the injected clock; the command
// and the pipe are gone when Retrieve returns.
TEST_F(ProcessCredsTest, TimeOutKillsTheCommandAndClosesThePipe) {
  size_t fds = OpenFds();
  size_t tasks = kit::TaskCount();
  kit::FakeClock clock;
  // With exec, sleep replaces the shell and keeps its process id, so the id written by echo is the
  // one that must disappear.
  ProcessProvider p("echo $$ > '" + pidfile_ + "'; exec sleep 1000");
  p.Clock = &clock;
  auto result = std::async(std::launch::async, [&] { return p.Retrieve(); });
  pid_t pid = AwaitPid();
  ASSERT_GT(pid, 0);
  // Time may move only once the run's timer is waiting on the fake clock; advancing earlier would
  // shift the deadline that the next steps rely on.
  ASSERT_TRUE(clock.AwaitPending(1, 10s));
  // The default limit is one minute: at 59 seconds the run must still be waiting, and the further
  // second reaches 60.
  clock.Advance(59s);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  clock.Advance(1s);
  kit::Result<sdkcredentials::Value> v = result.get();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(CodeOf(v.error()), "ProcessProviderExecutionError");
  EXPECT_EQ(MessageOf(v.error()), "credential process timed out");
  EXPECT_TRUE(Gone(pid));
  EXPECT_EQ(OpenFds(), fds);
  EXPECT_EQ(kit::TaskCount(), tasks);
}

// Output beyond the cap ends the read; the command that keeps printing is
// stopped and the cut document fails to parse.
TEST_F(ProcessCredsTest, OutputCapKillsTheCommandAndClosesThePipe) {
  size_t fds = OpenFds();
  size_t tasks = kit::TaskCount();
  ProcessProvider p("echo $$ > '" + pidfile_ + "'; exec yes");
  // No clock is injected and `yes` prints without end, so the 100-byte cap is what ends this run.
  p.MaxBufSize = 100;
  kit::Result<sdkcredentials::Value> v = p.Retrieve();
  ASSERT_FALSE(v.ok());
  // Stopping the command at the cap is not reported as an execution error; the outcome depends on
  // parsing the bytes that were read.
  EXPECT_EQ(CodeOf(v.error()), "ProcessProviderParseError");
  pid_t pid = AwaitPid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Gone(pid));
  EXPECT_EQ(OpenFds(), fds);
  EXPECT_EQ(kit::TaskCount(), tasks);
}

}  // namespace
}  // namespace processcreds
