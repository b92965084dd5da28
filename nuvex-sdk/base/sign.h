// Request signing with the platform's HMAC-SHA256 scheme.
//
// Header form (Credentials::Sign, GetSignRequest with is_sign_url false):
// the request gets "X-Date", "X-Content-Sha256" (hex SHA-256 of the body),
// "Host", "Content-Type" and an "Authorization" header
//   HMAC-SHA256 Credential=<ak>/<scope>, SignedHeaders=<names>, Signature=<hex>
// where scope is <yyyymmdd>/<region>/<service>/request.
// Query form (Credentials::SignUrl): the same signature travels in "X-"
// query parameters and covers no header and no body.
//
// The signing key is HMAC chained over the short date, region, service and
// "request", seeded with the secret key itself. The secret key never leaves
// the process.
//
// Nothing here keeps state between calls; every function is safe from any
// number of threads as long as one request is signed by one thread at a
// time.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "kit/errors.h"
#include "kit/result.h"
#include "kit/timer.h"
#include "nuvex-sdk/base/http.h"

namespace base {

struct SignRequest {
  bool IsSignUrl = false;
  // Borrowed: the bytes must stay alive for the GetSignRequest call. Large
  // bodies are hashed in place, never copied.
  std::string_view Body;
  std::string Method;
  kit::WallTime Date;  // signing time
  std::string Path;    // decoded
  std::string Host;    // with ":port" when the request names one
  Values QueryList;
  Header Headers;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Service;
  std::string Region;
  std::string SessionToken;
};

struct SignResult {
  std::string XDate;
  std::string XNotSignBody;
  std::string XCredential;
  std::string XAlgorithm;
  std::string XSignedHeaders;
  std::string XSignedQueries;
  std::string XSignature;
  std::string XSecurityToken;
  std::string Host;
  std::string ContentType;
  std::string XContentSha256;
  std::string Authorization;
};

inline constexpr std::string_view kSignAlgorithm = "HMAC-SHA256";
inline constexpr std::string_view kDefaultContentType = "application/x-www-form-urlencoded; charset=utf-8";

// Computes the signature of one request. Cannot fail.
SignResult GetSignRequest(const SignRequest& req);

// Keys and scope of a signature. A value record: copy it freely.
struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Service;
  std::string Region;
  std::string SessionToken;

  Credentials Clone() const { return *this; }
  friend bool operator==(const Credentials&, const Credentials&) = default;

  // Signs `req` in place (header form), reading the signing time from
  // clock.WallNow(). The query is re-encoded in sorted form, an empty path
  // becomes "/", and the body is read whole and replaced by an in-memory
  // body over the same bytes. A body that cannot be read to its end fails
  // the signing: the request must not be sent truncated.
  kit::Error Sign(HttpRequest& req, kit::Clock& clock = kit::SystemClock()) const;

  // Sign over `body`, the bytes that will be sent (borrowed for the call),
  // instead of the request's own body, which is neither read nor replaced:
  // a large body is hashed where it lies, never copied. Otherwise as Sign.
  void SignOverBody(HttpRequest& req, std::string_view body, kit::Clock& clock = kit::SystemClock()) const;

  // The encoded query (sorted by name) carrying the signature in "X-"
  // parameters; the request's URL and headers are left as they are, its
  // body is read and replaced as in Sign.
  kit::Result<std::string> SignUrl(HttpRequest& req, kit::Clock& clock = kit::SystemClock()) const;
};

// The digest `name` ("SHA256", "MD5") fetched from the crypto provider,
// or `legacy` where it cannot be fetched. Fetch it once and keep it: through
// the legacy handles (EVP_sha256()) every digest looks its implementation
// up again.
const EVP_MD* FetchedDigest(const char* name, const EVP_MD* legacy);

// The digest of `data` with `md` (a fetched digest) written to `out` (room
// for EVP_MAX_MD_SIZE bytes); its length. It runs on a context the thread
// keeps: the one-shot EVP_Digest makes and frees one at every call.
unsigned int DigestOf(const EVP_MD* md, std::string_view data, unsigned char* out);

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// "20240102T030405Z" of a UTC time.
std::string FormatXDate(kit::WallTime t);

}  // namespace base
