/*
 * Exercises the tenant table from YAML through Init, lookups and ReloadSts, checking the chosen
 * kind, the keys, the status records and the error texts. The fixture supplies a fake clock, a
 * status table, a variable environment and an STS factory that always fails. The last test instead
 * goes through the free Init with a section of a larger configuration tree. Tables are locals of
 * each test, so they end before the fixture members they refer to.
 */
#include "common/credentials/provider_map.h"

#include <gtest/gtest.h>

#include "basis/config/config.h"
#include "common/credentials/assume_role/assume_role.h"
#include "testsupport/vars_env.h"

namespace credentials {
namespace {

// Unpacking also validates, so YAML that validation refuses is reported here and not by the
// ProviderMap::Init under test.
Config Parse(const std::string& yaml) {
  Config cfg;
  auto tree = config::NewConfigFrom(yaml);
  EXPECT_TRUE(tree);
  kit::Error err = (*tree)->Unpack(cfg);
  EXPECT_FALSE(err) << err.Message();
  return cfg;
}

class ProviderMapTest : public ::testing::Test {
 protected:
  ProviderOptions Options() {
    ProviderOptions opts{.env = env_, .clock = &clock_};
    // No test here reaches an STS; a call would fail at once.
    opts.assume_role.new_sts = [](const assume_role::NewStsRequest&) {
      assume_role::NewStsOutcome out;
      out.SessionErr = kit::Error::New("no STS in this test");
      return out;
    };
    return opts;
  }
  kit::FakeClock clock_;
  metric::StatusMetricsV2 status_{clock_};
  testsupport::VarsEnv env_;
};

// Keys come out in the map's string order, so expected lists must be sorted as text, for example
// "8+r" before "n+r".
std::vector<std::string> Keys(const WrapperMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, unused] : m) out.push_back(k);
  return out;
}

TEST_F(ProviderMapTest, SingleStatic) {
  ProviderMap table(status_, Options());
  ASSERT_FALSE(table.Init(Parse("region: r\nendpoint: e\nsecret_id: i\nsecret_key: k\nendpoint_strategy: s\n")));
  EXPECT_EQ(table.kind(), CredentialType::SingleStatic);
  auto w = table.Get("", "");
  ASSERT_TRUE(w);
  // Another account and region give the very same wrapper, since SingleStatic ignores both
  // arguments.
  EXPECT_EQ(table.Get("42", "elsewhere"), w);
  EXPECT_EQ(w->Provider->Name(), "StaticProvider");
  EXPECT_EQ(w->Region, "r");
  EXPECT_EQ(w->Endpoint, "e");
  EXPECT_EQ(w->Strategy, "s");
  EXPECT_EQ(w->StatusMetric, status_.GetAccountStatus("QUILL_IDENTIFY"));
  EXPECT_EQ(Keys(table.GetAll()), std::vector<std::string>{"QUILL_IDENTIFY"});
  auto v = w->Provider->Retrieve();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AccessKeyID, "i");
  EXPECT_EQ(v->SecretAccessKey, "k");

  // Stored through one pointer and read back through a new lookup, which works only if both share
  // one wrapper.
  w->CachedEndpoint.Store("http://chosen");
  EXPECT_EQ(table.Get("", "")->CachedEndpoint.Load(), "http://chosen");
}

