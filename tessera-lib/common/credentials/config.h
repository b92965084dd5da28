// The tenant configuration: the `output.quill` section of the agent's
// configuration, unpacked into credentials::Config.
//
// Tenants are written in one of three forms, exactly one of which must be
// present:
//   - single tenant: the tenant keys directly in the section;
//   - old multi-tenant: a list under `credentials` (static or anonymous
//     tenants, keyed by account or name and region);
//   - new multi-tenant: a list under `multi_tenant_config` (static or
//     assume-role tenants, keyed by account).
// The configuration unpack runs Config::Validate after filling the record;
// Validate normalises each tenant's role providers in place, so every later
// reader sees the provider a tenant uses first in `role_providers`.
//
// The section also holds the log-service client's send settings, which are
// read elsewhere and ignored here.
//
// Thread safety: a record is written only while it is unpacked and read
// without a lock afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/describe.h"
#include "kit/duration.h"
#include "kit/result.h"

namespace credentials {

// Names of the credential providers (values of `role_provider` and
// `role_providers`, compared exactly).
inline constexpr std::string_view kStaticProvider = "StaticProvider";
inline constexpr std::string_view kQCMRoleProvider = "QCMRoleProvider";
inline constexpr std::string_view kQXIRoleProvider = "QXIRoleProvider";
inline constexpr std::string_view kQKCObservabilityRoleProvider = "QKCObservabilityRoleProvider";
inline constexpr std::string_view kAssumeRoleProvider = "AssumeRoleProvider";
inline constexpr std::string_view kAnonymousProvider = "AnonymousProvider";

// One tenant.
struct TenantConfig {
  std::string Region;
  std::string Endpoint;
  std::string EndpointStrategy;
  std::string NuvexSchema;    // scheme of the first-generation STS client
  std::string NuvexEndpoint;  // host of the platform STS service
  std::string SecretId;
  std::string SecretKey;
  std::vector<std::string> AnonymousIdentities;  // "<account id>@<token>"
  std::string RoleProvider;
  // After validation the first entry is the tenant's provider.
  std::vector<std::string> RoleProviders;
  std::string RoleName;
  int64_t AccountID = 0;
  std::string ServiceName;
  std::string Path;  // token file of the cluster observability provider
  std::string Name;  // name in the old multi-tenant form, used when AccountID is 0

  // Whether the tenant is present: any of its keys but `endpoint_strategy`,
  // `nuvex_schema` and `anonymous_identities` is set.
  bool IsEmpty() const;
  // The provider this tenant uses (first of RoleProviders); valid after
  // normalisation.
  std::string FirstProvider() const { return RoleProviders.empty() ? std::string() : RoleProviders.front(); }

