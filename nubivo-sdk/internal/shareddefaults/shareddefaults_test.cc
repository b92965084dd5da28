#include "nubivo-sdk/internal/shareddefaults/shareddefaults.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace shareddefaults {
namespace {

TEST(SharedDefaultsTest, Paths) {
  unsetenv("USERPROFILE");
  EXPECT_EQ(SharedCredentialsFilename(), ".nubivo/credentials");
  setenv("USERPROFILE", "/home/u/", 1);
  EXPECT_EQ(SharedCredentialsFilename(), "/home/u/.nubivo/credentials");
  EXPECT_EQ(SharedConfigFilename(), "/home/u/.nubivo/config");
  EXPECT_EQ(SharedEndpointConfigFilename(), "/home/u/.nubivo/endpoint");
  unsetenv("USERPROFILE");
}

}  // namespace
}  // namespace shareddefaults
