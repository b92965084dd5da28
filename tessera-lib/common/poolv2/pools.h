// The pools of the log-service client's requests: header maps, query maps,
// JSON body maps and the key=value pieces of query strings. Each is a member
// of the object whose requests borrow from it (quillapi::Client).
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
Pool<StringMap> NewStringMapPool();
Pool<InterfaceMap> NewInterfaceMapPool();
// New lists have capacity 10; a list given back is emptied (its strings
// freed) and keeps its capacity.
Pool<StringSlice> NewStringSlicePool();

}  // namespace poolv2
