/*
 * Keeps the current Unix time in a shared atomic that a background task refreshes on a one-second
 * tick, so the stored value can lag the clock by about a second.
 */
#include "lib/fasttime/fasttime.h"

#include <mutex>
#include <stop_token>

#include "kit/chan.h"
#include "kit/tasks.h"

namespace fasttime {

uint64_t UnixSeconds(kit::WallTime t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Times before 1970 become 0; a negative count cast to unsigned would turn into a huge number.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

void Init(kit::Clock& clock) {
  static std::once_flag once;
  std::call_once(once, [&clock] {
    // Stored before the task starts, so the value is set by the time Init returns.
    detail::current.store(UnixSeconds(clock.WallNow()), std::memory_order_relaxed);
    kit::Ticker tick = kit::NewTicker(std::chrono::seconds(1), clock);
    kit::Go("metric/fasttime", [&clock, tick](std::stop_token stop) {
      kit::Chan<kit::Unit> stopped = kit::MakeChan<kit::Unit>(0);
      // A stop request closes the channel and so wakes the Select below without waiting for the
      // next tick.
      std::stop_callback close_on_stop(stop, [stopped] { stopped.Close(); });
      while (!stop.stop_requested()) {
        kit::Select(
            kit::RecvCase(tick.C(),
                          [&clock] { detail::current.store(UnixSeconds(clock.WallNow()), std::memory_order_relaxed); }),
            kit::RecvCase(stopped));
      }
      tick.Stop();
    });
  });
}

}  // namespace fasttime
