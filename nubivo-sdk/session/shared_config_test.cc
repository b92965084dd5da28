/*
 * Checks the loading of shared configuration profiles against real files in a temporary directory.
 * Each test writes INI text, loads a profile through LoadSharedConfig and inspects either the
 * returned record or the typed error. The tests cover the choice of section, overriding between
 * files, complete and half key pairs, the switch for config-only keys, links between profiles, and
 * files that are absent or malformed.
 */
#include "nubivo-sdk/session/shared_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testsupport/temp_dir.h"

namespace session {
namespace {

using nubivoerr::CodeOf;

// GoogleTest builds a new fixture for each test, so every test has its own directory object and
// may reuse file names such as "config".
class SharedConfigTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned and loaded.
    std::ofstream(path) << text;
    return path;
  }
  testsupport::TempDir dir_{"sharedcfg"};
};

TEST_F(SharedConfigTest, ProfileSectionAndOverridesAcrossFiles) {
  // Both spellings of the profile sit in one file. The lookup of "work" matches [work] first, so
  // cn-config-1 under [profile work] is not read.
  std::string config = Write("config",
                             "[profile work]\nregion = cn-config-1\nnubivo_access_key_id = cfg-id\n"
                             "nubivo_secret_access_key = cfg-secret\nendpoint_config_state = true\n"
                             "endpoint_config_path = /from/config\n"
                             "[work]\nregion = plain-section\n"
                             "[profile other]\nregion = r\n");
  std::string creds = Write("credentials",
                            "[work]\nnubivo_access_key_id = cred-id\nnubivo_secret_access_key = cred-secret\n"
                            "nubivo_session_token = tok\nendpoint_config_state = false\nendpoint_config_path =\"\"\n");
  kit::Result<SharedConfig> cfg = LoadSharedConfig("work", {config, creds}, true, osenv::Default());
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  // The section named exactly as the profile wins within one file.
  EXPECT_EQ(cfg->Region, "plain-section");
  // Keys of the later file replace the earlier file's, as one set.
  EXPECT_EQ(cfg->Creds.AccessKeyID, "cred-id");
  EXPECT_EQ(cfg->Creds.SecretAccessKey, "cred-secret");
  EXPECT_EQ(cfg->Creds.SessionToken, "tok");
  // The provider name carries the path of the file that gave the keys, which shows that the pair
  // came from the later file.
  EXPECT_EQ(cfg->Creds.ProviderName, "SharedConfigCredentials: " + creds);
  // A later false and a later empty text override the earlier values.
  EXPECT_EQ(cfg->EndpointConfigState, std::optional<bool>(false));
  EXPECT_EQ(cfg->EndpointConfigPath, "");

  // Only "profile other" exists: found under its prefixed name.
  kit::Result<SharedConfig> other = LoadSharedConfig("other", {config}, true, osenv::Default());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->Region, "r");
}

// Each file is judged on its own. File a gives a full pair; b has only an id and c only a secret,
// so both are dropped and id-a with sk-a remain. The empty profile name selects [default].
TEST_F(SharedConfigTest, HalfKeysDoNotReplaceEarlierKeys) {
  std::string a = Write("a", "[default]\nnubivo_access_key_id = id-a\nnubivo_secret_access_key = sk-a\n");
  std::string b = Write("b", "[default]\nnubivo_access_key_id = id-b\n");
  std::string c = Write("c", "[default]\nnubivo_secret_access_key = sk-c\n");
  kit::Result<SharedConfig> cfg = LoadSharedConfig("", {a, b, c}, false, osenv::Default());
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Creds.AccessKeyID, "id-a");
  EXPECT_EQ(cfg->Creds.SecretAccessKey, "sk-a");
  // An id in one file and a secret in another never form keys.
  kit::Result<SharedConfig> split = LoadSharedConfig("", {b, c}, false, osenv::Default());
  ASSERT_TRUE(split.ok());
  EXPECT_FALSE(split->Creds.HasKeys());
}

// The [default] section sets both source_profile and credential_source, which would collide if
// they were read. Success with the switch off therefore shows that they were skipped, not just
// cleared.
TEST_F(SharedConfigTest, SwitchOffSkipsConfigOnlyKeys) {
  std::string f = Write("config",
                        "[default]\nregion = r1\nsource_profile = src\ncredential_source = Environment\n"
                        "role_trn = trn:role\n[tok]\nweb_identity_token_file = /t\nrole_trn = trn:role\n");
  kit::Result<SharedConfig> cfg = LoadSharedConfig("default", {f}, false, osenv::Default());
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Region, "");
  EXPECT_EQ(cfg->SourceProfileName, "");
  EXPECT_EQ(cfg->CredentialSource, "");
  EXPECT_EQ(cfg->RoleARN, "");
  // The token file is always read, the role is not: the check fails.
  kit::Result<SharedConfig> tok = LoadSharedConfig("tok", {f}, false, osenv::Default());
  ASSERT_FALSE(tok.ok());
  // The cast gives nullptr for any other error type, so the assertion below also pins the type
  // before the fields are read.
  const auto* e = AsSharedConfigError<CredentialRequiresARNError>(tok.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Type, "web_identity_token_file");
  EXPECT_EQ(nubivoerr::AsError(tok.error())->String(),
            "CredentialRequiresARNError: credential type web_identity_token_file requires role_arn, profile tok");
}

