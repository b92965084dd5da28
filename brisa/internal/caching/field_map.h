// FieldMap: a record's JSON field names hashed for the machine-code
// decoder, which looks a key up first exactly (Get) and then without
// regard to case (GetCaseInsensitive).
//
// A table is filled with Set before it is published to generated code and
// only read afterwards; reads need no lock. Not safe for Set concurrent with
// anything else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brisa::caching {

// The string hash of field tables: fixed within the process, never stored
// anywhere. Machine-code decoders compute it inline, so it is spelled out:
// h = n * kStrHashMul; then for every 8 bytes w (little-endian) and for the
// 1 to 7 bytes left (zero-extended), h = (h ^ w) * kStrHashMul, h ^= h >> 29.
inline constexpr uint64_t kStrHashMul = 0x9E3779B97F4A7C15;
uint64_t StrHash(std::string_view s);
// StrHash with 0 taken as 1: 0 marks an empty slot.
uint64_t KeyHash(std::string_view s);

struct FieldEntry {
  int64_t ID = 0;
  std::string Name;
  uint64_t Hash = 0;  // KeyHash(Name); 0: empty slot
};

class FieldMap {
 public:
  // A table for `fields` fields: 2 * fields slots, all empty.
  explicit FieldMap(size_t fields);

  // Enters a field under its exact name and its lower-case name (the
  // lower-case entry keeps the smallest index). Names are not checked for
  // duplicates.
  void Set(std::string_view name, int64_t i);
  // The index of the field named exactly `name`, or -1.
  int64_t Get(std::string_view name) const;
  // The smallest index among the fields whose lower-case name equals the
  // lower-case form of `name`, or -1.
  int64_t GetCaseInsensitive(std::string_view name) const;
  // The i-th slot.
  const FieldEntry& At(size_t i) const { return b_[i]; }

  uint64_t N() const { return b_.size(); }

  // The slot where the probe for a name of hash h starts among n slots:
  // the low 32 bits of h scaled to n, (uint32(h) * n) >> 32 (no division,
  // so that generated code computes it cheaply too).
  static size_t Home(uint64_t h, size_t n);

 private:
  std::vector<FieldEntry> b_;
  std::unordered_map<std::string, int64_t> m_;
};

}  // namespace brisa::caching
