/*
 * Exercises the registry that keeps services in a directory and starts their processes itself,
 * with real child programs. One test plays both sides in a single process: a task runs the
 * dispatcher while the test sends controls and waits for the reported states. The others start
 * shell commands that never report, and check what the registry concludes from the process alone.
 * Deletion is followed through its two stages, marked and removed, with a running process or an
 * open handle holding back the second.
 */
#include "platform/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "kit/errors.h"
#include "kit/tasks.h"
#include "platform/osenv/env.h"
#include "platform/winerror.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

namespace platform {
namespace {

// The longest a test waits for a state, generous enough for a loaded machine.
constexpr auto kWait = std::chrono::seconds(30);

// The dispatcher runs in a task of this process, so the callback can record what it receives
// directly in the test's variables.
TEST(ServiceTest, DispatcherCarriesRequestsAndReportsTheExit) {
  testsupport::TempDir dir("svc");
  ServiceRegistry reg(dir.path(), osenv::Default());
  ASSERT_FALSE(reg.Create("tessera", {"/bin/true", "--home", "h"}));
  EXPECT_EQ(*reg.Command("tessera"), (std::vector<std::string>{"/bin/true", "--home", "h"}));
  EXPECT_EQ(reg.Status("tessera")->state, ServiceState::kStopped);
  EXPECT_FALSE(reg.Control("tessera", ServiceControl::kStop).Message().empty());  // nobody listens

  // Makes this process look like one the registry started, which is what StartedAsService and the
  // dispatcher go by.
  testsupport::ScopedEnv env(kServiceDirEnv, reg.Dir("tessera").c_str());
  ASSERT_TRUE(StartedAsService());
  std::vector<ServiceControl> seen;
  // run_err and seen are written by the task and read by the test only after Join, so they need no
  // lock.
  kit::Error run_err;
  kit::Task service = kit::Go("test/service", [&] {
    run_err = RunServiceDispatcher(
        "tessera",
        [&](kit::RecvChan<ServiceControl> requests, auto report) {
          report(ServiceStatus{ServiceState::kRunning, kAcceptStop | kAcceptShutdown});
          // The loop ends at a stop request or when Recv yields nothing more.
          while (auto c = requests.Recv()) {
            seen.push_back(*c);
            if (*c == ServiceControl::kStop) break;
          }
          // The true marks the 1 as the service's own code: the status then reads 1066 as the
          // win32 code and 1 as the service code.
          return ServiceExit{true, 1};
        },
        osenv::Default());
  });
  // A control fails while nobody listens, as seen above, so the test waits for the running report
  // before sending one.
  auto running = reg.WaitStatus("tessera", ServiceState::kRunning, kWait);
  ASSERT_TRUE(running.ok()) << running.error().Message();
  EXPECT_EQ(running->accepts, kAcceptStop | kAcceptShutdown);
  // Interrogate is delivered although the accepted set names only stop and shutdown.
  ASSERT_FALSE(reg.Control("tessera", ServiceControl::kInterrogate));
  ASSERT_FALSE(reg.Control("tessera", ServiceControl::kStop));
  auto stopped = reg.WaitStatus("tessera", ServiceState::kStopped, kWait);
  service.Join();
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE(run_err);
  EXPECT_EQ(seen, (std::vector<ServiceControl>{ServiceControl::kInterrogate, ServiceControl::kStop}));
  EXPECT_EQ(stopped->win32_exit_code, 1066u);
  EXPECT_EQ(stopped->service_exit_code, 1u);
  ASSERT_FALSE(reg.Delete("tessera"));
}

TEST(ServiceTest, RegistryStartsTheCommandAsAService) {
  testsupport::TempDir dir("svc");
  ServiceRegistry reg(dir.path(), osenv::Default());
  // The started command sees its service directory and has no output.
  ASSERT_FALSE(reg.Create("probe", {"/bin/sh", "-c", "echo \"$TESSERA_SERVICE_DIR\" >&2; ls /proc/self/fd >&2"}));
  auto child = reg.Start("probe");
  ASSERT_TRUE(child.ok()) << child.error().Message();
  // Once the shell has ended, its log is complete and can be compared whole.
  auto code = WaitExit(child->pidfd);
  ::close(child->pidfd);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0u);
  // The shell writes its directory, then ls lists the descriptors it holds: 0, 1 and 2, and 3,
  // which is the directory ls itself has open. Any further number would be a descriptor leaked by
  // the registry.
  EXPECT_EQ(testsupport::ReadFileText(reg.Dir("probe") + "/stderr.log"), reg.Dir("probe") + "\n0\n1\n2\n3\n");
}

// Writes a configuration, reads it back, replaces it and reads it again, without starting the
// service.
TEST(ServiceTest, RegistrationKeepsItsSettings) {
  testsupport::TempDir dir("svc");
  ServiceRegistry reg(dir.path(), osenv::Default());
  EXPECT_TRUE(kit::IsKind(reg.Open("tessera"), kErrorServiceDoesNotExist));
  EXPECT_TRUE(kit::IsKind(reg.Config("tessera").error(), kErrorServiceDoesNotExist));
  ServiceConfig c;
  c.command = {"/bin/true", "a b"};
  c.start_type = StartType::kAuto;
  c.display_name = "Tessera";
  // The line break is there on purpose: the record holds one line per setting, so it comes back as
  // a space.
  c.description = "two\nlines";
  c.actions = {{1, 5000}, {1, 5000}};
  c.reset_period_s = 86400;
  c.non_crash = true;
  ASSERT_FALSE(reg.CreateService("tessera", c));
  EXPECT_TRUE(kit::IsKind(reg.CreateService("tessera", c), kErrorServiceExists));
  auto got = reg.Config("tessera");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  c.description = "two lines";  // one line in the record
  EXPECT_EQ(*got, c);
  c.start_type = StartType::kDisabled;
  // An empty list and zeros must replace the earlier values, not leave them standing.
  c.actions.clear();
  c.reset_period_s = 0;
  c.non_crash = false;
  ASSERT_FALSE(reg.SetConfig("tessera", c));
  EXPECT_EQ(*reg.Config("tessera"), c);
  EXPECT_TRUE(kit::IsKind(reg.Start("tessera").error(), kErrorServiceDisabled));
  EXPECT_TRUE(kit::IsKind(reg.Control("tessera", ServiceControl::kStop), kErrorServiceNotActive));
  // With no process and no handle, deletion is immediate and there is no marked stage.
  ASSERT_FALSE(reg.Delete("tessera"));
  EXPECT_TRUE(kit::IsKind(reg.Open("tessera"), kErrorServiceDoesNotExist));
}

// Shows that deletion of a running service succeeds at once but takes effect later, and that a
// process ending without a report is read as aborted.
TEST(ServiceTest, DeletionWaitsForTheProcessAndAnAbortedProcessReadsStopped) {
  testsupport::TempDir dir("svc");
  ServiceRegistry reg(dir.path(), osenv::Default());
  // A process that never reports: it stays start pending while it runs.
  ASSERT_FALSE(reg.Create("quiet", {"/bin/sleep", "600"}));
  auto child = reg.Start("quiet");
  ASSERT_TRUE(child.ok()) << child.error().Message();
  auto status = reg.Status("quiet");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->state, ServiceState::kStartPending);
  // The process number is known from the start, without a report from the process.
  EXPECT_EQ(status->pid, static_cast<uint32_t>(child->pid));
  // Start pending already counts as running, so a second process cannot be started.
  EXPECT_TRUE(kit::IsKind(reg.Start("quiet").error(), kErrorServiceAlreadyRunning));

