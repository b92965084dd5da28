// Reading back the lines a logger wrote (logp::EncodeLine): time, level,
// [name], caller, message and fields, separated by tabs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The columns of a log line, split at tabs (empty columns kept).
inline std::vector<std::string> LogColumns(std::string_view line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    out.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return out;
}

}  // namespace testsupport
