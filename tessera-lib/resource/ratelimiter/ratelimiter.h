// Token-bucket rate limiters by name.
//
// A RateLimiter admits n tokens (bytes read, bytes sent) when its bucket
// holds them: the bucket refills at `limit` tokens per second up to `burst`
// and is full when made. What happens to a request the bucket cannot cover
// depends on the policy:
//   "rate_limiter_discard"  refused at once (Allow is false)
//   "rate_limiter_block"    waits, asking again every 100 ms, for at most
//                           the wait time; refused if it runs out
//   anything else           admitted all the same (Allow is true)
// A request of more than `burst` tokens can never be covered.
//
// The agent's table by name (resource::QuotaState::rate_limiters) is empty
// until the quota's start-up (resource::InitQuota) fills it, before any
// reader exists, then only read, without a lock. AllowRequest admits
// everything for a name that has no limiter.
//
// Thread safety: each limiter guards its bucket with its own mutex, so any
// number of tasks may call Allow on one limiter at once; a blocked Allow
// holds no lock while it waits. The clock must outlive the limiter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/context.h"
#include "kit/duration.h"
#include "kit/timer.h"

namespace ratelimiter {

inline constexpr std::string_view kPolicyDiscard = "rate_limiter_discard";
inline constexpr std::string_view kPolicyBlock = "rate_limiter_block";

// How long a blocked request waits between two asks.
inline constexpr kit::Duration kBlockRetryInterval = std::chrono::milliseconds(100);

// How a WaitAndTake ended.
enum class WaitOutcome {
  kTaken,     // the tokens were taken
  kTimedOut,  // the wait ran out; nothing was taken
  kStopped,   // the stop context ended first; nothing was taken
};

class RateLimiter {
 public:
  // A full bucket of `burst` tokens refilling at `limit` tokens per second.
  // `wait_timeout` bounds the wait of the block policy and must be positive
  // when the policy is "rate_limiter_block".
  RateLimiter(double limit, int64_t burst, std::string policy, kit::Duration wait_timeout,
              kit::Clock& clock = kit::SystemClock());

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Whether a request of n tokens may go ahead now, by the policy above.
  // Blocks the caller for at most about the wait time plus one retry
  // interval under the block policy.
  bool Allow(int64_t n);

  // Takes n tokens if the bucket, refilled up to now, holds them; never
  // waits. A request of n <= 0 tokens always succeeds.
  bool TakeNow(int64_t n);
  // Takes n tokens as soon as the bucket holds them, asking at once and then
  // every `retry` until `max_wait` has passed or `stop` has ended, whichever
  // comes first; a stop that ended before the call ends the wait after the
  // first ask. Holds no lock while it waits.
  WaitOutcome WaitAndTake(int64_t n, kit::Duration max_wait, kit::Duration retry,
                          const kit::Context& stop = kit::Background());

  double limit() const { return limit_; }
  int64_t burst() const { return burst_; }
  const std::string& policy() const { return policy_; }

 private:
  const double limit_;
  const int64_t burst_;
  const std::string policy_;
  const kit::Duration wait_timeout_;
  kit::Clock& clock_;

  std::mutex mu_;
  double tokens_;        // guarded by mu_
  kit::TimePoint last_;  // guarded by mu_: when tokens_ was last brought up to date
};

// A limiter as the configuration describes it, on the system clock.
std::shared_ptr<RateLimiter> NewRateLimiter(double limit, int64_t burst, std::string policy,
                                            kit::Duration wait_timeout);

using RateLimiterMap = std::map<std::string, std::shared_ptr<RateLimiter>, std::less<>>;

// Looks `name` up in `limiters`: true when there is no limiter of that
// name, otherwise that limiter's Allow(n).
bool AllowRequest(const RateLimiterMap& limiters, std::string_view name, int64_t n);

}  // namespace ratelimiter
