#include "pipeline/processors/kms_encrypt/kms_encrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "basis/config/config.h"
#include "common/credentials/anonymous/anonymous.h"
#include "common/credentials/static/static.h"
#include "common/model/chain_share.h"
#include "kit/tasks.h"
#include "pipeline/processors/processors.h"
#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/testing_test_util.h"
#include "testsupport/base64.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/vars_env.h"

namespace kms_encrypt {
namespace {

using conditions::testing::Contents;
using conditions::testing::MakeEvent;
using conditions::testing::Record;
using processors::testing::Alarm;

constexpr char kRegion[] = "cn-test-1";
constexpr char kSecretName[] = "tenant-data-key";
constexpr char kSecretValue[] = "sealed-data-key-blob-0123456789";
constexpr char kAK[] = "AKTESTKMSACCESS";
constexpr char kSK[] = "SKtestKmsSecretAccessKey";
// The data key: 32 bytes, and its Base64 form as the service hands it out.
const std::string kKey = "0123456789abcdefghijklmnopqrstuv";
const std::string kKeyBase64 = "MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0dXY=";

// What whoever reads the stored records does: Base64, then nonce |
// ciphertext | tag opened with the data key. nullopt when it fails to open.
std::optional<std::string> Open(const std::string& text, const std::string& key = kKey) {
  const std::string sealed = testsupport::FromBase64(text);
  if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  const size_t n = sealed.size() - kNonceSize - kTagSize;
  std::string plain(n, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), p) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, p + kNonceSize,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(p + kNonceSize + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

size_t SealedTextLen(size_t n) { return 4 * ((n + kNonceSize + kTagSize + 2) / 3); }

// A stand-in of the key-management service at a loopback port: the SDK's
// endpoint-config file, which the context's environment names, sends the
// region's "kms" requests there. Each case chooses the two answers.
class KmsEncryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("NUVEXSTACK_ENABLE_ENDPOINT_CONFIG_STATE", "true");
    env_.Set("NUVEXSTACK_ENDPOINT_CONFIG_PATH", endpoints_);
    Register(registry_);
    testsupport::WriteFileText(
        endpoints_, std::string("kms:\n  Service: kms\n  IsGlobal: false\n  RegionEndpointMap:\n    ") + kRegion +
                        ": " + srv_.BaseURL() + "\n");
    Answer(Ok(R"({"SecretValue":")" + std::string(kSecretValue) + R"("})"),
           Ok(R"({"Plaintext":")" + kKeyBase64 + R"("})"));
    InitTenants(std::string("output:\n  quill:\n    region: ") + kRegion +
                "\n    endpoint: log.test\n    secret_id: " + kAK + "\n    secret_key: " + kSK + "\n");
  }

  void InitTenants(const std::string& yaml) {
    auto root = config::NewConfigFrom(yaml);
    ASSERT_TRUE(root.ok());
    auto section = (*root)->Child("output.quill", -1);
    ASSERT_TRUE(section.ok());
    ASSERT_FALSE(credentials::Init(section->get(), tenants_));
  }

