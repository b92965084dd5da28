#include "common/config.h"

#include <utility>

namespace common {

// The defaults live in the member initialisers of the records, so a
// value-initialised record is the default configuration. Keeping one
// function as the entry point lets callers stay independent of that choice.
Config NewDefaultConfig() { return Config{}; }

const Config& BuiltInDefaults() {
  // Never destroyed: tasks still running at exit may read it.
  static const Config* defaults = new Config(NewDefaultConfig());
  return *defaults;
}

// Code elsewhere reads the built-in defaults while the process starts (the
// quill output's back-off, for one), possibly from its own static
// initialisers. Across translation units their order is unspecified, so the
// record is placed in an earlier initialisation priority than ordinary
// statics; NewDefaultConfig depends on nothing that needs initialising.
#if defined(__GNUC__)
__attribute__((init_priority(200)))
#endif
Config GlobalConfig = NewDefaultConfig();

void InitGlobalConfig() { GlobalConfig = NewDefaultConfig(); }

kit::Error UnpackConfig(const config::C& tree, Config* cfg) {
  Config next = *cfg;
  if (kit::Error err = tree.Unpack(next)) return err;
  *cfg = std::move(next);
  return {};
}

}  // namespace common
