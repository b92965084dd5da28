// The fatal stop of the log input's components (a second stop of a task,
// the "panic" state policy, a watcher that cannot be made): the given stop
// when one was passed in (tests record it and go on), else agentexit::Fatal.
#pragma once

#include <functional>
#include <string_view>

namespace loginput {

using FatalFunc = std::function<void(std::string_view)>;

// Returns only when `fatal` is set and returns.
void FatalStop(const FatalFunc& fatal, std::string_view message);

}  // namespace loginput