  static testsupport::Answer Ok(const std::string& result) {
    return {200, R"({"ResponseMetadata":{"RequestId":"req-1"},"Result":)" + result + "}"};
  }
  static testsupport::Answer Refused(const std::string& code) {
    return {400, R"({"ResponseMetadata":{"RequestId":"req-2","Error":{"Code":")" + code +
                     R"(","Message":"refused by the test"}}})"};
  }
  void Answer(testsupport::Answer secret, testsupport::Answer decrypt) {
    srv_.Respond([secret, decrypt](const testsupport::SeenRequest& req) {
      auto it = req.params.find("Action");
      const std::string action = it == req.params.end() ? "" : it->second;
      if (action == "GetSecretValue") return secret;
      if (action == "Decrypt") return decrypt;
      return Refused("InvalidAction");
    });
  }
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const auto& r : srv_.Seen()) {
      auto it = r.params.find("Action");
      out.push_back(it == r.params.end() ? "" : it->second);
    }
    return out;
  }

  kit::Result<processors::ProcessorPtr> Load(const std::string& settings) {
    return processors::testing::LoadFromYaml(
        kName, settings, {.log = log_.Logger(), .env = &env_, .tenants = &tenants_, .registry = &registry_});
  }
  // `settings` (a YAML map) completed with the region and secret.
  processors::ProcessorPtr Build(const std::string& settings) {
    auto p = Load("{kms_region: " + std::string(kRegion) + ", kms_secret: " + kSecretName + ", " +
                  settings.substr(1, settings.size() - 2) + "}");
    EXPECT_TRUE(p.ok()) << settings << ": " << p.error().Message();
    return p.ok() ? std::move(*p) : nullptr;
  }

  testsupport::RecordingServer srv_;
  testsupport::TempDir dir_{"kms_encrypt"};
  const std::string endpoints_ = dir_ / "endpoints.yaml";
  // The variables the key service's session reads; set by SetUp.
  testsupport::VarsEnv env_;
  processors::testing::RecordingLog log_{"kms_encrypt"};
  // The processors are found in; filled by SetUp.
  processors::Registry registry_;
  // The agent's tenants: the table the processor takes its key credentials
  // from, with the status records it makes.
  metric::StatusMetricsV2 status_;
  credentials::ProviderMap tenants_{status_, {.env = env_}};
};

TEST_F(KmsEncryptTest, ValuesRoundTripWithTheDataKey) {
  auto p = Build("{field: card}");
  ASSERT_NE(p, nullptr);
  // The key was fetched with the tenant's keys: secret first, then its
  // decryption, nothing per record.
  EXPECT_EQ(Actions(), (std::vector<std::string>{"GetSecretValue", "Decrypt"}));
  EXPECT_NE(srv_.Seen().at(0).headers.find("Authorization")->second.find(kAK), std::string::npos);

  for (const std::string& plain : {std::string(), std::string("4111-1111-1111-1111"),
                                   std::string("caf\xc3\xa9 \x01\xff"), std::string(10000, 'x')}) {
    SCOPED_TRACE(plain.size());
    message::Event ev = MakeEvent({{"before", "1"}, {"card", plain}, {"after", "2"}});
    processors::RunResult r = p->Run(&ev);
    EXPECT_EQ(r.Event, &ev);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    Record got = Contents(ev);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"before", "1"}));
    EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"after", "2"}));
    EXPECT_EQ(got[1].first, "card");
    EXPECT_EQ(got[1].second.size(), SealedTextLen(plain.size()));
    EXPECT_EQ(Open(got[1].second), plain);
    // A different key does not open it.
    EXPECT_EQ(Open(got[1].second, std::string(32, 'k')), std::nullopt);
  }
  // An empty value: 28 sealed bytes, 40 characters.
  message::Event empty = MakeEvent({{"card", ""}});
  ASSERT_FALSE(p->Run(&empty).Err);
  EXPECT_EQ(Contents(empty)[0].second.size(), 40u);

  // A fresh nonce per value: the same value seals differently.
  message::Event a = MakeEvent({{"card", "same"}});
  message::Event b = MakeEvent({{"card", "same"}});
  ASSERT_FALSE(p->Run(&a).Err);
  ASSERT_FALSE(p->Run(&b).Err);
  EXPECT_NE(Contents(a)[0].second, Contents(b)[0].second);
  EXPECT_NE(Contents(a)[0].second.substr(0, 16), Contents(b)[0].second.substr(0, 16));
  EXPECT_EQ(Actions().size(), 2u);
  EXPECT_TRUE(log_.Alarms().empty());
}

TEST_F(KmsEncryptTest, OnlyTheFirstContentOfTheFieldIsEncrypted) {
  auto p = Build("{field: card}");
  ASSERT_NE(p, nullptr);
  message::Event missing = MakeEvent({{"a", "1"}, {"b", "2"}});
  processors::RunResult r = p->Run(&missing);
  EXPECT_EQ(r.Event, &missing);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(Contents(missing), (Record{{"a", "1"}, {"b", "2"}}));

  message::Event twice = MakeEvent({{"card", "first"}, {"Card", "case"}, {"card", "second"}});
  ASSERT_FALSE(p->Run(&twice).Err);
  Record got = Contents(twice);
  EXPECT_EQ(Open(got[0].second), "first");
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"Card", "case"}));
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"card", "second"}));
}

