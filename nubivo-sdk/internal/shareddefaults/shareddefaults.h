// Default paths of the SDK's shared files under the user profile
// ($USERPROFILE/.nubivo/...; relative to the working directory when the
// variable is unset). Read at each call.
#pragma once

#include <string>

namespace shareddefaults {

std::string SharedCredentialsFilename();
std::string SharedConfigFilename();
std::string SharedEndpointConfigFilename();

}  // namespace shareddefaults
