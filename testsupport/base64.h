// Reading back standard Base64 (RFC 4648, "=" padding) that code under test
// wrote.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// The bytes of `text`; "<bad base64>" when it is not Base64.
std::string FromBase64(std::string_view text);

}  // namespace testsupport
