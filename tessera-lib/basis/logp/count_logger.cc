#include "basis/logp/count_logger.h"

namespace logp {

namespace {

uint64_t Magnitude(int64_t n) {
  if (n == 0) return 1;
  // Negating INT64_MIN overflows; go through unsigned arithmetic instead.
  return n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
}

}  // namespace

CountLogger::CountLogger(const AlarmLogger& alarm_logger, int64_t trigger_value)
    : AlarmCallbacks(alarm_logger),
      logger_(alarm_logger.GetOriLogger()),
      trigger_(Magnitude(trigger_value)),
      counts_(std::make_shared<Counts>()) {}

}  // namespace logp
