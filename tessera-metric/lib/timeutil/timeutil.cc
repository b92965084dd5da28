#include "lib/timeutil/timeutil.h"

#include <cstdint>
#include <random>

namespace timeutil {

kit::Duration AddJitterToDuration(kit::Duration d) {
  kit::Duration dv = d / 10;
  if (dv > std::chrono::seconds(10)) dv = std::chrono::seconds(10);
  // A fast generator per thread; the numbers need not be unpredictable.
  thread_local std::mt19937 rng{std::random_device{}()};
  const double p = static_cast<double>(static_cast<uint32_t>(rng())) / 4294967296.0;
  return d + kit::Duration(static_cast<int64_t>(p * static_cast<double>(dv.count())));
}

}  // namespace timeutil
