/*
 * Keeps labels with their expiry in nested maps and, while dynamic labels are on, purges stale
 * ones before each add or read, all under one mutex.
 */
#include "common/data/machine_group_labels.h"

#include "brisa/api.h"

namespace data {

ServiceNameAccountIDMachineGroupLabels::ServiceNameAccountIDMachineGroupLabels(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return typeconv::Time::Now(); })) {}

// Stored expiries are not recomputed; a new ttl reaches a label at its next Add.
void ServiceNameAccountIDMachineGroupLabels::Configure(bool enable_dynamic_label, kit::Duration ttl) {
  std::lock_guard lock(mu_);
  enable_dynamic_ = enable_dynamic_label;
  ttl_ = ttl;
}

void ServiceNameAccountIDMachineGroupLabels::Add(const std::string& service, const std::string& account,
                                                 const std::string& label) {
  std::lock_guard lock(mu_);
  if (enable_dynamic_) CleanExpiredLocked();
  // Adding again overwrites the expiry: with a ttl of 10 s, adds at 0 s and 4 s leave it at 14 s.
  labels_[service][account][label] = enable_dynamic_ ? clock_().Add(ttl_) : typeconv::Time();
}

ServiceAccountLabels ServiceNameAccountIDMachineGroupLabels::Clone() {
  std::lock_guard lock(mu_);
  if (enable_dynamic_) CleanExpiredLocked();
  return labels_;
}

std::string ServiceNameAccountIDMachineGroupLabels::JsonString() {
  std::lock_guard lock(mu_);
  if (enable_dynamic_) CleanExpiredLocked();
  auto r = brisa::CompatConfig.MarshalIndent(labels_, "", "  ");
  // On failure the caller gets the error text in place of JSON.
  if (!r.ok()) return r.error().Message();
  return std::move(r).value();
}

// The caller must already hold mu_.
void ServiceNameAccountIDMachineGroupLabels::CleanExpiredLocked() {
  const typeconv::Time now = clock_();
  for (auto s = labels_.begin(); s != labels_.end();) {
    AccountLabels& accounts = s->second;
    for (auto a = accounts.begin(); a != accounts.end();) {
      LabelExpiry& labels = a->second;
      // Zero expiries, stored while dynamic labels were off, survive the purge.
      std::erase_if(labels, [&](const auto& kv) { return !kv.second.IsZero() && kv.second.Before(now); });
      // Emptied accounts and services go too; erase returns the next valid iterator.
      a = labels.empty() ? accounts.erase(a) : std::next(a);
    }
    s = accounts.empty() ? labels_.erase(s) : std::next(s);
  }
}

}  // namespace data