TEST_F(KmsEncryptTest, PatternGroupsStayInClearBeforeTheCiphertext) {
  struct Case {
    std::string regex, separator, value;
    std::string want_prefix;  // the text in front of the ciphertext
  };
  const std::vector<Case> cases = {
      {R"((\w+)-.*)", "|", "alpha-beta", "alpha|"},
      {R"((\w+)-(\w+))", "|", "a-b", "a|b|"},
      {R"((\w+)-(\w+))", "::", "a-b", "a::b::"},
      {R"((\w+)-(\w+))", "", "a-b", "ab"},
      // no groups: the ciphertext alone, no leading separator
      {".*", "|", "alpha-beta", ""},
      // a group that took no part before one that did gives ""
      {R"((x)?(\w+)-.*)", "|", "ab-c", "|ab|"},
      // groups after the last one that took part are left out
      {R"((\w+)-(y)?.*)", "|", "ab-c", "ab|"},
      // a top-level alternation is anchored as a whole
      {R"((\d+)|(\w+)-x)", "|", "ab-x", "|ab|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regex + " on " + c.value);
    log_.Clear();
    auto p = Build("{field: m, regex: '" + c.regex + "', separator: '" + c.separator + "'}");
    ASSERT_NE(p, nullptr);
    message::Event ev = MakeEvent({{"m", c.value}});
    processors::RunResult r = p->Run(&ev);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    const std::string got = Contents(ev)[0].second;
    ASSERT_TRUE(got.starts_with(c.want_prefix)) << got;
    const std::string sealed = got.substr(c.want_prefix.size());
    EXPECT_EQ(sealed.size(), SealedTextLen(c.value.size()));
    // The whole value is sealed, the clear parts included.
    EXPECT_EQ(Open(sealed), c.value);
    EXPECT_TRUE(log_.Alarms().empty());
  }
}

TEST_F(KmsEncryptTest, ExtractFailureLeavesTheValueOrEncryptsItWhole) {
  struct Case {
    std::string value;
    std::string text;  // the alarm and line, or their start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"no digits here", R"(kms_encrypt no matching value, regex is: (\d+)-.*, value_len=14)"},
      // the engine refuses a value that is not UTF-8
      {"12-\xff\xfe", R"(kms_encrypt regex failed, regex is: (\d+)-.*, value_len=5, error is: ...)"},
  };
  auto matches = [](const std::string& got, const std::string& want) {
    return want.ends_with("...") ? got.starts_with(want.substr(0, want.size() - 3)) : got == want;
  };
  for (const Case& c : cases) {
    for (bool encrypt : {false, true}) {
      SCOPED_TRACE(c.text + (encrypt ? " encrypt" : ""));
      log_.Clear();
      auto p = Build(R"({field: m, regex: '(\d+)-.*', separator: '|', encrypt_on_extract_failure: )" +
                     std::string(encrypt ? "true" : "false") + "}");
      ASSERT_NE(p, nullptr);
      message::Event ev = MakeEvent({{"m", c.value}, {"k", "v"}});
      processors::RunResult r = p->Run(&ev);
      EXPECT_EQ(r.Event, &ev);
      EXPECT_FALSE(r.Err) << r.Err.Message();
      Record got = Contents(ev);
      if (encrypt) {
        EXPECT_EQ(Open(got[0].second), c.value);  // no separator, no clear parts
      } else {
        EXPECT_EQ(got[0].second, c.value);
      }
      EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"k", "v"}));
      std::vector<Alarm> alarms = log_.Alarms();
      ASSERT_EQ(alarms.size(), 1u);
      EXPECT_EQ(alarms[0].code, "PARSE_LOG_FAILED_ALARM");
      EXPECT_TRUE(matches(alarms[0].message, c.text)) << alarms[0].message;
      std::vector<std::string> lines = log_.Messages();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(matches(lines[0], c.text)) << lines[0];

      // The next record on this thread starts with no parts left over.
      message::Event ok = MakeEvent({{"m", "12-x"}});
      ASSERT_FALSE(p->Run(&ok).Err);
      const std::string sealed = Contents(ok)[0].second;
      ASSERT_TRUE(sealed.starts_with("12|")) << sealed;
      EXPECT_EQ(Open(sealed.substr(3)), "12-x");
    }
  }
  // Alarms wait for the rate check; lines are sampled (only the first of a
  // processor is written here).
  log_.may_send = false;
  log_.Clear();
  auto p = Build(R"({field: m, regex: '\d+'})");
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 3; ++i) {
    message::Event ev = MakeEvent({{"m", "abc"}});
    EXPECT_FALSE(p->Run(&ev).Err);
    // By default a value the pattern misses is encrypted whole, not shipped
    // in clear.
    EXPECT_EQ(Open(Contents(ev)[0].second), "abc");
  }
  EXPECT_TRUE(log_.Alarms().empty());
  EXPECT_EQ(log_.Messages().size(), 1u);
}

