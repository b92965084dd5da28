#include "common/reader/reader.h"

namespace reader {

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Width of the character a byte starts, or 0 for a byte that starts none
// (a continuation byte 10xxxxxx, or 11111xxx).
size_t StartWidth(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}
}  // namespace

size_t AlignLastCharacter(std::string_view piece) {
  size_t n = piece.size();
  if (n == 0 || piece[n - 1] == '\n') return n;
  for (size_t i = n; i-- > 0;) {
    size_t w = StartWidth(static_cast<unsigned char>(piece[i]));
    if (w == 0) continue;
    return i + w <= n ? n : i;
  }
  return n;
}

std::string_view TrimByteOrderMarks(std::string_view piece) {
  while (piece.starts_with(kByteOrderMark)) piece.remove_prefix(kByteOrderMark.size());
  while (piece.ends_with(kByteOrderMark)) piece.remove_suffix(kByteOrderMark.size());
  return piece;
}

kit::Error CheckMaxBytes(int64_t max_bytes) {
  if (max_bytes < kMinMaxBytes) {
    return kit::Errorf("invalid log_max_bytes: {}, a piece must hold at least {} bytes", max_bytes, kMinMaxBytes);
  }
  return {};
}

}  // namespace reader
