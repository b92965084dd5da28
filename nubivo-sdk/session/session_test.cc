/*
 * Tests sessions from their sources to the clients made from them. The fixture gives each test its
 * own variables and profile folder, writes shared files there and builds sessions through the
 * public functions. The first tests check the environment reader alone, the next follow
 * credentials, regions and the endpoint-config file through their sources, and later ones look at
 * client endpoints and handler lists. The last generates a certificate, serves it over loopback
 * HTTPS and checks which transports accept it. Variables persist within a test, so its steps
 * depend on their order and often unset what an earlier one set.
 */
#include "nubivo-sdk/session/session.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nubivo-sdk/processcreds/processcreds.h"
#include "nubivo-sdk/session/env_config.h"
#include "nuvex-sdk/base/transport.h"
#include "testsupport/temp_dir.h"
#include "testsupport/vars_env.h"

namespace session {
namespace {

using nubivoerr::CodeOf;
using nubivoerr::MessageOf;

// Every test starts with no SDK variable set and the user's profile folder
// in a scratch directory, so the default shared files are the test's own.
// The variables are the test's own (env_), never the process's.
class SessionTest : public ::testing::Test {
 protected:
  // Creates the folder but no files in it, so a test that writes none sees the default shared
  // files as missing.
  void SetUp() override {
    env_.Set("USERPROFILE", dir_.path());
    std::filesystem::create_directories(dir_ / ".nubivo");
  }
  // A session built as NewSession and NewSessionWithOptions build it, on
  // the test's variables.
  kit::Result<std::shared_ptr<Session>> NewSession(std::initializer_list<const nubivo::Config*> cfgs = {}) {
    Options opts;
    for (const nubivo::Config* c : cfgs) nubivo::MergeInConfig(opts.Config, c);
    return NewSessionWithOptions(std::move(opts));
  }
  kit::Result<std::shared_ptr<Session>> NewSessionWithOptions(Options opts) {
    // Qualified because this member hides the namespace's function of the same name; without it
    // the call would not reach the code under test.
    return session::NewSessionWithOptions(env_, std::move(opts));
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ / name;
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the path is returned. An existing file is overwritten, which later steps use to break
    // a good file.
    std::ofstream(path) << text;
    return path;
  }
  // The default credentials and config files.
  void Files(const std::string& credentials, const std::string& config) {
    // An empty text still creates the file, so a test can have a blank file rather than a missing
    // one.
    Write(".nubivo/credentials", credentials);
    Write(".nubivo/config", config);
  }
  // Unwraps a result that is expected to be good. It uses EXPECT because ASSERT returns without a
  // value and so cannot stand in a function that returns one; a failed build is recorded and gives
  // null.
  static std::shared_ptr<Session> Must(kit::Result<std::shared_ptr<Session>> s) {
    // The streamed message is evaluated only when the expectation fails, so error() is not asked
    // of a good result.
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }
  // Goes through Get, so it exercises the provider the session chose and not just the stored
  // settings.
  static sdkcredentials::Value Keys(const Session& s) {
    kit::Result<sdkcredentials::Value> v = s.Config.Credentials->Get();
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return v.ok() ? *v : sdkcredentials::Value{};
  }

  testsupport::TempDir dir_{"session"};
  testsupport::VarsEnv env_;
};

// The two switches read their words differently. The load switch is on for a few spellings of true
// and off for the other words tried, even "yes" and "on". The endpoint-config switch is on for "0"
// and "False", and off for "false".
TEST_F(SessionTest, EnvironmentWordLists) {
  struct SwitchCase {
    const char* value;
    bool on;
  };
  const SwitchCase load_config[] = {{"1", true},    {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},
                                    {"True", true}, {"0", false}, {"f", false}, {"FALSE", false}, {"yes", false},
                                    {"on", false},  {"2", false}, {"", false},  {"tRUE", false}};
  for (const SwitchCase& c : load_config) {
    SCOPED_TRACE(c.value);
    env_.Set("NUVEXSTACK_SDK_LOAD_CONFIG", c.value);
    EXPECT_EQ(LoadEnvConfig(env_).EnableSharedConfig, c.on);
  }
  env_.Unset("NUVEXSTACK_SDK_LOAD_CONFIG");
  EXPECT_FALSE(LoadEnvConfig(env_).EnableSharedConfig);

  struct StateCase {
    const char* value;  // nullptr: unset
    std::optional<bool> state;
  };
  // Unset and empty both give no value, which leaves the decision to the profile; "false" is a
  // real value and ends the search.
  const StateCase states[] = {{nullptr, std::nullopt}, {"", std::nullopt}, {"false", false},
                              {"False", true},         {"0", true},        {"true", true}};
  for (const StateCase& c : states) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) env_.Set("NUVEXSTACK_ENABLE_ENDPOINT_CONFIG_STATE", c.value);
    else env_.Unset("NUVEXSTACK_ENABLE_ENDPOINT_CONFIG_STATE");
    EXPECT_EQ(LoadEnvConfig(env_).EndpointConfigState, c.state);
  }
}

