// The credential cache every SDK request is signed with, the provider
// interface and the providers that need nothing but memory: fixed keys, a
// chain that tries providers in turn, and the expiry record that providers
// of temporary keys embed.
//
// Credentials (the cache) is shared by every thread that sends requests:
// all its methods are thread safe. A refresh runs under the cache's write
// lock, so at most one Retrieve of a provider runs at a time; a provider's
// IsExpired may run on several threads at once and must tolerate that.
// Providers themselves have no lock: the cache that uses them guards them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kit/result.h"
#include "kit/timer.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nuvex-sdk/base/sign.h"

namespace sdkcredentials {

struct Value {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string ProviderName;

  bool HasKeys() const { return !AccessKeyID.empty() && !SecretAccessKey.empty(); }
  friend bool operator==(const Value&, const Value&) = default;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // The keys last retrieved are no longer valid.
  virtual bool IsExpired() = 0;
  virtual kit::Result<Value> Retrieve() = 0;
};

// Implemented by providers whose keys expire at a known time.
class Expirer {
 public:
  virtual ~Expirer() = default;
  virtual kit::WallTime ExpiresAt() const = 0;
};

inline const kit::Error ErrNoCredentialProviders = nubivoerr::New(
    "NoCredentialProviders",
    "no valid providers in chain. Deprecated.\n\tFor verbose messaging see nubivo.Config.CredentialsChainVerboseErrors");
inline const kit::Error ErrEmptyStaticCreds = nubivoerr::New("EmptyStaticCreds", "static credentials are empty");

class Credentials {
 public:
  // Starts marked for refresh: the first Get asks the provider.
  explicit Credentials(std::shared_ptr<Provider> provider);
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // The current keys, retrieved first when they expired or a refresh was
  // forced. A failed retrieval is returned and retried by the next Get.
  kit::Result<Value> Get();
  // Forces the next Get to retrieve; the cached keys stay until then.
  void Expire();
  bool IsExpired();
  // When the keys expire: a zero time while a refresh is forced. Fails
  // (code "ProviderNotExpirer") when the provider cannot tell.
  kit::Result<kit::WallTime> ExpiresAt();
  const std::shared_ptr<Provider>& GetProvider() const { return provider_; }
  // The keys as a signer record for `service` in `region`.
  kit::Result<base::Credentials> GetBase(const std::string& region, const std::string& service);

 private:
  Value creds_;
  bool force_refresh_ = true;
  std::shared_mutex m_;  // guards creds_, force_refresh_ and the provider's state
  const std::shared_ptr<Provider> provider_;
};

// Embedded by providers of temporary keys.
class Expiry {
 public:
  // Stores `expiration`, moved earlier by `window` when the window is > 0.
  void SetExpiration(kit::WallTime expiration, kit::Duration window);
  // Strictly after the expiration.
  bool IsExpired() const;
  kit::WallTime ExpiresAt() const { return expiration_; }

  // The current time; the system clock when unset.
  std::function<kit::WallTime()> CurrentTime;

 private:
  kit::WallTime expiration_{};
};

class StaticProvider final : public Provider {
 public:
  explicit StaticProvider(sdkcredentials::Value v) : Value(std::move(v)) {}
  kit::Result<sdkcredentials::Value> Retrieve() override;
  bool IsExpired() override { return false; }
  bool HasKeys() const { return Value.HasKeys(); }

  sdkcredentials::Value Value;
};

class ChainProvider final : public Provider {
 public:
  // Tries each provider in order; the first success is remembered.
  kit::Result<Value> Retrieve() override;
  // The remembered provider's IsExpired; true when there is none.
  bool IsExpired() override;

  std::vector<std::shared_ptr<Provider>> Providers;
  bool VerboseErrors = false;

 private:
  Provider* curr_ = nullptr;
};

// A cache over a static provider with the two keys (marked for refresh).
std::shared_ptr<Credentials> NewStaticCredentials(std::string access_key, std::string secret_key,
                                                  std::string session_token = "");

// The one shared cache with empty keys that default configurations hold;
// its Get fails with ErrEmptyStaticCreds. Compared by identity.
const std::shared_ptr<Credentials>& EmptyCredentials();

}  // namespace sdkcredentials
