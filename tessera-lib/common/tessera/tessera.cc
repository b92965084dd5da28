/*
 * Derives the agent's identity and holds the run's root context. InitUUID stores the id and then
 * hashes it through Md5Encode, which cuts its 16 characters out of the 32 from Md5Hex; NewUUID
 * draws random ids independently of both. OpenSSL failures leave through OpenSSLError as a
 * kit::Error. RootContext and CancelRootContext share the one context that Root makes on first
 * use.
 */
#include "common/tessera/tessera.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include <fmt/format.h>

namespace tessera {

namespace {

kit::Error OpenSSLError(std::string_view what) {
  // Takes the oldest entry of this thread's error queue. The rest is cleared below, so that a
  // later failure does not report a stale cause.
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return kit::Errorf("{}: {}", what, buf);
}

}  // namespace

namespace {

kit::CancelableContext& Root() {
  // Never destroyed: tasks still running at exit may hold the context.
  static auto* root = new kit::CancelableContext(kit::WithCancel(kit::Background()));
  return *root;
}

}  // namespace

const kit::Context& RootContext() { return Root().ctx; }

void CancelRootContext() { Root().cancel(); }

kit::Error InitUUID(std::string id, Identity& agent) {
  agent.UUID = std::move(id);
  auto digest = Md5Encode(agent.UUID);
  if (!digest) return digest.error();
  agent.UUIDDigest = std::move(*digest);
  return {};
}

kit::Result<std::string> Md5Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  // The length check backs the loop below, which reads exactly 16 bytes.
  if (EVP_Digest(text.data(), text.size(), md.data(), &md_len, EVP_md5(), nullptr) != 1 || md_len != 16) {
    return OpenSSLError("md5 digest");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (unsigned i = 0; i < 16; ++i) {
    // High nibble first: byte 0x3c becomes '3', then 'c'.
    out[2 * i] = kDigits[md[i] >> 4];
    out[2 * i + 1] = kDigits[md[i] & 15];
  }
  return out;
}

kit::Result<std::string> Md5Encode(std::string_view text) {
  if (text.empty()) return kit::Error::New("string is empty");
  auto hex = Md5Hex(text);
  if (!hex) return hex.error();
  // Characters 8..23 of the hex text.
  return hex->substr(8, 16);
}

kit::Result<std::string> NewUUID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return OpenSSLError("random uuid");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 group the 32 digits as 8-4-4-4-12, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    fmt::format_to(std::back_inserter(out), "{:02x}", b[i]);
  }
  return out;
}

}  // namespace tessera