// Each key can come from more than one variable. NUVEXSTACK_ACCESS_KEY alone gives "id2"; once
// NUVEXSTACK_ACCESS_KEY_ID is set as well, "id1" wins, while the secret stays "sk2".
TEST_F(SessionTest, EnvironmentKeys) {
  env_.Set("NUVEXSTACK_ACCESS_KEY", "id2");
  env_.Set("NUVEXSTACK_SECRET_KEY", "sk2");
  EXPECT_EQ(LoadEnvConfig(env_).Creds, (sdkcredentials::Value{"id2", "sk2", "", "EnvConfigCredentials"}));
  env_.Set("NUVEXSTACK_ACCESS_KEY_ID", "id1");
  env_.Set("NUVEXSTACK_SESSION_TOKEN", "tok");
  EXPECT_EQ(LoadEnvConfig(env_).Creds, (sdkcredentials::Value{"id1", "sk2", "tok", "EnvConfigCredentials"}));
  // An empty secret counts as missing, so the pair is incomplete although the access key is still
  // set.
  env_.Set("NUVEXSTACK_SECRET_KEY", "");
  EXPECT_FALSE(LoadEnvConfig(env_).Creds.HasKeys());
}

TEST_F(SessionTest, CredentialPrecedence) {
  Files(
      "[default]\nnubivo_access_key_id = file-id\nnubivo_secret_access_key = file-sk\n"
      "[work]\nnubivo_access_key_id = work-id\nnubivo_secret_access_key = work-sk\n",
      "");
  env_.Set("NUVEXSTACK_ACCESS_KEY_ID", "env-id");
  env_.Set("NUVEXSTACK_SECRET_ACCESS_KEY", "env-sk");
  // Environment keys win over the profile...
  EXPECT_EQ(Keys(*Must(NewSession())).AccessKeyID, "env-id");
  // ...unless the Profile option names one.
  Options work;
  work.Profile = "work";
  sdkcredentials::Value v = Keys(*Must(NewSessionWithOptions(work)));
  EXPECT_EQ(v.AccessKeyID, "work-id");
  // The provider name carries the path of the file the keys came from, which shows that the
  // credentials file supplied them.
  EXPECT_EQ(v.ProviderName, "SharedConfigCredentials: " + (dir_ / ".nubivo/credentials"));

  // A profile no file has: the fallback chain, not the environment's keys.
  Options missing;
  missing.Profile = "nobody";
  // The loader's missing-profile error is tolerated, so building succeeds and the failure waits
  // for Get. The environment's keys are still set here and must not be picked up.
  std::shared_ptr<Session> s = Must(NewSessionWithOptions(missing));
  kit::Result<sdkcredentials::Value> none = s->Config.Credentials->Get();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(CodeOf(none.error()), "NoCredentialProviders");

  // Verbose errors list the chain's two members.
  missing.Config.WithCredentialsChainVerboseErrors(true);
  // The flag is copied into the chain while the session is built, so a new session is needed to
  // see its effect.
  none = Must(NewSessionWithOptions(missing))->Config.Credentials->Get();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(nubivoerr::AsError(none.error())->String(),
            "NoCredentialProviders: no valid providers in chain\ncaused by: EnvAccessKeyNotFound: failed to find "
            "credentials in the environment.\nSharedCredsLoad: failed to load profile, nobody.");

  // The caller's credentials are used as they are, keys or not.
  auto mine = sdkcredentials::NewStaticCredentials("", "");
  nubivo::Config cfg;
  cfg.WithCredentials(mine);
  // Compares pointers: the session must hold this very object, although its keys are empty and the
  // environment has a full pair.
  EXPECT_EQ(Must(NewSession({&cfg}))->Config.Credentials, mine);
}

