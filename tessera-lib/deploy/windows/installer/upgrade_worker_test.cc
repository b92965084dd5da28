#include "deploy/windows/installer/upgrade_worker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>

#include "deploy/windows/installer/transaction.h"
#include "kit/errors.h"
#include "kit/tasks.h"
#include "platform/winerror.h"
#include "testsupport/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

// The iterator gives names in no fixed order, so callers compare the result with a single name or
// look at its size. A directory that does not exist makes it throw.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(UpgradeCommandTest, CopiesTheInstallerIntoANewWorkerDirectory) {
  testsupport::TempDir tmp("worker");
  const std::string home = tmp / "home";
  fs::create_directory(home);
  testsupport::WriteFileText(tmp / "installer", "program bytes");
  // Both calls use the same home and installer, so the two directories can differ by the generated
  // number alone.
  auto a = UpgradeCommand(osenv::Default(), tmp / "installer", home, {"--version", "2.5.0"});
  auto b = UpgradeCommand(osenv::Default(), tmp / "installer", home, {});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_NE(a->dir, b->dir);
  EXPECT_EQ(fs::path(a->dir).parent_path(), fs::path(home));
  EXPECT_EQ(fs::path(a->dir).filename().string().rfind("upgrade-worker-", 0), 0u);
  // The mask drops the set-id and sticky bits and leaves the nine permission bits. Equality with
  // owner_all therefore means exactly 0700: group and others have nothing.
  EXPECT_EQ(fs::status(a->dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(a->command.path, a->dir + "/tessera_installer.exe");
  EXPECT_EQ(a->command.args, (std::vector<std::string>{a->command.path, "run-upgrade", "--version", "2.5.0"}));
  EXPECT_EQ(testsupport::ReadFileText(a->command.path), "program bytes");
  EXPECT_EQ(fs::status(a->command.path).permissions() & fs::perms::all, fs::perms::owner_all);
  // The lock, log and result files are absent at this point; they come with the run.
  EXPECT_EQ(Entries(a->dir), std::vector<std::string>{"tessera_installer.exe"});
  ASSERT_FALSE(RemoveAll(osenv::Default(), a->dir));
  EXPECT_FALSE(fs::exists(a->dir));
  EXPECT_FALSE(RemoveAll(osenv::Default(), a->dir));  // gone already: fine
}

TEST(UpgradeCommandTest, FailuresLeaveNoDirectory) {
  testsupport::TempDir tmp("worker");
  const std::string home = tmp / "home";
  fs::create_directory(home);
  // The installer file is never written in this test, so this call has two things wrong with it.
  // The exact message below shows that the home is checked before the installer is read.
  auto relative = UpgradeCommand(osenv::Default(), tmp / "installer", "home", {});
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().Message(), "upgrade home must be absolute");
  // With a good home the missing installer is what fails. The error has to name its path, and the
  // home has to end up empty, whether or not a directory had been made by then.
  auto missing = UpgradeCommand(osenv::Default(), tmp / "installer", home, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find(tmp / "installer"), std::string::npos) << missing.error().Message();
  EXPECT_TRUE(Entries(home).empty());
}

