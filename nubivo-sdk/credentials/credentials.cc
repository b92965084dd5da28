/*
 * Hands out signing keys from a cache and asks a provider for new ones when they have expired or a
 * refresh was forced. Get does the work: GetBase goes through it, and Expire merely sets the flag
 * that the next Get obeys. The static and chain providers supply keys, and Expiry keeps the time
 * at which temporary ones end.
 */
#include "nubivo-sdk/credentials/credentials.h"

#include <mutex>

namespace sdkcredentials {

Credentials::Credentials(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

kit::Result<Value> Credentials::Get() {
  {
    std::shared_lock<std::shared_mutex> l(m_);
    if (!force_refresh_ && !provider_->IsExpired()) return creds_;
  }
  // A shared lock cannot be upgraded, so it is released first and the condition is tested again
  // under the exclusive one.
  std::unique_lock<std::shared_mutex> l(m_);
  // Another caller may have refreshed while this one waited for the lock.
  if (force_refresh_ || provider_->IsExpired()) {
    auto v = provider_->Retrieve();
    // Leaves the flag and the old keys untouched, so the next Get tries again instead of returning
    // stale keys.
    if (!v) return v.error();
    creds_ = std::move(*v);
    force_refresh_ = false;
  }
  return creds_;
}

void Credentials::Expire() {
  std::unique_lock<std::shared_mutex> l(m_);
  force_refresh_ = true;
}

bool Credentials::IsExpired() {
  std::shared_lock<std::shared_mutex> l(m_);
  return force_refresh_ || provider_->IsExpired();
}

kit::Result<kit::WallTime> Credentials::ExpiresAt() {
  std::shared_lock<std::shared_mutex> l(m_);
  // Provider and Expirer are unrelated bases; the cast searches the whole object and gives null if
  // it is no Expirer.
  auto* expirer = dynamic_cast<Expirer*>(provider_.get());
  if (expirer == nullptr) {
    return nubivoerr::New("ProviderNotExpirer",
                          fmt::format("provider {} does not support ExpiresAt()", creds_.ProviderName));
  }
  if (force_refresh_) return kit::WallTime{};
  return expirer->ExpiresAt();
}

kit::Result<base::Credentials> Credentials::GetBase(const std::string& region, const std::string& service) {
  auto v = Get();
  if (!v) return v.error();
  base::Credentials c;
  c.AccessKeyID = v->AccessKeyID;
  c.SecretAccessKey = v->SecretAccessKey;
  c.SessionToken = v->SessionToken;
  c.Service = service;
  c.Region = region;
  return c;
}

void Expiry::SetExpiration(kit::WallTime expiration, kit::Duration window) {
  expiration_ = expiration;
  if (window > kit::Duration::zero()) {
    // An expiration at 10000 s with a five-minute window is stored as 9700 s.
    expiration_ -= std::chrono::duration_cast<kit::WallTime::duration>(window);
  }
}

bool Expiry::IsExpired() const {
  kit::WallTime now = CurrentTime ? CurrentTime() : std::chrono::system_clock::now();
  return expiration_ < now;
}

kit::Result<Value> StaticProvider::Retrieve() {
  if (Value.AccessKeyID.empty() || Value.SecretAccessKey.empty()) return ErrEmptyStaticCreds;
  if (Value.ProviderName.empty()) Value.ProviderName = "StaticProvider";
  return Value;
}

kit::Result<Value> ChainProvider::Retrieve() {
  std::vector<kit::Error> errs;
  for (const auto& p : Providers) {
    auto v = p->Retrieve();
    if (v) {
      // Points into Providers, so that entry must stay in the list while it is remembered.
      curr_ = p.get();
      return v;
    }
    errs.push_back(v.error());
  }
  curr_ = nullptr;
  if (!VerboseErrors) return ErrNoCredentialProviders;
  return nubivoerr::NewBatchError("NoCredentialProviders", "no valid providers in chain", std::move(errs));
}

bool ChainProvider::IsExpired() { return curr_ == nullptr || curr_->IsExpired(); }

std::shared_ptr<Credentials> NewStaticCredentials(std::string access_key, std::string secret_key,
                                                  std::string session_token) {
  return std::make_shared<Credentials>(std::make_shared<StaticProvider>(
      Value{std::move(access_key), std::move(secret_key), std::move(session_token), ""}));
}

const std::shared_ptr<Credentials>& EmptyCredentials() {
  // Empty keys are accepted here and refused only by Retrieve.
  static const std::shared_ptr<Credentials> empty = NewStaticCredentials("", "");
  return empty;
}

}  // namespace sdkcredentials
