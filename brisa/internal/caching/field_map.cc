#include "brisa/internal/caching/field_map.h"

#include <functional>

#include "brisa/internal/caching/unicode.h"

namespace brisa::caching {

uint64_t StrHash(std::string_view s) { return std::hash<std::string_view>{}(s); }

uint64_t FieldMap::Hash(std::string_view name) {
  uint64_t h = StrHash(name);
  return h == 0 ? 1 : h;  // 0 marks an empty slot
}

FieldMap::FieldMap(size_t fields) : b_(fields * 2) {}

void FieldMap::Set(std::string_view name, int64_t i) {
  uint64_t h = Hash(name);
  size_t n = b_.size();
  if (n == 0) return;
  for (size_t k = 0, p = h % n; k < n; ++k, p = (p + 1) % n) {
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
  uint64_t h = Hash(name);
  for (size_t k = 0, p = h % n; k < n; ++k, p = (p + 1) % n) {
    const FieldEntry& e = b_[p];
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