TEST(CleanUpgradeWorkersTest, RemovesOnlySuccessfulWorkers) {
  testsupport::TempDir tmp("worker");
  const std::string home = tmp / "home";
  osenv::Env& env = osenv::Default();
  // A worker directory as a finished or running worker leaves it.
  auto worker = [&](const std::string& name, std::optional<std::string> result) {
    const std::string dir = home + "/" + name;
    fs::create_directories(dir);
    testsupport::WriteFileText(dir + "/tessera_installer.exe", "program bytes");
    testsupport::WriteFileText(dir + "/worker.log", "log lines\n");
    // No value and an empty string are different cases: nullopt leaves worker.result out (no
    // result yet), while "" creates an empty file, which is the mark of success.
    if (result) testsupport::WriteFileText(dir + "/worker.result", *result);
    return dir;
  };
  // Of these directories the first alone meets each condition at once: the name's prefix, free
  // locks and an empty result. Each later one breaks a single condition, so a check dropped from
  // the cleanup shows up as one particular missing directory.
  const std::string succeeded = worker("upgrade-worker-1", "");
  const std::string failed = worker("upgrade-worker-2", "another installation or upgrade is running");
  const std::string no_result = worker("upgrade-worker-3", std::nullopt);
  const std::string running = worker("upgrade-worker-4", "");
  const std::string waited_for = worker("upgrade-worker-5", "");
  // The result is empty and the locks are free, but "upgrade-7" does not start with
  // "upgrade-worker-".
  const std::string other = worker("upgrade-7", "");
  // The reverse case: the prefix matches, but the entry is a regular file and must be passed over
  // without an error.
  testsupport::WriteFileText(home + "/upgrade-worker-6", "a file, not a worker");
  // These locks are held by the same process that runs the cleanup, so the test relies on a second
  // attempt being refused within one process too. They stay held until the pointers are reset
  // further down.
  auto worker_lock = env.LockFile(running + "/worker.lock");
  auto caller_lock = env.LockFile(waited_for + "/caller.lock");
  ASSERT_TRUE(worker_lock.ok() && caller_lock.ok());

  ASSERT_FALSE(CleanUpgradeWorkers(env, home));
  EXPECT_FALSE(fs::exists(succeeded));
  for (const std::string& kept : {failed, no_result, running, waited_for, other}) {
    EXPECT_TRUE(fs::exists(kept + "/tessera_installer.exe")) << kept;
  }
  EXPECT_EQ(testsupport::ReadFileText(failed + "/worker.result"), "another installation or upgrade is running");
  EXPECT_TRUE(fs::exists(home + "/upgrade-worker-6"));

  // Once the worker and the caller have let go, their directories go too.
  *worker_lock = nullptr;
  *caller_lock = nullptr;
  // The same two directories that were kept a moment ago now go, which shows that the locks were
  // what kept them. The failed one stays however often the cleanup runs.
  ASSERT_FALSE(CleanUpgradeWorkers(env, home));
  EXPECT_FALSE(fs::exists(running));
  EXPECT_FALSE(fs::exists(waited_for));
  EXPECT_TRUE(fs::exists(failed));
}

TEST(CleanUpgradeWorkersTest, ReportsWhatCannotBeRemovedAndGoesOn) {
  testsupport::TempDir tmp("worker");
  const std::string home = tmp / "home";
  osenv::Env& env = osenv::Default();
  // These directories have neither lock files nor a log. The second one is still expected to go,
  // so a lock file that was never made has to count as free.
  for (const char* name : {"upgrade-worker-1", "upgrade-worker-2"}) {
    fs::create_directories(home + "/" + name);
    testsupport::WriteFileText(home + "/" + name + "/worker.result", "");
  }
  // The first one's installer cannot be removed (a directory with content
  // stands in its place).
  const std::string stuck = home + "/upgrade-worker-1";
  fs::create_directories(stuck + "/tessera_installer.exe/part");
  kit::Error err = CleanUpgradeWorkers(env, home);
  ASSERT_TRUE(err);
  // The message must carry the full path of the entry that blocked the removal, since errors of
  // several directories may be joined into one.
  EXPECT_NE(err.Message().find(stuck + "/tessera_installer.exe"), std::string::npos) << err.Message();
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_FALSE(fs::exists(home + "/upgrade-worker-2")) << "the next directory is still cleaned";
  EXPECT_TRUE(CleanUpgradeWorkers(env, tmp / "missing")) << "a home that cannot be listed";
}

