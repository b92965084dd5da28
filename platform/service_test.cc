#include "platform/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "kit/tasks.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

namespace platform {
namespace {

constexpr auto kWait = std::chrono::seconds(30);

TEST(ServiceTest, DispatcherCarriesRequestsAndReportsTheExit) {
  testsupport::TempDir dir("svc");
  ServiceRegistry reg(dir.path());
  ASSERT_FALSE(reg.Create("tessera", {"/bin/true", "--home", "h"}));
  EXPECT_EQ(*reg.Command("tessera"), (std::vector<std::string>{"/bin/true", "--home", "h"}));
  EXPECT_EQ(reg.Status("tessera")->state, ServiceState::kStopped);
  EXPECT_FALSE(reg.Control("tessera", ServiceControl::kStop).Message().empty());  // nobody listens

  testsupport::ScopedEnv env(kServiceDirEnv, reg.Dir("tessera").c_str());
  ASSERT_TRUE(StartedAsService());
  std::vector<ServiceControl> seen;
  kit::Error run_err;
  kit::Task service = kit::Go("test/service", [&] {
    run_err = RunServiceDispatcher("tessera", [&](kit::RecvChan<ServiceControl> requests, auto report) {
      report(ServiceStatus{ServiceState::kRunning, kAcceptStop | kAcceptShutdown});
      while (auto c = requests.Recv()) {
        seen.push_back(*c);
        if (*c == ServiceControl::kStop) break;
      }
      return ServiceExit{true, 1};
    });
  });
  auto running = reg.WaitStatus("tessera", ServiceState::kRunning, kWait);
  ASSERT_TRUE(running.ok()) << running.error().Message();
  EXPECT_EQ(running->accepts, kAcceptStop | kAcceptShutdown);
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
  ServiceRegistry reg(dir.path());
  // The started command sees its service directory and has no output.
  ASSERT_FALSE(reg.Create("probe", {"/bin/sh", "-c", "echo \"$TESSERA_SERVICE_DIR\" >&2; ls /proc/self/fd >&2"}));
  auto child = reg.Start("probe");
  ASSERT_TRUE(child.ok()) << child.error().Message();
  auto code = WaitExit(child->pidfd);
  ::close(child->pidfd);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(testsupport::ReadFileText(reg.Dir("probe") + "/stderr.log"), reg.Dir("probe") + "\n0\n1\n2\n3\n");
}

}  // namespace
}  // namespace platform
