/*
 * Turns a credentials configuration into a table from tenant keys to shared wrappers, and keeps
 * its assume-role tenants in step with the accounts reported later. The free Init unpacks a
 * section and hands it to ProviderMap::Init, which settles on one kind and fills the map that goes
 * with it through the Set helpers. Get and GetAll read only the map that kind selects, so the two
 * must agree. The Set helpers take no lock themselves and rely on Init or ReloadSts holding mu_
 * exclusively.
 */
#include "common/credentials/provider_map.h"

#include <set>

#include "basis/config/config.h"
#include "basis/logp/global.h"
#include "basis/metric/agent_metric.h"
#include "basis/metric/metric_list.h"
#include "common/credentials/anonymous/anonymous.h"
#include "common/credentials/qkc_observability_role/qkc_observability_role.h"
#include "common/credentials/qxi_role/qxi_role.h"
#include "common/credentials/static/static.h"
#include "kit/fatal.h"

namespace credentials {
namespace {

logp::Logger Log() { return logp::NewLogger("credentials"); }

}  // namespace

ProviderMap::ProviderMap(metric::StatusMetricsV2& status, ProviderOptions opts)
    : status_(status), opts_(std::move(opts)) {}

Config ProviderMap::Settings() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

CredentialType ProviderMap::kind() const {
  std::shared_lock lock(mu_);
  return kind_;
}

kit::Error ProviderMap::Init(const Config& cfg) {
  std::unique_lock lock(mu_);
  // Stored before any provider is built, because the helpers read the expiry window and SDK
  // timeouts from cfg_, and `single` refers to this copy rather than to the caller's object.
  cfg_ = cfg;
  const TenantConfig& single = cfg_.Tenant;
  kit::Error err;
  if (!single.IsEmpty()) {
    std::string provider = single.FirstProvider();
    if (provider == kStaticProvider) {
      kind_ = CredentialType::SingleStatic;
      err = SetSingleOrMultiStatic(single, std::string(kQuillIdentify));
    } else if (provider == kQCMRoleProvider) {
      metric::TesseraNuvexQcm.Store(1);
      kind_ = CredentialType::SingleQCM;
      err = SetSingleQCM(single);
    } else if (provider == kQXIRoleProvider) {
      metric::TesseraNuvexQxi.Store(1);
      kind_ = CredentialType::SingleQXI;
      err = SetSingleQXI(single);
    } else if (provider == kQKCObservabilityRoleProvider) {
      metric::TesseraNuvexQkc.Store(1);
      kind_ = CredentialType::SingleQKC;
      err = SetSingleQKC(single);
    } else if (provider == kAssumeRoleProvider) {
      kind_ = CredentialType::SingleSts;
      // Without an account the table starts empty and ReloadSts fills it.
      if (single.AccountID != 0) err = SetSingleOrMultiSts(std::to_string(single.AccountID), true, single);
    }
  }
  // An error from the single tenant skips both list sections and reaches the return below.
  if (!err && !cfg_.OldMultiTenantConfig.empty()) {
    // The first entry decides the kind for the whole list, since a table has a single kind; the
    // providers named by later entries are not looked at here.
    std::string provider = cfg_.OldMultiTenantConfig.front()->FirstProvider();
    if (provider == kStaticProvider) {
      kind_ = CredentialType::OldMultiStatic;
      for (const auto& t : cfg_.OldMultiTenantConfig) {
        if ((err = SetOldMultiStatic(*t))) break;
      }
    } else if (provider == kAnonymousProvider) {
      kind_ = CredentialType::MultiAnonymous;
      for (const auto& t : cfg_.OldMultiTenantConfig) {
        if ((err = SetMultiAnonymous(*t))) break;
      }
    }
  }
  if (!err && !cfg_.NewMultiTenantConfig.empty()) {
    std::string provider = cfg_.NewMultiTenantConfig.front()->FirstProvider();
    if (provider == kStaticProvider) {
      kind_ = CredentialType::MultiStatic;
      for (const auto& t : cfg_.NewMultiTenantConfig) {
        if ((err = SetSingleOrMultiStatic(*t, std::to_string(t->AccountID)))) break;
      }
    } else if (provider == kAssumeRoleProvider) {
      kind_ = CredentialType::MultiSts;
      for (const auto& t : cfg_.NewMultiTenantConfig) {
        // Such an entry has no key yet, but it stays in cfg_, where ReloadSts finds it by
        // ServiceName and builds a tenant for each new account of that service.
        if (t->AccountID == 0) continue;
        if ((err = SetSingleOrMultiSts(std::to_string(t->AccountID), true, *t))) break;
      }
    }
  }
  if (err) return err;
  // kind_ is still 0 when no branch matched, for instance for a single tenant with the anonymous
  // provider, and the error name tested next is what comes back.
  std::string_view name = CredentialTypeName(kind_);
  if (name == "ErrorCredentialType") return kit::Errorf("wrong credential type: {}", name);
  Log().Infof("credential type is: {}", name);
  return {};
}

std::shared_ptr<ProviderWrapper> ProviderMap::MakeWrapper(std::shared_ptr<credcommon::Provider> provider,
                                                          const TenantConfig& tenant, const std::string& key,
                                                          bool no_delete_ttl) {
  return std::make_shared<ProviderWrapper>(std::move(provider), tenant, status_.SetAccountStatus(key), no_delete_ttl);
}

kit::Error ProviderMap::SetSingleOrMultiStatic(const TenantConfig& tenant, const std::string& key) {
  // The first tenant with a key wins: a repeated account id keeps the existing wrapper with its
  // cached endpoint and still reports success.
  if (static_tenants_.contains(key)) return {};
  static_tenants_[key] = MakeWrapper(staticcred::NewStaticProvider(tenant.SecretId, tenant.SecretKey), tenant, key);
  return {};
}

// The provider comes from a callback so that a taken key returns before any constructor runs. An
// error from `make` is passed on with role_tenants_ unchanged.
kit::Error ProviderMap::SetRoleTenant(std::string_view key_text, const TenantConfig& tenant,
                                      const std::function<kit::Result<ProviderPtr>()>& make) {
  std::string key(key_text);
  if (role_tenants_.contains(key)) return {};
  kit::Result<ProviderPtr> provider = make();
  if (!provider) return provider.error();
  role_tenants_[key] = MakeWrapper(*provider, tenant, key);
  return {};
}

qcm_role::Options ProviderMap::MetadataOptions() const {
  qcm_role::Options metadata = opts_.metadata;
  metadata.clock = opts_.clock;
  return metadata;
}

kit::Error ProviderMap::SetSingleQCM(const TenantConfig& tenant) {
  return SetRoleTenant(kQCMIdentify, tenant, [&]() -> kit::Result<ProviderPtr> {
    auto p = qcm_role::NewQCMRoleProvider(tenant.RoleName, cfg_.ExpiryWindow, MetadataOptions());
    if (!p) return p.error();
    return ProviderPtr(*p);
  });
}

kit::Error ProviderMap::SetSingleQXI(const TenantConfig& tenant) {
  return SetRoleTenant(kQXIIdentify, tenant, [&]() -> kit::Result<ProviderPtr> {
    return ProviderPtr(qxi_role::NewQXIRoleProvider(cfg_.ExpiryWindow, *opts_.clock));
  });
}

kit::Error ProviderMap::SetSingleQKC(const TenantConfig& tenant) {
  return SetRoleTenant(kQKCIdentify, tenant, [&]() -> kit::Result<ProviderPtr> {
    auto p = qkc_observability_role::NewQKCObservabilityRoleProvider(tenant.Path, cfg_.ExpiryWindow, MetadataOptions(),
                                                                     opts_.env);
    if (!p) return p.error();
    return ProviderPtr(*p);
  });
}

// The account is a parameter, not tenant.AccountID, because ReloadSts can pair one configured
// entry with many accounts. Init passes true for no_delete_ttl and ReloadSts passes false, which
// marks the tenants it may remove again.
kit::Error ProviderMap::SetSingleOrMultiSts(const std::string& account_id, bool no_delete_ttl,
                                            const TenantConfig& tenant) {
  if (sts_tenants_.contains(account_id)) return {};
  // A fresh copy for each provider, since it is moved into the constructor call below. Its clock
  // and both timeouts are replaced by the table's clock and the configured timeouts.
  assume_role::Options sts = opts_.assume_role;
  sts.clock = opts_.clock;
  sts.connect_timeout = cfg_.SdkConnectTimeout;
  sts.timeout = cfg_.SdkTimeout;
  auto provider = assume_role::NewAssumeRoleProviderV2(tenant.Region, tenant.NuvexSchema, tenant.NuvexEndpoint,
                                                       tenant.SecretId, tenant.SecretKey, account_id, tenant.RoleName,
                                                       cfg_.ExpiryWindow, opts_.env, std::move(sts));
  if (!provider) return provider.error();
  sts_tenants_[account_id] = MakeWrapper(*provider, tenant, account_id, no_delete_ttl);
  return {};
}

kit::Error ProviderMap::SetOldMultiStatic(const TenantConfig& tenant) {
  // Account 8 in region r gives "8+r"; account 0 with the name n gives "n+r". The plain assignment
  // below lets a repeated key replace the earlier wrapper, unlike SetSingleOrMultiStatic.
  std::string key = (tenant.AccountID != 0 ? std::to_string(tenant.AccountID) : tenant.Name) + "+" + tenant.Region;
  multi_tenants_[key] = MakeWrapper(staticcred::NewStaticProvider(tenant.SecretId, tenant.SecretKey), tenant, key);
  Log().Debugf("add old multi static successfully, key is: {}", key);
  return {};
}

kit::Error ProviderMap::SetMultiAnonymous(const TenantConfig& tenant) {
  for (const std::string& identity : tenant.AnonymousIdentities) {
    kit::Result<AnonymousIdentity> id = ParseAccountID(identity);
    if (!id) return id.error();  // validation refuses these already
    // The key uses the parsed number, so "005@t" in region r1 is stored under "5+r1", while the
    // provider is given the identity text as written.
    std::string key = std::to_string(id->AccountID) + "+" + tenant.Region;
    multi_tenants_[key] = MakeWrapper(anonymous::NewAnonymousProvider(identity), tenant, key);
    Log().Debugf("add multi anonymous successfully, key is: {}", key);
  }
  return {};
}

// Returns a reference into the table, so the caller must hold mu_ for as long as it uses the
// result.
const WrapperMap& ProviderMap::MapOfKindLocked() const {
  switch (kind_) {
    case CredentialType::SingleStatic:
    case CredentialType::MultiStatic:
      return static_tenants_;
    case CredentialType::SingleQCM:
    case CredentialType::SingleQXI:
    case CredentialType::SingleQKC:
      return role_tenants_;
    case CredentialType::SingleSts:
    case CredentialType::MultiSts:
      return sts_tenants_;
    case CredentialType::OldMultiStatic:
    case CredentialType::MultiAnonymous:
      return multi_tenants_;
  }
  kit::Fatal(fmt::format("unknown credential_type: {}", static_cast<int64_t>(kind_)));
}

std::shared_ptr<ProviderWrapper> ProviderMap::Get(const std::string& account_id, const std::string& region) const {
  std::shared_lock lock(mu_);
  // Chosen before the key, so an unset kind stops the process here instead of looking like a
  // missing tenant.
  const WrapperMap& m = MapOfKindLocked();
  std::string key;
  switch (kind_) {
    case CredentialType::SingleStatic:
      key = kQuillIdentify;
      break;
    case CredentialType::SingleQCM:
      key = kQCMIdentify;
      break;
    case CredentialType::SingleQXI:
      key = kQXIIdentify;
      break;
    case CredentialType::SingleQKC:
      key = kQKCIdentify;
      break;
    case CredentialType::OldMultiStatic:
    case CredentialType::MultiAnonymous:
      key = account_id + "+" + region;
      break;
    default:
      // MultiStatic, SingleSts and MultiSts come here; the region plays no part, so "11" finds
      // account 11 in any region.
      key = account_id;
      break;
  }
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

WrapperMap ProviderMap::GetAll() const {
  std::shared_lock lock(mu_);
  // The copy is made while the lock is held. It shares the wrappers, so later label or endpoint
  // changes show through it, but later additions and removals do not.
  return MapOfKindLocked();
}

kit::Error ProviderMap::ReloadSts(const data::ServiceAccountLabels& labels) {
  std::unique_lock lock(mu_);
  logp::Logger log = Log();
  // The pointers into cfg_ stay valid because the exclusive lock is held until ReloadSts returns.
  // For kinds other than the two assume-role ones the list is empty, so no tenant is added.
  auto matching = [&](const std::string& service) {
    std::vector<const TenantConfig*> out;
    if (kind_ == CredentialType::SingleSts) {
      if (cfg_.Tenant.ServiceName == service) out.push_back(&cfg_.Tenant);
    } else if (kind_ == CredentialType::MultiSts) {
      for (const auto& t : cfg_.NewMultiTenantConfig) {
        if (t->ServiceName == service) out.push_back(t.get());
      }
    }
    return out;
  };
  for (const auto& [service, accounts] : labels) {
    std::vector<const TenantConfig*> tenants = matching(service);
    for (const auto& [account, unused] : accounts) {
      if (sts_tenants_.contains(account)) continue;
      // Several entries may name the same service. The first that succeeds takes the account and
      // the later calls return early on the taken key; if it fails, the next entry is tried.
      for (const TenantConfig* t : tenants) {
        if (kit::Error err = SetSingleOrMultiSts(account, false, *t)) {
          log.Errorf("create STS provider for account {} fail: {}", account, err);
        }
      }
    }
  }
  if (!cfg_.EnableDynamicMachineGroupLabel) return {};

  std::map<std::string, std::set<std::string>> seen;  // account -> labels
  for (const auto& [service, accounts] : labels) {
    for (const auto& [account, account_labels] : accounts) {
      // The lookup itself creates the entry, so an account without labels still counts as seen.
      // Labels from several services are merged, sorted and without duplicates.
      std::set<std::string>& s = seen[account];
      for (const auto& [label, unused] : account_labels) s.insert(label);
    }
  }
  for (auto it = sts_tenants_.begin(); it != sts_tenants_.end();) {
    if (!it->second->NoDeleteTTL && !seen.contains(it->first)) {
      // The status record goes first because it->first dies with the erased entry. erase returns
      // the next position, so this branch must not increment.
      status_.DelAccountStatus(it->first);
      it = sts_tenants_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [account, wrapper] : sts_tenants_) {
    auto s = seen.find(account);
    // After the removal above only NoDeleteTTL tenants can be missing here; they keep whatever
    // labels were stored before.
    if (s == seen.end()) {
      log.Errorf("no machine_group_labels for account: {}", account);
      continue;
    }
    wrapper->MachineGroupLabels.Store(std::vector<std::string>(s->second.begin(), s->second.end()));
  }
  return {};
}

kit::Error Init(const config::C* section, ProviderMap& tenants) {
  Config cfg;
  if (section == nullptr) {
    if (kit::Error err = cfg.Validate()) return kit::Errorf("init credentials fail: {}", err);
  } else if (kit::Error err = section->Unpack(cfg)) {
    return kit::Errorf("init credentials fail: {}", err);
  }
  if (kit::Error err = tenants.Init(cfg)) return kit::Errorf("init credentials fail: {}", err);
  return {};
}

}  // namespace credentials
