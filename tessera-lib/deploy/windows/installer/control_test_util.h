// A service registry in a temporary directory with the stand-in daemon
// (installer_test_daemon) as the program of the service "tessera".
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "deploy/windows/installer/control.h"
#include "kit/timer.h"
#include "platform/service.h"
#include "platform/spawn.h"
#include "testsupport/temp_dir.h"

namespace installer {

class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture() : registry_(tmp_ / "state", osenv::Default()) {}
  ~ServiceFixture() override {
    // No service outlives its test.
    for (const char* name : {kServiceName}) {
      auto s = registry_.Status(name);
      if (s.ok() && s->pid != 0) (void)platform::KillGroup(static_cast<pid_t>(s->pid));
    }
  }

  // A program directory holding the stand-in daemon as tesserad.exe.
  std::string PlaceDaemon(const std::string& dir, const std::string& behaviour = "") {
    std::filesystem::create_directories(dir);
    const std::string exe = dir + "/tesserad.exe";
    std::filesystem::copy_file(INSTALLER_TEST_DAEMON, exe, std::filesystem::copy_options::overwrite_existing);
    SetBehaviour(dir, behaviour);
    return exe;
  }
  void SetBehaviour(const std::string& dir, const std::string& behaviour) {
    testsupport::WriteFileText(dir + "/behaviour.txt", behaviour);
  }

  // Registers the service as an earlier installation left it.
  void Register(const std::string& exe, const std::vector<std::string>& args, platform::StartType start_type,
                std::vector<platform::RecoveryAction> actions = {}, uint32_t reset = 0, bool non_crash = false) {
    platform::ServiceConfig c;
    c.command = {exe};
    c.command.insert(c.command.end(), args.begin(), args.end());
    c.start_type = start_type;
    c.display_name = "Old name";
    c.description = "old description";
    c.actions = std::move(actions);
    c.reset_period_s = reset;
    c.non_crash = non_crash;
    ASSERT_FALSE(registry_.CreateService(kServiceName, c));
  }

  // Starts the registered service and waits until it runs.
  void StartRunning() {
    auto child = registry_.Start(kServiceName);
    ASSERT_TRUE(child.ok()) << child.error().Message();
    ::close(child->pidfd);
    auto s = registry_.WaitStatus(kServiceName, platform::ServiceState::kRunning, std::chrono::seconds(30));
    ASSERT_TRUE(s.ok()) << s.error().Message();
  }

  platform::ServiceState StateNow() {
    auto s = registry_.Status(kServiceName);
    return s.ok() ? s->state : platform::ServiceState{0};
  }

  testsupport::TempDir tmp_{"installer"};
  platform::ServiceRegistry registry_;
  std::ostringstream out_;
};

}  // namespace installer
