/*
 * Decodes a whole Base64 text in one OpenSSL call, then cuts off the bytes that padding added.
 */
#include "testsupport/base64.h"

#include <openssl/evp.h>

namespace testsupport {

std::string FromBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || text.size() % 4 != 0) return "<bad base64>";
  // EVP_DecodeBlock counts padding as data: "QQ==" gives n = 3 and two pads, so one byte stays.
  size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && pad < 2 && *it == '='; ++it) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace testsupport
