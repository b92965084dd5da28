/*
 * Hashes the payload with one OpenSSL call and writes each digest byte as two zero-padded
 * hexadecimal digits, so 0x0a becomes "0a".
 */
#include "lib/cloudapi/cloudapi.h"

#include <fmt/format.h>
#include <openssl/sha.h>

namespace cloudapi {

std::string HashHex(std::string_view data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  std::string out;
  out.reserve(2 * sizeof(sum));
  for (unsigned char b : sum) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

}  // namespace cloudapi