TEST_F(KmsEncryptTest, CreationFailuresNameTheirCause) {
  const std::string lead = "fail to create the kms_encrypt encrypt client: ";
  struct Case {
    std::string name;
    std::string settings;
    testsupport::Answer secret, decrypt;
    std::string want;  // the whole error text, or its start when it ends in "..."
    std::vector<std::string> actions;
  };
  const testsupport::Answer secret = Ok(R"({"SecretValue":")" + std::string(kSecretValue) + R"("})");
  const testsupport::Answer plain = Ok(R"({"Plaintext":")" + kKeyBase64 + R"("})");
  const std::string region = std::string("kms_region: ") + kRegion + ", ";
  const std::vector<std::string> both = {"GetSecretValue", "Decrypt"};
  const std::vector<std::string> first = {"GetSecretValue"};
  const std::vector<Case> cases = {
      {"no field", "{}", secret, plain, "fail to unpack the kms_encrypt configuration: ...", {}},
      {"bad regex", "{field: f, regex: '(a'}", secret, plain, "fail to unpack the kms_encrypt configuration: ...", {}},
      {"secret name empty",
       "{field: f, " + region + "kms_secret: ''}",
       secret,
       plain,
       lead + "failed to get secret: InvalidParameter: ...",
       {}},
      {"secret name of 32 bytes",
       "{field: f, " + region + "kms_secret: " + std::string(32, 's') + "}",
       secret,
       plain,
       lead + "failed to get secret: InvalidParameter: ...",
       {}},
      {"secret refused", "{field: f, " + region + "kms_secret: s1}", Refused("SecretNotFound"), plain,
       lead + "failed to get secret: SecretNotFound: ...", first},
      {"no secret value", "{field: f, " + region + "kms_secret: s1}", Ok("{}"), plain,
       lead + "kms GetSecretValue returned empty secret value", first},
      {"secret too short to decrypt", "{field: f, " + region + "kms_secret: s1}", Ok(R"({"SecretValue":"short-blob"})"),
       plain, lead + "failed to decrypt key: InvalidParameter: ...", first},
      {"decrypt refused", "{field: f, " + region + "kms_secret: s1}", secret, Refused("InvalidCiphertext"),
       lead + "failed to decrypt key: InvalidCiphertext: ...", both},
      {"no plaintext", "{field: f, " + region + "kms_secret: s1}", secret, Ok("{}"),
       lead + "kms Decrypt returned empty plaintext", both},
      {"plaintext not base64", "{field: f, " + region + "kms_secret: s1}", secret, Ok(R"({"Plaintext":"not base64!"})"),
       lead + "failed to decode key: illegal base64 data", both},
      {"plaintext with white space", "{field: f, " + region + "kms_secret: s1}", secret,
       Ok(R"({"Plaintext":" )" + kKeyBase64 + R"("})"), lead + "failed to decode key: illegal base64 data", both},
      {"key of 16 bytes", "{field: f, " + region + "kms_secret: s1}", secret,
       Ok(R"({"Plaintext":"MDEyMzQ1Njc4OWFiY2RlZg=="})"), lead + "key length is not 32", both},
      {"key of 33 bytes", "{field: f, " + region + "kms_secret: s1}", secret,
       Ok(R"({"Plaintext":"MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3"})"), lead + "key length is not 32", both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = srv_.Seen().size();
    Answer(c.secret, c.decrypt);
    auto p = Load(c.settings);
    ASSERT_FALSE(p.ok());
    const std::string msg = p.error().Message();
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - 3))) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    std::vector<std::string> actions = Actions();
    EXPECT_EQ(std::vector<std::string>(actions.begin() + static_cast<std::ptrdiff_t>(before), actions.end()),
              c.actions);
    // The error never carries key material.
    for (const std::string& secret_text : {std::string(kSecretValue), kKeyBase64, kKey, std::string(kSK)}) {
      EXPECT_EQ(msg.find(secret_text), std::string::npos) << msg;
    }
  }
  auto bad = Load("{field: f, regex: '(a'}");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("invalid regex: (a, error is: "), std::string::npos) << bad.error().Message();
  auto none = Load("{}");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().Message().find("field is empty"), std::string::npos) << none.error().Message();
  // A text that balances the wrapper's parentheses is still refused.
  EXPECT_FALSE(Load("{field: f, regex: 'a)|(b'}").ok());
}