TEST_F(SessionTest, SharedConfigSwitchAndRegions) {
  Files("[default]\nnubivo_access_key_id = cred-id\nnubivo_secret_access_key = cred-sk\n",
        "[default]\nregion = profile-region\nnubivo_access_key_id = cfg-id\nnubivo_secret_access_key = cfg-sk\n");
  env_.Set("NUVEXSTACK_DEFAULT_REGION", "default-region");

  // Switch off: only the credentials file, no second-choice region.
  std::shared_ptr<Session> off = Must(NewSession());
  // Comparing an optional with "" fails when it holds nothing, so this also checks that the region
  // is present, though empty.
  EXPECT_EQ(off->Config.Region, "");
  EXPECT_EQ(Keys(*off).AccessKeyID, "cred-id");

  // Switch on: the config file first, the credentials file overriding it.
  env_.Set("NUVEXSTACK_SDK_LOAD_CONFIG", "true");
  std::shared_ptr<Session> on = Must(NewSession());
  EXPECT_EQ(on->Config.Region, "default-region");
  // Both files define the default profile's keys; "cred-id" and not "cfg-id" shows that the
  // credentials file is applied last.
  EXPECT_EQ(Keys(*on).AccessKeyID, "cred-id");
  env_.Unset("NUVEXSTACK_DEFAULT_REGION");
  EXPECT_EQ(Must(NewSession())->Config.Region, "profile-region");

  // ModeOff after reading the environment: the second-choice variable
  // still counts, while only the credentials file is read.
  env_.Set("NUVEXSTACK_DEFAULT_REGION", "default-region");
  // NUVEXSTACK_SDK_LOAD_CONFIG is still "true" from the step above. That is why the environment
  // reader accepts the default-region variable before the mode turns shared config off.
  Options mode_off;
  mode_off.SharedConfigMode = SharedConfigState::kModeOff;
  std::shared_ptr<Session> s = Must(NewSessionWithOptions(mode_off));
  EXPECT_EQ(s->Config.Region, "default-region");
  env_.Unset("NUVEXSTACK_DEFAULT_REGION");
  // With the variable gone, "profile-region" would be the next choice, but it stands in the config
  // file, which this mode does not read.
  EXPECT_EQ(Must(NewSessionWithOptions(mode_off))->Config.Region, "");

  // An empty caller region is replaced; a non-empty one is kept.
  nubivo::Config empty_region;
  empty_region.WithRegion("");
  // These sessions leave the mode to the environment, so shared config is on again and the
  // profile's region is within reach.
  EXPECT_EQ(Must(NewSession({&empty_region}))->Config.Region, "profile-region");
  env_.Set("NUVEXSTACK_REGION", "env-region");
  EXPECT_EQ(Must(NewSession({&empty_region}))->Config.Region, "env-region");
  nubivo::Config mine;
  mine.WithRegion("mine");
  EXPECT_EQ(Must(NewSession({&mine}))->Config.Region, "mine");

  // A present but empty file list reads nothing.
  env_.Unset("NUVEXSTACK_REGION");
  Options no_files;
  // An optional holding an empty list differs from an unset one: unset would read the default
  // files and find the region and keys there.
  no_files.ConfigFiles = std::vector<std::string>{};
  std::shared_ptr<Session> nf = Must(NewSessionWithOptions(no_files));
  EXPECT_EQ(nf->Config.Region, "");
  EXPECT_FALSE(nf->Config.Credentials->Get().ok());
}

