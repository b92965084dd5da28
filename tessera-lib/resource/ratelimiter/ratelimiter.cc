/*
 * Admits or refuses requests against a token bucket that no background task refills: TakeNow
 * credits the time elapsed since the last refill, then takes all n tokens or none. Allow consults
 * the policy only after TakeNow fails, and the block policy repeats TakeNow between naps through
 * WaitAndTake. Waiters form no queue, so a small request can overtake a larger one that is still
 * waiting.
 */
#include "resource/ratelimiter/ratelimiter.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace ratelimiter {

RateLimiter::RateLimiter(double limit, int64_t burst, std::string policy, kit::Duration wait_timeout, kit::Clock& clock)
    : limit_(limit),
      burst_(burst),
      policy_(std::move(policy)),
      wait_timeout_(wait_timeout),
      clock_(clock),
      tokens_(static_cast<double>(burst)),
      last_(clock.Now()) {}

bool RateLimiter::TakeNow(int64_t n) {
  if (n <= 0) return true;
  if (n > burst_) return false;
  std::lock_guard<std::mutex> lock(mu_);
  const kit::TimePoint now = clock_.Now();
  // If the clock has not moved forward, last_ stays put, so no time span is credited twice.
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    // With limit 100, an empty bucket holds 50 tokens after 500 ms; the fraction is kept, so
    // frequent asks lose nothing.
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * limit_);
    last_ = now;
  }
  const double want = static_cast<double>(n);
  if (tokens_ < want) return false;
  tokens_ -= want;
  return true;
}

bool RateLimiter::Allow(int64_t n) {
  if (TakeNow(n)) return true;
  if (policy_ == kPolicyDiscard) return false;
  if (policy_ != kPolicyBlock) return true;
  return WaitAndTake(n, wait_timeout_, kBlockRetryInterval) == WaitOutcome::kTaken;
}

WaitOutcome RateLimiter::WaitAndTake(int64_t n, kit::Duration max_wait, kit::Duration retry, const kit::Context& stop) {
  if (TakeNow(n)) return WaitOutcome::kTaken;
  if (kit::Error err = stop.Err()) return WaitOutcome::kStopped;
  kit::Timer deadline = kit::NewTimer(max_wait, clock_);
  kit::Timer nap = kit::NewTimer(retry, clock_);
  for (;;) {
    bool stopped = false;
    kit::Select(kit::RecvCase(nap.C()), kit::RecvCase(stop.Done(), [&] { stopped = true; }));
    if (stopped) {
      nap.Stop();
      deadline.Stop();
      return WaitOutcome::kStopped;
    }
    // Polled only after a nap, so a wait can overrun by up to one retry. Checked before TakeNow:
    // once the deadline has fired, the request is refused even if the bucket now covers it.
    if (deadline.C().TryRecv()) return WaitOutcome::kTimedOut;
    if (TakeNow(n)) {
      deadline.Stop();
      return WaitOutcome::kTaken;
    }
    nap.Reset(retry);
  }
}

std::shared_ptr<RateLimiter> NewRateLimiter(double limit, int64_t burst, std::string policy,
                                            kit::Duration wait_timeout) {
  return std::make_shared<RateLimiter>(limit, burst, std::move(policy), wait_timeout);
}

bool AllowRequest(const RateLimiterMap& limiters, std::string_view name, int64_t n) {
  auto it = limiters.find(name);
  // A null entry admits everything, just like a missing name.
  if (it == limiters.end() || !it->second) return true;
  return it->second->Allow(n);
}

}  // namespace ratelimiter
