/*
 * Folds options into one CallCtx, skipping empty functions, whose call would throw.
 */
#include "ombra/io/call.h"

namespace io {

CallCtx NewCallCtx(const std::vector<CallOption>& options) {
  CallCtx ctx;
  for (const auto& option : options) {
    if (option) option(ctx);
  }
  return ctx;
}

}  // namespace io
