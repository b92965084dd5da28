#include "deploy/windows/installer/upgrade_worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "deploy/windows/installer/transaction.h"
#include "testsupport/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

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
  auto a = UpgradeCommand(osenv::Default(), tmp / "installer", home, {"--version", "2.5.0"});
  auto b = UpgradeCommand(osenv::Default(), tmp / "installer", home, {});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_NE(a->dir, b->dir);
  EXPECT_EQ(fs::path(a->dir).parent_path(), fs::path(home));
  EXPECT_EQ(fs::path(a->dir).filename().string().rfind("upgrade-worker-", 0), 0u);
  EXPECT_EQ(fs::status(a->dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(a->command.path, a->dir + "/tessera_installer.exe");
  EXPECT_EQ(a->command.args, (std::vector<std::string>{a->command.path, "run-upgrade", "--version", "2.5.0"}));
  EXPECT_EQ(testsupport::ReadFileText(a->command.path), "program bytes");
  EXPECT_EQ(fs::status(a->command.path).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(Entries(a->dir), std::vector<std::string>{"tessera_installer.exe"});
  ASSERT_FALSE(RemoveAll(osenv::Default(), a->dir));
  EXPECT_FALSE(fs::exists(a->dir));
  EXPECT_FALSE(RemoveAll(osenv::Default(), a->dir));  // gone already: fine
}

TEST(UpgradeCommandTest, FailuresLeaveNoDirectory) {
  testsupport::TempDir tmp("worker");
  const std::string home = tmp / "home";
  fs::create_directory(home);
  auto relative = UpgradeCommand(osenv::Default(), tmp / "installer", "home", {});
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().Message(), "upgrade home must be absolute");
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
    if (result) testsupport::WriteFileText(dir + "/worker.result", *result);
    return dir;
  };
  const std::string succeeded = worker("upgrade-worker-1", "");
  const std::string failed = worker("upgrade-worker-2", "another installation or upgrade is running");
  const std::string no_result = worker("upgrade-worker-3", std::nullopt);
  const std::string running = worker("upgrade-worker-4", "");
  const std::string waited_for = worker("upgrade-worker-5", "");
  const std::string other = worker("upgrade-7", "");
  testsupport::WriteFileText(home + "/upgrade-worker-6", "a file, not a worker");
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
  ASSERT_FALSE(CleanUpgradeWorkers(env, home));
  EXPECT_FALSE(fs::exists(running));
  EXPECT_FALSE(fs::exists(waited_for));
  EXPECT_TRUE(fs::exists(failed));
}

TEST(CleanUpgradeWorkersTest, ReportsWhatCannotBeRemovedAndGoesOn) {
  testsupport::TempDir tmp("worker");
  const std::string home = tmp / "home";
  osenv::Env& env = osenv::Default();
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
  EXPECT_NE(err.Message().find(stuck + "/tessera_installer.exe"), std::string::npos) << err.Message();
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_FALSE(fs::exists(home + "/upgrade-worker-2")) << "the next directory is still cleaned";
  EXPECT_TRUE(CleanUpgradeWorkers(env, tmp / "missing")) << "a home that cannot be listed";
}

}  // namespace
}  // namespace installer
