/*
 * Serves cached keys under a shared lock and, on a miss, lets one caller fetch for all who arrive
 * meanwhile. The first to find no Flight creates it and becomes the leader; the others wait on its
 * channel. The leader stores the outcome under the lock, detaches the Flight and then wakes the
 * waiters.
 */
#include "common/credentials/common/caching.h"

#include <mutex>

#include "basis/logp/global.h"

namespace credcommon {

CachingProvider::CachingProvider(std::string_view logger_name, kit::Duration window, kit::Clock& clock)
    : log_(logp::NewLogger(logger_name)), window_(window), clock_(clock) {}

std::optional<Value> CachingProvider::TryRetrieveLocked() const {
  // Both tests are needed: Clean empties the value but keeps the expiry, which may still lie
  // ahead.
  if (expiry_.IsExpired(clock_.WallNow()) || !cached_.IsReady()) return std::nullopt;
  return cached_;
}

kit::Result<Value> CachingProvider::RetrieveWithContext(const kit::Context& ctx) {
  {
    std::shared_lock lock(mu_);
    if (auto v = TryRetrieveLocked()) return *v;
  }
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::unique_lock lock(mu_);
    // Another caller may have fetched in between.
    if (auto v = TryRetrieveLocked()) return *v;
    if (!flight_) {
      flight_ = std::make_shared<Flight>();
      leader = true;
    }
    flight = flight_;
  }
  if (!leader) {
    kit::Error ended;
    kit::Select(kit::RecvCase(flight->done, [] {}), kit::RecvCase(ctx.Done(), [&] { ended = ctx.Err(); }));
    if (ended) return kit::Errorf("wait for credentials fail: {}", ended);
    return flight->result;
  }

  log_.Info("retrieve credentials started");
  kit::Result<Fetched> got = Fetch(ctx);
  {
    std::unique_lock lock(mu_);
    if (got) {
      expiry_ = got->expiry;
      cached_ = got->value;
      flight->result = cached_;
    } else {
      flight->result = got.error();
    }
    // Detached under the same lock that stores the keys, so a later caller finds either this
    // flight or its outcome.
    flight_.reset();
  }
  // Closed only after the result is set, because waiters read it without the lock.
  flight->done.Close();
  log_.Info("retrieve credentials finished");
  return flight->result;
}

// A running fetch is not stopped and still fills the cache when it succeeds.
void CachingProvider::Clean() {
  std::unique_lock lock(mu_);
  cached_ = Value{};
}

Fetched CachingProvider::Cached() const {
  std::shared_lock lock(mu_);
  return Fetched{cached_, expiry_};
}

Fetched CachingProvider::Accept(Value value, const typeconv::Time& expired, std::string_view prefix) const {
  log_.Infof("{}ExpiredTime is: {}, ExpiryWindow is: {}", prefix, expired.String(), kit::FormatDuration(window_));
  Fetched f{std::move(value), {}};
  f.expiry.SetExpiration(expired.ToSys(), window_);
  return f;
}

}  // namespace credcommon