TEST_F(KmsEncryptTest, CredentialsComeFromTheTenantOfTheRegion) {
  // No tenant for the empty account id: a multi-tenant agent names its
  // tenants by account.
  InitTenants(
      "output:\n  quill:\n    multi_tenant_config:\n      - account_id: 1001\n        region: cn-test-1\n"
      "        endpoint: log.test\n        secret_id: a\n        secret_key: b\n");
  auto p = Load(std::string("{field: f, kms_region: ") + kRegion + ", kms_secret: " + kSecretName + "}");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(),
            "fail to create the kms_encrypt encrypt client: global kms credentials provider is not configured");
  EXPECT_TRUE(srv_.Seen().empty());

  // A table that was never built.
  credentials::ProviderMap unbuilt(status_, {.env = env_});
  auto v = RetrieveKmsCredentialValue(unbuilt, kRegion);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "failed to get global kms credentials provider: unknown credential_type: 0");

  class Failing final : public credcommon::Provider {
   public:
    void Clean() override {}
    std::string Name() const override { return "Failing"; }
    kit::Result<credcommon::Value> Retrieve() override { return kit::Error::New("metadata service down"); }
  };
  struct Case {
    std::string name;
    std::shared_ptr<credcommon::Provider> provider;
    std::string want;  // empty: keys handed out
  };
  const std::vector<Case> cases = {
      {"no provider", nullptr, "global kms credentials provider is not configured"},
      {"provider fails", std::make_shared<Failing>(), "failed to retrieve kms credentials: metadata service down"},
      {"anonymous identity only", anonymous::NewAnonymousProvider("1001@token"), "kms credentials are not configured"},
      {"key pair", staticcred::NewStaticProvider("ak", "sk"), ""},
  };
  credentials::TenantConfig tenant;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    credentials::ProviderWrapper w(c.provider, tenant, nullptr);
    auto got = CredentialValueOf(&w);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->AccessKeyID, "ak");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// Nothing secret reaches a line or an alarm, whatever the path: the tenant's
// secret key, the secret value, the data key (raw or Base64) and the plain
// field values.
TEST_F(KmsEncryptTest, NoSecretOrPlainValueIsEverLogged) {
  const std::vector<std::string> plains = {"PLAIN-4111-1111", "PLAINTEXT-UNMATCHED-VALUE", "PLAIN-FAILS-REGEX",
                                           "PLAIN-1-2\xff-NOT-UTF8"};
  for (bool encrypt : {false, true}) {
    auto p = Build(std::string(R"({field: m, regex: '(PLAIN)-(\d+)-(\d+)', separator: '#', )") +
                   "encrypt_on_extract_failure: " + (encrypt ? "true" : "false") + "}");
    ASSERT_NE(p, nullptr);
    for (const std::string& v : plains) {
      message::Event ev = MakeEvent({{"m", v}});
      EXPECT_FALSE(p->Run(&ev).Err);
    }
    (void)p->String();
  }
  EXPECT_FALSE(log_.Alarms().empty());
  std::vector<std::string> texts = log_.Lines();
  ASSERT_FALSE(texts.empty());
  for (const Alarm& a : log_.Alarms()) texts.push_back(a.message);
  std::vector<std::string> secrets = {kSK,         kSecretValue, kKey,          kKeyBase64,
                                      "4111-1111", "UNMATCHED",  "FAILS-REGEX", "NOT-UTF8"};
  for (const std::string& t : texts) {
    for (const std::string& s : secrets) EXPECT_EQ(t.find(s), std::string::npos) << s << " in: " << t;
  }
}

