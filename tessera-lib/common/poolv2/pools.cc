#include "common/poolv2/pools.h"

#include "kit/forever.h"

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

// Built during static initialisation; no static initialiser borrows from
// them.
kit::Forever<Pool<StringMap>> string_maps(NewMap<StringMap>, nullptr, Emptied<StringMap>);
kit::Forever<Pool<InterfaceMap>> interface_maps(NewMap<InterfaceMap>, nullptr, Emptied<InterfaceMap>);
kit::Forever<Pool<StringSlice>> string_slices(NewSlice, nullptr, Emptied<StringSlice>);

}  // namespace

Pool<StringMap>& StringMapPool = string_maps.value;
Pool<InterfaceMap>& InterfaceMapPool = interface_maps.value;
Pool<StringSlice>& StringSlicePool = string_slices.value;

}  // namespace poolv2
