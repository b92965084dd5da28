#include "common/config.h"

namespace common {

// The defaults live in the member initialisers of the records, so a
// value-initialised record is the default configuration. Keeping one
// function as the entry point lets callers stay independent of that choice.
Config NewDefaultConfig() { return Config{}; }

Config GlobalConfig = NewDefaultConfig();

void InitGlobalConfig() { GlobalConfig = NewDefaultConfig(); }

}  // namespace common