TEST(RecordUpgradeResultTest, RecordsTheRunOnceAndRefusesASecondWorker) {
  testsupport::TempDir tmp("worker");
  osenv::Env& env = osenv::Default();
  const std::string dir = tmp.path();
  // Puts both files into one string with a bar between them, so that one comparison covers log and
  // result. A string ending in "|" means an empty result, that is, a success.
  auto log_and_result = [&] {
    return testsupport::ReadFileText(tmp / "worker.log") + "|" + testsupport::ReadFileText(tmp / "worker.result");
  };
  ASSERT_FALSE(RecordUpgradeResult(env, dir, [](std::ostream& out) {
    out << "Upgrade phase: stop service\n";
    return kit::Error();
  }));
  EXPECT_EQ(log_and_result(), "Upgrade phase: stop service\n|");
  EXPECT_EQ(std::filesystem::status(tmp / "worker.result").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A failed run: the log grows, the result holds each joined error on a
  // line of its own, and the run's error comes back.
  kit::Error err = RecordUpgradeResult(env, dir, [](std::ostream& out) {
    out << "second run\n";
    return kit::Join({kit::Error::New("first"), kit::Error::New("second")});
  });
  EXPECT_EQ(err.Message(), "first\nsecond");
  // The log holds the lines of both runs because it is appended to, while the result was replaced:
  // it was empty after the first run and now has the second run's text.
  EXPECT_EQ(log_and_result(), "Upgrade phase: stop service\nsecond run\n|first\nsecond");

  // While another worker holds the lock nothing runs and nothing changes.
  auto held = env.LockFile(tmp / "worker.lock");
  ASSERT_TRUE(held.ok());
  bool ran = false;
  // The flag shows that the operation was not called at all. The unchanged files checked below
  // show that the refusal neither wrote to the log nor replaced the earlier run's result.
  err = RecordUpgradeResult(env, dir, [&](std::ostream&) {
    ran = true;
    return kit::Error();
  });
  EXPECT_EQ(err.Message(), "upgrade worker is already running");
  EXPECT_FALSE(ran);
  EXPECT_EQ(log_and_result(), "Upgrade phase: stop service\nsecond run\n|first\nsecond");
}

TEST(ReadUpgradeResultTest, TheLogThenTheResult) {
  // An optional without a value means that the file is not created. `out` is compared exactly,
  // `error` is a piece to be found in the message, and an empty `error` means that no error is
  // expected. The last case has a successful result but no log, which must still give an error.
  struct Case {
    std::optional<std::string> log, result;
    std::string out, error;
  };
  const std::vector<Case> cases = {
      {"lines\n", "", "lines\n", ""},
      {"lines\n", "boom\nbang", "lines\n", "boom\nbang"},
      {"lines\n", std::nullopt, "lines\n", "upgrade worker exited without a result: "},
      {std::nullopt, "", "", "worker.log"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir tmp("worker");
    if (c.log) testsupport::WriteFileText(tmp / "worker.log", *c.log);
    if (c.result) testsupport::WriteFileText(tmp / "worker.result", *c.result);
    std::ostringstream out;
    kit::Error err = ReadUpgradeResult(osenv::Default(), tmp.path(), out);
    EXPECT_EQ(out.str(), c.out);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    }
    // The fixed text alone would not tell a maintainer which file was missing, so the wrapped read
    // error has to name its path as well.
    if (!c.result) {
      EXPECT_NE(err.Message().find(tmp / "worker.result"), std::string::npos) << "the read error";
    }
  }
}

// The handler alone, with the service frame's queues.
TEST(ExecuteUpgradeServiceTest, AnswersAnInterrogationAndOutlivesEveryOtherRequest) {
  for (bool fails : {false, true}) {
    // With a capacity of 0 a send returns once the other side has received. That makes the sends
    // below a proof that the handler is still taking requests.
    auto requests = kit::MakeChan<platform::ServiceControl>(0);
    auto finish = kit::MakeChan<kit::Unit>(0);
    std::mutex mu;
    std::vector<platform::ServiceStatus> reports;
    kit::Error err;
    platform::ServiceExit exit;
    kit::Task service = kit::Go("test/worker_service", [&] {
      exit = ExecuteUpgradeService(
          [&] {
            (void)finish.Recv();
            return fails ? kit::Error::New("boom") : kit::Error();
          },
          requests,
          [&](const platform::ServiceStatus& s) {
            // The callback runs on the service's task or one it starts, hence the lock. After the
            // Join below the vector is read without it.
            std::lock_guard<std::mutex> l(mu);
            reports.push_back(s);
          },
          &err);
    });
    // Each send is taken by the handler, which stays until the run ends.
    requests.Send(platform::ServiceControl::kInterrogate);
    // The shutdown that follows can be handed over only if the handler is still receiving after
    // this stop.
    requests.Send(platform::ServiceControl::kStop);
    requests.Send(platform::ServiceControl::kShutdown);
    // Closed while the run is still blocked on `finish`, so the handler must also carry on to the
    // run's end once no more requests can come.
    requests.Close();
    finish.Send(kit::Unit{});
    // `exit`, `err` and `reports` are written by the other task and may be read only after this
    // join.
    service.Join();
    const platform::ServiceStatus running{.state = platform::ServiceState::kRunning};
    // One report at the start and one for the interrogation. Stop and shutdown add none, otherwise
    // there would be more than two entries.
    EXPECT_EQ(reports, (std::vector<platform::ServiceStatus>{running, running})) << "reported and interrogated";
    EXPECT_EQ(err.Message(), fails ? "boom" : "");
    EXPECT_EQ(exit.service_specific, fails);
    EXPECT_EQ(exit.code, fails ? 1u : 0u);
  }
}

// An output that the test can wait on while another task writes to it.
class WatchedOutput : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }
  // The text is kept from the start and never cleared, so a piece written before the call is found
  // at once. Gives false if it has not appeared within 60 seconds, which keeps a broken worker
  // from hanging the test.
  bool WaitFor(const std::string& piece) {
    std::unique_lock<std::mutex> l(mu_);
    return changed_.wait_for(l, std::chrono::seconds(60), [&] { return text_.find(piece) != std::string::npos; });
  }

 protected:
  // No put area is ever set up, so output reaches the text directly, without waiting for a flush.
  // Returning n tells the stream that everything was taken.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> l(mu_);
    text_.append(s, static_cast<size_t>(n));
    changed_.notify_all();
    return n;
  }
  // Single characters arrive here, as there is no buffer to hold them. It must not take mu_
  // itself: xsputn locks it, and a std::mutex cannot be locked twice by one thread. For eof there
  // is nothing to store, and not_eof reports success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