TEST_F(SessionTest, ProfileCredentialKinds) {
  // A script that prints one fixed credential document, so the process profile can be checked
  // without an outside tool beyond the shell.
  std::string script =
      Write("creds.sh", "echo '{\"Version\":1,\"AccessKeyId\":\"proc-id\",\"SecretAccessKey\":\"s\"}'");
  Files("",
        "[profile chained]\nsource_profile = base\nrole_trn = trn:role\n"
        "[profile base]\nnubivo_access_key_id = base-id\nnubivo_secret_access_key = base-sk\n"
        "[profile proc]\ncredential_process = sh '" +
            script +
            "'\n"
            "[profile env]\ncredential_source = Environment\nrole_trn = trn:role\n"
            "[profile other-source]\ncredential_source = Ec2InstanceMetadata\nrole_trn = trn:role\n"
            "[profile broken]\nsource_profile = base\n");
  // The profiles are in the config file, which is read only with this switch on; the credentials
  // file is blank.
  env_.Set("NUVEXSTACK_SDK_LOAD_CONFIG", "1");
  auto with_profile = [this](const char* p) {
    Options o;
    o.Profile = p;
    return NewSessionWithOptions(o);
  };
  // "chained" has no keys itself, so "base-id" can only come from following its source profile.
  EXPECT_EQ(Keys(*Must(with_profile("chained"))).AccessKeyID, "base-id");
  std::shared_ptr<Session> proc = Must(with_profile("proc"));
  // Checks the provider's type as well as its keys, so the test fails if the command's output were
  // ever taken over as static keys.
  EXPECT_NE(dynamic_cast<processcreds::ProcessProvider*>(proc->Config.Credentials->GetProvider().get()), nullptr);
  EXPECT_EQ(Keys(*proc).AccessKeyID, "proc-id");

  // "Environment" takes the environment's keys, also when there are none.
  kit::Result<sdkcredentials::Value> env_none = Must(with_profile("env"))->Config.Credentials->Get();
  ASSERT_FALSE(env_none.ok());
  EXPECT_EQ(CodeOf(env_none.error()), "EmptyStaticCreds");

  kit::Result<std::shared_ptr<Session>> other = with_profile("other-source");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(CodeOf(other.error()), "SharedConfigErr");
  EXPECT_EQ(MessageOf(other.error()),
            "credential source values must be QcmContainer, Ec2InstanceMetadata, or Environment");

  // "broken" differs from "chained" only in having no role_trn. The profile does exist, so the
  // load error is not one of the tolerated kinds and the build fails.
  kit::Result<std::shared_ptr<Session>> broken = with_profile("broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(CodeOf(broken.error()), "CredentialRequiresARNError");
}

TEST_F(SessionTest, EndpointConfigFile) {
  // Switch on, no file at the default path: building fails.
  env_.Set("NUVEXSTACK_ENABLE_ENDPOINT_CONFIG_STATE", "1");
  EXPECT_FALSE(NewSession().ok());
  // Switch off: never read.
  env_.Set("NUVEXSTACK_ENABLE_ENDPOINT_CONFIG_STATE", "false");
  std::shared_ptr<Session> off = Must(NewSession());
  // The default path is filled in even with the switch off; only the resolver stays unset.
  EXPECT_EQ(off->Config.EndpointConfigPath, dir_ / ".nubivo/endpoint");
  EXPECT_EQ(off->Config.EndpointResolver, nullptr);

  // One global service and one with a map by region, to cover both ways an entry can give its
  // host.
  std::string path = Write("endpoints.yaml",
                           "sts:\n  Service: sts\n  IsGlobal: true\n  GlobalEndpoint: sts.global.test\n"
                           "kms:\n  Service: kms\n  IsGlobal: false\n  RegionEndpointMap:\n"
                           "    cn-test-1: kms.cn-test-1.test\n");
  env_.Set("NUVEXSTACK_ENABLE_ENDPOINT_CONFIG_STATE", "True");
  env_.Set("NUVEXSTACK_ENDPOINT_CONFIG_PATH", path.c_str());
  nubivo::Config region;
  region.WithRegion("cn-test-1");
  std::shared_ptr<Session> s = Must(NewSession({&region}));
  // The global entry answers without regard to region, while "kms" below is looked up under
  // "cn-test-1". Neither host has a scheme in the file, and the clients get https.
  EXPECT_EQ(s->ClientConfig("sts").Endpoint, "https://sts.global.test");
  client::Config kms = s->ClientConfig("kms");
  EXPECT_EQ(kms.Endpoint, "https://kms.cn-test-1.test");
  EXPECT_EQ(kms.SigningRegion, "cn-test-1");
  EXPECT_EQ(kms.SigningName, "");

  // A broken file fails the session with the loader's error.
  Write("endpoints.yaml", "sts: [unclosed\n");
  // The same path is rewritten, so the failure comes from the content and not from a missing file.
  EXPECT_FALSE(NewSession({&region}).ok());
}

// The default endpoint of a client reads the session's variables, not the
// process's.
TEST_F(SessionTest, DefaultEndpointReadsTheSessionsVariables) {
  // Set only in env_, so the dual-stack host expected below shows that the lookup went through the
  // session's OSEnv.
  env_.Set("NUVEX_ENABLE_DUALSTACK", "true");
  std::shared_ptr<Session> s = Must(NewSession());
  nubivo::Config region;
  region.WithRegion("cn-north-1");
  EXPECT_EQ(s->ClientConfig("sts", {&region}).Endpoint, "https://sts.cn-north-1.nubivo-api.com");
  // A copy must take OSEnv along, or it would have no variables to read when it resolves the
  // default endpoint.
  EXPECT_EQ(s->Copy().ClientConfig("sts", {&region}).Endpoint, "https://sts.cn-north-1.nubivo-api.com");
}

TEST_F(SessionTest, ClientConfigEndpoints) {
  struct Case {
    const char* name;
    std::optional<std::string> endpoint;
    std::optional<bool> disable_ssl;
    std::optional<std::string> region;
    std::string want_endpoint;
    std::string want_region;
  };
  // An optional without a value means that the caller says nothing. In the last case the endpoint
  // is set but empty, so no default is looked up and the signing region stays empty too, although
  // "r1" was given.
  const Case cases[] = {
      {"bare host", "sts.example.test", std::nullopt, "r1", "https://sts.example.test", "r1"},
      {"bare host, no TLS", "sts.example.test", true, "r1", "http://sts.example.test", "r1"},
      {"with scheme", "http://127.0.0.1:8080", std::nullopt, "r1", "http://127.0.0.1:8080", "r1"},
      {"no region", "sts.example.test", std::nullopt, std::nullopt, "https://sts.example.test", ""},
      {"empty endpoint", "", std::nullopt, "r1", "", ""},
  };
  // One session serves all the cases, so a setting that leaked from a client back into it would
  // upset a later case.
  std::shared_ptr<Session> s = Must(NewSession());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nubivo::Config cfg;
    cfg.Endpoint = c.endpoint;
    cfg.DisableSSL = c.disable_ssl;
    cfg.Region = c.region;
    client::Config cc = s->ClientConfig("sts", {&cfg});
    EXPECT_EQ(cc.Endpoint, c.want_endpoint);
    EXPECT_EQ(cc.SigningRegion, c.want_region);
    EXPECT_FALSE(cc.SigningNameDerived);
  }
  // No endpoint anywhere: the default endpoint of the service.
  nubivo::Config region;
  region.WithRegion("cn-test-1");
  // The region reaches the lookup through the configuration passed for this one client; the
  // session itself was built without it.
  client::Config def = s->ClientConfig("sts", {&region});
  EXPECT_TRUE(def.Endpoint.starts_with("https://")) << def.Endpoint;
  EXPECT_FALSE(s->Config.Endpoint.has_value());  // the session is not changed

  // Without resolving, an unset endpoint stays unset.
  client::Config raw = s->ClientConfigNoResolveEndpoint({&region});
  EXPECT_EQ(raw.Endpoint, "");
  EXPECT_FALSE(raw.NubivoConfig->Endpoint.has_value());
}

