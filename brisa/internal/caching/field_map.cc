/*
 * Keeps record field names in two indexes: an open-addressed table for exact names and a map keyed
 * by lower-case name. Filling and exact lookup share the same hash, starting slot and step to the
 * next slot, so these must change together, along with generated code that computes the hash
 * inline.
 */
#include "brisa/internal/caching/field_map.h"

#include <cstring>

#include "brisa/internal/caching/unicode.h"

namespace brisa::caching {

namespace {

uint64_t Mix(uint64_t h, uint64_t w) {
  h = (h ^ w) * kStrHashMul;
  return h ^ (h >> 29);
}

}  // namespace

uint64_t StrHash(std::string_view s) {
  const size_t n = s.size();
  uint64_t h = n * kStrHashMul;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = Mix(h, w);
  }
  if (i < n) {
    uint64_t w = 0;
    // Going from the last byte down puts the first byte lowest, as a little-endian load would:
    // "ab" gives 0x6261.
    for (size_t j = n; j > i; --j) w = (w << 8) | static_cast<unsigned char>(s[j - 1]);
    h = Mix(h, w);
  }
  return h;
}

size_t FieldMap::Home(uint64_t h, size_t n) {
  // The result is always below n: with 6 slots, low bits of 0x80000000 give slot 3.
  return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(h)) * n) >> 32);
}

uint64_t KeyHash(std::string_view s) {
  const uint64_t h = StrHash(s);
  return h == 0 ? 1 : h;
}

FieldMap::FieldMap(size_t fields) : b_(fields * 2) {}

void FieldMap::Set(std::string_view name, int64_t i) {
  uint64_t h = KeyHash(name);
  size_t n = b_.size();
  if (n == 0) return;
  for (size_t k = 0, p = Home(h, n); k < n; ++k, p = (p + 1) % n) {
    FieldEntry& e = b_[p];
    if (e.Hash == 0) {
      e.ID = i;
      e.Name = std::string(name);
      e.Hash = h;
      break;
    }
  }
  auto [it, inserted] = m_.emplace(LowerCase(name), i);
  if (!inserted && i < it->second) it->second = i;
}

int64_t FieldMap::Get(std::string_view name) const {
  size_t n = b_.size();
  if (n == 0) return -1;
  uint64_t h = KeyHash(name);
  for (size_t k = 0, p = Home(h, n); k < n; ++k, p = (p + 1) % n) {
    const FieldEntry& e = b_[p];
    // Nothing is ever removed, so a gap proves the name was not entered further along.
    if (e.Hash == 0) return -1;
    if (e.Hash == h && e.Name == name) return e.ID;
  }
  return -1;
}

int64_t FieldMap::GetCaseInsensitive(std::string_view name) const {
  auto it = m_.find(LowerCase(name));
  return it == m_.end() ? -1 : it->second;
}

}  // namespace brisa::caching