TEST_F(KmsEncryptTest, TextForm) {
  auto p = Build("{field: m, regex: '(a)', separator: '|', encrypt_on_extract_failure: true}");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->String(), std::string("kms_encrypt=[field=m, regex=(a), kms_region=") + kRegion +
                             ", kms_secret=" + kSecretName + ", separator=|, encrypt_on_extract_failure=true]");
}

// One instance runs on several threads at once, as in the global chain.
TEST_F(KmsEncryptTest, ConcurrentRunsEachSealTheirOwnValue) {
  auto p = Build(R"({field: m, regex: '(\w+)-.*', separator: '|'})");
  ASSERT_NE(p, nullptr);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string head = "t" + std::to_string(t);
        const std::string value = head + "-" + std::to_string(i);
        message::Event ev = MakeEvent({{"m", value}});
        const bool failed = static_cast<bool>(p->Run(&ev).Err);
        const std::string got = Contents(ev)[0].second;
        if (failed || !got.starts_with(head + "|") || Open(got.substr(head.size() + 1)) != value) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Chains are built per harvester from one build of the rule's processor
// configuration: they share one fetch of the data key per (secret, region).
// A new build (a new or changed rule) fetches again, and so takes a rotated
// key, while the chains of the old build keep theirs.
class KmsEncryptShareTest : public KmsEncryptTest {
 protected:
  kit::Result<std::unique_ptr<processors::Processors>> Chain(model::ChainShare& share,
                                                             const std::string& secret = kSecretName) {
    auto tree = config::NewConfigFrom(std::string("kms_encrypt: {field: card, kms_region: ") + kRegion +
                                      ", kms_secret: " + secret + "}");
    EXPECT_TRUE(tree.ok());
    return processors::New(
        {*tree}, {.log = log_.Logger(), .env = &env_, .tenants = &tenants_, .share = &share, .registry = &registry_});
  }
  // What the chain writes for the value "4111".
  static std::string Sealed(processors::Processors& chain) {
    message::Event ev = MakeEvent({{"card", "4111"}});
    EXPECT_FALSE(chain.Run(&ev).Err);
    return Contents(ev)[0].second;
  }

  const std::vector<std::string> both_ = {"GetSecretValue", "Decrypt"};
};

TEST_F(KmsEncryptShareTest, ChainsOfOneBuildShareTheDataKey) {
  model::ChainShare build;
  std::vector<std::unique_ptr<processors::Processors>> chains;
  for (int i = 0; i < 3; ++i) {
    auto c = Chain(build);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    chains.push_back(std::move(*c));
  }
  EXPECT_EQ(Actions(), both_);
  for (auto& c : chains) EXPECT_EQ(Open(Sealed(*c)), "4111");

  // Another secret in the same build is a key of its own.
  ASSERT_TRUE(Chain(build, "other-secret").ok());
  EXPECT_EQ(Actions().size(), 4u);

  // The secret is rotated and the rule built again.
  const std::string rotated = "vutsrqponmlkjihgfedcba9876543210";
  Answer(Ok(R"({"SecretValue":")" + std::string(kSecretValue) + R"("})"),
         Ok(R"({"Plaintext":"dnV0c3JxcG9ubWxramloZ2ZlZGNiYTk4NzY1NDMyMTA="})"));
  model::ChainShare rebuilt;
  auto fresh = Chain(rebuilt);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_EQ(Actions().size(), 6u);
  EXPECT_EQ(Open(Sealed(**fresh), rotated), "4111");
  EXPECT_EQ(Open(Sealed(*chains[0])), "4111");
  EXPECT_EQ(build.makes(), 2);
  EXPECT_EQ(rebuilt.makes(), 1);
}

// A failed fetch fails the chain being built and is not kept: the next
// harvester of the same build asks the service again.
TEST_F(KmsEncryptShareTest, AFailedFetchIsNotKept) {
  model::ChainShare build;
  Answer(Refused("ServiceUnavailable"), Ok(R"({"Plaintext":")" + kKeyBase64 + R"("})"));
  auto failed = Chain(build);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Message().starts_with(
      "new processors fail: fail to create the kms_encrypt encrypt client: failed to get secret: ServiceUnavailable"))
      << failed.error().Message();
  EXPECT_EQ(Actions(), std::vector<std::string>{"GetSecretValue"});

  Answer(Ok(R"({"SecretValue":")" + std::string(kSecretValue) + R"("})"),
         Ok(R"({"Plaintext":")" + kKeyBase64 + R"("})"));
  for (int i = 0; i < 2; ++i) {
    auto c = Chain(build);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(Open(Sealed(**c)), "4111");
  }
  EXPECT_EQ(Actions(), (std::vector<std::string>{"GetSecretValue", "GetSecretValue", "Decrypt"}));
}

