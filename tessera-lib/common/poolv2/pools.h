// The process-wide pools of the log-service client: header maps, query maps,
// JSON body maps and the key=value pieces of query strings. They are made
// during static initialisation (no static initialiser borrows from them)
// and never destroyed.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "brisa/value.h"
#include "common/poolv2/pool.h"

namespace poolv2 {

using StringMap = std::unordered_map<std::string, std::string>;
using InterfaceMap = std::unordered_map<std::string, brisa::Value>;
using StringSlice = std::vector<std::string>;

// Room for this many entries in a new map or list.
inline constexpr size_t kInitialRoom = 10;

// New maps have room for 10 entries; a map given back is emptied in place.
extern Pool<StringMap>& StringMapPool;
extern Pool<InterfaceMap>& InterfaceMapPool;
// New lists have capacity 10; a list given back is emptied (its strings
// freed) and keeps its capacity.
extern Pool<StringSlice>& StringSlicePool;

}  // namespace poolv2
