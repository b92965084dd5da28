// A set of unsigned integers below a bound fixed by Init, with constant-time
// insert, membership test and clear: the instruction sets of the lazy byte
// automaton's states. Stale entries left in the sparse array are harmless,
// since membership is confirmed through the dense list; clearing therefore
// touches the dense list only. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sparse {

class Set {
 public:
  Set() = default;
  explicit Set(uint32_t bound) { Init(bound); }

  // Sizes the set for members below `bound` and empties it.
  void Init(uint32_t bound) {
    sparse_.assign(bound, 0);
    dense_.clear();
    dense_.reserve(bound);
  }
  void Reset() { dense_.clear(); }
  // Adds i (below the bound) unless it is a member already.
  void Add(uint32_t i) {
    if (Has(i)) return;
    sparse_[i] = static_cast<uint32_t>(dense_.size());
    dense_.push_back(i);
  }
  bool Has(uint32_t i) const {
    const uint32_t at = sparse_[i];
    return at < dense_.size() && dense_[at] == i;
  }
  // The members in insertion order.
  const std::vector<uint32_t>& Dense() const { return dense_; }
  size_t Len() const { return dense_.size(); }

 private:
  std::vector<uint32_t> dense_;
  std::vector<uint32_t> sparse_;
};

}  // namespace sparse
