// Ordered key/value lists.
//
// A PairList keeps key/value pairs in the order they were added (a rule's
// extra fields, for instance) and can be ordered by key. Plain values; not
// synchronised.
#pragma once

#include <string>
#include <vector>

namespace util {

struct Pair {
  std::string Key;
  std::string Value;

  friend bool operator==(const Pair&, const Pair&) = default;
};

using PairList = std::vector<Pair>;

// Byte-wise comparison of the keys.
inline bool PairKeyLess(const Pair& a, const Pair& b) { return a.Key < b.Key; }

// Orders the list by key; pairs with equal keys keep their relative order.
void SortPairList(PairList& list);

}  // namespace util
