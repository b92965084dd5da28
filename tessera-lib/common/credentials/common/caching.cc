#include "common/credentials/common/caching.h"

#include <mutex>

#include "basis/logp/global.h"

namespace credcommon {

CachingProvider::CachingProvider(std::string_view logger_name, kit::Duration window, kit::Clock& clock)
    : log_(logp::NewLogger(logger_name)), window_(window), clock_(clock) {}

std::optional<Value> CachingProvider::TryRetrieveLocked() const {
  if (expiry_.IsExpired(clock_.WallNow()) || !cached_.IsReady()) return std::nullopt;
  return cached_;
}

kit::Result<Value> CachingProvider::Retrieve() {
  {
    std::shared_lock lock(mu_);
    if (auto v = TryRetrieveLocked()) return *v;
  }
  std::unique_lock lock(mu_);
  // Another caller may have fetched while this one waited for the lock.
  if (auto v = TryRetrieveLocked()) return *v;
  log_.Info("retrieve credentials started");
  kit::Result<Fetched> got = Fetch();
  if (!got) {
    log_.Info("retrieve credentials finished");
    return got.error();
  }
  expiry_ = got->expiry;
  cached_ = got->value;
  log_.Info("retrieve credentials finished");
  return cached_;
}

void CachingProvider::Clean() {
  std::unique_lock lock(mu_);
  cached_ = Value{};
}

Fetched CachingProvider::Cached() const {
  std::shared_lock lock(mu_);
  return Fetched{cached_, expiry_};
}

Fetched CachingProvider::Accept(Value value, const typeconv::Time& expired, std::string_view prefix) const {
  log_.Infof("{}ExpiredTime is: {}, ExpiryWindow is: {}", prefix, expired.String(),
             kit::FormatDuration(window_));
  Fetched f{std::move(value), {}};
  f.expiry.SetExpiration(expired.ToSys(), window_);
  return f;
}

}  // namespace credcommon
