/*
 * Pairs a maker that reserves room up front with a reset that clears in place, once for each
 * pooled type.
 */
#include "common/poolv2/pools.h"

namespace poolv2 {

namespace {

template <class M>
M NewMap() {
  M m;
  m.reserve(kInitialRoom);
  return m;
}

template <class C>
C Emptied(C c) {
  c.clear();  // keeps the map's buckets and the list's capacity
  return c;
}

StringSlice NewSlice() {
  StringSlice s;
  s.reserve(kInitialRoom);
  return s;
}

}  // namespace

// Pool can be neither copied nor moved, so it is built directly in the caller's variable.
Pool<StringMap> NewStringMapPool() { return Pool<StringMap>(NewMap<StringMap>, nullptr, Emptied<StringMap>); }

Pool<InterfaceMap> NewInterfaceMapPool() {
  return Pool<InterfaceMap>(NewMap<InterfaceMap>, nullptr, Emptied<InterfaceMap>);
}

Pool<StringSlice> NewStringSlicePool() { return Pool<StringSlice>(NewSlice, nullptr, Emptied<StringSlice>); }

}  // namespace poolv2
