// Zero-copy views of bytes as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace hack {

// Text that refers to the same memory as `bytes`, without a copy. The bytes
// must stay alive and unchanged while the text is in use.
inline std::string_view ToString(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::string_view ToString(std::span<const char> bytes) { return {bytes.data(), bytes.size()}; }
inline std::string_view ToString(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace hack
