// The tenant table: one entry (ProviderWrapper) per tenant, pairing its
// credential provider with its region, endpoint, endpoint strategy, cached
// endpoint, machine-group labels and status record.
//
// credentials::Init builds a table (the agent's, a member of its run; the
// daemon's, a local of its run) from the `output.quill` section at start-up. Every request of the log-service
// client looks its tenant up here (Get, or GetAll for all tenants); the
// reloader's container handling adds and removes assume-role tenants as
// containers of new accounts appear (ReloadSts).
//
// Keys, by kind: SingleStatic "QUILL_IDENTIFY"; MultiStatic, SingleSts and
// MultiSts the decimal account id; SingleQCM, SingleQXI, SingleQKC
// "QCM_IDENTIFY", "QXI_IDENTIFY", "QKC_IDENTIFY"; OldMultiStatic the decimal
// account id (or the name when it is 0), "+", region; MultiAnonymous the
// decimal account id of the identity, "+", region. Each tenant's status
// record is kept in the status table under the same key.
//
// Ownership: wrappers are shared; one handed out by Get or GetAll stays valid
// after it is removed from the table.
//
// Thread safety: one reader/writer lock per table; Init and ReloadSts hold it
// for writing for their whole run and take the status table's lock inside
// it (always table first). Get and GetAll may be called from any thread. A
// wrapper's CachedEndpoint and MachineGroupLabels are read and written
// without the table's lock; providers guard their own caches.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/osenv/env.h"
#include "common/credentials/assume_role/assume_role.h"
#include "common/credentials/common/provider.h"
#include "common/credentials/config.h"
#include "common/credentials/qcm_role/qcm_role.h"
#include "common/data/machine_group_labels.h"
#include "monitor/metric/account_status.h"

namespace config {
class C;
}

namespace credentials {

// Keys of the single-tenant kinds.
inline constexpr std::string_view kQuillIdentify = "QUILL_IDENTIFY";
inline constexpr std::string_view kQCMIdentify = "QCM_IDENTIFY";
inline constexpr std::string_view kQXIIdentify = "QXI_IDENTIFY";
inline constexpr std::string_view kQKCIdentify = "QKC_IDENTIFY";

// A value that is read and replaced whole from any thread.
template <class T>
class AtomicValue {
 public:
  AtomicValue() = default;
  explicit AtomicValue(T v) : v_(std::move(v)) {}
  AtomicValue(const AtomicValue&) = delete;
  AtomicValue& operator=(const AtomicValue&) = delete;

  T Load() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void Store(T v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T v_{};  // guarded by mu_
};

// One tenant.
class ProviderWrapper {
 public:
  ProviderWrapper(std::shared_ptr<credcommon::Provider> provider, const TenantConfig& tenant,
                  std::shared_ptr<metric::AccountStatus> status, bool no_delete_ttl = false)
      : Provider(std::move(provider)),
        Region(tenant.Region),
        Endpoint(tenant.Endpoint),
        Strategy(tenant.EndpointStrategy),
        NoDeleteTTL(no_delete_ttl),
        StatusMetric(std::move(status)) {}
  ProviderWrapper(const ProviderWrapper&) = delete;
  ProviderWrapper& operator=(const ProviderWrapper&) = delete;

  const std::shared_ptr<credcommon::Provider> Provider;
  const std::string Region;
  const std::string Endpoint;
  const std::string Strategy;  // endpoint_strategy
  // Assume-role tenants from the configuration: never removed by ReloadSts.
  const bool NoDeleteTTL;
  // The endpoint endpoint selection chose last; empty until chosen, cleared
  // by any failed exchange with the log service.
  AtomicValue<std::string> CachedEndpoint;
  // Replaced whole by ReloadSts; read by the rule request.
  AtomicValue<std::vector<std::string>> MachineGroupLabels;
  const std::shared_ptr<metric::AccountStatus> StatusMetric;
};

using WrapperMap = std::map<std::string, std::shared_ptr<ProviderWrapper>>;

// What the providers are built with besides the configuration.
struct ProviderOptions {
  // The variables and files the providers read: the cluster provider's
  // token file, the assume-role clients' settings and proxy. Must outlive
  // the table.
  osenv::Env& env;
  // Wall time deciding expiry of temporary keys; must outlive the table.
  kit::Clock* clock = &kit::SystemClock();
  // The instance-metadata service (instance-role and cluster providers).
  qcm_role::Options metadata{};
  // The assume-role provider's clients.
  assume_role::Options assume_role{};
};

class ProviderMap {
 public:
  // `status` receives the tenants' status records and must outlive the
  // table.
  ProviderMap(metric::StatusMetricsV2& status, ProviderOptions opts);
  ProviderMap(const ProviderMap&) = delete;
  ProviderMap& operator=(const ProviderMap&) = delete;

