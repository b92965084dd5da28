// Map iteration for the encoder, in key order when SortMapKeys is set.
//
// IteratorStart walks the map once and, with SortMapKeys (0x1), prepares
// one MapPair per entry (the key's text and the value's address) and sorts
// them by key text in ascending byte order (a text that is a prefix of
// another comes first). The current entry is then It.Key / It.Value:
//   - sorted: It.Key points to the current MapPair (its first two words are
//     the key text's pointer and length, see MapPair::Key()), It.Value to
//     the entry's value;
//   - unsorted (ki < 0): It.Key / It.Value point into the map, in the map's
//     own order.
// Both are null once the walk is done.
//
// Iterators come from a process-wide pool (safe from any thread); a taken
// iterator belongs to one encoding until IteratorStop. The map must not be
// modified while it is iterated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/internal/rt/type.h"
#include "kit/result.h"

namespace brisa::alg {

// One map entry prepared for sorting. Pairs never move once made (the sort
// orders pointers), so `kp` may point into the pair's own room `m` (integer
// keys) or its `owned` text (text-form keys).
struct MapPair {
  const char* kp = nullptr;  // key text
  int64_t kn = 0;
  void* v = nullptr;  // the entry's value in the map
  char m[32];         // room for an integer key's decimal text
  std::string owned;  // a text-form key's text

  std::string_view Key() const { return {kp, static_cast<size_t>(kn)}; }
};

struct MapIterator {
  rt::MapIterator It;           // current key and value pointers first
  std::vector<MapPair> kv;      // pairs, in the map's order
  std::vector<MapPair*> order;  // pairs, sorted
  int64_t ki = 0;               // -1: the map's own order; else the next pair's index
  const rt::MapTypeRecord* type = nullptr;
};

// Starts iterating `map` (the address of a map value of type map_type).
// With SortMapKeys the key texts are: strings themselves; integers in
// decimal; bools "true"/"false"; floats as the encoder writes them (NaN and
// infinite keys fail with the float error); types offering the text form
// (or pointers to such) their MarshalText result (an absent pointer: "").
// Any other key kind fails with an unsupported-type error. On error the
// iterator has gone back to the pool.
kit::Result<MapIterator*> IteratorStart(const rt::TypeRecord* map_type, const void* map, uint64_t opts);
// Advances to the next entry; at the end It.Key and It.Value are null.
void IteratorNext(MapIterator* it);
// Gives the iterator back to the pool.
void IteratorStop(MapIterator* it);

// Sorts pairs by key text (three-way radix quicksort with a heap-sort
// fallback and insertion sort for short ranges). Exposed for tests.
void SortPairs(MapPair** pairs, size_t n);

}  // namespace brisa::alg
