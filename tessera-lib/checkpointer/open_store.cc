// The agent's store, opened from its settings.
#include <memory>
#include <utility>

#include "checkpointer/checkpointer.h"
#include "common/config.h"

namespace checkpointer {

// Turns the agent's settings into Options and opens the store, handing a failure of
// Checkpointer::Open on to the caller.
kit::Result<std::unique_ptr<Checkpointer>> OpenStore(const std::string& data_dir, osenv::Env& env,
                                                     const common::Checkpointer& settings) {
  Options opts;
  opts.data_dir = data_dir;
  opts.env = &env;
  opts.config = settings;
  // Reads LimitThreshold through the reference at each call, so `settings` must live as long as
  // the callback is used.
  opts.limit_threshold = [&settings] { return settings.LimitThreshold; };
  kit::Result<std::unique_ptr<Checkpointer>> cp = Checkpointer::Open(std::move(opts));
  if (!cp) return cp.error();
  return cp;
}

}  // namespace checkpointer