TEST_F(SessionTest, ValidateParametersHandlerIsRemoved) {
  Options o;
  o.Handlers.Validate.PushBackNamed({"core.ValidateParametersHandler", [](request::Request&) {}});
  o.Handlers.Validate.PushBackNamed({"keep", [](request::Request&) {}});
  std::shared_ptr<Session> s = Must(NewSessionWithOptions(o));
  // Two handlers went in and one is left: the named one is removed even when the caller supplied
  // it.
  ASSERT_EQ(s->Handlers.Validate.Len(), 1u);
  EXPECT_EQ(s->Handlers.Validate.list()[0].Name, "keep");
  Session copy = s->Copy();
  copy.Handlers.Validate.PushBackNamed({"core.ValidateParametersHandler", [](request::Request&) {}});
  // Pushing the handler onto the copy brings the list to two; the next Copy removes it again and
  // gives one.
  EXPECT_EQ(copy.Copy().Handlers.Validate.Len(), 1u);
  // ClientConfig starts from a Copy, so a client's lists get the same removal.
  EXPECT_EQ(s->ClientConfig("sts").Handlers.Validate.Len(), 1u);
  // Empty lists take the defaults.
  EXPECT_GT(Must(NewSession())->Handlers.Send.Len(), 0u);
}

// A certificate and its private key as PEM text, used both as a bundle in memory and as files for
// the server.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate authority for 127.0.0.1.
TestCert MakeSelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3, which the extensions below
  // need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Offsets in seconds from now: valid from an hour ago until an hour ahead, which covers the
  // test's run.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  // The first -1 lets OpenSSL measure the string; the second appends the entry at the end of the
  // name.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tessera test"), -1, -1,
                             0);
  // Issuer and subject are the same name, which makes the certificate its own authority.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // CA:TRUE lets the certificate act as an authority when it is the whole bundle. The IP entry
  // must match the address in the server's URL, or host verification would fail even with the
  // bundle trusted.
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE"}, std::pair{NID_subject_alt_name, "IP:127.0.0.1"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // The certificate stores a copy of the extension, so `ext` still belongs to this loop and is
    // freed below.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after the last change, because the signature covers the fields and extensions
  // set above.
  X509_sign(x, key, EVP_sha256());
  auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the string has to be copied out before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  TestCert c;
  c.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  // With no cipher given the key is written unencrypted, so the server can load it without a
  // password.
  c.key_pem = to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// A loopback HTTPS server with the test certificate.
