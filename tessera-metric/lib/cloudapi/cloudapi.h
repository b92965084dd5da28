// Digests of request payloads.
//
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace cloudapi {

// The SHA-256 digest of `data` as 64 lower-case hexadecimal characters.
std::string HashHex(std::string_view data);

}  // namespace cloudapi
