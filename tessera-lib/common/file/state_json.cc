// The stored JSON form of a read state.
#include <string>
#include <string_view>

#include "brisa/api.h"
#include "common/file/state.h"

namespace file {

kit::Result<std::string> EncodeStateJSON(const State& s) { return brisa::CompatConfig.Marshal(s); }

kit::Error DecodeStateJSON(std::string_view text, State* s) { return brisa::CompatConfig.Unmarshal(text, s); }

}  // namespace file
