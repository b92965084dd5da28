/*
 * Tests the tenant configuration mostly from YAML text, so that key names, unpacking and
 * validation are exercised together. UnpackYaml feeds a Config, and the tables compare either the
 * exact error message or the fields left behind. ParseAccountID, AnyRegion and CredentialTypeName
 * are called directly. The multi-tenant gauges outlive a single test, so the test that reads them
 * sets them to zero first.
 */
#include "common/credentials/config.h"

#include <gtest/gtest.h>

#include "basis/config/config.h"
#include "basis/metric/agent_metric.h"
#include "basis/metric/metric_list.h"

namespace credentials {
namespace {

// Returns the parse error when the text is not usable, and otherwise whatever Unpack reports,
// which includes the outcome of Config::Validate. Callers therefore see one error for both stages,
// and an empty one means that the section was accepted.
kit::Error UnpackYaml(const std::string& yaml, Config* cfg) {
  auto tree = config::NewConfigFrom(yaml);
  if (!tree) return tree.error();
  return (*tree)->Unpack(*cfg);
}

// The smallest valid single tenant: it has exactly the fields that StaticProvider needs. Rows
// append further top-level keys to it, which is why it ends with a line break.
constexpr const char* kStatic = "role_provider: StaticProvider\nregion: r\nendpoint: e\nsecret_id: i\nsecret_key: k\n";

// Walks the checks in the order Validate makes them: presence of a form, conflicts between forms,
// then the rules of each form. A row meant for a later check has to satisfy the earlier ones, so
// rows about differing providers or duplicates spell out complete tenants; otherwise a missing
// field would be reported first.
TEST(ConfigTest, ValidationMessages) {
  // The prefixes tell which form's check refused the section. Errors about the time limits, or
  // about having no form or several, come from Validate itself and carry no prefix.
  const std::string single = "wrong credentials config[single-tenant]: ";
  const std::string old_form = "wrong credentials config[old multi-tenant]: ";
  const std::string new_form = "wrong credentials config[new multi-tenant]: ";
  // Some rows pin down less obvious rules. Account 7 named "a" stands beside a tenant named only
  // "a", because the account id is the key when it is set. Identities '5@a' and '05@b' clash in
  // one region, because the parsed number counts, while account 5 may appear in both r1 and r2. In
  // the new form account 3 is refused even in a second region, and two assume-role tenants without
  // a service name are accepted.
  struct Case {
    std::string yaml;
    std::string want;  // empty: valid
  } cases[] = {
      {"compress_type: lz4\n",
       "single-tenant, old multi-tenant(or new multi-tenant) configurations are not present, at least one should be "
       "configured"},
      // Keys that do not make a tenant present.
      {"anonymous_identities: ['1@t']\nendpoint_strategy: x\nnuvex_schema: http\n",
       "single-tenant, old multi-tenant(or new multi-tenant) configurations are not present, at least one should be "
       "configured"},
      {"region: r\ncredentials: [{name: a}]\n",
       "both single-tenant and old multi-tenant(or new multi-tenant) configurations are present, only one should be "
       "configured"},
      {"credentials: [{name: a}]\nmulti_tenant_config: [{account_id: 1}]\n",
       "both old multi-tenant and single-tenant(or new multi-tenant) configurations are present, only one should be "
       "configured"},
      {kStatic, ""},
      // The cloud SDK's time limits are never off.
      {std::string(kStatic) + "sdk_connect_timeout: 2s\nsdk_timeout: 5s\n", ""},
      {std::string(kStatic) + "sdk_connect_timeout: 0s\n", "sdk_connect_timeout must be positive"},
      {std::string(kStatic) + "sdk_timeout: -1s\n", "sdk_timeout must be positive"},
      // Neither provider key: a static tenant.
      {"region: r\nendpoint: e\n", single + "[static]region, endpoint, secret_id, and secret_key must be set"},
      {"role_provider: QCMRoleProvider\nregion: r\nendpoint: e\n",
       single + "[qcm_role]region, endpoint and role_name must be set"},
      {"role_provider: QXIRoleProvider\nregion: r\n", single + "[qxi_role]region and endpoint must be set"},
      {"role_provider: QXIRoleProvider\nregion: r\nendpoint: e\n", ""},
      {"role_provider: AnonymousProvider\nregion: r\nendpoint: e\n",
       single + "[anonymous]region, endpoint and anonymous_identities must be set"},
      {"role_provider: AssumeRoleProvider\nregion: r\nendpoint: e\nsecret_id: i\nsecret_key: k\n",
       single + "[assume_role]region, endpoint, secret_id, secret_key and role_name must be set"},
      {"role_provider: QKCObservabilityRoleProvider\nregion: r\nendpoint: e\n",
       single + "[qkc_observability_role]region, endpoint and path must be set"},
      {"role_provider: staticprovider\nregion: r\n", single + "unknown role_provider: staticprovider"},
      // Old multi-tenant form.
      {"credentials: [null]\n", old_form + "tenant_config must be set"},
      {"credentials:\n- {region: r, endpoint: e, secret_id: i, secret_key: k, name: a}\n"
       "- {region: r, endpoint: e, role_provider: AnonymousProvider, anonymous_identities: ['1@t']}\n",
       old_form + "all role_providers must be the same"},
      {"credentials:\n- {region: r, endpoint: e, role_provider: QXIRoleProvider}\n",
       old_form + "only `StaticProvider` and `AnonymousProvider` can be set: QXIRoleProvider"},
      {"credentials:\n- {region: r, endpoint: e, secret_id: i, secret_key: k}\n",
       old_form + "name or account_id must be set"},
      {"credentials:\n- {region: r, endpoint: e, secret_id: i, secret_key: k, name: a}\n"
       "- {region: r, endpoint: e, secret_id: i, secret_key: k, account_id: 7, name: a}\n",
       ""},
      {"credentials:\n- {region: r, endpoint: e, secret_id: i, secret_key: k, account_id: 7}\n"
       "- {region: r, endpoint: e, secret_id: i, secret_key: k, account_id: 7, name: b}\n",
       old_form + "duplicate account_id and region: 7/r"},
      // Names and regions that run together to one text are still two
      // tenants: the table keys them apart.
      {"credentials:\n- {region: bc, endpoint: e, secret_id: i, secret_key: k, name: a}\n"
       "- {region: c, endpoint: e, secret_id: i, secret_key: k, name: ab}\n",
       ""},
      {"credentials:\n- {region: r, endpoint: e, role_provider: AnonymousProvider, anonymous_identities: ['5@a']}\n"
       "- {region: r, endpoint: e, role_provider: AnonymousProvider, anonymous_identities: ['05@b']}\n",
       old_form + "duplicate account_id and region: 5/r"},
      {"credentials:\n- {region: r1, endpoint: e, role_provider: AnonymousProvider, anonymous_identities: ['5@a']}\n"
       "- {region: r2, endpoint: e, role_provider: AnonymousProvider, anonymous_identities: ['5@b']}\n",
       ""},
      {"credentials:\n- {region: r, endpoint: e, role_provider: AnonymousProvider, anonymous_identities: ['5']}\n",
       old_form + "invalid anonymous_identity: 5"},
      // New multi-tenant form.
      {"multi_tenant_config: [~]\n", new_form + "tenant_config must be set"},
      {"multi_tenant_config:\n- {region: r, endpoint: e, secret_id: i, secret_key: k}\n",
       new_form + "account_id must be set"},
      {"multi_tenant_config:\n- {region: r, endpoint: e, secret_id: i, secret_key: k, account_id: 3}\n"
       "- {region: r2, endpoint: e, secret_id: i, secret_key: k, account_id: 3}\n",
       new_form + "duplicate account_id: 3"},
      {"multi_tenant_config:\n- {region: r, endpoint: e, secret_id: i, secret_key: k, role_name: n, "
       "role_provider: AssumeRoleProvider}\n"
       "- {region: r, endpoint: e, secret_id: i, secret_key: k, role_name: n, role_provider: AssumeRoleProvider}\n",
       ""},
      {"multi_tenant_config:\n- {region: r, endpoint: e, secret_id: i, secret_key: k, role_name: n, "
       "role_provider: AssumeRoleProvider, service_name: s}\n"
       "- {region: r, endpoint: e, secret_id: i, secret_key: k, role_name: n, role_provider: AssumeRoleProvider, "
       "service_name: s}\n",
       new_form + "duplicate service_name: s"},
      {"multi_tenant_config:\n- {region: r, endpoint: e, role_provider: QXIRoleProvider}\n",
       new_form + "only `StaticProvider` and `AssumeRoleProvider` can be set: QXIRoleProvider"},
  };
  for (const auto& c : cases) {
    // A fresh record for each row, so that no tenant from the row before can count as a second
    // form.
    Config cfg;
    kit::Error err = UnpackYaml(c.yaml, &cfg);
    // The checks here do not stop the test, so one run shows every failing row, each with its
    // YAML.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.yaml << "\n" << err.Message();
    } else {
      // The whole message is compared, so a change of wording in config.cc has to be made here as
      // well.
      EXPECT_EQ(err.Message(), c.want) << c.yaml;
    }
  }
}

// Covers the default, a lone `role_provider`, its place behind the list, and the dropping of
// repeats. In the last row A is appended to [B, A, B, C] and then dropped, as the A already in the
// list is kept.
TEST(ConfigTest, RoleProvidersNormalised) {
  struct Case {
    std::string yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"region: r\n", {"StaticProvider"}},
      {"role_provider: QXIRoleProvider\n", {"QXIRoleProvider"}},
      {"role_provider: QCMRoleProvider\nrole_providers: [StaticProvider]\n", {"StaticProvider", "QCMRoleProvider"}},
      {"role_provider: A\nrole_providers: [B, A, B, C]\n", {"B", "A", "C"}},
  };
  // The unpack error is ignored on purpose: each of these tenants lacks required fields or names
  // an unknown provider, so validation fails. The list can still be compared because normalising
  // comes before the check and its result stays in the record.
  for (const auto& c : cases) {
    Config cfg;
    (void)UnpackYaml(c.yaml, &cfg);
    EXPECT_EQ(cfg.Tenant.RoleProviders, c.want) << c.yaml;
  }
  // The first provider decides what is checked: a static tenant here.
  Config cfg;
  // Region, endpoint and role name would satisfy QCMRoleProvider, but the list puts StaticProvider
  // in front, so the error is about the missing secret id and key.
  kit::Error err = UnpackYaml(
      "role_provider: QCMRoleProvider\nrole_providers: [StaticProvider]\nregion: r\nendpoint: e\nrole_name: n\n", &cfg);
  EXPECT_EQ(err.Message(),
            "wrong credentials config[single-tenant]: [static]region, endpoint, secret_id, and "
            "secret_key must be set");
}

