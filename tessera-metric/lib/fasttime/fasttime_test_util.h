// The library clock on a fake clock, for the library's tests: the first call
// starts the library clock on a process-wide FakeClock; Advance moves that
// clock by whole seconds and waits until the library clock shows the new
// time.
#pragma once

#include <thread>

#include "kit/timer.h"
#include "lib/fasttime/fasttime.h"

namespace fasttime {

inline kit::FakeClock& TestClock() {
  static kit::FakeClock* clock = [] {
    auto* c = new kit::FakeClock();
    Init(*c);
    return c;
  }();
  return *clock;
}

inline void Advance(std::chrono::seconds d) {
  kit::FakeClock& c = TestClock();
  c.Advance(d);
  const uint64_t want = UnixSeconds(c.WallNow());
  while (UnixTimestamp() != want) std::this_thread::yield();
}

}  // namespace fasttime
