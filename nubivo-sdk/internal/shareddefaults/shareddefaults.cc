#include "nubivo-sdk/internal/shareddefaults/shareddefaults.h"

#include <cstdlib>
#include <filesystem>

namespace shareddefaults {

namespace {

std::string UserFile(const char* name) {
  // The user's profile folder; on this platform the home directory when
  // USERPROFILE is unset.
  const char* home = std::getenv("USERPROFILE");
  if (home == nullptr || *home == '\0') home = std::getenv("HOME");
  std::filesystem::path p = home ? std::filesystem::path(home) : std::filesystem::path();
  p /= ".nubivo";
  p /= name;
  return p.lexically_normal().string();
}

}  // namespace

std::string SharedCredentialsFilename() { return UserFile("credentials"); }
std::string SharedConfigFilename() { return UserFile("config"); }
std::string SharedEndpointConfigFilename() { return UserFile("endpoint"); }

}  // namespace shareddefaults
