// The SDK settings of the process environment (the NUVEXSTACK_ variables),
// read anew each time a session is built.
#pragma once

#include <optional>
#include <string>

#include "nubivo-sdk/credentials/credentials.h"
#include "platform/osenv/env.h"

namespace session {

struct EnvConfig {
  // Keys only when the id and the secret are both non-empty (provider
  // "EnvConfigCredentials").
  sdkcredentials::Value Creds;
  std::string Region;
  std::string Profile;
  std::string SharedCredentialsFile;
  std::string SharedConfigFile;
  std::string CustomCABundle;
  // Present when NUVEXSTACK_ENABLE_ENDPOINT_CONFIG_STATE is non-empty: on
  // unless exactly "false".
  std::optional<bool> EndpointConfigState;
  std::string EndpointConfigPath;
  // NUVEXSTACK_SDK_LOAD_CONFIG: "1", "t", "T", "TRUE", "true" or "True".
  bool EnableSharedConfig = false;
};

// Reads NUVEXSTACK_SDK_LOAD_CONFIG first; the second-choice region and
// profile variables count when it is on. The variables are those of `env`.
EnvConfig LoadEnvConfig(osenv::Env& env);
// Reads the environment with the second-choice variables on.
EnvConfig LoadSharedEnvConfig(osenv::Env& env);

}  // namespace session