// Each row holds one configuration, the kind and full key list it must give, and one lookup. The
// rows trace the key rules: '005@t' in r1 becomes "5+r1", an entry named n without an account
// becomes "n+r", and an assume-role entry without an account yields no key. Account 13 and an
// empty account are misses.
TEST_F(ProviderMapTest, LookupsByKind) {
  struct Case {
    std::string yaml;
    CredentialType kind;
    std::vector<std::string> keys;
    std::string account, region;  // a lookup that finds...
    std::string found_key;        // ...this key ("" nothing)
  } cases[] = {
      {"multi_tenant_config:\n- {region: r, endpoint: e, secret_id: i, secret_key: k, account_id: 11}\n"
       "- {region: r, endpoint: e, secret_id: i, secret_key: k, account_id: 12}\n",
       CredentialType::MultiStatic,
       {"11", "12"},
       "11",
       "any",
       "11"},
      {"multi_tenant_config:\n- {region: r, endpoint: e, secret_id: i, secret_key: k, account_id: 11}\n",
       CredentialType::MultiStatic,
       {"11"},
       "13",
       "r",
       ""},
      {"multi_tenant_config:\n- {region: r, endpoint: e, secret_id: i, secret_key: k, account_id: 11}\n",
       CredentialType::MultiStatic,
       {"11"},
       "",
       "r",
       ""},
      {"credentials:\n- {region: r1, endpoint: e, role_provider: AnonymousProvider, anonymous_identities: ['005@t']}\n"
       "- {region: r2, endpoint: e, role_provider: AnonymousProvider, anonymous_identities: ['5@u', '6@v']}\n",
       CredentialType::MultiAnonymous,
       {"5+r1", "5+r2", "6+r2"},
       "5",
       "r2",
       "5+r2"},
      {"credentials:\n- {region: r, endpoint: e, secret_id: i, secret_key: k, name: n}\n"
       "- {region: r, endpoint: e, secret_id: i, secret_key: k, name: x, account_id: 8}\n",
       CredentialType::OldMultiStatic,
       {"8+r", "n+r"},
       "n",
       "r",
       "n+r"},
      {"role_provider: QCMRoleProvider\nregion: r\nendpoint: e\nrole_name: role\n",
       CredentialType::SingleQCM,
       {"QCM_IDENTIFY"},
       "",
       "",
       "QCM_IDENTIFY"},
      {"role_provider: QXIRoleProvider\nregion: r\nendpoint: e\n",
       CredentialType::SingleQXI,
       {"QXI_IDENTIFY"},
       "1",
       "",
       "QXI_IDENTIFY"},
      {"role_provider: QKCObservabilityRoleProvider\nregion: r\nendpoint: e\npath: /p\n",
       CredentialType::SingleQKC,
       {"QKC_IDENTIFY"},
       "",
       "",
       "QKC_IDENTIFY"},
      {"role_provider: AssumeRoleProvider\nregion: r\nendpoint: e\nsecret_id: i\nsecret_key: k\nrole_name: n\n"
       "account_id: 77\n",
       CredentialType::SingleSts,
       {"77"},
       "77",
       "",
       "77"},
      {"role_provider: AssumeRoleProvider\nregion: r\nendpoint: e\nsecret_id: i\nsecret_key: k\nrole_name: n\n",
       CredentialType::SingleSts,
       {},
       "",
       "",
       ""},
      {"multi_tenant_config:\n- {region: r, endpoint: e, secret_id: i, secret_key: k, role_name: n, "
       "role_provider: AssumeRoleProvider, account_id: 3}\n"
       "- {region: r, endpoint: e, secret_id: i, secret_key: k, role_name: n, role_provider: AssumeRoleProvider}\n",
       CredentialType::MultiSts,
       {"3"},
       "3",
       "",
       "3"},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh table because Init adds to the maps without clearing them; the status
    // table is shared by all rows.
    ProviderMap table(status_, Options());
    kit::Error err = table.Init(Parse(c.yaml));
    ASSERT_FALSE(err) << c.yaml << err.Message();
    EXPECT_EQ(table.kind(), c.kind) << c.yaml;
    WrapperMap all = table.GetAll();
    EXPECT_EQ(Keys(all), c.keys) << c.yaml;
    auto w = table.Get(c.account, c.region);
    if (c.found_key.empty()) {
      EXPECT_FALSE(w) << c.yaml;
    } else {
      ASSERT_TRUE(w) << c.yaml;
      // Compares pointers, so Get and GetAll must hand out the same object, not merely an equal
      // one.
      EXPECT_EQ(w, all[c.found_key]) << c.yaml;
      EXPECT_EQ(w->StatusMetric, status_.GetAccountStatus(c.found_key)) << c.yaml;
    }
  }
}

TEST_F(ProviderMapTest, AnonymousKeepsIdentityAsWritten) {
  ProviderMap table(status_, Options());
  ASSERT_FALSE(
      table.Init(Parse("credentials:\n- {region: r, endpoint: e, role_provider: AnonymousProvider, "
                       "anonymous_identities: ['005@t@x']}\n")));
  // Found under the parsed number 5 although the identity begins with 005; the provider returns
  // the whole text, second @ included.
  auto v = table.Get("5", "r")->Provider->Retrieve();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AnonymousIdentity, "005@t@x");
  EXPECT_EQ(v->ProviderName, "AnonymousProvider");
}

