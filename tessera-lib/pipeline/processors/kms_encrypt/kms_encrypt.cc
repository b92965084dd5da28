/*
 * Replaces the value of one record field by its AES-256-GCM encryption in Base64, optionally
 * keeping regex captures in clear text in front of it. At creation the settings are validated,
 * credentials are taken from the provider table, and the data key is fetched as a secret,
 * decrypted by the key service and decoded. The resulting client is read-only and can be shared by
 * processors with the same region and secret. At run time no request is sent: Run extracts the
 * clear parts, seals the whole value with the key held in memory and writes the result back in
 * place.
 */
#include "pipeline/processors/kms_encrypt/kms_encrypt.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>

#include "nubivo-sdk/credentials/credentials.h"
#include "nubivo-sdk/nubivo/config.h"
#include "nubivo-sdk/service/kms/kms.h"
#include "nubivo-sdk/session/session.h"
#include "pipeline/processors/registry.h"
#include "pipeline/processors/util/errors.h"
#include "pipeline/processors/util/regex_scratch.h"
#include "pipeline/processors/util/whole_value.h"

namespace kms_encrypt {

namespace {

constexpr std::string_view kParseLogFailedAlarm = "PARSE_LOG_FAILED_ALARM";

// The cipher library's latest error as text (never key material).
std::string OpensslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "openssl error";
  // ERR_error_string_n cuts the text to the buffer and ends it with a NUL, so a long message is
  // shortened, not overrun.
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

std::string EncodeBase64(const uint8_t* data, size_t n) {
  // Every started group of three bytes takes four characters: 28 bytes give 4 * (30 / 3) = 40.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(std::max(len, 0)));
  return out;
}

// Standard Base64 with padding; anything else (white space included) is
// refused. The error never shows the text.
kit::Result<std::string> DecodeBase64(std::string_view in) {
  auto bad = [] { return kit::Error::New("illegal base64 data"); };
  if (in.size() % 4 != 0) return bad();
  // At most two '=' at the end count as padding. One further forward is caught by the alphabet
  // check below.
  size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  // The check is made here because EVP_DecodeBlock itself tolerates white space around the text.
  for (size_t i = 0; i < in.size() - pad; ++i) {
    const char c = in[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return bad();
  }
  std::string out(in.size() / 4 * 3, '\0');
  const int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (len < 0) {
    // What was decoded up to the error may be part of a key, so it is wiped before the buffer is
    // freed.
    OPENSSL_cleanse(out.data(), out.size());
    return bad();
  }
  // EVP_DecodeBlock counts padding as zero bytes. 44 characters with one '=' decode to 33 bytes,
  // of which 32 are data.
  out.resize(static_cast<size_t>(len) - pad);
  return out;
}

// Wipes a text that held key material before it is freed.
struct Wipe {
  // Only a reference is held, so a Wipe must be declared after the string it guards; it is then
  // destroyed first, while the string still exists.
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A context for one encryption under `key`; the context is the caller's
// alone, so calls on several threads never share one.
kit::Result<CipherCtx> NewGcmContext(const std::array<uint8_t, kKeySize>& key, const uint8_t* nonce) {
  const EVP_CIPHER* aes = EVP_aes_256_gcm();
  if (aes == nullptr) return kit::Errorf("failed to create AES cipher: {}", OpensslError());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The order matters: the cipher is chosen first, then the nonce length is set, and only then are
  // key and nonce loaded, as the nonce is read with the length in force at that moment.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), aes, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    return kit::Errorf("failed to create GCM: {}", OpensslError());
  }
  return ctx;
}

}  // namespace

// Also fills Compiled, which ExtractValues uses, so it must run before the configuration is handed
// to a processor. Without a regex Compiled stays as it was, and Run does not reach it.
kit::Error Config::Validate() {
  if (Field.empty()) return procutil::ErrFieldEmpty;
  if (!Regex.empty()) {
    auto re = procutil::CompileWholeValue(Regex);
    if (!re.ok()) return kit::Errorf("invalid regex: {}, error is: {}", Regex, re.error());
    Compiled = std::move(*re);
  }
  return {};
}

// ---- encrypt client ----

kit::Result<std::unique_ptr<QuillEncryptClient>> QuillEncryptClient::FromKey(std::string_view key) {
  // Counts raw key bytes, after Base64 has been undone; the copy below relies on it to fit the
  // array.
  if (key.size() != kKeySize) return kit::Errorf("key length is not {}", kKeySize);
  std::unique_ptr<QuillEncryptClient> c(new QuillEncryptClient());
  std::copy(key.begin(), key.end(), c->key_.begin());
  // Builds one context now, so a cipher library without AES-256-GCM fails
  // the creation rather than every record.
  const std::array<uint8_t, kNonceSize> nonce{};
  // Nothing is encrypted with this context, so its fixed nonce never goes with a value.
  auto ctx = NewGcmContext(c->key_, nonce.data());
  if (!ctx.ok()) return ctx.error();
  return c;
}

QuillEncryptClient::~QuillEncryptClient() { OPENSSL_cleanse(key_.data(), key_.size()); }

// The sealed form is nonce, ciphertext and tag in one buffer, then Base64 over the whole. GCM
// ciphertext is as long as the plain text, so the buffer size is known beforehand, and a reader
// needs only the key to open the result.
kit::Result<std::string> QuillEncryptClient::AesGcmEncrypt(std::string_view plain) const {
  // The cipher calls take lengths as int. The overhead is subtracted from the limit, not added to
  // the size, so the comparison itself cannot overflow.
  if (plain.size() > static_cast<size_t>(std::numeric_limits<int>::max()) - kNonceSize - kTagSize) {
    return kit::Error::New("value too long to encrypt");
  }
  std::vector<uint8_t> sealed(kNonceSize + plain.size() + kTagSize);
  // GCM loses its protection when a nonce repeats under one key, so each call draws a new one.
  // Equal values therefore give different results.
  if (RAND_bytes(sealed.data(), static_cast<int>(kNonceSize)) != 1) {
    return kit::Errorf("read random nonce fail: {}", OpensslError());
  }
  auto ctx = NewGcmContext(key_, sealed.data());
  if (!ctx.ok()) return ctx.error();
  int len = 0;
  uint8_t* out = sealed.data() + kNonceSize;
  // An empty value skips this step and leaves len at 0; the result then holds just the nonce and
  // the tag.
  if (!plain.empty() && EVP_EncryptUpdate(ctx->get(), out, &len, reinterpret_cast<const uint8_t*>(plain.data()),
                                          static_cast<int>(plain.size())) != 1) {
    return kit::Errorf("seal value fail: {}", OpensslError());
  }
  int tail = 0;
  // The tag exists only after the final step, so the two calls cannot change places. It is written
  // straight behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx->get(), out + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          sealed.data() + kNonceSize + plain.size()) != 1) {
    return kit::Errorf("seal value fail: {}", OpensslError());
  }
  return EncodeBase64(sealed.data(), sealed.size());
}

// Gets the data key in four steps: read the secret by name, let the key service decrypt its
// content, decode the Base64 text that comes back, and hand the raw bytes to FromKey. A failure in
// any of them ends the creation with an error that names the step.
kit::Result<std::unique_ptr<ValueEncryptClient>> NewQuillEncryptClient(
    const std::string& access_key_id, const std::string& secret_access_key, const std::string& region,
    const std::string& secret_name, const std::string& session_token, osenv::Env& env) {
  // Only these keys sign the requests: the session takes the caller's
  // credentials before any other source.
  nubivo::Config cfg;
  cfg.WithCredentials(sdkcredentials::NewStaticCredentials(access_key_id, secret_access_key, session_token))
      .WithRegion(region);
  auto sess = session::NewSession(env, {&cfg});
  if (!sess.ok()) return kit::Errorf("failed to create session: {}", sess.error());
  const kms::KMS client = kms::New(**sess);

  // Sessions leave the inputs unchecked, so they are checked here: a bad
  // secret name or blob fails before anything is sent.
  kms::GetSecretValueInput secret_in;
  secret_in.SetSecretName(secret_name);
  if (kit::Error err = secret_in.Validate()) return kit::Errorf("failed to get secret: {}", err);
  auto secret = client.GetSecretValue(&secret_in);
  if (!secret.ok()) return kit::Errorf("failed to get secret: {}", secret.error());
  // A successful call can still come back without an output or without a value in it, and both are
  // dereferenced below.
  if (*secret == nullptr || !(*secret)->SecretValue) {
    return kit::Error::New("kms GetSecretValue returned empty secret value");
  }
  // A reference into the response, not a copy, so that the wipe reaches the string the response
  // holds.
  std::string& blob = *(*secret)->SecretValue;
  Wipe wipe_blob{blob};

  kms::DecryptInput decrypt_in;
  decrypt_in.SetCiphertextBlob(blob);
  // The request has its own field for the blob, which needs its own wipe.
  Wipe wipe_in{*decrypt_in.CiphertextBlob};
  if (kit::Error err = decrypt_in.Validate()) return kit::Errorf("failed to decrypt key: {}", err);
  auto plain = client.Decrypt(&decrypt_in);
  if (!plain.ok()) return kit::Errorf("failed to decrypt key: {}", plain.error());
  if (*plain == nullptr || !(*plain)->Plaintext) return kit::Error::New("kms Decrypt returned empty plaintext");
  std::string& text = *(*plain)->Plaintext;
  Wipe wipe_text{text};

  auto key = DecodeBase64(text);
  if (!key.ok()) return kit::Errorf("failed to decode key: {}", key.error());
  // Runs at the end of the function on failure as well as success. FromKey has copied the bytes
  // into the client by then, so the client's key is untouched.
  Wipe wipe_key{*key};
  auto made = QuillEncryptClient::FromKey(*key);
  if (!made.ok()) return made.error();
  return std::unique_ptr<ValueEncryptClient>(std::move(*made));
}

// ---- credentials ----

kit::Result<credcommon::Value> RetrieveKmsCredentialValue(const credentials::ProviderMap& table,
                                                          const std::string& region) {
  // The table stops the process when asked before it is built; that is a
  // failure of this processor only.
  const auto kind = static_cast<int64_t>(table.kind());
  // Asks for the kind first and turns one outside the known range into an error, so that Get is
  // not reached with it.
  if (kind < static_cast<int64_t>(credentials::CredentialType::SingleStatic) ||
      kind > static_cast<int64_t>(credentials::CredentialType::MultiAnonymous)) {
    return kit::Errorf("failed to get global kms credentials provider: unknown credential_type: {}", kind);
  }
  // The object returned by Get lives until the end of this statement, so the raw pointer stays
  // valid during the call.
  return CredentialValueOf(table.Get("", region).get());
}

// Accepts null, for the table or the provider alike, and reports it as not configured. The session
// token is not checked, as permanent keys have none.
kit::Result<credcommon::Value> CredentialValueOf(const credentials::ProviderWrapper* tenant) {
  if (tenant == nullptr || tenant->Provider == nullptr) {
    return kit::Error::New("global kms credentials provider is not configured");
  }
  auto value = tenant->Provider->Retrieve();
  if (!value.ok()) return kit::Errorf("failed to retrieve kms credentials: {}", value.error());
  // Retrieving can succeed with blank keys; refusing them here gives a clear message instead of a
  // rejected request later.
  if (value->AccessKeyID.empty() || value->SecretAccessKey.empty()) {
    return kit::Error::New("kms credentials are not configured");
  }
  return value;
}

kit::Result<std::unique_ptr<ValueEncryptClient>> BuildFromTenants(const credentials::ProviderMap* tenants,
                                                                  osenv::Env* env, const Config& config) {
  // A missing table takes the null path of CredentialValueOf, so it gives the same error as a
  // missing provider.
  auto creds = tenants == nullptr ? CredentialValueOf(nullptr) : RetrieveKmsCredentialValue(*tenants, config.KmsRegion);
  if (!creds.ok()) return creds.error();
  // Looked at only after the credentials, so when both are missing the credentials are what the
  // error names.
  if (env == nullptr) return kit::Error::New("no environment to reach the key service with");
  return NewQuillEncryptClient(creds->AccessKeyID, creds->SecretAccessKey, config.KmsRegion, config.KmsSecret,
                               creds->SessionToken, *env);
}

// ---- processor ----

KmsEncrypt::KmsEncrypt(Config config, std::shared_ptr<const ValueEncryptClient> client, const logp::AlarmLogger& log)
    : config_(std::move(config)),
      client_(std::move(client)),
      log_(logp::NewCountLogger(log, logp::ProcessorTriggerValue.load())) {}

// Shows the name of the secret, not the key or the credentials.
std::string KmsEncrypt::String() const {
  return fmt::format(
      "{}=[field={}, regex={}, kms_region={}, kms_secret={}, separator={}, encrypt_on_extract_failure={}]", kName,
      config_.Field, config_.Regex, config_.KmsRegion, config_.KmsSecret, config_.Separator,
      config_.EncryptOnExtractFailure);
}

// Adds the processor and the field to the client's error. The value itself is not put into the
// message.
kit::Result<std::string> KmsEncrypt::EncryptValue(std::string_view value) const {
  auto sealed = client_->AesGcmEncrypt(value);
  if (!sealed.ok())
    return kit::Errorf("fail to encrypt the {} value of field {}: {}", kName, config_.Field, sealed.error());
  return sealed;
}

// Fills texts with the captured groups and tells whether the regex matched. For (\w+)-(\d+) and
// the value ab-12 the list is first ab-12, ab, 12 and then ab, 12. A regex without groups gives
// true with an empty list, which Run treats as having no clear part. Reports give the length of
// the value, not its text.
bool KmsEncrypt::ExtractValues(std::string_view value, std::vector<std::string>& texts) const {
  procutil::RegexScratch& scratch = procutil::ThreadRegexScratch();
  if (kit::Error err = config_.Compiled.FindAllCapturedSubstringWithBuffer(value, scratch.indices, texts)) {
    // Only the alarm depends on the rate check; the log line below is written for each failure.
    if (log_.IsValidToSendAlarm()) {
      log_.AddAlarm(kParseLogFailedAlarm, "kms_encrypt regex failed, regex is: {}, value_len={}, error is: {}",
                    config_.Regex, value.size(), err.Message());
    }
    log_.Errorf("kms_encrypt regex failed, regex is: {}, value_len={}, error is: {}", config_.Regex, value.size(),
                err.Message());
    return false;
  }
  // The outer group is there on any match, so an empty list means that the value did not match.
  if (texts.empty()) {
    if (log_.IsValidToSendAlarm()) {
      log_.AddAlarm(kParseLogFailedAlarm, "kms_encrypt no matching value, regex is: {}, value_len={}", config_.Regex,
                    value.size());
    }
    log_.Errorf("kms_encrypt no matching value, regex is: {}, value_len={}", config_.Regex, value.size());
    return false;
  }
  texts.erase(texts.begin());  // the outer group: the whole value
  return true;
}

processors::RunResult KmsEncrypt::Run(message::Event* event) {
  if (event == nullptr || event->PbLogWrapper == nullptr) return {event, {}};
  // Negative when the record lacks the field, which leaves the event unchanged and is no error.
  const int64_t at = event->IndexOf(config_.Field);
  if (at < 0) return {event, {}};
  // A reference into the record: assigning to it changes the value in place, and the key and the
  // position of the field stay.
  std::string& value = event->PbLogWrapper->PbLog()->Contents[static_cast<size_t>(at)].Value;

  if (config_.Regex.empty()) {
    auto sealed = EncryptValue(value);
    // The field is assigned only after sealing succeeded, so on an error it keeps its former
    // content.
    if (!sealed.ok()) return {event, sealed.error()};
    value = std::move(*sealed);
    return {event, {}};
  }

  // The clear parts are copies in the calling thread's list, emptied on
  // every way out.
  std::vector<std::string>& texts = procutil::ThreadRegexScratch().texts;
  struct Clear {
    std::vector<std::string>& t;
    ~Clear() { t.clear(); }
  } clear{texts};
  const bool extracted = ExtractValues(value, texts);
  // The failure has been reported already, so the record goes on with the field as it was and
  // without an error.
  if (!extracted && !config_.EncryptOnExtractFailure) return {event, {}};
  // The whole value is sealed, including the parts that are also given in clear text, so
  // decrypting gives back the complete original.
  auto sealed = EncryptValue(value);
  if (!sealed.ok()) return {event, sealed.error()};
  // With no clear part to show, the result is the sealed text alone, without a separator.
  if (!extracted || texts.empty()) {
    value = std::move(*sealed);
    return {event, {}};
  }
  // The separator follows each clear part, the last one too. With parts ab and 12 and the
  // separator "," the value becomes ab,12, and then the sealed text.
  std::string out;
  for (const std::string& part : texts) {
    out += part;
    out += config_.Separator;
  }
  out += *sealed;
  value = std::move(out);
  return {event, {}};
}

// Settings are unpacked and validated before the client is built, so a bad configuration fails
// without a request to the key service. With a share, processors whose region and secret agree ask
// for the same client. The length prefix keeps pairs apart: region ab with secret c gives 2:abc,
// region a with secret bc gives 1:abc.
kit::Result<processors::ProcessorPtr> NewWith(const config::C& tree, const logp::AlarmLogger& log,
                                              const EncryptClientBuilder& build, model::ChainShare* share) {
  Config config;
  if (kit::Error err = tree.Unpack(config)) return kit::Errorf("fail to unpack the {} configuration: {}", kName, err);
  if (kit::Error err = config.Validate()) return kit::Errorf("fail to validate the {} configuration: {}", kName, err);
  auto make = [&]() -> kit::Result<std::shared_ptr<const ValueEncryptClient>> {
    auto made = build(config);
    if (!made.ok()) return made.error();
    // EncryptValue uses the client without a null check, so a builder that returns nothing has to
    // fail here.
    if (*made == nullptr) return kit::Error::New("no client built");
    return std::shared_ptr<const ValueEncryptClient>(std::move(*made));
  };
  // The key's identity: the secret and its region, the region's length
  // first so that no two pairs give one text.
  auto client = share == nullptr
                    ? make()
                    : share->Get<ValueEncryptClient>(
                          fmt::format("{}:{}{}", config.KmsRegion.size(), config.KmsRegion, config.KmsSecret), make);
  if (!client.ok()) return kit::Errorf("fail to create the {} encrypt client: {}", kName, client.error());
  // The configuration is moved only now, because the builder and the share key above still read
  // it.
  return processors::ProcessorPtr(std::make_unique<KmsEncrypt>(std::move(config), std::move(*client), log));
}

// Binds the tenants and the environment of the context into the builder that NewWith calls; a test
// or another caller can pass NewWith a different one.
kit::Result<processors::ProcessorPtr> New(const config::C& tree, const processors::Context& ctx) {
  const credentials::ProviderMap* tenants = ctx.tenants;
  osenv::Env* env = ctx.env;
  return NewWith(
      tree, ctx.log, [tenants, env](const Config& config) { return BuildFromTenants(tenants, env, config); },
      ctx.share);
}

void Register(processors::Registry& registry) { registry.Register(kName, New); }

}  // namespace kms_encrypt
