// The "kms_encrypt" processor: the value of one field is replaced by its
// AES-256-GCM encryption under a data key that the key-management service
// guards.
//
//   processors:
//     - kms_encrypt:
//         field: card                      # required: the field to encrypt
//         kms_region: cn-north-1           # region of the service and of the tenant lookup
//         kms_secret: tenant-data-key      # name of the secret holding the encrypted data key
//         regex: '(\d{4})-.*'              # optional: its groups stay in clear in front
//         separator: '|'                   # between the clear parts and the ciphertext
//         encrypt_on_extract_failure: true # the default: a value the regex misses is encrypted whole
//
// The data key is fetched once per build of a rule's chain: the tenant
// table gives the access keys of the region, the service hands out the
// secret (the encrypted data key) and decrypts it to the Base64 text of 32
// bytes. A rule's chain is built again for every harvester, so the instances
// built from one build of the rule's processor configuration share the
// client of each (secret, region) through the build's model::ChainShare:
// one opened file after another costs no call to the service. The key stays
// in memory only; a new or changed rule is a new build and fetches it
// again, so a rotated secret takes effect then. A failed fetch fails the
// chain being built and is not kept, so the next harvester asks again.
// Without a share (the global chain) each instance fetches its own.
//
// The written value is the standard Base64 text of nonce (12 fresh random
// bytes) | ciphertext (as long as the value) | tag (16 bytes), without
// additional authenticated data. With `regex` (anchored at both ends, its
// groups following one outer group) the groups are written first, each
// followed by `separator`, then the ciphertext of the whole value. A value
// the pattern does not match is encrypted whole, with an alarm: a value the
// rule asked to protect never ships in clear by default. Only an explicit
// `encrypt_on_extract_failure: false` leaves such a value in clear (the
// alarm is raised all the same).
//
// Nothing this processor writes to a log line or an alarm carries the data
// key, the secret value or a plain field value: failures name the pattern
// and the value's length only.
//
// Run may be called on several tasks at once for one instance: the key and
// pattern are read-only, each call draws its own nonce and cipher context,
// and the pattern engine's buffers belong to the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basis/config/config.h"
#include "basis/logp/count_logger.h"
#include "brisa/describe.h"
#include "common/credentials/common/provider.h"
#include "common/credentials/provider_map.h"
#include "common/model/chain_share.h"
#include "pipeline/processors/processor.h"
#include "regex/regex.h"

namespace kms_encrypt {

inline constexpr std::string_view kName = "kms_encrypt";
// Length in bytes of the data key.
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

struct Config {
  std::string Field;
  std::string Regex;
  std::string KmsRegion;
  std::string KmsSecret;
  std::string Separator;
  bool EncryptOnExtractFailure = true;

  // Derived: `Regex` wrapped in one more group and anchored at both ends;
  // unused without `Regex`.
  regex::Regex Compiled;

  // "config is nil" is not reachable here; "field is empty", then "invalid
  // regex: <regex>, error is: <compile error>". Compiles the pattern.
  kit::Error Validate();
};
BRISA_DESCRIBE_BEGIN(Config, "kms_encrypt.Config")
  BRISA_FIELD(Field, R"(config:"field")")
  BRISA_FIELD(Regex, R"(config:"regex")")
  BRISA_FIELD(KmsRegion, R"(config:"kms_region")")
  BRISA_FIELD(KmsSecret, R"(config:"kms_secret")")
  BRISA_FIELD(Separator, R"(config:"separator")")
  BRISA_FIELD(EncryptOnExtractFailure, R"(config:"encrypt_on_extract_failure")")
BRISA_DESCRIBE_END()

// Encrypts one value. Safe for concurrent calls.
class ValueEncryptClient {
 public:
  virtual ~ValueEncryptClient() = default;
  // The Base64 text of nonce | ciphertext | tag.
  virtual kit::Result<std::string> AesGcmEncrypt(std::string_view plain) const = 0;
};

// AES-256-GCM under one data key (12-byte nonce, 16-byte tag). Immutable
// after construction; the key is wiped when the client is destroyed.
class QuillEncryptClient final : public ValueEncryptClient {
 public:
  // "key length is not 32" unless `key` holds 32 bytes; "failed to create
  // AES cipher: ..." / "failed to create GCM: ..." when the cipher library
  // refuses.
  static kit::Result<std::unique_ptr<QuillEncryptClient>> FromKey(std::string_view key);
  ~QuillEncryptClient() override;
  QuillEncryptClient(const QuillEncryptClient&) = delete;
  QuillEncryptClient& operator=(const QuillEncryptClient&) = delete;