  ASSERT_FALSE(reg.Delete("quiet"));
  EXPECT_TRUE(kit::IsKind(reg.Open("quiet"), kErrorServiceMarkedForDelete));
  EXPECT_TRUE(kit::IsKind(reg.Delete("quiet"), kErrorServiceMarkedForDelete));
  EXPECT_TRUE(kit::IsKind(reg.Config("quiet").error(), kErrorServiceMarkedForDelete));
  EXPECT_EQ(reg.Status("quiet")->state, ServiceState::kStartPending) << "a marked service still reports";

  // The signal goes to a process group, so it reaches the child only because the child leads one.
  ASSERT_FALSE(KillGroup(child->pid));
  ASSERT_TRUE(WaitExit(child->pidfd).ok());
  ::close(child->pidfd);
  EXPECT_TRUE(kit::IsKind(reg.Open("quiet"), kErrorServiceDoesNotExist)) << "removed once its process ended";

  // A process that ends without reporting reads as stopped, aborted.
  ASSERT_FALSE(reg.Create("crash", {"/bin/sh", "-c", "exit 3"}));
  auto crash = reg.Start("crash");
  ASSERT_TRUE(crash.ok());
  ASSERT_TRUE(WaitExit(crash->pidfd).ok());
  ::close(crash->pidfd);
  status = reg.Status("crash");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->state, ServiceState::kStopped);
  // The shell's own exit code 3 does not appear; without a report the status is the aborted error,
  // and the process number returns to 0.
  EXPECT_EQ(status->win32_exit_code, kErrorProcessAborted);
  EXPECT_EQ(status->pid, 0u);
}

// A handle holds back removal in the same way as a running process, so its holder can still read
// how the service ended.
TEST(ServiceTest, AnOpenHandleKeepsADeletedServiceUntilItIsClosed) {
  testsupport::TempDir dir("svc");
  ServiceRegistry reg(dir.path(), osenv::Default());
  ASSERT_FALSE(reg.Create("worker", {"/bin/sh", "-c", "exit 3"}));
  auto handle = reg.OpenHandle("worker");
  ASSERT_TRUE(handle.ok()) << handle.error().Message();
  auto child = reg.Start("worker");
  ASSERT_TRUE(child.ok());
  ASSERT_FALSE(reg.Delete("worker"));
  ASSERT_TRUE(WaitExit(child->pidfd).ok());
  ::close(child->pidfd);
  // Its process has ended, but the handle still reads its final status.
  auto status = reg.Status("worker");
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_EQ(status->state, ServiceState::kStopped);
  EXPECT_EQ(status->win32_exit_code, kErrorProcessAborted);
  // The process is gone, so the handle alone keeps the service in the marked state.
  EXPECT_TRUE(kit::IsKind(reg.Open("worker"), kErrorServiceMarkedForDelete));
  // Closing the last thing that held the service completes the deletion.
  handle->Close();
  EXPECT_TRUE(kit::IsKind(reg.Open("worker"), kErrorServiceDoesNotExist));
  EXPECT_TRUE(kit::IsKind(reg.OpenHandle("worker").error(), kErrorServiceDoesNotExist));

  // A stopped service deleted while a handle is open goes with the handle.
  ASSERT_FALSE(reg.Create("idle", {"/bin/true"}));
  // This service never runs. Assigning an empty handle over this one, further down, must release
  // it just as Close does.
  auto idle = reg.OpenHandle("idle");
  ASSERT_TRUE(idle.ok());
  ASSERT_FALSE(reg.Delete("idle"));
  EXPECT_TRUE(kit::IsKind(reg.Open("idle"), kErrorServiceMarkedForDelete));
  *idle = ServiceHandle();
  EXPECT_TRUE(kit::IsKind(reg.Open("idle"), kErrorServiceDoesNotExist));
}

}  // namespace
}  // namespace platform