// One file holds every link shape: a plain link, a profile that names itself, a two-step chain,
// and one section for each way a link can fail. Apart from "nobody", each failing profile has its
// own section.
TEST_F(SharedConfigTest, SourceProfileChains) {
  std::string f = Write("config",
                        "[a]\nsource_profile = b\nrole_trn = trn:a\nnubivo_access_key_id = own\n"
                        "nubivo_secret_access_key = own\n"
                        "[b]\nnubivo_access_key_id = id-b\nnubivo_secret_access_key = sk-b\n"
                        "[self]\nsource_profile = self\nrole_trn = trn:self\nnubivo_access_key_id = id-s\n"
                        "nubivo_secret_access_key = sk-s\n"
                        "[empty-src]\nsource_profile = bare\nrole_trn = trn:e\n[bare]\nregion = x\n"
                        "[missing-src]\nsource_profile = nowhere\nrole_trn = trn:m\n"
                        "[no-role]\nsource_profile = b\n"
                        "[both]\nsource_profile = b\ncredential_process = echo\nrole_trn = trn:both\n"
                        "[src-bad]\nsource_profile = both\nrole_trn = trn:x\n"
                        "[chain1]\nsource_profile = chain2\nrole_trn = trn:1\n"
                        "[chain2]\nsource_profile = b\nrole_trn = trn:2\n");

  // Profile a holds the keys "own" and also links to b. Its own pair is read first and cleared
  // once the link is followed, so only b's keys remain, in the linked record.
  kit::Result<SharedConfig> a = LoadSharedConfig("a", {f}, true, osenv::Default());
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_FALSE(a->Creds.HasKeys());  // the source profile supplies them
  ASSERT_NE(a->SourceProfile, nullptr);
  EXPECT_EQ(a->SourceProfile->Creds.AccessKeyID, "id-b");
  EXPECT_EQ(a->RoleARN, "trn:a");

  // The section is read twice. The first record keeps the role and the link but loses its keys;
  // the second keeps id-s and loses role and link, which is why the chain ends after one step.
  kit::Result<SharedConfig> self = LoadSharedConfig("self", {f}, true, osenv::Default());
  ASSERT_TRUE(self.ok()) << self.error().Message();
  ASSERT_NE(self->SourceProfile, nullptr);
  EXPECT_EQ(self->SourceProfile->Creds.AccessKeyID, "id-s");
  EXPECT_EQ(self->SourceProfile->SourceProfile, nullptr);
  EXPECT_EQ(self->SourceProfile->RoleARN, "");

  // Three records result: chain1, chain2 and b. chain2 has no keys of its own but counts as having
  // credentials through its link, so chain1 accepts it.
  kit::Result<SharedConfig> chain = LoadSharedConfig("chain1", {f}, true, osenv::Default());
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  ASSERT_NE(chain->SourceProfile, nullptr);
  ASSERT_NE(chain->SourceProfile->SourceProfile, nullptr);
  EXPECT_EQ(chain->SourceProfile->SourceProfile->Creds.SecretAccessKey, "sk-b");

  struct Case {
    const char* profile;
    const char* code;
    const char* text;
  };
  // "src-bad" is valid by itself and links to "both", whose collision comes back unchanged.
  // "missing-src" turns a missing source into the assume-role error, while "nobody", missing at
  // the top level, keeps the profile error.
  const Case cases[] = {
      {"empty-src", "SharedConfigAssumeRoleError",
       "SharedConfigAssumeRoleError: failed to load assume role for trn:e, source profile bare has no shared "
       "credentials"},
      {"missing-src", "SharedConfigAssumeRoleError",
       "SharedConfigAssumeRoleError: failed to load assume role for trn:m, source profile nowhere has no shared "
       "credentials"},
      {"no-role", "CredentialRequiresARNError",
       "CredentialRequiresARNError: credential type source_profile requires role_arn, profile no-role"},
      {"both", "SharedConfigErr",
       "SharedConfigErr: only source profile or credential source can be specified, not both"},
      {"src-bad", "SharedConfigErr",
       "SharedConfigErr: only source profile or credential source can be specified, not both"},
      {"nobody", "SharedConfigProfileNotExistsError",
       "SharedConfigProfileNotExistsError: failed to get profile, nobody"},
  };
  for (const Case& c : cases) {
    // Adds the profile name to failure messages, since all cases share the same assertion lines.
    SCOPED_TRACE(c.profile);
    kit::Result<SharedConfig> r = LoadSharedConfig(c.profile, {f}, true, osenv::Default());
    // Stops the test here on an unexpected success, because the lines below need an error to read.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.error()), c.code);
    EXPECT_EQ(nubivoerr::AsError(r.error())->String(), c.text);
  }
}

TEST_F(SharedConfigTest, MissingAndBrokenFiles) {
  // No file exists: an empty record for any profile.
  kit::Result<SharedConfig> none =
      LoadSharedConfig("any", {dir_ / "no-such", dir_ / "nor-this"}, true, osenv::Default());
  // Skipped files leave an empty list of parsed files, and SetFromIniFiles then returns before it
  // looks for the profile.
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(none->Region, "");
  // An empty list reads nothing and lacks nothing.
  EXPECT_TRUE(LoadSharedConfig("any", {}, true, osenv::Default()).ok());

  std::string good = Write("good", "[default]\nregion = r\n");
  std::string bad = Write("bad", "[default]\nkey = \"unterminated\n");
  // The good file comes first and holds the profile, yet the load must still fail on the second
  // file.
  kit::Result<SharedConfig> r = LoadSharedConfig("default", {good, bad}, true, osenv::Default());
  ASSERT_FALSE(r.ok());
  const auto* e = AsSharedConfigError<SharedConfigLoadError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Filename, bad);
  // The parser's error is kept as the cause, with its own code, inside the load error.
  EXPECT_EQ(CodeOf(e->Err), "INIParseError");
  // Only the separator is looked for, so the test does not depend on the parser's wording.
  EXPECT_NE(nubivoerr::AsError(r.error())->String().find("\ncaused by: "), std::string::npos);
}

}  // namespace
}  // namespace session