  // Normalises the role providers: none at all means StaticProvider;
  // `role_provider` goes after the list; duplicates are dropped, keeping
  // the first.
  void ProcessRoleProviders();
  // Whether the tenant has what provider `name` needs.
  kit::Error CheckRoleProvider(std::string_view name) const;
};
BRISA_DESCRIBE_BEGIN(TenantConfig, "credentials.TenantConfig")
  BRISA_FIELD(Region, R"(config:"region")")
  BRISA_FIELD(Endpoint, R"(config:"endpoint")")
  BRISA_FIELD(EndpointStrategy, R"(config:"endpoint_strategy")")
  BRISA_FIELD(NuvexSchema, R"(config:"nuvex_schema")")
  BRISA_FIELD(NuvexEndpoint, R"(config:"nuvex_endpoint")")
  BRISA_FIELD(SecretId, R"(config:"secret_id")")
  BRISA_FIELD(SecretKey, R"(config:"secret_key")")
  BRISA_FIELD(AnonymousIdentities, R"(config:"anonymous_identities")")
  BRISA_FIELD(RoleProvider, R"(config:"role_provider")")
  BRISA_FIELD(RoleProviders, R"(config:"role_providers")")
  BRISA_FIELD(RoleName, R"(config:"role_name")")
  BRISA_FIELD(AccountID, R"(config:"account_id")")
  BRISA_FIELD(ServiceName, R"(config:"service_name")")
  BRISA_FIELD(Path, R"(config:"path")")
  BRISA_FIELD(Name, R"(config:"name")")
BRISA_DESCRIBE_END()

// Refuses a missing tenant, normalises its role providers and checks what
// its provider needs.
kit::Error CheckTenant(TenantConfig* tenant);

// The mode of the tenant table, from the form and the first tenant's
// provider; 0 until the table is built.
enum class CredentialType : int64_t {
  SingleStatic = 1,
  MultiStatic = 2,
  SingleQCM = 3,
  SingleQXI = 4,
  SingleQKC = 5,
  SingleSts = 6,
  MultiSts = 7,
  OldMultiStatic = 8,
  MultiAnonymous = 9,
};
// "SingleStatic" ... "MultiAnonymous"; "ErrorCredentialType" for any other
// value.
std::string_view CredentialTypeName(CredentialType t);

struct Config {
  TenantConfig Tenant;  // the single-tenant form, inline in the section
  std::vector<std::shared_ptr<TenantConfig>> OldMultiTenantConfig;
  std::vector<std::shared_ptr<TenantConfig>> NewMultiTenantConfig;
  // Temporary keys count as expired this long before their stated expiry.
  kit::Duration ExpiryWindow{std::chrono::minutes(30)};
  std::string ServiceNameKey = "service-name";
  std::string AccountIDKey = "account-id";
  bool SkipAccountAnnotation = false;
  bool EnableDynamicMachineGroupLabel = false;
  std::string MachineGroupLabelKey = "machine-group-label";
  kit::Duration MachineGroupLabelTTL{std::chrono::minutes(22)};
  // Limits of each attempt of a cloud SDK call (the assume-role tenants'
  // STS calls): setting up the connection, and the whole attempt. A silent
  // endpoint then costs a tenant at most this long per attempt.
  kit::Duration SdkConnectTimeout{std::chrono::seconds(10)};
  kit::Duration SdkTimeout{std::chrono::seconds(60)};

  // Refuses a section without tenants, with more than one form, or with a
  // tenant that lacks what its provider needs; normalises every tenant's
  // role providers. Run by the configuration unpack.
  kit::Error Validate();

  kit::Error CheckSingleTenantConfig();
  kit::Error CheckOldMultiTenantConfig();
  kit::Error CheckNewMultiTenantConfig();

  // A region for whoever needs just one: the single tenant's, else the
  // first set in the old list, else in the new list.
  kit::Result<std::string> AnyRegion() const;
};
BRISA_DESCRIBE_BEGIN(Config, "credentials.Config")
  BRISA_FIELD(Tenant, R"(config:",inline")")
  BRISA_FIELD(OldMultiTenantConfig, R"(config:"credentials")")
  BRISA_FIELD(NewMultiTenantConfig, R"(config:"multi_tenant_config")")
  BRISA_FIELD(ExpiryWindow, R"(config:"expiry_window")")
  BRISA_FIELD(ServiceNameKey, R"(config:"service_name_key")")
  BRISA_FIELD(AccountIDKey, R"(config:"account_id_key")")
  BRISA_FIELD(SkipAccountAnnotation, R"(config:"skip_account_annotation")")
  BRISA_FIELD(EnableDynamicMachineGroupLabel, R"(config:"enable_dynamic_machine_group_label")")
  BRISA_FIELD(MachineGroupLabelKey, R"(config:"machine_group_label_key")")
  BRISA_FIELD(MachineGroupLabelTTL, R"(config:"machine_group_label_ttl")")
  BRISA_FIELD(SdkConnectTimeout, R"(config:"sdk_connect_timeout")")
  BRISA_FIELD(SdkTimeout, R"(config:"sdk_timeout")")
BRISA_DESCRIBE_END()

// An anonymous identity split into its account id and token.
struct AnonymousIdentity {
  int64_t AccountID = 0;
  std::string Token;  // everything after the first "@"
};
kit::Result<AnonymousIdentity> ParseAccountID(std::string_view identity);

}  // namespace credentials
