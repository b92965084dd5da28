// IP address values and the address picking rules of the host identity.
//
// IPAddr holds an address the way the network layer hands it out: 4 bytes for
// an IPv4 address, 16 bytes for an IPv6 address (which may still be an
// IPv4-mapped IPv6 address, ::ffff:a.b.c.d). The helpers here are pure
// functions over such values and are safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"

namespace host {

// Address families as the host functions name them: the byte length of the
// addresses they hold.
inline constexpr int kFamilyIPv4 = 4;
inline constexpr int kFamilyIPv6 = 16;

struct IPAddr {
  std::array<uint8_t, 16> bytes{};
  int len = 0;  // 4 or 16; 0 for an unset address

  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr V6(const std::array<uint8_t, 16>& b);

  // Whether the address has an IPv4 form: 4 bytes, or 16 bytes that are an
  // IPv4-mapped IPv6 address.
  bool HasIPv4Form() const;
  // 127.0.0.0/8 (in either form) or ::1.
  bool IsLoopback() const;
  // The canonical text: dotted decimal for an address with an IPv4 form,
  // compressed lower-case IPv6 text (longest run of two or more zero groups
  // shortened to "::", the first such run on a tie) otherwise.
  std::string String() const;

  friend bool operator==(const IPAddr& a, const IPAddr& b) { return a.len == b.len && a.bytes == b.bytes; }
};

// Parses the text of an IPv4 address (dotted decimal, no leading zeros) or
// of an IPv6 address (without a zone). Anything else gives nullopt.
std::optional<IPAddr> ParseIP(std::string_view text);

// One entry of a network interface's address list. Entries that are not
// address-with-mask records (link-layer entries, for instance) have no ip.
struct InterfaceAddr {
  std::string interface;
  std::optional<IPAddr> ip;
};

// The first address of `addrs` that suits `family` and is not a loopback
// address: for family 4 one with an IPv4 form, for family 16 one without.
// Fails with "get valid IPv4 address fail" or "get valid IPv6 address fail".
kit::Result<std::string> FirstValidIP(const std::vector<IPAddr>& addrs, int family);
// The same over interface entries; entries without an address are skipped.
kit::Result<std::string> FirstValidIP(const std::vector<InterfaceAddr>& addrs, int family);

// The family used for picking the host IP: 4 when some entry is a
// non-loopback address with an IPv4 form, else 16.
int PreferredFamily(const std::vector<InterfaceAddr>& addrs);

}  // namespace host
