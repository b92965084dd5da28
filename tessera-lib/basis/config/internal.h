// Helpers shared by the configuration tree's source files. Not for use
// outside this package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/config/config.h"

namespace config::internal {

// Splits a dotted name; an empty name gives no segments, an empty segment
// ("a..b") is an error.
kit::Result<std::vector<std::string>> SplitPath(std::string_view name);
// base + "." + name, leaving out the dot when either is empty.
std::string JoinPath(std::string_view base, std::string_view name);
// A list index written as a path segment.
std::optional<size_t> ParseIndex(std::string_view seg);

kit::Error Mismatch(const Value& have, std::string_view want, std::string_view path);
kit::Error Missing(std::string path);

// The texts a flag accepts when it is written as a string.
std::optional<bool> ParseBoolText(std::string_view s);

// Conversions of a resolved value; errors name `path`.
kit::Result<bool> ToBool(const Value& v, std::string_view path);
kit::Result<int64_t> ToInt(const Value& v, std::string_view path);
kit::Result<uint64_t> ToUint(const Value& v, std::string_view path);
kit::Result<double> ToFloat(const Value& v, std::string_view path);
kit::Result<std::string> ToText(const Value& v, std::string_view path);

}  // namespace config::internal