TEST_F(ProviderMapTest, InitFailures) {
  {
    // A single anonymous tenant passes validation but gives no kind.
    ProviderMap table(status_, Options());
    // ProviderMap::Init has no single-tenant branch for this provider, so no step fails, but kind_
    // stays 0 until the final name check.
    kit::Error err =
        table.Init(Parse("role_provider: AnonymousProvider\nregion: r\nendpoint: e\nanonymous_identities: ['1@t']\n"));
    EXPECT_EQ(err.Message(), "wrong credential type: ErrorCredentialType");
  }
  {
    // A provider constructor's error ends Init.
    Config cfg;
    // Filled in by hand, so no validation runs and the empty role name gets as far as the provider
    // constructor. The message carries no prefix because only the free Init adds one.
    cfg.Tenant.Region = "r";
    cfg.Tenant.RoleProviders = {"QCMRoleProvider"};
    ProviderMap table(status_, Options());
    EXPECT_EQ(table.Init(cfg).Message(), "role_name must be set");
  }
  ProviderMap unset(status_, Options());
  // A null section makes Init validate a default Config, which fails before ProviderMap::Init is
  // reached.
  EXPECT_EQ(Init(nullptr, unset).Message(),
            "init credentials fail: single-tenant, old multi-tenant(or new multi-tenant) configurations are not "
            "present, at least one should be configured");
}

TEST_F(ProviderMapTest, UseBeforeInitIsFatal) {
  // This style runs the death test in a re-executed test binary instead of continuing in a forked
  // child, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ProviderMap table(status_, Options());
  // kind_ is still 0, so MapOfKindLocked stops the process before a key is formed.
  EXPECT_DEATH(table.Get("1", "r"), "unknown credential_type: 0");
  EXPECT_DEATH(table.GetAll(), "unknown credential_type: 0");
}

// The svc entry has account 1 and becomes a tenant in Init; the other entry has no account and
// serves only as a template for ReloadSts. Their different regions show which entry a tenant was
// built from.
constexpr const char* kStsTenants =
    "multi_tenant_config:\n"
    "- {region: r, endpoint: e, secret_id: i, secret_key: k, role_name: n, role_provider: AssumeRoleProvider,"
    "   account_id: 1, service_name: svc}\n"
    "- {region: r2, endpoint: e, secret_id: i, secret_key: k, role_name: n, role_provider: AssumeRoleProvider,"
    "   service_name: other}\n";