class TlsServer {
 public:
  TlsServer(const std::string& cert_path, const std::string& key_path) : srv_(cert_path.c_str(), key_path.c_str()) {
    srv_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    // Binding before the thread starts makes the port known at once, and the system picks a free
    // one.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // The constructor then waits until the server reports that it is running, so requests and
    // stop() meet a live listener.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~TlsServer() {
    // stop() makes the listening call return, which lets the join below finish. Without the join,
    // destroying a running std::thread would end the process.
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::SSLServer srv_;
  int port_ = 0;
  std::thread thread_;
};

kit::Result<base::HttpResponse> Get(base::Transport& t, const std::string& url) {
  base::HttpRequest req;
  // Dereferences the parse result directly, so `url` must be valid.
  req.url = *base::Url::Parse(url);
  // The timeout turns a hung handshake into a failed result instead of a stuck test.
  return t.Do(req, base::DoOptions{.timeout = std::chrono::seconds(10)}, osenv::Default());
}

TEST_F(SessionTest, CABundleGivesThisSessionItsOwnTransport) {
  TestCert cert = MakeSelfSigned();
  std::string cert_path = Write("ca.pem", cert.cert_pem);
  std::string key_path = Write("key.pem", cert.key_pem);
  TlsServer tls(cert_path, key_path);

  Options with_bundle;
  with_bundle.CABundle = std::make_shared<std::istringstream>(cert.cert_pem);
  std::shared_ptr<Session> trusting = Must(NewSessionWithOptions(with_bundle));
  std::shared_ptr<Session> plain = Must(NewSession());

  // Compares addresses: a bundle must lead to a transport object other than the process-wide one.
  ASSERT_NE(trusting->Config.HTTPClient.get(), &base::SharedTransport());
  kit::Result<base::HttpResponse> ok = Get(*trusting->Config.HTTPClient, tls.URL());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->body, "hello");
  // Nobody else trusts the bundle: not the other session, not the shared
  // transport, not a client of the trusting session's copy made before.
  EXPECT_EQ(plain->Config.HTTPClient.get(), &base::SharedTransport());
  EXPECT_TRUE(base::SharedTransport().root_ca_pem().empty());
  // The server and certificate are the same as in the successful request above, so the refusal
  // comes down to the transport's trust.
  EXPECT_FALSE(Get(*plain->Config.HTTPClient, tls.URL()).ok());
  // The session's clients share its transport.
  EXPECT_EQ(trusting->ClientConfig("sts").NubivoConfig->HTTPClient, trusting->Config.HTTPClient);

  // The same through the environment variable.
  env_.Set("NUVEXSTACK_CA_BUNDLE", cert_path.c_str());
  // The file holds the same PEM text as the string used above, but here the session opens and
  // reads it itself.
  std::shared_ptr<Session> from_env = Must(NewSession());
  EXPECT_TRUE(Get(*from_env->Config.HTTPClient, tls.URL()).ok());

  struct Case {
    const char* name;
    std::string path;
    const char* message;
  };
  // The missing file fails when it is opened. The other two can be read but hold no certificate,
  // so they fail at the count; a private key is well-formed PEM and still counts as none.
  const Case cases[] = {
      {"missing file", dir_ / "no-such.pem", "failed to open custom CA bundle PEM file"},
      {"no certificate", Write("junk.pem", "not a certificate\n"), "failed to load custom CA bundle PEM file"},
      {"key only", key_path, "failed to load custom CA bundle PEM file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("NUVEXSTACK_CA_BUNDLE", c.path.c_str());
    kit::Result<std::shared_ptr<Session>> s = NewSession();
    // A bad bundle must fail the build, so a session never falls back silently to the system's
    // authorities.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(CodeOf(s.error()), "LoadCustomCABundleError");
    EXPECT_EQ(MessageOf(s.error()), c.message);
  }
}

}  // namespace
}  // namespace session
