// What a detection reports, and the order it reports it in.
//
// A Match is one sensitive value found in an examined text, with copies of
// its rule's identity. Matches are shared by reference (MatchPtr) between the
// lists that hold them; a list entry may be null. Matches and lists are plain
// values: safe for concurrent reads, not for concurrent writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace io {

// One reported sensitive value.
struct Match {
  int64_t RuleID = 0;          // "rule_id"
  int32_t RuleVersion = 0;     // "rule_version"
  std::string RuleNameEN;      // "rule_name_en"
  std::string RuleNameZH;      // "rule_name_zh"
  int64_t VantrDataTagID = 0;  // "vdt_id"
  int64_t ByteStart = 0;       // "byte_start": first byte of the value in the examined text
  int64_t ByteEnd = 0;         // "byte_end": one past its last byte
  std::string Value;           // "value": a copy of those bytes
  std::string SensitiveType;   // "sensitive_type"
  int64_t Priority = 0;        // "priority"
};

using MatchPtr = std::shared_ptr<Match>;

// Whether `a` is reported before `b`: a greater priority first, then for
// equal priorities the smaller start. A null entry counts as priority -1 and
// start -1. Matches of equal priority and start have no order between them.
bool ReportedBefore(const Match* a, const Match* b);

// Matches in report order, once sorted. The sort is not stable.
struct MatchList {
  std::vector<MatchPtr> Items;

  size_t Len() const { return Items.size(); }
  bool Less(size_t i, size_t j) const { return ReportedBefore(Items[i].get(), Items[j].get()); }
  void Swap(size_t i, size_t j) { Items[i].swap(Items[j]); }
  // Puts the entries in report order.
  void Sort();
};

// A byte span [ByteStart, ByteEnd).
struct Location {
  int64_t ByteStart = 0;  // "byte_start"
  int64_t ByteEnd = 0;    // "byte_end"
};

// One key/value input of the per-field detection.
struct KV {
  std::string ID;     // "id"
  std::string Key;    // "key"
  std::string Value;  // "value"
};

// The result for one KV. Spans in both matches are relative to the start of
// the value.
struct KVMatch {
  io::KV KV;                    // "kv": the input record
  MatchPtr Match;               // "match": a match covering exactly the whole value, or null
  std::vector<MatchPtr> Inner;  // "inner": matches inside the value that don't cover all of it
};

}  // namespace io
