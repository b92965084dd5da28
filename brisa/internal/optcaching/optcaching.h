// Field lookup for the document-tree decoder: from an object key to the
// index of the record field that takes it, in the field list resolved by
// brisa/internal/resolver.
//
// Every table follows one rule: an exact match first, then a match without
// regard to case, the lowest field index winning. Three shapes exist:
//   SmallFieldMap     up to 8 fields: linear scans;
//   NormalFieldMap    9 to 128 fields with ASCII names, when
//                     BRISA_USE_FASTMAP=1: names grouped by length in one
//                     buffer, searched by a native routine;
//   FallbackFieldMap  anything else: two hash maps.
// A table is filled once (Set) before it is shared and only read afterwards:
// Get is safe from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brisa/internal/resolver/resolver.h"

namespace brisa::optcaching {

class FieldLookup {
 public:
  virtual ~FieldLookup() = default;
  // The index of the field that takes `key`, or -1.
  virtual int64_t Get(std::string_view key) const = 0;
  // Fills the table from a field list.
  virtual void Set(const std::vector<resolver::FieldMeta>& fields) = 0;
};

// The table for a resolved field list, shaped by its size and names.
std::unique_ptr<FieldLookup> NewFieldLookup(const std::vector<resolver::FieldMeta>& fields);

class SmallFieldMap : public FieldLookup {
 public:
  // More than 8 fields is a programming error and stops the process.
  void Set(const std::vector<resolver::FieldMeta>& fields) override;
  int64_t Get(std::string_view key) const override;

 private:
  std::vector<std::string> keys_;
  std::vector<std::string> lower_keys_;
};

class NormalFieldMap : public FieldLookup {
 public:
  // Fewer than 9 or more than 128 fields is a programming error and stops
  // the process.
  void Set(const std::vector<resolver::FieldMeta>& fields) override;
  int64_t Get(std::string_view key) const override;

  // Layout, for tests: 5-byte headers per name length 0..32 (count, group
  // offset), the exact names from byte 165, the lower-case ones from
  // LowOffset(); each name followed by its field index byte.
  std::string_view Keys() const { return {keys_.data(), keys_len_}; }
  int64_t LowOffset() const { return low_offset_; }

 private:
  struct KeyEntry {
    std::string key;
    std::string lower_key;
    size_t index;
  };
  std::vector<char> keys_;  // length 2A + 165, capacity 32 bytes more
  size_t keys_len_ = 0;
  std::vector<KeyEntry> long_keys_;
  int64_t low_offset_ = 0;
};

class FallbackFieldMap : public FieldLookup {
 public:
  void Set(const std::vector<resolver::FieldMeta>& fields) override;
  int64_t Get(std::string_view key) const override;

 private:
  // Looks keys up by string_view, without a string made per lookup.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  using Table = std::unordered_map<std::string, int64_t, KeyHash, std::equal_to<>>;

  std::vector<std::string> oders_;
  Table inner_;
  Table backup_;
};

}  // namespace brisa::optcaching
