// The cache shared by the providers of temporary keys (assume-role,
// instance role, container instance, cluster observability role).
//
// A provider derives from CachingProvider and supplies Fetch. Retrieve
// serves the cached keys while they are ready and not expired; otherwise the
// first caller fetches and the callers that miss while that fetch runs wait
// for its outcome (or for their own context to end). So callers that miss
// together cause one fetch, not one each: after a refusal by the service
// (Clean) a burst of requests does not become a burst of fetches.
//
// No lock is held while a fetch talks to the network: Clean, Cached and the
// callers that find keys in the cache never wait for a slow or silent
// service.
//
// Thread safety: Retrieve, RetrieveWithContext, Clean and Cached may be
// called from any thread. Fetch runs one at a time per provider, without
// the lock.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "basis/logp/logger.h"
#include "typeconv/time.h"
#include "common/credentials/common/provider.h"
#include "kit/chan.h"
#include "kit/context.h"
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

  kit::Result<Value> Retrieve() final { return RetrieveWithContext(kit::Background()); }
  // Waits for a fetch (its own or another caller's) at most until ctx is
  // done; the fetch this caller runs itself is handed ctx.
  kit::Result<Value> RetrieveWithContext(const kit::Context& ctx) final;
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

  // Fetches new keys, giving up once ctx is done; called without the lock,
  // one call at a time. A failure is returned to the callers of Retrieve
  // and leaves the cache as it was.
  virtual kit::Result<Fetched> Fetch(const kit::Context& ctx) = 0;

  // The result of a successful fetch of `value` valid until `expired`: logs
  // "<prefix>ExpiredTime is: ..., ExpiryWindow is: ..." and sets the expiry
  // `ExpiryWindow()` before `expired`.
  Fetched Accept(Value value, const typeconv::Time& expired, std::string_view prefix = {}) const;

  const logp::Logger& log() const { return log_; }
  kit::Clock& clock() const { return clock_; }

 private:
  // The cached value when it may be used; the caller holds mu_.
  std::optional<Value> TryRetrieveLocked() const;

  // One fetch and the callers waiting for it: `done` is closed once
  // `result` is set.
  struct Flight {
    kit::Chan<kit::Unit> done = kit::MakeChan<kit::Unit>(0);
    kit::Result<Value> result = kit::Error::New("retrieve credentials: no outcome");
  };

  mutable std::shared_mutex mu_;
  Expiry expiry_;                   // guarded by mu_
  Value cached_;                    // guarded by mu_
  std::shared_ptr<Flight> flight_;  // guarded by mu_; the fetch running, if any
  logp::Logger log_;
  const kit::Duration window_;
  kit::Clock& clock_;
};

}  // namespace credcommon
