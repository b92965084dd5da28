/*
 * Checks the unpacked tenant section and puts its role providers in order. Validate settles which
 * of the three forms is in use and runs that form's check, which passes each tenant through
 * CheckTenant: normalise first, then test the fields that the first provider needs. The list forms
 * go on to compare the tenants with each other, for one shared provider and for duplicates. The
 * first error ends the run, so tenants after it may be left as they were written. A multi-tenant
 * gauge is set only once its list has passed.
 */
#include "common/credentials/config.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "basis/metric/agent_metric.h"
#include "basis/metric/metric_list.h"

namespace credentials {

bool TenantConfig::IsEmpty() const {
  return Region.empty() && Endpoint.empty() && NuvexEndpoint.empty() && SecretId.empty() && SecretKey.empty() &&
         RoleProvider.empty() && RoleProviders.empty() && RoleName.empty() && AccountID == 0 && ServiceName.empty() &&
         Path.empty() && Name.empty();
}

// Running this again changes nothing: `role_provider` is appended once more and dropped as a
// duplicate. With A and the list [B, A, B, C] the list grows to [B, A, B, C, A] and ends as [B, A,
// C], so B is the provider in use and not A.
void TenantConfig::ProcessRoleProviders() {
  // The default applies only when both keys are empty; a list on its own leaves RoleProvider empty
  // and still decides the provider.
  if (RoleProvider.empty() && RoleProviders.empty()) RoleProvider = std::string(kStaticProvider);
  if (!RoleProvider.empty()) RoleProviders.push_back(RoleProvider);
  std::vector<std::string> distinct;
  for (std::string& p : RoleProviders) {
    // The search looks at the kept names only, so moving a name out of the old list cannot disturb
    // later comparisons.
    if (std::find(distinct.begin(), distinct.end(), p) == distinct.end()) distinct.push_back(std::move(p));
  }
  RoleProviders = std::move(distinct);
}

// Reports only the first provider's needs when called from CheckTenant; further entries of
// RoleProviders are neither checked nor looked up, so an unknown name behind a valid first one
// passes.
kit::Error TenantConfig::CheckRoleProvider(std::string_view name) const {
  // One message covers the whole set of fields, so it reads the same whichever of them is missing.
  auto need = [](std::initializer_list<bool> present, const char* message) -> kit::Error {
    for (bool p : present) {
      if (!p) return kit::Error::New(message);
    }
    return {};
  };
  bool region = !Region.empty(), endpoint = !Endpoint.empty();
  if (name == kStaticProvider) {
    return need({region, endpoint, !SecretId.empty(), !SecretKey.empty()},
                "[static]region, endpoint, secret_id, and secret_key must be set");
  }
  if (name == kQCMRoleProvider) {
    return need({region, endpoint, !RoleName.empty()}, "[qcm_role]region, endpoint and role_name must be set");
  }
  if (name == kQXIRoleProvider) return need({region, endpoint}, "[qxi_role]region and endpoint must be set");
  if (name == kAnonymousProvider) {
    return need({region, endpoint, !AnonymousIdentities.empty()},
                "[anonymous]region, endpoint and anonymous_identities must be set");
  }
  if (name == kAssumeRoleProvider) {
    return need({region, endpoint, !SecretId.empty(), !SecretKey.empty(), !RoleName.empty()},
                "[assume_role]region, endpoint, secret_id, secret_key and role_name must be set");
  }
  if (name == kQKCObservabilityRoleProvider) {
    return need({region, endpoint, !Path.empty()}, "[qkc_observability_role]region, endpoint and path must be set");
  }
  // The comparisons above are case-sensitive, so "staticprovider" ends up here.
  return kit::Errorf("unknown role_provider: {}", name);
}

kit::Error CheckTenant(TenantConfig* tenant) {
  if (tenant == nullptr) return kit::Error::New("tenant_config must be set");
  // Has to come before FirstProvider: a tenant that sets only `role_provider` has an empty list
  // until now and would be refused as an unknown provider with an empty name. The new order stays
  // in the tenant even when the check then fails.
  tenant->ProcessRoleProviders();
  return tenant->CheckRoleProvider(tenant->FirstProvider());
}

// There is no default case, so a compiler that checks enum switches can point out an enumerator
// added without a name. Values outside the enumerators, such as 0, fall through to the last
// return.
std::string_view CredentialTypeName(CredentialType t) {
  switch (t) {
    case CredentialType::SingleStatic:
      return "SingleStatic";
    case CredentialType::MultiStatic:
      return "MultiStatic";
    case CredentialType::SingleQCM:
      return "SingleQCM";
    case CredentialType::SingleQXI:
      return "SingleQXI";
    case CredentialType::SingleQKC:
      return "SingleQKC";
    case CredentialType::SingleSts:
      return "SingleSts";
    case CredentialType::MultiSts:
      return "MultiSts";
    case CredentialType::OldMultiStatic:
      return "OldMultiStatic";
    case CredentialType::MultiAnonymous:
      return "MultiAnonymous";
  }
  return "ErrorCredentialType";
}

// The time limits are checked before the tenant forms, so a section wrong in both ways reports the
// time limit. Of the forms, presence comes first, then conflicts, then the content of the one that
// is left.
kit::Error Config::Validate() {
  // Without a limit a silent endpoint would hold a call for ever.
  if (SdkConnectTimeout <= kit::Duration::zero()) return kit::Error::New("sdk_connect_timeout must be positive");
  if (SdkTimeout <= kit::Duration::zero()) return kit::Error::New("sdk_timeout must be positive");
  // Any single tenant key next to a list counts as a second form: `region` beside `credentials` is
  // already a conflict.
  bool single = !Tenant.IsEmpty();
  bool old_list = !OldMultiTenantConfig.empty();
  bool new_list = !NewMultiTenantConfig.empty();
  if (!single && !old_list && !new_list) {
    return kit::Error::New(
        "single-tenant, old multi-tenant(or new multi-tenant) configurations are not present, at least one should "
        "be configured");
  }
  if (single && (old_list || new_list)) {
    return kit::Error::New(
        "both single-tenant and old multi-tenant(or new multi-tenant) configurations are present, only one should "
        "be configured");
  }
  if (old_list && new_list) {
    return kit::Error::New(
        "both old multi-tenant and single-tenant(or new multi-tenant) configurations are present, only one should "
        "be configured");
  }
  if (single) return CheckSingleTenantConfig();
  if (old_list) {
    if (kit::Error err = CheckOldMultiTenantConfig()) return err;
    // Stored after the check, so a refused section leaves the gauge alone. The single-tenant form
    // sets neither gauge.
    metric::TesseraOldMultiTenant.Store(1);
    return {};
  }
  if (kit::Error err = CheckNewMultiTenantConfig()) return err;
  metric::TesseraNewMultiTenant.Store(1);
  return {};
}

namespace {

// Runs CheckTenant on every tenant of a list, in order.
kit::Error CheckTenants(std::vector<std::shared_ptr<TenantConfig>>& tenants) {
  for (auto& t : tenants) {
    // A null list entry arrives here as a null pointer, which CheckTenant refuses; code after this
    // loop may dereference every entry.
    if (kit::Error err = CheckTenant(t.get())) return err;
  }
  return {};
}

}  // namespace

kit::Error Config::CheckSingleTenantConfig() {
  if (kit::Error err = CheckTenant(&Tenant)) return kit::Errorf("wrong credentials config[single-tenant]: {}", err);
  return {};
}

// The list must not be empty, because front() is taken without a test; Validate calls this only
// for a filled list. Tenants are checked one by one before any are compared, so a missing field in
// the last tenant is reported ahead of a duplicate among the first.
kit::Error Config::CheckOldMultiTenantConfig() {
  auto wrap = [](kit::Error err) { return kit::Errorf("wrong credentials config[old multi-tenant]: {}", err); };
  if (kit::Error err = CheckTenants(OldMultiTenantConfig)) return wrap(err);
  const std::string first = OldMultiTenantConfig.front()->FirstProvider();
  // Keys as the tenant table forms them ("<key>+<region>"), so that two
  // tenants the table tells apart are never refused as duplicates.
  std::set<std::string> seen;
  for (const auto& t : OldMultiTenantConfig) {
    std::string provider = t->FirstProvider();
    if (provider != first) return wrap(kit::Error::New("all role_providers must be the same"));
    if (provider == kStaticProvider) {
      // The account id wins over the name: account 7 named "a" is keyed by "7" and does not clash
      // with another tenant that has only the name "a".
      std::string key = t->AccountID != 0 ? std::to_string(t->AccountID) : t->Name;
      if (key.empty()) return wrap(kit::Error::New("name or account_id must be set"));
      // The plus sign keeps the parts apart: name "a" in region "bc" gives "a+bc" and name "ab" in
      // region "c" gives "ab+c", where plain joining would give "abc" for both.
      if (!seen.insert(key + "+" + t->Region).second) {
        return wrap(kit::Errorf("duplicate account_id and region: {}/{}", key, t->Region));
      }
    } else if (provider == kAnonymousProvider) {
      // One anonymous tenant may carry several identities, and each claims its own key, so two
      // identities of one account inside the same tenant are duplicates too.
      for (const std::string& identity : t->AnonymousIdentities) {
        kit::Result<AnonymousIdentity> id = ParseAccountID(identity);
        if (!id) return wrap(id.error());
        // The key is built from the parsed number and not from the text, so "5@a" and "05@b" in
        // region r both give "5+r" and the second is refused.
        std::string account = std::to_string(id->AccountID);
        if (!seen.insert(account + "+" + t->Region).second) {
          return wrap(kit::Errorf("duplicate account_id and region: {}/{}", account, t->Region));
        }
      }
    } else {
      return wrap(kit::Errorf("only `StaticProvider` and `AnonymousProvider` can be set: {}", provider));
    }
  }
  return {};
}

// Needs a filled list, as the old form's check does. Here the region plays no part in telling
// tenants apart: account 3 in region r and account 3 in region r2 are duplicates.
kit::Error Config::CheckNewMultiTenantConfig() {
  auto wrap = [](kit::Error err) { return kit::Errorf("wrong credentials config[new multi-tenant]: {}", err); };
  if (kit::Error err = CheckTenants(NewMultiTenantConfig)) return wrap(err);
  const std::string first = NewMultiTenantConfig.front()->FirstProvider();
  std::set<int64_t> accounts;
  std::set<std::string> services;
  for (const auto& t : NewMultiTenantConfig) {
    std::string provider = t->FirstProvider();
    if (provider != first) return wrap(kit::Error::New("all role_providers must be the same"));
    if (provider == kStaticProvider) {
      if (t->AccountID == 0) return wrap(kit::Error::New("account_id must be set"));
      if (!accounts.insert(t->AccountID).second) return wrap(kit::Errorf("duplicate account_id: {}", t->AccountID));
    } else if (provider == kAssumeRoleProvider) {
      // Tenants without a service name may repeat; only a name that is set must be unique.
      if (!t->ServiceName.empty() && !services.insert(t->ServiceName).second) {
        return wrap(kit::Errorf("duplicate service_name: {}", t->ServiceName));
      }
    } else {
      return wrap(kit::Errorf("only `StaticProvider` and `AssumeRoleProvider` can be set: {}", provider));
    }
  }
  return {};
}

kit::Result<std::string> Config::AnyRegion() const {
  if (!Tenant.Region.empty()) return Tenant.Region;
  // Iterates over pointers, since a braced list of the vectors themselves would copy them.
  for (const auto* list : {&OldMultiTenantConfig, &NewMultiTenantConfig}) {
    for (const auto& t : *list) {
      // Null entries are skipped, so this also works on a record that Validate has not passed.
      if (t && !t->Region.empty()) return t->Region;
    }
  }
  return kit::Error::New("no region found in credentials config");
}

kit::Result<AnonymousIdentity> ParseAccountID(std::string_view identity) {
  if (identity.empty()) return kit::Error::New("anonymous_identity must be set");
  // The first "@" splits, so "123@to@k" gives account 123 and token "to@k".
  size_t at = identity.find('@');
  if (at == std::string_view::npos) return kit::Errorf("invalid anonymous_identity: {}", identity);
  std::string_view account = identity.substr(0, at);
  AnonymousIdentity out;
  const char* end = account.data() + account.size();
  // from_chars skips no blanks and takes no plus sign, while leading zeros are fine: "007" gives
  // 7.
  auto [ptr, ec] = std::from_chars(account.data(), end, out.AccountID, 10);
  if (ec == std::errc::result_out_of_range) {
    // This message and the next quote only the text before the "@", which keeps the token out of
    // them.
    return kit::Errorf("parse account id: \"{}\" of anonymous_identity fail: value out of range", account);
  }
  // The end pointer catches trailing text: "12x" parses as 12 but stops before the "x" and is
  // refused.
  if (ec != std::errc() || ptr != end || account.empty()) {
    return kit::Errorf("parse account id: \"{}\" of anonymous_identity fail: invalid syntax", account);
  }
  out.Token = std::string(identity.substr(at + 1));
  if (out.Token.empty()) return kit::Errorf("token of anonymous_identity: {} must be set", identity);
  return out;
}

}  // namespace credentials