// Worker directories of the stand-in worker (installer_test_worker), run
// as worker services of a registry of the test's own.
class UpgradeServiceTest : public ::testing::Test {
 protected:
  UpgradeServiceTest() : registry_(tmp_ / "state", osenv::Default()) { std::filesystem::create_directories(Home()); }
  ~UpgradeServiceTest() override {
    // A worker still waiting on its FIFO is let go.
    for (const std::string& fifo : fifos_) {
      // Opening a FIFO for writing normally blocks until there is a reader. With O_NONBLOCK it
      // fails at once instead, so a worker that has already gone does not hang the teardown.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }

  std::string Home() { return tmp_ / "home"; }
  // A worker directory whose worker follows `script`.
  UpgradeWorker Worker(const std::string& script) {
    // The script lies in the home, not in the worker's directory, so each call overwrites the one
    // before. A worker must be done with its script before the next one is made.
    testsupport::WriteFileText(Home() + "/worker-script", script);
    auto w = UpgradeCommand(osenv::Default(), INSTALLER_TEST_WORKER, Home(), {"--home", Home()});
    EXPECT_TRUE(w.ok()) << w.error().Message();
    // ASSERT macros return without a value and cannot be used in a function that returns one. A
    // failure is therefore recorded by EXPECT, and the test goes on with an empty worker.
    return w.ok() ? *w : UpgradeWorker{};
  }
  std::string Fifo(const std::string& name) {
    const std::string path = tmp_ / name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    fifos_.push_back(path);
    return path;
  }
  // Opens and closes the FIFO's writing end: blocks until the worker waits.
  static void Release(const std::string& fifo) {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Repeats the naming rule of the caller: a directory <home>/upgrade-worker-12 gives
  // "tessera-upgrade-worker-12".
  std::string ServiceName(const UpgradeWorker& w) {
    return "tessera-" + std::filesystem::path(w.dir).filename().string();
  }

  // Must stay declared before registry_: members are built in this order, and the registry's path
  // is taken from tmp_.
  testsupport::TempDir tmp_{"upgrade-service"};
  platform::ServiceRegistry registry_;
  std::vector<std::string> fifos_;
};

TEST_F(UpgradeServiceTest, ASuccessfulWorkerStreamsItsLogOnceAndGoes) {
  const std::string fifo = Fifo("between");
  // The slash binds tighter than the plus, so the path is built first and then appended to
  // "args=". The argument file is written before "first" is printed, so seeing "first" means that
  // the file is there.
  UpgradeWorker w = Worker("args=" + tmp_ / "args" + "\nprint=first\nwait=" + fifo + "\nprint=second\nprint=third\n");
  WatchedOutput buf;
  std::ostream out(&buf);
  kit::Error err;
  kit::Task caller = kit::Go("test/caller", [&] {
    err = StartUpgradeService(registry_, w, out, UpgradeServiceContext{.env = osenv::Default()});
  });
  // From here until Release the worker is held at its FIFO, so the service is known to be running
  // while its registration is examined.
  ASSERT_TRUE(buf.WaitFor("first\n")) << buf.text();
  // The registration as the worker found it.
  EXPECT_EQ(testsupport::ReadFileText(tmp_ / "args"),
            w.command.path + "\nrun-upgrade\n--home\n" + Home() + "\n--worker-service\n" + ServiceName(w) + "\n");
  auto config = registry_.Config(ServiceName(w));
  EXPECT_TRUE(kit::IsKind(config.error(), platform::kErrorServiceMarkedForDelete)) << "marked once it started";
  Release(fifo);
  caller.Join();
  EXPECT_FALSE(err) << err.Message();
  // The whole output is compared, so a line copied twice by successive polls, or lost between the
  // last poll and the stop, would fail here.
  EXPECT_EQ(buf.text(), "Windows upgrade worker started. Log: " + w.dir + "/worker.log\nfirst\nsecond\nthird\n");
  EXPECT_FALSE(std::filesystem::exists(w.dir));
  // A service marked for deletion goes once it has stopped, so by the time the caller returns its
  // name is free again.
  EXPECT_TRUE(kit::IsKind(registry_.Open(ServiceName(w)), platform::kErrorServiceDoesNotExist));
}

TEST_F(UpgradeServiceTest, FailedWorkersKeepTheirDirectory) {
  struct Case {
    std::string script;
    std::string error;  // the result's text, or its start
  };
  // The first worker fails in an orderly way: it records its error and stops with the
  // service-specific code 1. The second is killed before it can write a result, so the missing
  // result is reported first and the registry's exit code after it.
  const std::vector<Case> cases = {
      {"print=trying\nfail=package refused\n", "package refused\nupgrade worker failed: exit=1066 service_exit=1"},
      {"print=trying\nkill\n", "upgrade worker exited without a result: "},
  };
  for (const Case& c : cases) {
    UpgradeWorker w = Worker(c.script);
    std::ostringstream out;
    kit::Error err = StartUpgradeService(registry_, w, out, UpgradeServiceContext{.env = osenv::Default()});
    // rfind with position 0 can match only at the start, so this is a prefix test. The text after
    // the prefix, such as the path in the read error, is left open.
    EXPECT_EQ(err.Message().rfind(c.error, 0), 0u) << err.Message();
    // The leading newline requires a complete line before "trying", which is the message that the
    // worker was started.
    EXPECT_NE(out.str().find("\ntrying\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("Upgrade worker evidence: " + w.dir + "\n"), std::string::npos) << out.str();
    EXPECT_TRUE(std::filesystem::exists(w.command.path));
    EXPECT_EQ(testsupport::ReadFileText(w.dir + "/worker.log"), "trying\n");
    if (c.script.find("kill") != std::string::npos) {
      EXPECT_FALSE(std::filesystem::exists(w.dir + "/worker.result"));
      EXPECT_NE(err.Message().find("\nupgrade worker failed: exit=1067 service_exit=0"), std::string::npos)
          << err.Message();
    } else {
      EXPECT_EQ(testsupport::ReadFileText(w.dir + "/worker.result"), "package refused");
    }
  }
  // Kept directories are not the cleanup's to remove.
  ASSERT_FALSE(CleanUpgradeWorkers(osenv::Default(), Home()));
  // Both workers share one script file, hence three entries and not four.
  EXPECT_EQ(Entries(Home()).size(), 3u) << "two worker directories and the script";
}

TEST_F(UpgradeServiceTest, OneCallerPerWorker) {
  // An empty script would let a worker finish at once, so a service started by mistake would leave
  // traces that the checks below can see.
  UpgradeWorker w = Worker("");
  auto held = osenv::Default().LockFile(w.dir + "/caller.lock");
  ASSERT_TRUE(held.ok());
  std::ostringstream out;
  EXPECT_EQ(StartUpgradeService(registry_, w, out, UpgradeServiceContext{.env = osenv::Default()}).Message(),
            "upgrade worker already has a caller");
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(kit::IsKind(registry_.Open(ServiceName(w)), platform::kErrorServiceDoesNotExist)) << "nothing made";
  EXPECT_TRUE(std::filesystem::exists(w.command.path));
}

TEST_F(UpgradeServiceTest, AWorkerThatOutlastsTheWaitIsLeftRunning) {
  const std::string fifo = Fifo("hold");
  UpgradeWorker w = Worker("print=started\nwait=" + fifo + "\n");
  // Time on this clock moves only when the test advances it, so the long wait passes without real
  // waiting. The worker is a separate process and is not affected by it.
  kit::FakeClock clock;
  std::ostringstream out;
  kit::Error err;
  // Read by this thread while the caller's task is still running, hence atomic. `err` is set
  // before it and read after the join.
  std::atomic<bool> returned{false};
  kit::Task caller = kit::Go("test/caller", [&] {
    err = StartUpgradeService(registry_, w, out, UpgradeServiceContext{.env = osenv::Default(), .clock = clock});
    returned = true;
  });
  // The whole wait at once. A poll that wakes while the clock is still
  // moving may arm its next timer after the move: that one is let go by
  // another move.
  ASSERT_TRUE(clock.AwaitPending(1, std::chrono::seconds(60)));
  // The timer has to be pending before the clock moves; otherwise the caller could take its start
  // time after the jump and still have the whole limit ahead of it.
  clock.Advance(kUpgradeWorkerWait);
  while (!returned) {
    // The wait for a timer is 100 ms of real time, so the loop comes back to look at `returned`
    // even when the caller has finished and arms no further timer.
    if (clock.AwaitPending(1, std::chrono::milliseconds(100))) clock.Advance(kUpgradeWorkerPoll);
  }
  caller.Join();
  // The limit is 1590 seconds: 26 * 60 = 1560, and 30 more, printed as 26m30s.
  EXPECT_EQ(err.Message(),
            "upgrade result is unconfirmed; worker was not stopped and may still be running: timed out waiting for "
            "upgrade worker after 26m30s; inspect " +
                w.dir + " before retrying");
  EXPECT_NE(out.str().find("Upgrade worker evidence: " + w.dir + "\n"), std::string::npos) << out.str();
  auto status = registry_.Status(ServiceName(w));
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_NE(status->state, platform::ServiceState::kStopped) << "the worker goes on";
  // Lets the worker finish with no caller left. The empty result below shows that it still records
  // its success, so the evidence directory can settle what the timed-out caller could not.
  Release(fifo);
  EXPECT_TRUE(registry_.WaitStatus(ServiceName(w), platform::ServiceState::kStopped, std::chrono::seconds(60)).ok());
  EXPECT_EQ(testsupport::ReadFileText(w.dir + "/worker.result"), "");
}

}  // namespace
}  // namespace installer
