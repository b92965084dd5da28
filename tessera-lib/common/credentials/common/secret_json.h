// Decoding JSON documents that hold secrets (metadata answers, token
// files).
#pragma once

#include <string_view>

#include "brisa/api.h"
#include "kit/errors.h"

namespace credcommon {

// Decodes `text` into `v`. The decoder's own messages quote the input
// around the fault, which here may be a secret, so a failure reads only
// "invalid JSON document of <what>".
template <class T>
kit::Error UnmarshalSecret(std::string_view text, T* v, std::string_view what) {
  if (brisa::CompatConfig.Unmarshal(text, v).ok()) return {};
  return kit::Errorf("invalid JSON document of {}", what);
}

}  // namespace credcommon
