// The cache shared by the providers of temporary keys (assume-role,
// instance role, container instance, cluster observability role).
//
// A provider derives from CachingProvider and supplies Fetch. Retrieve
// serves the cached keys while they are ready and not expired; otherwise it
// takes the write lock, looks at the cache once more (a caller that waited
// for the lock finds the keys another caller just fetched) and fetches. So
// callers that miss together cause one fetch, not one each: after a refusal
// by the service (Clean) a burst of requests does not become a burst of
// fetches.
//
// Thread safety: Retrieve, Clean and Cached may be called from any thread.
// Fetch runs with the write lock held, one at a time per provider.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "basis/logp/logger.h"
#include "basis/typeconv/time.h"
#include "common/credentials/common/provider.h"
#include "kit/duration.h"
#include "kit/timer.h"

namespace credcommon {

// Temporary keys and the instant they stop being used.
struct Fetched {
  Value value;
  Expiry expiry;
};

class CachingProvider : public Provider {
 public:
  CachingProvider(const CachingProvider&) = delete;
  CachingProvider& operator=(const CachingProvider&) = delete;

  kit::Result<Value> Retrieve() final;
  // Clears the cached value; the expiry stays.
  void Clean() final;

  // The cached value and expiry as they are now.
  Fetched Cached() const;

  kit::Duration ExpiryWindow() const { return window_; }

 protected:
  // `logger_name` names the provider's logger; `window` is how long before
  // their stated expiry keys count as expired; `clock` (wall time) decides
  // expiry and must outlive the provider.
  CachingProvider(std::string_view logger_name, kit::Duration window, kit::Clock& clock);

  // Fetches new keys; called with the write lock held. A failure is
  // returned to the caller of Retrieve and leaves the cache as it was.
  virtual kit::Result<Fetched> Fetch() = 0;

  // The result of a successful fetch of `value` valid until `expired`: logs
  // "<prefix>ExpiredTime is: ..., ExpiryWindow is: ..." and sets the expiry
  // `ExpiryWindow()` before `expired`.
  Fetched Accept(Value value, const typeconv::Time& expired, std::string_view prefix = {}) const;

  const logp::Logger& log() const { return log_; }
  kit::Clock& clock() const { return clock_; }

 private:
  // The cached value when it may be used; the caller holds mu_.
  std::optional<Value> TryRetrieveLocked() const;

  mutable std::shared_mutex mu_;
  Expiry expiry_;  // guarded by mu_
  Value cached_;   // guarded by mu_
  logp::Logger log_;
  const kit::Duration window_;
  kit::Clock& clock_;
};

}  // namespace credcommon
