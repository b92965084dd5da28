#include "nubivo-sdk/internal/shareddefaults/shareddefaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace shareddefaults {
namespace {

TEST(SharedDefaultsTest, Paths) {
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  unsetenv("USERPROFILE");
  unsetenv("HOME");
  EXPECT_EQ(SharedCredentialsFilename(), ".nubivo/credentials");
  setenv("HOME", "/home/h", 1);
  EXPECT_EQ(SharedConfigFilename(), "/home/h/.nubivo/config");
  setenv("USERPROFILE", "/home/u/", 1);
  EXPECT_EQ(SharedCredentialsFilename(), "/home/u/.nubivo/credentials");
  EXPECT_EQ(SharedConfigFilename(), "/home/u/.nubivo/config");
  EXPECT_EQ(SharedEndpointConfigFilename(), "/home/u/.nubivo/endpoint");
  unsetenv("USERPROFILE");
  setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace shareddefaults
