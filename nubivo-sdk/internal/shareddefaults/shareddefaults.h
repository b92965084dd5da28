// Default paths of the SDK's shared files under the user profile
// ($USERPROFILE/.nubivo/..., else $HOME/.nubivo/...; relative to the
// working directory when neither is set). Read at each call from the
// variables of `env`.
#pragma once

#include <string>

#include "platform/osenv/env.h"

namespace shareddefaults {

std::string SharedCredentialsFilename(osenv::Env& env);
std::string SharedConfigFilename(osenv::Env& env);
std::string SharedEndpointConfigFilename(osenv::Env& env);

}  // namespace shareddefaults
