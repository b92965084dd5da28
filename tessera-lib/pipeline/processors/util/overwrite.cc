#include "pipeline/processors/util/overwrite.h"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace procutil {

namespace {

const std::string& KeyOf(const proto::LogContent& c) { return c.Key; }
const std::string& KeyOf(const proto::LogContent* c) { return c->Key; }

// The scratch state of one call, one set per thread; it keeps its room, so
// that checking a steady stream of records allocates nothing.
struct Scratch {
  // An open-addressing table of positions in the list being checked, each
  // plus one (0: a free slot): per key the position of its last entry. Its
  // size is a power of two at least twice the list's length; every slot is
  // free between calls.
  std::vector<uint32_t> slots;
  // Per position: the slot of its key.
  std::vector<uint32_t> slot_of;
};

// A hash of a key eight bytes at a time: keys are short, and the
// library's byte-wise hash costs more than the rest of the check.
size_t HashKey(std::string_view key) {
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull;
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  for (size_t i = 0; i < n; ++i) tail |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
  return static_cast<size_t>(h ^ (h >> 29));
}

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

}  // namespace

kit::Error AllowOverwriteKeys::Validate() { return {}; }

size_t AllowOverwriteKeys::LastSize() {
  size_t n = 0;
  for (uint32_t slot : ThreadScratch().slots) n += slot != 0;
  return n;
}

namespace {

// Lists of at most this many entries are checked pair by pair: cheaper than
// hashing every key.
constexpr size_t kPairwiseMax = 16;

// A key's length and its first and last bytes: keys that differ here differ.
uint64_t KeyPrint(const std::string& key) {
  if (key.empty()) return 0;
  return static_cast<uint64_t>(key.size()) | static_cast<uint64_t>(static_cast<unsigned char>(key.front())) << 48 |
         static_cast<uint64_t>(static_cast<unsigned char>(key.back())) << 56;
}

// The pairwise check of a short list (see Check). The keys' prints settle
// nearly every pair without reading the keys again: a 256-bit filter of the
// prints seen so far clears most entries at once; for the others one pass
// without branches marks the earlier entries of the same print, and only
// those are compared.
template <class T>
kit::Error CheckPairwise(std::vector<T>& contents, bool allow_overwrite) {
  const size_t n = contents.size();
  uint64_t prints[kPairwiseMax];
  uint64_t seen[4] = {0, 0, 0, 0};
  uint32_t superseded = 0;  // bit i: a later entry has the key of entry i
  for (size_t i = 0; i < n; ++i) {
    const uint64_t print = KeyPrint(KeyOf(contents[i]));
    prints[i] = print;
    const uint64_t bucket = (print * 0x9E3779B97F4A7C15ull) >> 56;
    const uint64_t bit = uint64_t{1} << (bucket & 63);
    uint64_t& word = seen[bucket >> 6];
    const bool maybe_seen = (word & bit) != 0;
    word |= bit;
    if (!maybe_seen) continue;
    uint32_t alike = 0;  // bit j: entry j has the print of entry i
    for (size_t j = 0; j < i; ++j) alike |= static_cast<uint32_t>(prints[j] == print) << j;
    for (; alike != 0; alike &= alike - 1) {
      const auto j = static_cast<size_t>(std::countr_zero(alike));
      const std::string& key = KeyOf(contents[i]);
      const std::string& earlier = KeyOf(contents[j]);
      if (earlier.size() != key.size() || std::memcmp(earlier.data(), key.data(), key.size()) != 0) continue;
      if (!allow_overwrite) return kit::Errorf("duplicate key found: {}", key);
      superseded |= uint32_t{1} << j;
    }
  }
  if (superseded == 0) return {};
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    if ((superseded >> i) & 1) continue;
    if (w != i) contents[w] = std::move(contents[i]);
    ++w;
  }
  contents.resize(w);
  return {};
}

}  // namespace

template <class T>
kit::Error AllowOverwriteKeys::Check(std::vector<T>& contents) const {
  if (SkipOverwriteKeysValidate || contents.size() < 2) return {};
  if (contents.size() <= kPairwiseMax) return CheckPairwise(contents, AllowOverwriteKeys);
  Scratch& scratch = ThreadScratch();
  std::vector<uint32_t>& slots = scratch.slots;
  std::vector<uint32_t>& slot_of = scratch.slot_of;
  const size_t n = contents.size();
  size_t size = 16;
  while (size < 2 * n) size *= 2;
  if (slots.size() < size) slots.resize(size, 0);
  const size_t mask = size - 1;
  slot_of.resize(n);
  auto free_slots = [&](size_t filled) {
    for (size_t i = 0; i < filled; ++i) slots[slot_of[i]] = 0;
  };
  bool repeated = false;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view key = KeyOf(contents[i]);
    size_t h = HashKey(key) & mask;
    while (slots[h] != 0 && KeyOf(contents[slots[h] - 1]) != key) h = (h + 1) & mask;
    if (slots[h] != 0) {
      if (!AllowOverwriteKeys) {
        kit::Error err = kit::Errorf("duplicate key found: {}", key);
        free_slots(i);
        return err;
      }
      repeated = true;
    }
    slots[h] = static_cast<uint32_t>(i + 1);
    slot_of[i] = static_cast<uint32_t>(h);
  }
  // The table holds positions, not keys: entries may move while it is read.
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    if (repeated && slots[slot_of[i]] != i + 1) continue;
    if (w != i) contents[w] = std::move(contents[i]);
    ++w;
  }
  free_slots(n);
  contents.resize(w);
  return {};
}

kit::Error AllowOverwriteKeys::CheckOverwrite(std::vector<proto::LogContent>& contents) const {
  return Check(contents);
}

kit::Error AllowOverwriteKeys::CheckOverwrite(std::vector<proto::LogContent*>& contents) const {
  return Check(contents);
}

}  // namespace procutil
