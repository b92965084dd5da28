// The credential provider of a tenant and the credentials it hands out.
//
// Every tenant of the tenant table owns one Provider. The log-service client
// calls Retrieve before each request and Clean when the service refuses the
// keys; the key-management record processor calls Retrieve for its calls.
//
// Thread safety: every Provider may be used from any number of threads at
// once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "kit/context.h"
#include "kit/duration.h"
#include "kit/errors.h"
#include "kit/result.h"
#include "kit/timer.h"

namespace credcommon {

// Credentials of one tenant. A value with an anonymous identity makes the
// request go unsigned with that identity.
struct Value {
  std::string AnonymousIdentity;  // "<account id>@<token>"
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for permanent keys
  std::string ProviderName;

  // A key pair (with a session token for temporary keys).
  static Value Keys(std::string access_key_id, std::string secret_access_key, std::string session_token,
                    std::string_view provider_name) {
    Value v;
    v.AccessKeyID = std::move(access_key_id);
    v.SecretAccessKey = std::move(secret_access_key);
    v.SessionToken = std::move(session_token);
    v.ProviderName = provider_name;
    return v;
  }
  static Value Anonymous(std::string identity, std::string_view provider_name) {
    Value v;
    v.AnonymousIdentity = std::move(identity);
    v.ProviderName = provider_name;
    return v;
  }

  // Keys to sign with, or an anonymous identity.
  bool IsReady() const { return (!AccessKeyID.empty() && !SecretAccessKey.empty()) || !AnonymousIdentity.empty(); }
  friend bool operator==(const Value&, const Value&) = default;
};

// The instant cached temporary keys stop being used. Never set counts as
// expired.
class Expiry {
 public:
  // Stores t, moved `window` earlier when the window is positive.
  void SetExpiration(kit::WallTime t, kit::Duration window);
  // Whether the stored instant lies before `now`.
  bool IsExpired(kit::WallTime now) const { return !set_ || expiration_ < now; }

  bool is_set() const { return set_; }
  kit::WallTime expiration() const { return expiration_; }

 private:
  kit::WallTime expiration_{};
  bool set_ = false;
};

// Returned by providers that have nothing to hand out.
inline const kit::Error& ErrNotConfigured = kit::Sentinel("credentials is not configured");

class Provider {
 public:
  virtual ~Provider() = default;

  // Forgets cached credentials, so the next Retrieve fetches anew. Providers
  // without a cache do nothing.
  virtual void Clean() = 0;
  // The provider's fixed name ("StaticProvider", "AssumeRoleProvider", ...).
  virtual std::string Name() const = 0;
  // The current credentials.
  virtual kit::Result<Value> Retrieve() = 0;
  // The same for a caller that can be stopped: a provider that has to
  // fetch gives up once ctx is done. Providers that never wait on the
  // network answer as Retrieve does.
  virtual kit::Result<Value> RetrieveWithContext(const kit::Context& ctx) {
    (void)ctx;
    return Retrieve();
  }
};

}  // namespace credcommon
