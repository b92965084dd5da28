#include "nubivo-sdk/internal/shareddefaults/shareddefaults.h"

#include <filesystem>
#include <optional>

namespace shareddefaults {

namespace {

std::string UserFile(osenv::Env& env, const char* name) {
  // The user's profile folder; on this platform the home directory when
  // USERPROFILE is unset.
  std::optional<std::string> home = env.Getenv("USERPROFILE");
  if (!home || home->empty()) home = env.Getenv("HOME");
  std::filesystem::path p = home ? std::filesystem::path(*home) : std::filesystem::path();
  p /= ".nubivo";
  p /= name;
  return p.lexically_normal().string();
}

}  // namespace

std::string SharedCredentialsFilename(osenv::Env& env) { return UserFile(env, "credentials"); }
std::string SharedConfigFilename(osenv::Env& env) { return UserFile(env, "config"); }
std::string SharedEndpointConfigFilename(osenv::Env& env) { return UserFile(env, "endpoint"); }

}  // namespace shareddefaults
