// Default paths of the SDK's shared files under the user profile
// ($USERPROFILE/.nubivo/..., else $HOME/.nubivo/...; relative to the
// working directory when neither is set). Read at each call.
#pragma once

#include <string>

namespace shareddefaults {

std::string SharedCredentialsFilename();
std::string SharedConfigFilename();
std::string SharedEndpointConfigFilename();

}  // namespace shareddefaults
