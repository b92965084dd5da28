/*
 * Exercises the daemon's text cleaning, its opening of regular files, the refresh of its
 * installation id, and its path from start through readiness to stop. The readiness tests run the
 * process watcher as its own task against a fake clock, so time moves only when a test advances
 * it. They keep one order: build the daemon, start the watcher, send a start request, then wait
 * for readiness. The watcher's start callback closes a channel, which is the notification the
 * readiness wait looks for first. The last test lets the daemon's own run do all of this and ends
 * it with a stop request.
 */
#include "daemon/daemon/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/tessera/tessera.h"
#include "daemon/daemon/daemon_test_util.h"
#include "platform/osenv/env.h"

namespace tesseradaemon {
namespace {

using std::chrono::seconds;
using testsupport::WriteFileText;

TEST(CleanStderrTest, ReplacesInvalidUtf8AndSecrets) {
  struct Case {
    std::string in;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"plain", {}, "plain"},
      {"bad \xff byte", {}, "bad \xef\xbf\xbd byte"},
      {"key=S3cr3t and S3cr3t", {"S3cr3t", ""}, "key=<redacted> and <redacted>"},
      {"\xe2\x82", {}, "\xef\xbf\xbd\xef\xbf\xbd"},  // a cut sequence at the end of the tail
  };
  for (const auto& c : cases) EXPECT_EQ(CleanStderr(c.in, c.secrets), c.want) << c.in;
}

class OpenRegularTest : public DaemonFixture {};

TEST_F(OpenRegularTest, OnlyARegularFileOpens) {
  WriteFileText(dir_ / "file", "x");
  ASSERT_EQ(::symlink((dir_ / "file").c_str(), (dir_ / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(OpenRegular(dir_ / "file", osenv::Default()).ok());
  // The link is refused although its target is the regular file opened just above; "logs" is a
  // directory the fixture made. The FIFO has no writer, so a plain blocking open for reading would
  // hang the test here.
  for (const char* name : {"link", "fifo", "logs", "missing"}) {
    EXPECT_FALSE(OpenRegular(dir_ / name, osenv::Default()).ok()) << name;  // never blocks on the FIFO
  }
}

class HandleUUIDTest : public DaemonFixture {};

TEST_F(HandleUUIDTest, TheFileGivesANewIdOrNothingChanges) {
  Make({});
  // agent_ is the identity handed to the daemon through Deps::agent, so what HandleUUID installs
  // can be read back from it. An error tests true, hence ASSERT_FALSE for success.
  ASSERT_FALSE(tessera::InitUUID("before", agent_));
  struct Case {
    const char* content;  // nullptr: no file
    // The rows build on each other: an unusable file must leave the id of the row before it, so
    // "u-1" from the second row has to last until "u-2" replaces it. Reordering rows changes the
    // expected values.
    const char* want;
  } cases[] = {
      {nullptr, "before"},          {R"({"uuid":"u-1","version":"2.4.6"})", "u-1"},
      {R"({"uuid":""})", "u-1"},    {"", "u-1"},
      {R"({"uuid":42})", "u-1"},    {"not json", "u-1"},
      {R"({"uuid":"u-2"})", "u-2"},
  };
  const std::string meta = dir_ / "data/meta.json";
  for (const auto& c : cases) {
    ::unlink(meta.c_str());
    if (c.content) WriteFileText(meta, c.content);
    daemon_->HandleUUID();
    EXPECT_EQ(agent_.UUID, c.want) << (c.content ? c.content : "<none>");
  }
  ::unlink(meta.c_str());
  ASSERT_EQ(::mkdir(meta.c_str(), 0755), 0);  // a directory is no file
  daemon_->HandleUUID();
  EXPECT_EQ(agent_.UUID, "u-2");
}

class ReadyTest : public DaemonFixture {};

TEST_F(ReadyTest, StartNotificationAndReadiness) {
  Make({"ready"});
  // No start within 60 s.
  kit::Error err;
  auto never = kit::MakeChan<kit::Unit>();
  kit::Task t = kit::Go("test/ready", [&] { err = daemon_->PlatformDaemonReady(never); });
  // The wait's timer must be armed before the clock moves; an earlier advance would not count
  // toward its 60 s, and Join would hang. No watcher runs yet, so the one pending timer is the
  // wait's own.
  ASSERT_TRUE(clock_.AwaitPending(1, seconds(30)));
  clock_.Advance(seconds(60));
  t.Join();
  EXPECT_EQ(err.Message(), "collector start notification timed out");

  // The start came, and the agent reports ready.
  StartWatcher();
  auto started = kit::MakeChan<kit::Unit>();
  ProcessAction a;
  a.start_success = [started] { started.Close(); };
  // Send returns once the watcher has handled the request, so the notification channel is already
  // closed when the readiness wait begins.
  Send(daemon_->start_sig_ch(), a);
  EXPECT_FALSE(daemon_->PlatformDaemonReady(started));
}

// Once the agent is ready the log says which of the resource job's limits
// hold and where, and which do not and why; never more than holds.
TEST_F(ReadyTest, TheReadinessLinesSayWhichLimitsHold) {
  struct Case {
    bool cpu, memory;
    std::vector<std::string> want;
  } cases[] = {
      {true, true, {"resource job holds: cpu_rate=101/10000, memory_limit=7 bytes, in /g/job"}},
      {true,
       false,
       {"resource job holds: cpu_rate=101/10000, in /g/job",
        "resource job: memory limit 7 bytes is not enforced on this host (no memory here); the agent keeps to its own "
        "limits"}},
      {false,
       false,
       {"resource job: CPU limit cpu_rate=101/10000 is not enforced on this host (no memory here); the agent keeps to "
        "its own limits",
        "resource job: memory limit 7 bytes is not enforced on this host (no memory here); the agent keeps to its own "
        "limits"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpu) + std::to_string(c.memory));
    // Ends the previous pass's daemon and joins its watcher before Make replaces them; on the
    // first pass there is no daemon and this does nothing.
    TearDown();
    // The captured log outlives each pass, so this pass's lines are counted as a difference from
    // here.
    const int before = log_.Count("resource job");
    Make({"ready"}, common::Daemon{}, [&](Deps& d) {
      d.job_cpu_rate = 101;
      d.job_memory_limit = 7;
      d.job_enforcement.cpu = c.cpu;
      d.job_enforcement.memory = c.memory;
      if (c.cpu || c.memory) d.job_enforcement.groups = {"/g/job"};
      if (!c.cpu || !c.memory) d.job_enforcement.why_not = "no memory here";
    });
    StartWatcher();
    auto started = kit::MakeChan<kit::Unit>();
    ProcessAction a;
    a.start_success = [started] { started.Close(); };
    Send(daemon_->start_sig_ch(), a);
    ASSERT_FALSE(daemon_->PlatformDaemonReady(started));
    for (const auto& line : c.want) EXPECT_TRUE(log_.Has(line)) << line;
    // Rules out extra lines as well as missing ones: with the CPU limit held and the memory limit
    // not, exactly two lines may be added.
    EXPECT_EQ(log_.Count("resource job") - before, static_cast<int>(c.want.size()));
    EXPECT_FALSE(log_.Has("verified"));
  }
}

// The start itself succeeds and the clock is never advanced, so the error comes from the run's
// end, not from a time limit.
TEST_F(ReadyTest, AgentThatEndsFirstIsNotReady) {
  Make({"exit=4"});
  StartWatcher();
  auto started = kit::MakeChan<kit::Unit>();
  ProcessAction a;
  a.start_success = [started] { started.Close(); };
  Send(daemon_->start_sig_ch(), a);
  // Whether the run has ended before the wait or ends during it, the
  // answer is the same.
  EXPECT_EQ(daemon_->PlatformDaemonReady(started).Message(), "collector did not become ready: wait result=0");
}

// The whole run: start, readiness, a signal, the agent's stop, the tasks'
// end.
TEST_F(ReadyTest, RunStopsOnASignal) {
  Make({"ready"});
  bool ready = false;
  kit::Error err;
  kit::Task run = kit::Go("test/run", [&] {
    err = daemon_->Run([&] {
      ready = true;
      // Called from inside the readiness callback, before Run waits for a signal, so the request
      // has to stay queued in the signal channel of capacity 1; the second one finds no free
      // place.
      daemon_->RequestServiceStop();
      daemon_->RequestServiceStop();  // a second request never blocks
    });
  });
  // Join comes before the checks because the run task writes both err and ready.
  run.Join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(ready);
  EXPECT_EQ(daemon_->safe_cmd().GetProcessStatus(), kEndedOk);
  EXPECT_TRUE(log_.Has("received signal \"terminated\", stopping tessera_daemon..."));
  EXPECT_TRUE(log_.Has("received signal \"terminated\", tessera_daemon stopped"));
  EXPECT_EQ(log_.Count(" finished"), 8);  // the seven tasks and the shut-down stop
}

}  // namespace
}  // namespace tesseradaemon
