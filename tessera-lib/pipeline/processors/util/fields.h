// Taking a parser's source field out of a record and adding the fields it
// parsed, as the parsing processors share them. Plain functions over the
// caller's list; safe for concurrent calls on different lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/proto/log.h"
#include "pipeline/processors/util/trim.h"

namespace procutil {

// Removes the first content whose key is `field` from `contents` (the others
// keep their order) and hands back its value; nullopt, and the list
// unchanged, when there is none.
std::optional<std::string> TakeField(std::vector<proto::LogContent>& contents, std::string_view field);

// Appends the content {key, value after `trim_values`}. Nothing is added
// for an empty key, nor for a value that trims to "" unless
// `allow_empty_values`.
void AddField(std::vector<proto::LogContent>& contents, std::string_view key, std::string_view value,
              const TrimConfig& trim_values, bool allow_empty_values);

}  // namespace procutil