  // Builds the table from a validated configuration (kept for ReloadSts).
  // A failing provider constructor ends it with that error, keeping the
  // entries made before; no kind at all fails with
  // "wrong credential type: ErrorCredentialType".
  kit::Error Init(const Config& cfg);

  // The tenant of an account and region; null when there is none. The
  // region matters only for the old multi-tenant kinds, the account id not
  // at all for the single-tenant kinds other than assume-role. Before Init
  // this is a fatal stop.
  std::shared_ptr<ProviderWrapper> Get(const std::string& account_id, const std::string& region) const;
  // A snapshot of every tenant, keyed as in the table.
  WrapperMap GetAll() const;

  // Adds an assume-role tenant for each account of `labels` (service ->
  // account -> label -> expiry) whose service matches a configured
  // assume-role tenant's `service_name`; with dynamic machine-group labels
  // on, also removes tenants of accounts no longer seen (except those from
  // the configuration) and replaces each tenant's labels. Failures are
  // logged; never fails.
  kit::Error ReloadSts(const data::ServiceAccountLabels& labels);

  CredentialType kind() const;
  // A copy of the tenant section Init was given (the defaults before it).
  Config Settings() const;

 private:
  kit::Error SetSingleOrMultiStatic(const TenantConfig& tenant, const std::string& key);
  using ProviderPtr = std::shared_ptr<credcommon::Provider>;
  // Stores the provider `make` gives under `key` in the role tenants,
  // unless the key is taken.
  kit::Error SetRoleTenant(std::string_view key, const TenantConfig& tenant,
                           const std::function<kit::Result<ProviderPtr>()>& make);
  qcm_role::Options MetadataOptions() const;
  kit::Error SetSingleQCM(const TenantConfig& tenant);
  kit::Error SetSingleQXI(const TenantConfig& tenant);
  kit::Error SetSingleQKC(const TenantConfig& tenant);
  kit::Error SetSingleOrMultiSts(const std::string& account_id, bool no_delete_ttl, const TenantConfig& tenant);
  kit::Error SetOldMultiStatic(const TenantConfig& tenant);
  kit::Error SetMultiAnonymous(const TenantConfig& tenant);
  std::shared_ptr<ProviderWrapper> MakeWrapper(std::shared_ptr<credcommon::Provider> provider,
                                               const TenantConfig& tenant, const std::string& key,
                                               bool no_delete_ttl = false);
  // The map of the current kind; fatal outside the known kinds.
  const WrapperMap& MapOfKindLocked() const;

  metric::StatusMetricsV2& status_;
  const ProviderOptions opts_;

  mutable std::shared_mutex mu_;
  Config cfg_;                               // guarded by mu_
  CredentialType kind_ = CredentialType{0};  // guarded by mu_
  WrapperMap static_tenants_;                // guarded by mu_
  WrapperMap role_tenants_;                  // guarded by mu_
  WrapperMap sts_tenants_;                   // guarded by mu_
  WrapperMap multi_tenants_;                 // guarded by mu_
};

// Unpacks the `output.quill` section (null: an empty section), running its
// validation, and builds `tenants` from it. Errors read "init credentials fail: <cause>".
kit::Error Init(const config::C* section, ProviderMap& tenants);

}  // namespace credentials
