/*
 * Checks that a taken name is refused until its holder is overwritten, and that directories follow
 * set variables or else fall back to defaults.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>

#include "kit/error_kind.h"
#include "testsupport/vars_env.h"

namespace platform {
namespace {

TEST(MachineTest, ANameHasOneHolderAtATime) {
  // The process id keeps test runs going on at once from taking each other's name.
  const std::string name = "Global\\Tessera.Test." + std::to_string(::getpid());
  auto first = MachineName::Take(name);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The socket holds the name, not the process, so this fails within one process too.
  auto second = MachineName::Take(name);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(kit::IsKind(second.error(), kit::ErrorKind::kBusy));
  *first = MachineName();  // released
  EXPECT_TRUE(MachineName::Take(name).ok());
}

TEST(MachineTest, PlacesComeFromTheEnvironment) {
  testsupport::VarsEnv env;
  env.Set("ProgramFiles", "/p");
  env.Unset("ProgramData");
  env.Unset("LOCALAPPDATA");
  env.Set("HOME", "/home/u");
  EXPECT_EQ(ProgramFilesDir(env), "/p");
  EXPECT_EQ(ProgramDataDir(env), "/var/lib");
  EXPECT_EQ(LocalAppDataDir(env), "/home/u/.local/state");
}

}  // namespace
}  // namespace platform