// Keys given in the YAML replace the defaults, and keys left out keep the initial values of the
// struct.
TEST(ConfigTest, DefaultsAndKeys) {
  Config cfg;
  // Stops here on failure, since the values below mean nothing for a section that was refused.
  ASSERT_FALSE(UnpackYaml(std::string(kStatic) + "expiry_window: 10m\nservice_name_key: svc\n"
                                                 "enable_dynamic_machine_group_label: true\n",
                          &cfg));
  // The default is 30 minutes, so 10 shows that the key was read.
  EXPECT_EQ(cfg.ExpiryWindow, std::chrono::minutes(10));
  EXPECT_EQ(cfg.ServiceNameKey, "svc");
  EXPECT_EQ(cfg.AccountIDKey, "account-id");
  EXPECT_EQ(cfg.MachineGroupLabelKey, "machine-group-label");
  EXPECT_EQ(cfg.MachineGroupLabelTTL, std::chrono::minutes(22));
  EXPECT_TRUE(cfg.EnableDynamicMachineGroupLabel);
  // The tenant's keys sit directly in the section beside the general settings, so this also shows
  // that the inline tenant is filled.
  EXPECT_EQ(cfg.Tenant.SecretKey, "k");
}

// A valid new-form list must raise its own gauge and leave the old form's gauge untouched.
TEST(ConfigTest, FormMetrics) {
  // Validate only ever stores 1, and the valid lists in ValidationMessages do so in the same
  // process, so both gauges need a known start.
  metric::TesseraOldMultiTenant.Store(0);
  metric::TesseraNewMultiTenant.Store(0);
  Config cfg;
  ASSERT_FALSE(
      UnpackYaml("multi_tenant_config:\n- {region: r, endpoint: e, secret_id: i, secret_key: k, "
                 "account_id: 3}\n",
                 &cfg));
  EXPECT_EQ(metric::TesseraNewMultiTenant.Load(), 1);
  EXPECT_EQ(metric::TesseraOldMultiTenant.Load(), 0);
}

