#include "nubivo-sdk/session/env_config.h"

#include <cstdlib>
#include <initializer_list>

#include "nubivo-sdk/internal/shareddefaults/shareddefaults.h"

namespace session {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The first non-empty value of the variables.
std::string FirstOf(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v = Getenv(n);
    if (!v.empty()) return v;
  }
  return "";
}

bool ParseBool(const std::string& v) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == on) return true;
  }
  return false;
}

EnvConfig EnvConfigLoad(bool enable_shared_config) {
  EnvConfig cfg;
  cfg.EnableSharedConfig = enable_shared_config;

  sdkcredentials::Value creds;
  creds.AccessKeyID = FirstOf({"NUVEXSTACK_ACCESS_KEY_ID", "NUVEXSTACK_ACCESS_KEY"});
  creds.SecretAccessKey = FirstOf({"NUVEXSTACK_SECRET_ACCESS_KEY", "NUVEXSTACK_SECRET_KEY"});
  if (creds.HasKeys()) {
    creds.SessionToken = Getenv("NUVEXSTACK_SESSION_TOKEN");
    creds.ProviderName = "EnvConfigCredentials";
    cfg.Creds = std::move(creds);
  }

  if (enable_shared_config) {
    cfg.Region = FirstOf({"NUVEXSTACK_REGION", "NUVEXSTACK_DEFAULT_REGION"});
    cfg.Profile = FirstOf({"NUVEXSTACK_PROFILE", "NUVEXSTACK_DEFAULT_PROFILE"});
  } else {
    cfg.Region = Getenv("NUVEXSTACK_REGION");
    cfg.Profile = Getenv("NUVEXSTACK_PROFILE");
  }

  cfg.SharedCredentialsFile = Getenv("NUVEXSTACK_SHARED_CREDENTIALS_FILE");
  if (cfg.SharedCredentialsFile.empty()) cfg.SharedCredentialsFile = shareddefaults::SharedCredentialsFilename();
  cfg.SharedConfigFile = Getenv("NUVEXSTACK_CONFIG_FILE");
  if (cfg.SharedConfigFile.empty()) cfg.SharedConfigFile = shareddefaults::SharedConfigFilename();

  cfg.CustomCABundle = Getenv("NUVEXSTACK_CA_BUNDLE");

  std::string state = Getenv("NUVEXSTACK_ENABLE_ENDPOINT_CONFIG_STATE");
  if (!state.empty()) cfg.EndpointConfigState = state != "false";
  cfg.EndpointConfigPath = Getenv("NUVEXSTACK_ENDPOINT_CONFIG_PATH");
  return cfg;
}

}  // namespace

EnvConfig LoadEnvConfig() { return EnvConfigLoad(ParseBool(Getenv("NUVEXSTACK_SDK_LOAD_CONFIG"))); }

EnvConfig LoadSharedEnvConfig() { return EnvConfigLoad(true); }

}  // namespace session
