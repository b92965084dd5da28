/*
 * Collects the SDK's settings from environment variables into one EnvConfig. Both loaders end in
 * EnvConfigLoad and differ only in whether the shared-config flag is read from the environment or
 * forced on. That flag decides if the fallback region and profile variables count. An empty
 * variable is treated like an unset one throughout.
 */
#include "nubivo-sdk/session/env_config.h"

#include <initializer_list>

#include "nubivo-sdk/internal/shareddefaults/shareddefaults.h"

namespace session {
namespace {

// The value of a variable; an unset one reads as empty.
std::string Var(osenv::Env& env, const char* name) { return env.Getenv(name).value_or(""); }

// The first non-empty value of the variables.
std::string FirstOf(osenv::Env& env, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v = Var(env, n);
    if (!v.empty()) return v;
  }
  return "";
}

// Exact spellings only: "True" is on, while "tRUE", "yes" and "" are off.
bool ParseBool(const std::string& v) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == on) return true;
  }
  return false;
}

EnvConfig EnvConfigLoad(osenv::Env& env, bool enable_shared_config) {
  EnvConfig cfg;
  cfg.EnableSharedConfig = enable_shared_config;

  sdkcredentials::Value creds;
  // Id and secret are looked up separately, so one may come from a first-choice name and the other
  // from a second-choice name.
  creds.AccessKeyID = FirstOf(env, {"NUVEXSTACK_ACCESS_KEY_ID", "NUVEXSTACK_ACCESS_KEY"});
  creds.SecretAccessKey = FirstOf(env, {"NUVEXSTACK_SECRET_ACCESS_KEY", "NUVEXSTACK_SECRET_KEY"});
  // With only one of the two keys, Creds stays at its default and the session token is not read.
  if (creds.HasKeys()) {
    creds.SessionToken = Var(env, "NUVEXSTACK_SESSION_TOKEN");
    creds.ProviderName = "EnvConfigCredentials";
    cfg.Creds = std::move(creds);
  }

  if (enable_shared_config) {
    cfg.Region = FirstOf(env, {"NUVEXSTACK_REGION", "NUVEXSTACK_DEFAULT_REGION"});
    cfg.Profile = FirstOf(env, {"NUVEXSTACK_PROFILE", "NUVEXSTACK_DEFAULT_PROFILE"});
  } else {
    cfg.Region = Var(env, "NUVEXSTACK_REGION");
    cfg.Profile = Var(env, "NUVEXSTACK_PROFILE");
  }

  cfg.SharedCredentialsFile = Var(env, "NUVEXSTACK_SHARED_CREDENTIALS_FILE");
  // The file paths fall back to defaults, unlike the CA bundle below, which stays empty.
  if (cfg.SharedCredentialsFile.empty()) cfg.SharedCredentialsFile = shareddefaults::SharedCredentialsFilename(env);
  cfg.SharedConfigFile = Var(env, "NUVEXSTACK_CONFIG_FILE");
  if (cfg.SharedConfigFile.empty()) cfg.SharedConfigFile = shareddefaults::SharedConfigFilename(env);

  cfg.CustomCABundle = Var(env, "NUVEXSTACK_CA_BUNDLE");

  std::string state = Var(env, "NUVEXSTACK_ENABLE_ENDPOINT_CONFIG_STATE");
  // Any other text, even "0" or "False", gives true; an empty variable leaves the optional without
  // a value.
  if (!state.empty()) cfg.EndpointConfigState = state != "false";
  cfg.EndpointConfigPath = Var(env, "NUVEXSTACK_ENDPOINT_CONFIG_PATH");
  return cfg;
}

}  // namespace

EnvConfig LoadEnvConfig(osenv::Env& env) {
  return EnvConfigLoad(env, ParseBool(Var(env, "NUVEXSTACK_SDK_LOAD_CONFIG")));
}

EnvConfig LoadSharedEnvConfig(osenv::Env& env) { return EnvConfigLoad(env, true); }

}  // namespace session