// Account 1 is already there, 2 comes from the svc entry, 3 from the other entry, and 4 belongs to
// a service no entry names, so it is left out.
TEST_F(ProviderMapTest, ReloadStsAddsAccountsOfMatchingServices) {
  ProviderMap table(status_, Options());
  ASSERT_FALSE(table.Init(Parse(kStsTenants)));
  auto configured = table.Get("1", "");
  ASSERT_TRUE(configured);
  EXPECT_TRUE(configured->NoDeleteTTL);

  data::ServiceAccountLabels labels;
  labels["svc"]["1"]["g1"] = {};
  labels["svc"]["2"]["g2"] = {};
  labels["other"]["3"]["g3"] = {};
  labels["unknown"]["4"]["g4"] = {};
  ASSERT_FALSE(table.ReloadSts(labels));
  EXPECT_EQ(Keys(table.GetAll()), (std::vector<std::string>{"1", "2", "3"}));
  // An account already present keeps its provider (and its cached keys).
  EXPECT_EQ(table.Get("1", ""), configured);
  auto added = table.Get("3", "");
  EXPECT_FALSE(added->NoDeleteTTL);
  EXPECT_EQ(added->Region, "r2");
  // The role name comes from the configured entry but account 3 from the labels, since the entry
  // has no account itself.
  EXPECT_EQ(std::static_pointer_cast<assume_role::AssumeRoleProvider>(added->Provider)->RoleTrn(), "trn:iam::3:role/n");
  // Dynamic labels are off: nothing is removed and no labels are set.
  ASSERT_FALSE(table.ReloadSts({}));
  EXPECT_EQ(Keys(table.GetAll()), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(added->MachineGroupLabels.Load().empty());
}

TEST_F(ProviderMapTest, ReloadStsWithDynamicLabels) {
  ProviderMap table(status_, Options());
  ASSERT_FALSE(table.Init(Parse(std::string(kStsTenants) + "enable_dynamic_machine_group_label: true\n")));
  data::ServiceAccountLabels labels;
  labels["svc"]["2"]["g2"] = {};
  labels["svc"]["2"]["g1"] = {};
  labels["other"]["3"]["g3"] = {};
  ASSERT_FALSE(table.ReloadSts(labels));
  EXPECT_EQ(Keys(table.GetAll()), (std::vector<std::string>{"1", "2", "3"}));
  // Inserted as g2 then g1, yet stored sorted, since ReloadSts gathers them in a std::set.
  EXPECT_EQ(table.Get("2", "")->MachineGroupLabels.Load(), (std::vector<std::string>{"g1", "g2"}));
  // Account 1 is not in the labels, so ReloadSts logs that and leaves its empty list alone.
  EXPECT_TRUE(table.Get("1", "")->MachineGroupLabels.Load().empty());
  EXPECT_TRUE(status_.GetAccountStatus("3"));

  // Account 3 vanished: removed with its status record; account 1 is from
  // the configuration and stays.
  auto gone = table.Get("3", "");
  // ReloadSts itself added account 3, so its NoDeleteTTL is false and vanishing from the labels is
  // enough to remove it.
  labels.erase("other");
  ASSERT_FALSE(table.ReloadSts(labels));
  EXPECT_EQ(Keys(table.GetAll()), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(status_.GetAccountStatus("3"));
  // A wrapper handed out earlier stays usable.
  EXPECT_EQ(gone->Region, "r2");
}

// The table starts empty and ReloadSts builds account 9 from the single entry; account 10 is under
// a service that entry does not name.
TEST_F(ProviderMapTest, ReloadStsSingleTenantWithoutAccount) {
  ProviderMap table(status_, Options());
  ASSERT_FALSE(
      table.Init(Parse("role_provider: AssumeRoleProvider\nregion: r\nendpoint: e\nsecret_id: i\n"
                       "secret_key: k\nrole_name: n\n")));
  EXPECT_TRUE(table.GetAll().empty());
  data::ServiceAccountLabels labels;
  labels[""]["9"]["g"] = {};  // no service_name matches the empty service
  labels["svc"]["10"]["g"] = {};
  ASSERT_FALSE(table.ReloadSts(labels));
  EXPECT_EQ(Keys(table.GetAll()), std::vector<std::string>{"9"});
}

}  // namespace
}  // namespace credentials

namespace credentials {
namespace {

// Runs the whole start-up path: a subsection is taken from the tree, unpacked with validation and
// turned into a table, here with the default environment and system clock.
TEST(GlobalTenantsTest, InitFromSection) {
  auto root = config::NewConfigFrom(
      "output:\n  quill:\n    region: r\n    endpoint: e\n    secret_id: i\n    secret_key: k\n"
      "    expiry_window: 5m\n    compress_type: lz4\n");
  ASSERT_TRUE(root);
  auto section = (*root)->Child("output.quill", -1);
  ASSERT_TRUE(section);
  // Declared before the table, which refers to it and so must be destroyed first.
  metric::StatusMetricsV2 status;
  ProviderMap tenants(status, {.env = osenv::Default()});
  ASSERT_FALSE(Init(section->get(), tenants));
  EXPECT_EQ(tenants.Settings().ExpiryWindow, std::chrono::minutes(5));
  // The YAML names no provider, so the static one is filled in while unpacking; ProviderMap::Init
  // needs it there to choose SingleStatic.
  EXPECT_EQ(tenants.Settings().Tenant.RoleProviders, std::vector<std::string>{"StaticProvider"});
  EXPECT_EQ(tenants.kind(), CredentialType::SingleStatic);
  auto w = tenants.Get("", "");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->StatusMetric, status.GetAccountStatus("QUILL_IDENTIFY"));
}

}  // namespace
}  // namespace credentials
