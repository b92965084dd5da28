/*
 * Appends bytes as quoted base64 text to either of two buffer types, and turns padded base64 text
 * back into bytes. Both encoders make room first and then let one shared routine write through a
 * raw pointer, so the length computed beforehand must equal what is written. The raw decoder
 * reports bad text as a negative number that carries the offset, which the string-returning
 * wrapper turns into an error.
 */
#include "brisa/internal/base64/base64.h"

#include <fmt/format.h>

namespace brisa::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the base64 text of in to out (EncodedLen(in.size()) bytes).
void EncodeTo(char* out, std::string_view in) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  // One byte left gives two characters and two pads: 'a' is 0x61, so v is 0x610000, the indices
  // are 24 and 16, and the text is "YQ==".
  if (n - i == 1) {
    uint32_t v = uint32_t{s[i]} << 16;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = '=';
  }
}

int Decode6(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void EncodeBase64(types::Bytes* out, std::string_view in) {
  if (in.empty()) {
    out->Append("\"\"");
    return;
  }
  int64_t need = EncodedLen(static_cast<int64_t>(in.size())) + 2;
  if (out->Free() < need) out->GrowTo(out->len + need * 2);
  // Read the end only after growing, since growth may move the storage.
  char* p = out->End();
  *p = '"';
  EncodeTo(p + 1, in);
  p[need - 1] = '"';
  out->len += need;
}

void EncodeBase64(std::string* out, std::string_view in) {
  if (in.empty()) {
    out->append("\"\"");
    return;
  }
  size_t need = static_cast<size_t>(EncodedLen(static_cast<int64_t>(in.size()))) + 2;
  size_t at = out->size();
  out->resize(at + need);
  char* p = out->data() + at;
  *p = '"';
  EncodeTo(p + 1, in);
  p[need - 1] = '"';
}

kit::Error CorruptInputError(int64_t offset) { return kit::Errorf("illegal base64 data at input byte {}", offset); }

int64_t DecodeTo(std::string_view in, char* out) {
  // The extra 1 keeps a fault at offset 0 (-1) apart from an empty result (0).
  auto bad = [](size_t at) { return -static_cast<int64_t>(at) - 1; };
  if (in.size() % 4 != 0) {
    // Report the first byte that cannot be part of a complete group.
    for (size_t i = 0; i < in.size(); i++) {
      if (Decode6(in[i]) < 0 && in[i] != '=') return bad(i);
    }
    // Here only the length is wrong: 5 characters report offset 4, the stray one, while 6 or 7
    // report the end of the text.
    return bad(in.size() / 4 * 4 + (in.size() % 4 == 1 ? 0 : in.size() % 4));
  }
  char* o = out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = in[i + k];
      // Any other '=' falls through to Decode6, which rejects it, so "YQ==YQ==" fails at offset 2.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        // Padding only at the end, and only as a tail of the group.
        for (int j = k; j < 4; j++) {
          if (in[i + j] != '=') return bad(i + j);
        }
        pad = 4 - k;
        for (int j = k; j < 4; j++) v[j] = 0;
        break;
      }
      v[k] = Decode6(c);
      if (v[k] < 0) return bad(i + k);
    }
    uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    *o++ = static_cast<char>(w >> 16);
    if (pad < 2) *o++ = static_cast<char>((w >> 8) & 0xFF);
    if (pad < 1) *o++ = static_cast<char>(w & 0xFF);
  }
  return o - out;
}

kit::Result<std::string> DecodeBase64(std::string_view in) {
  // DecodeTo does not check the room in its output, so the string starts at the upper bound and is
  // cut to the real length afterwards.
  std::string out(static_cast<size_t>(DecodedMaxLen(static_cast<int64_t>(in.size()))), '\0');
  const int64_t n = DecodeTo(in, out.data());
  if (n < 0) return CorruptInputError(-n - 1);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace brisa::base64
