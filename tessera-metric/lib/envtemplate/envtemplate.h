// %{NAME} references in the process environment, expanded once at start.
//
// Init takes a snapshot of the environment and expands every value against
// it, pass after pass, so that chains (A=%{B}, B=x) resolve and cycles stop.
// A reference to a name the environment lacks leaves that value raw and
// logs a warning naming the variable, never its value: an unused variable
// must not stop the agent, and values may be secrets.
//
// Expansion: "%{" up to the next "}" names a variable; a name that does not
// match [a-zA-Z_][a-zA-Z0-9_\-.]* is kept as written, as is an unclosed
// "%{".
//
// Init belongs to start-up; afterwards the table is only read, from any
// thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"

namespace envtemplate {

using Table = std::map<std::string, std::string, std::less<>>;

// Expands the references of `text` against `table`; a well-formed name
// missing from the table fails with "missing \"NAME\" env var".
kit::Result<std::string> Expand(const Table& table, std::string_view text);

// Builds the expanded table of environment entries ("NAME=value"; an entry
// without "=" has an empty value; later entries replace earlier ones).
// `warn` is told each variable whose value was kept raw, with the error.
Table NewTable(const std::vector<std::string>& entries,
               const std::function<void(const std::string& name, const kit::Error& err)>& warn);

// Snapshots the process environment and logs through the library logger.
// The first call wins.
void Init();

// The expanded value of a variable, after Init.
std::optional<std::string> LookupEnv(std::string_view name);
// A text expanded against the table, after Init.
kit::Result<std::string> ReplaceString(std::string_view text);

}  // namespace envtemplate
