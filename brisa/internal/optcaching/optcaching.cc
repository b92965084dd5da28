/*
 * Resolves object keys to field indexes through one of three tables, picked by the number of
 * fields and their names. NewFieldLookup fills the table before handing it out, and Get changes
 * nothing in it, so lookups need no lock. Short names in the packed table go to a native routine;
 * the other lookups run here, on full Unicode-aware or plain byte comparisons.
 */
#include "brisa/internal/optcaching/optcaching.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brisa/internal/caching/unicode.h"
#include "brisa/internal/envs/envs.h"
#include "brisa/internal/native/native.h"
#include "kit/fatal.h"

namespace brisa::optcaching {
namespace {

[[noreturn]] void Fault(const char* what) { kit::Fatal(what); }

constexpr size_t kMaxShortKey = 32;
constexpr size_t kHeader = 5 * (kMaxShortKey + 1);  // 165

bool AllASCII(const std::vector<resolver::FieldMeta>& fields) {
  for (const resolver::FieldMeta& f : fields) {
    for (unsigned char c : f.Name) {
      if (c >= 0x80) return false;
    }
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

}  // namespace

std::unique_ptr<FieldLookup> NewFieldLookup(const std::vector<resolver::FieldMeta>& fields) {
  std::unique_ptr<FieldLookup> t;
  size_t n = fields.size();
  if (n <= 8) {
    t = std::make_unique<SmallFieldMap>();
  } else if (envs::UseFastMap() && n <= 128 && AllASCII(fields)) {
    t = std::make_unique<NormalFieldMap>();
  } else {
    t = std::make_unique<FallbackFieldMap>();
  }
  t->Set(fields);
  return t;
}

// ---- SmallFieldMap ----

void SmallFieldMap::Set(const std::vector<resolver::FieldMeta>& fields) {
  if (fields.size() > 8) Fault("small field map shoud use in small struct");
  keys_.clear();
  lower_keys_.clear();
  for (const resolver::FieldMeta& f : fields) {
    keys_.push_back(f.Name);
    lower_keys_.push_back(caching::LowerCase(f.Name));
  }
}

int64_t SmallFieldMap::Get(std::string_view key) const {
  // The exact pass covers all names before folding starts: with fields "ID" and "id", key "id"
  // gives 1, while "Id" matches neither exactly and gives 0, the first folded match.
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return static_cast<int64_t>(i);
  }
  std::string lower = caching::LowerCase(key);
  for (size_t i = 0; i < lower_keys_.size(); ++i) {
    if (lower_keys_[i] == lower) return static_cast<int64_t>(i);
  }
  return -1;
}

// ---- NormalFieldMap ----

void NormalFieldMap::Set(const std::vector<resolver::FieldMeta>& fields) {
  if (fields.size() < 9 || fields.size() > 128) Fault("normal field map shoud use in small struct");
  size_t count[kMaxShortKey + 1] = {};
  size_t area = 0;  // A: the sum of L + 1 over the short names
  long_keys_.clear();
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].Name;
    if (name.size() > kMaxShortKey) {
      long_keys_.push_back({name, caching::LowerCase(name), i});
      continue;
    }
    ++count[name.size()];
    area += name.size() + 1;
  }
  // Both copies of the names take `area` bytes each. Seven 2-byte and two 4-byte names give 7*3 +
  // 2*5 = 31, so the lower-case copy starts at 196 and the table ends at 227. The 32 zero bytes
  // after that are not counted in keys_len_.
  keys_len_ = 2 * area + kHeader;
  keys_.assign(keys_len_ + 32, 0);
  low_offset_ = static_cast<int64_t>(kHeader + area);

  size_t group[kMaxShortKey + 1];
  size_t off = 0;
  // Offsets are relative to the start of either copy and stored low byte first. In the same
  // example length 2 starts at 0 and length 4 at 21. The count fits its byte because Set admits at
  // most 128 fields.
  for (size_t l = 0; l <= kMaxShortKey; ++l) {
    group[l] = off;
    keys_[5 * l] = static_cast<char>(count[l]);
    for (int b = 0; b < 4; ++b) keys_[5 * l + 1 + b] = static_cast<char>((off >> (8 * b)) & 0xFF);
    off += count[l] * (l + 1);
  }
  size_t next[kMaxShortKey + 1];
  std::memcpy(next, group, sizeof(next));
  // Going in field order keeps indexes ascending within each length group. A name sits at the same
  // offset in both copies, and its index, at most 127, fits the byte after it.
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].Name;
    size_t l = name.size();
    if (l > kMaxShortKey) continue;
    std::string lower = AsciiLower(name);
    char* exact = keys_.data() + kHeader + next[l];
    char* folded = keys_.data() + low_offset_ + next[l];
    std::memcpy(exact, name.data(), l);
    exact[l] = static_cast<char>(i);
    std::memcpy(folded, lower.data(), l);
    folded[l] = static_cast<char>(i);
    next[l] += l + 1;
  }
}

int64_t NormalFieldMap::Get(std::string_view key) const {
  if (key.size() > kMaxShortKey) {
    for (const KeyEntry& e : long_keys_) {
      if (e.key == key) return static_cast<int64_t>(e.index);
    }
    std::string lower = caching::LowerCase(key);
    for (const KeyEntry& e : long_keys_) {
      // Folded long names must also equal the key in byte length.
      if (e.key.size() == key.size() && e.lower_key == lower) return static_cast<int64_t>(e.index);
    }
    return -1;
  }
  types::Text k(key);
  types::Text table(keys_.data(), static_cast<int64_t>(keys_len_));
  return native::LookupSmallKey(&k, &table, low_offset_);
}

// ---- FallbackFieldMap ----

void FallbackFieldMap::Set(const std::vector<resolver::FieldMeta>& fields) {
  oders_.clear();
  inner_.clear();
  backup_.clear();
  inner_.reserve(fields.size() * 2);
  backup_.reserve(fields.size() * 2);
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].Name;
    oders_.push_back(name);
    inner_[name] = static_cast<int64_t>(i);
    backup_.emplace(caching::LowerCase(name), static_cast<int64_t>(i));  // keeps the lowest
  }
}

int64_t FallbackFieldMap::Get(std::string_view key) const {
  auto it = inner_.find(key);
  if (it != inner_.end()) return it->second;
  auto b = backup_.find(caching::LowerCase(key));
  return b == backup_.end() ? -1 : b->second;
}

}  // namespace brisa::optcaching