  kit::Result<std::string> AesGcmEncrypt(std::string_view plain) const override;

 private:
  QuillEncryptClient() = default;
  std::array<uint8_t, kKeySize> key_{};
};

// Fetches the secret `secret_name` of the service in `region` with the
// given keys, has the service decrypt it and builds the client over the
// decrypted key. Errors: "failed to create session: ...", "failed to get
// secret: ...", "kms GetSecretValue returned empty secret value", "failed to
// decrypt key: ...", "kms Decrypt returned empty plaintext", "failed to
// decode key: ...", "key length is not 32" and the cipher's own. The
// service's session reads the variables and files of `env`.
kit::Result<std::unique_ptr<ValueEncryptClient>> NewQuillEncryptClient(
    const std::string& access_key_id, const std::string& secret_access_key, const std::string& region,
    const std::string& secret_name, const std::string& session_token, osenv::Env& env);

// The keys of the tenant `table` holds for the empty account id in
// `region` (the one tenant of a single-tenant agent): "failed to get global
// kms credentials provider: ..." before the table is built, then as
// CredentialValueOf.
kit::Result<credcommon::Value> RetrieveKmsCredentialValue(const credentials::ProviderMap& table,
                                                          const std::string& region);
// The keys of `tenant`: "global kms credentials provider is not configured"
// without a tenant or provider, "failed to retrieve kms credentials: ..."
// when the provider fails, "kms credentials are not configured" without
// both keys. The session token may be empty.
kit::Result<credcommon::Value> CredentialValueOf(const credentials::ProviderWrapper* tenant);

// Builds the encrypt client of a validated configuration.
using EncryptClientBuilder = std::function<kit::Result<std::unique_ptr<ValueEncryptClient>>(const Config&)>;

// The builder the registered factory uses: credentials from `tenants` (the
// context's; null gives CredentialValueOf's "not configured"), then
// NewQuillEncryptClient with `env` (the context's; null fails with "no
// environment to reach the key service with").
kit::Result<std::unique_ptr<ValueEncryptClient>> BuildFromTenants(const credentials::ProviderMap* tenants,
                                                                  osenv::Env* env, const Config& config);

class KmsEncrypt final : public processors::Processor {
 public:
  KmsEncrypt(Config config, std::shared_ptr<const ValueEncryptClient> client, const logp::AlarmLogger& log);

  processors::RunResult Run(message::Event* event) override;
  // "kms_encrypt=[field=<f>, regex=<r>, kms_region=<k>, kms_secret=<s>,
  // separator=<p>, encrypt_on_extract_failure=<true|false>]".
  std::string String() const override;
  bool Protects() const override { return true; }

 private:
  // "fail to encrypt the kms_encrypt value of field <field>: <cause>".
  kit::Result<std::string> EncryptValue(std::string_view value) const;
  // The pattern's groups in `texts` (outer group dropped); false, with the
  // alarm and line raised, when the value does not yield them.
  bool ExtractValues(std::string_view value, std::vector<std::string>& texts) const;

  const Config config_;
  const std::shared_ptr<const ValueEncryptClient> client_;  // shared by the instances of one build
  const logp::CountLogger log_;
};

// The factory with a chosen encrypt-client builder; `build` runs only when
// `share` (may be null) holds no client of the (secret, region) yet.
kit::Result<processors::ProcessorPtr> NewWith(const config::C& tree, const logp::AlarmLogger& log,
                                              const EncryptClientBuilder& build, model::ChainShare* share = nullptr);
// The factory registered as "kms_encrypt" (BuildFromTenants over the
// context's tenants, sharing the client through the context's share).
kit::Result<processors::ProcessorPtr> New(const config::C& tree, const processors::Context& ctx);

// Registers the factory in `registry`.
void Register(processors::Registry& registry);

}  // namespace kms_encrypt
