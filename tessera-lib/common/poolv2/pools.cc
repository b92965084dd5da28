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

// Made in this order, ahead of ordinary static objects, so that any code
// running at process start may already use them.
__attribute__((init_priority(202))) Pool<StringMap> StringMapPool(NewMap<StringMap>, nullptr, Emptied<StringMap>);
__attribute__((init_priority(202))) Pool<InterfaceMap> InterfaceMapPool(NewMap<InterfaceMap>, nullptr,
                                                                        Emptied<InterfaceMap>);
__attribute__((init_priority(202))) Pool<StringSlice> StringSlicePool(NewSlice, nullptr, Emptied<StringSlice>);

}  // namespace poolv2
