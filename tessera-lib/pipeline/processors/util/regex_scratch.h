// The pattern engine's working buffers for processors that match user
// patterns on the hot path: an offset vector and lists of captured texts,
// as copies or as views into the matched value.
//
// One set per thread, shared by every processor that runs on it: processor
// calls on one thread never overlap, and calls on other threads use their
// own set. A caller leaves `texts` and `views` empty when it returns (their
// capacity stays for the next record).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "regex/regex.h"

namespace procutil {

struct RegexScratch {
  std::vector<int> indices = regex::NewTemporaryIndices();
  std::vector<std::string> texts;
  std::vector<std::string_view> views;
};

// The calling thread's set.
RegexScratch& ThreadRegexScratch();

}  // namespace procutil
