// The pattern engine's working buffers for processors that match user
// patterns on the hot path: an offset vector and a list of captured texts.
//
// One set per thread, shared by every processor that runs on it: processor
// calls on one thread never overlap, and calls on other threads use their
// own set. A caller leaves `texts` empty when it returns (its capacity
// stays for the next record).
#pragma once

#include <string>
#include <vector>

#include "regex/regex.h"

namespace procutil {

struct RegexScratch {
  std::vector<int> indices = regex::NewTemporaryIndices();
  std::vector<std::string> texts;
};

// The calling thread's set.
RegexScratch& ThreadRegexScratch();

}  // namespace procutil
