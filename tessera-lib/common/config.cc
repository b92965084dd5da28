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

kit::Error UnpackConfig(const config::C& tree, Config* cfg) {
  Config next = *cfg;
  if (kit::Error err = tree.Unpack(next)) return err;
  *cfg = std::move(next);
  return {};
}

}  // namespace common
