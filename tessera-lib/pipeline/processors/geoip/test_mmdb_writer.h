// A writer of small MaxMind DB files for tests: a binary search tree of
// 24-bit records over the networks given, the data section with their
// records, and the metadata after the "\xAB\xCD\xEFMaxMind.com" marker.
//
//   geoip::testing::MmdbWriter w(6);
//   w.Insert("1.2.3.0/24", Map({{"city", Map({{"names", Map({{"en", Text("X")}})}})}}));
//   testsupport::WriteFileText(path, w.Bytes());
//
// Values are written by the encoders below, each giving the bytes of one
// value of the data section. Networks must not overlap; in a file of
// ip_version 6, IPv4 networks are stored below ::/96.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/host/ip.h"

namespace geoip::testing {

// Data-section type numbers.
enum : int {
  kTypeText = 2,
  kTypeDouble = 3,
  kTypeUint16 = 5,
  kTypeUint32 = 6,
  kTypeMap = 7,
  kTypeUint64 = 9,
  kTypeArray = 11,
};

inline std::string BigEndian(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// The control bytes of a value of `type` and `size` (bytes, or entries of a
// map or list).
inline std::string Header(int type, size_t size) {
  std::string ext;
  int bits = 0;
  if (size < 29) {
    bits = static_cast<int>(size);
  } else if (size < 285) {
    bits = 29;
    ext = BigEndian(size - 29, 1);
  } else if (size < 65821) {
    bits = 30;
    ext = BigEndian(size - 285, 2);
  } else {
    bits = 31;
    ext = BigEndian(size - 65821, 3);
  }
  std::string out(1, static_cast<char>(((type <= 7 ? type : 0) << 5) | bits));
  if (type > 7) out.push_back(static_cast<char>(type - 7));
  return out + ext;
}

inline std::string Text(std::string_view s) { return Header(kTypeText, s.size()) + std::string(s); }
inline std::string Double(double d) { return Header(kTypeDouble, 8) + BigEndian(std::bit_cast<uint64_t>(d), 8); }
inline std::string Uint16(uint16_t v) { return Header(kTypeUint16, 2) + BigEndian(v, 2); }
inline std::string Uint32(uint32_t v) { return Header(kTypeUint32, 4) + BigEndian(v, 4); }
inline std::string Uint64(uint64_t v) { return Header(kTypeUint64, 8) + BigEndian(v, 8); }
inline std::string Map(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = Header(kTypeMap, entries.size());
  for (const auto& [key, value] : entries) out += Text(key) + value;
  return out;
}
inline std::string Array(const std::vector<std::string>& items) {
  std::string out = Header(kTypeArray, items.size());
  for (const auto& item : items) out += item;
  return out;
}

class MmdbWriter {
 public:
  explicit MmdbWriter(int ip_version) : ip_version_(ip_version), nodes_(1) {}

  // Stores `record` (an encoded value) for `network`, "<address>/<bits>".
  void Insert(std::string_view network, const std::string& record) {
    const size_t slash = network.find('/');
    const std::optional<host::IPAddr> ip = host::ParseIP(network.substr(0, slash));
    if (!ip || slash == std::string_view::npos) throw std::invalid_argument("bad network");
    int bits = std::stoi(std::string(network.substr(slash + 1)));
    std::array<uint8_t, 16> bytes{};
    if (ip->len == 4) {
      if (ip_version_ == 6) {
        std::copy_n(ip->bytes.begin(), 4, bytes.begin() + 12);
        bits += 96;
      } else {
        std::copy_n(ip->bytes.begin(), 4, bytes.begin());
      }
    } else {
      if (ip_version_ == 4) throw std::invalid_argument("IPv6 network in an IPv4 file");
      bytes = ip->bytes;
    }
    const uint32_t data = static_cast<uint32_t>(records_.size());
    records_.push_back(record);
    size_t node = 0;
    for (int i = 0; i < bits; ++i) {
      const int bit = (bytes[i / 8] >> (7 - i % 8)) & 1;
      if (i == bits - 1) {
        nodes_[node][bit] = {Kind::kData, data};
        break;
      }
      if (nodes_[node][bit].kind == Kind::kEmpty) {
        nodes_.push_back({});
        nodes_[node][bit] = {Kind::kNode, static_cast<uint32_t>(nodes_.size() - 1)};
      }
      if (nodes_[node][bit].kind != Kind::kNode) throw std::invalid_argument("overlapping networks");
      node = nodes_[node][bit].value;
    }
  }

  // The whole file.
  std::string Bytes(std::string_view database_type = "GeoIP2-City") const {
    std::string data;
    std::vector<uint32_t> offsets;
    for (const auto& record : records_) {
      offsets.push_back(static_cast<uint32_t>(data.size()));
      data += record;
    }
    const auto count = static_cast<uint32_t>(nodes_.size());
    std::string out;
    for (const auto& node : nodes_) {
      for (const Record& r : node) {
        uint32_t value = count;  // no data
        if (r.kind == Kind::kNode) value = r.value;
        if (r.kind == Kind::kData) value = count + 16 + offsets[r.value];
        out += BigEndian(value, 3);
      }
    }
    out += std::string(16, '\0');
    out += data;
    out += "\xAB\xCD\xEFMaxMind.com";
    out += Map({
        {"binary_format_major_version", Uint16(2)},
        {"binary_format_minor_version", Uint16(0)},
        {"build_epoch", Uint64(1700000000)},
        {"database_type", Text(database_type)},
        {"description", Map({{"en", Text("test database")}})},
        {"ip_version", Uint16(static_cast<uint16_t>(ip_version_))},
        {"languages", Array({Text("en"), Text("zh-CN")})},
        {"node_count", Uint32(count)},
        {"record_size", Uint16(24)},
    });
    return out;
  }

 private:
  enum class Kind { kEmpty, kNode, kData };
  struct Record {
    Kind kind = Kind::kEmpty;
    uint32_t value = 0;
  };

  const int ip_version_;
  std::vector<std::array<Record, 2>> nodes_;
  std::vector<std::string> records_;
};

}  // namespace geoip::testing
