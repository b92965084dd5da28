/*
 * Holds IP addresses as raw bytes with a length, reads them from text, writes them as canonical
 * text and picks the first usable one from a list. An IPv6 address that wraps an IPv4 one counts
 * as IPv4 here, both in String and in the family tests. PreferredFamily chooses a family from the
 * machine's interfaces, and FirstValidIP returns the first non-loopback address of the family it
 * is given.
 */
#include "common/host/ip.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace host {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const IPAddr& ip) {
  if (ip.len != 16) return false;
  for (size_t i = 0; i < kV4InV6Prefix.size(); ++i) {
    if (ip.bytes[i] != kV4InV6Prefix[i]) return false;
  }
  return true;
}

// The four IPv4 bytes of an address that has an IPv4 form.
const uint8_t* V4Bytes(const IPAddr& ip) { return ip.len == 4 ? ip.bytes.data() : ip.bytes.data() + 12; }

// 2001:db8:0:0:0:0:0:5 is written "2001:db8::5": the longest zero run starts at group 2 and has
// length 5.
std::string FormatV6(const std::array<uint8_t, 16>& b) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // Longest run of zero groups; a single zero group is written out.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly longer, so of two equal runs the first is shortened.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Stops on the run's last group, as the loop's own step moves past it: from 2 with length 5,
      // i becomes 6, then 7.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
  }
  return out;
}

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  ip.len = 4;
  return ip;
}

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& b) {
  IPAddr ip;
  ip.bytes = b;
  ip.len = 16;
  return ip;
}

bool IPAddr::HasIPv4Form() const { return len == 4 || IsMapped(*this); }

bool IPAddr::IsLoopback() const {
  if (HasIPv4Form()) return V4Bytes(*this)[0] == 127;
  if (len != 16) return false;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string IPAddr::String() const {
  if (len == 0) return "<nil>";
  if (HasIPv4Form()) {
    const uint8_t* v4 = V4Bytes(*this);
    return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  return FormatV6(bytes);
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string; addresses are short, so anything
  // longer than the longest IPv6 text is refused up front.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
  // Room for 45 characters and the terminator.
  char buf[46];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  IPAddr ip;
  if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) {
    ip.len = 16;
    return ip;
  }
  return std::nullopt;
}

namespace {

bool Suits(const IPAddr& ip, int family) {
  if (ip.IsLoopback()) return false;
  return family == kFamilyIPv4 ? ip.HasIPv4Form() : !ip.HasIPv4Form();
}

kit::Error NoValidIP(int family) { return kit::Errorf("get valid IPv{} address fail", family == kFamilyIPv4 ? 4 : 6); }

}  // namespace

kit::Result<std::string> FirstValidIP(const std::vector<IPAddr>& addrs, int family) {
  for (const auto& ip : addrs) {
    if (Suits(ip, family)) return ip.String();
  }
  return NoValidIP(family);
}

kit::Result<std::string> FirstValidIP(const std::vector<InterfaceAddr>& addrs, int family) {
  for (const auto& a : addrs) {
    if (a.ip && Suits(*a.ip, family)) return a.ip->String();
  }
  return NoValidIP(family);
}

// An empty list, or one with loopback alone, gives IPv6.
int PreferredFamily(const std::vector<InterfaceAddr>& addrs) {
  for (const auto& a : addrs) {
    if (a.ip && a.ip->HasIPv4Form() && !a.ip->IsLoopback()) return kFamilyIPv4;
  }
  return kFamilyIPv6;
}

}  // namespace host