// Files of one rule found in one scan open at once: one fetch serves them.
TEST_F(KmsEncryptShareTest, HarvestersOpeningAtOnceFetchOnce) {
  model::ChainShare build;
  constexpr int kHarvesters = 16;
  std::atomic<int> built{0};
  std::vector<kit::Task> tasks;
  for (int i = 0; i < kHarvesters; ++i) {
    tasks.push_back(kit::Go("kms_encrypt_test/harvester", [&] {
      auto c = Chain(build);
      if (c.ok() && Open(Sealed(**c)) == "4111") ++built;
    }));
  }
  for (kit::Task& t : tasks) t.Join();
  EXPECT_EQ(built.load(), kHarvesters);
  EXPECT_EQ(Actions(), both_);
  EXPECT_EQ(build.makes(), 1);
}

// A client put in place through the builder seam: its failure fails the
// record, the value unchanged.
TEST_F(KmsEncryptTest, EncryptionFailureFailsTheRecord) {
  class Broken final : public ValueEncryptClient {
   public:
    kit::Result<std::string> AesGcmEncrypt(std::string_view) const override {
      return kit::Error::New("random source failed");
    }
  };
  for (const std::string settings :
       {"{field: m}", "{field: m, regex: '(a).*'}", "{field: m, regex: 'z', encrypt_on_extract_failure: true}"}) {
    SCOPED_TRACE(settings);
    auto tree = config::NewConfigFrom(settings);
    ASSERT_TRUE(tree.ok());
    auto p = NewWith(**tree, log_.Logger(), [](const Config&) -> kit::Result<std::unique_ptr<ValueEncryptClient>> {
      return std::unique_ptr<ValueEncryptClient>(std::make_unique<Broken>());
    });
    ASSERT_TRUE(p.ok()) << p.error().Message();
    message::Event ev = MakeEvent({{"m", "abc"}});
    processors::RunResult r = (*p)->Run(&ev);
    EXPECT_EQ(r.Event, &ev);
    EXPECT_EQ(r.Err.Message(), "fail to encrypt the kms_encrypt value of field m: random source failed");
    EXPECT_EQ(Contents(ev), (Record{{"m", "abc"}}));
  }
  // The seam replaces the key fetch entirely.
  EXPECT_TRUE(srv_.Seen().empty());
}

TEST(QuillEncryptClientTest, KeyMustHold32Bytes) {
  for (size_t n : {0u, 16u, 31u, 33u}) {
    auto c = QuillEncryptClient::FromKey(std::string(n, 'k'));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "key length is not 32");
  }
  auto c = QuillEncryptClient::FromKey(kKey);
  ASSERT_TRUE(c.ok());
  auto sealed = (*c)->AesGcmEncrypt("value");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(Open(*sealed), "value");
}

}  // namespace
}  // namespace kms_encrypt
