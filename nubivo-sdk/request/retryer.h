// The retry policy of SDK clients, as far as the configuration record
// needs it; the request pipeline supplies the request type.
#pragma once

#include "kit/duration.h"

namespace request {

class Request;  // the SDK request of the request pipeline

class Retryer {
 public:
  virtual ~Retryer() = default;
  virtual int MaxRetries() const = 0;
  // The pause before the next attempt of `r`.
  virtual kit::Duration RetryRules(Request& r) const = 0;
  virtual bool ShouldRetry(Request& r) const = 0;
};

}  // namespace request