// Rows with an empty `err` must parse; the others give the exact message and their account and
// token are not looked at. The row with twenty nines exceeds 64 bits and must read as out of
// range, not as bad syntax. The rows with "@secret" and a bad account also show that the token
// does not appear in the message.
TEST(ConfigTest, ParseAccountID) {
  struct Case {
    std::string identity;
    int64_t account;
    std::string token;
    std::string err;
  } cases[] = {
      {"123@tok", 123, "tok", ""},
      {"123@to@k", 123, "to@k", ""},
      {"007@t", 7, "t", ""},
      {"", 0, "", "anonymous_identity must be set"},
      {"123", 0, "", "invalid anonymous_identity: 123"},
      {"123@", 0, "", "token of anonymous_identity: 123@ must be set"},
      {"abc@secret", 0, "", "parse account id: \"abc\" of anonymous_identity fail: invalid syntax"},
      {"@secret", 0, "", "parse account id: \"\" of anonymous_identity fail: invalid syntax"},
      {"99999999999999999999@secret", 0, "",
       "parse account id: \"99999999999999999999\" of anonymous_identity fail: value out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseAccountID(c.identity);
    if (c.err.empty()) {
      // Must stop the test on failure, because the next lines dereference the result.
      ASSERT_TRUE(got) << c.identity << got.error().Message();
      EXPECT_EQ(got->AccountID, c.account);
      EXPECT_EQ(got->Token, c.token);
    } else {
      EXPECT_EQ(got.error().Message(), c.err) << c.identity;
    }
  }
}

// Fills the record from the lowest priority to the highest, so each new region has to win over
// those set before it: "n" from the new list, then "o" from the old list, then "s" from the single
// tenant.
TEST(ConfigTest, AnyRegion) {
  Config cfg;
  EXPECT_EQ(cfg.AnyRegion().error().Message(), "no region found in credentials config");
  // The first entry has no region, so the search has to go on to the second.
  cfg.NewMultiTenantConfig = {std::make_shared<TenantConfig>(), std::make_shared<TenantConfig>()};
  cfg.NewMultiTenantConfig[1]->Region = "n";
  EXPECT_EQ(*cfg.AnyRegion(), "n");
  // A null entry in front checks that the search steps over it; no validation runs in this test.
  cfg.OldMultiTenantConfig = {nullptr, std::make_shared<TenantConfig>()};
  cfg.OldMultiTenantConfig[1]->Region = "o";
  EXPECT_EQ(*cfg.AnyRegion(), "o");
  cfg.Tenant.Region = "s";
  EXPECT_EQ(*cfg.AnyRegion(), "s");
}

TEST(ConfigTest, CredentialTypeNames) {
  EXPECT_EQ(CredentialTypeName(CredentialType::SingleStatic), "SingleStatic");
  EXPECT_EQ(CredentialTypeName(CredentialType::MultiAnonymous), "MultiAnonymous");
  // 0 and 10 lie just outside the enumerators 1 to 9. The enum has a fixed underlying type, so
  // such values are well defined and must give the fallback name.
  EXPECT_EQ(CredentialTypeName(CredentialType{0}), "ErrorCredentialType");
  EXPECT_EQ(CredentialTypeName(CredentialType{10}), "ErrorCredentialType");
}

}  // namespace
}  // namespace credentials
