/*
 * Checks how the paths follow the environment variables, which are set step by step in one env.
 */
#include "nubivo-sdk/internal/shareddefaults/shareddefaults.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/vars_env.h"

namespace shareddefaults {
namespace {

TEST(SharedDefaultsTest, Paths) {
  testsupport::VarsEnv env;
  // Neither variable is set yet, so the path stays relative.
  EXPECT_EQ(SharedCredentialsFilename(env), ".nubivo/credentials");
  env.Set("HOME", "/home/h");
  env.Set("USERPROFILE", "");  // empty counts as unset
  EXPECT_EQ(SharedConfigFilename(env), "/home/h/.nubivo/config");
  // The trailing slash must not be doubled in the result.
  env.Set("USERPROFILE", "/home/u/");
  EXPECT_EQ(SharedCredentialsFilename(env), "/home/u/.nubivo/credentials");
  EXPECT_EQ(SharedConfigFilename(env), "/home/u/.nubivo/config");
  EXPECT_EQ(SharedEndpointConfigFilename(env), "/home/u/.nubivo/endpoint");
}

}  // namespace
}  // namespace shareddefaults
