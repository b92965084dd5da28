#include "deploy/windows/installer/upgrade_worker.h"

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace installer
