/*
 * Bytes live in one heap block with off_ <= len_ <= cap_: writes append at len_, reads advance
 * off_, and what lies between is pending. A write takes free room at the tail first, else GrowBy
 * slides or reallocates. Writes and resets clear last_read_, which makes UnreadByte refuse.
 */
#include "common/reader/buffer/buffer.h"

#include <cstring>
#include <limits>

#include "brisa/io.h"
#include "kit/fatal.h"

namespace readerbuffer {

namespace {
constexpr size_t kSmallBufferSize = 64;
constexpr size_t kMaxSize = static_cast<size_t>(std::numeric_limits<int64_t>::max());
}  // namespace

void Buffer::Reset() {
  len_ = 0;
  off_ = 0;
  last_read_ = 0;
}

bool Buffer::TryGrowByReslice(size_t n, size_t* at) {
  if (n <= cap_ - len_) {
    *at = len_;
    len_ += n;
    return true;
  }
  return false;
}

size_t Buffer::GrowBy(size_t n) {
  size_t m = Len();
  if (m == 0 && off_ != 0) Reset();
  size_t at = 0;
  if (TryGrowByReslice(n, &at)) return at;
  if (!data_ && n <= kSmallBufferSize) {
    data_.reset(new char[kSmallBufferSize]);
    cap_ = kSmallBufferSize;
    len_ = n;
    return 0;
  }
  // Sliding must leave half the capacity free, so that small writes don't each move the pending
  // bytes.
  if (m <= cap_ / 2 && n <= cap_ / 2 - m) {
    // Enough room once the pending bytes move to the front.
    std::memmove(data_.get(), data_.get() + off_, m);
  } else {
    // Subtracting and halving keep these checks from wrapping, as the sums below could.
    if (n > kMaxSize - m - off_ || cap_ - off_ > kMaxSize / 2) {
      kit::Fatal("readerbuffer.Buffer: too large");
    }
    // With 64 bytes held from off_ 0, 24 pending and 100 new give max(128, 124) = 128.
    size_t want = std::max(2 * (cap_ - off_), m + off_ + n);
    std::unique_ptr<char[]> grown(new char[want]);
    if (m) std::memcpy(grown.get(), data_.get() + off_, m);
    data_ = std::move(grown);
    cap_ = want;
  }
  off_ = 0;
  len_ = m + n;
  return m;
}

void Buffer::Grow(size_t n) {
  size_t at = GrowBy(n);
  // GrowBy counted the n bytes as written; taking them back leaves only room.
  len_ = at;
}

size_t Buffer::Write(std::string_view data) {
  last_read_ = 0;
  if (data.empty()) return 0;
  size_t at = 0;
  if (!TryGrowByReslice(data.size(), &at)) at = GrowBy(data.size());
  std::memcpy(data_.get() + at, data.data(), data.size());
  return data.size();
}

kit::Error Buffer::Read(char* p, size_t n, size_t* got) {
  last_read_ = 0;
  *got = 0;
  if (Len() == 0) {
    Reset();
    if (n == 0) return {};
    return brisa::ErrEOF;
  }
  size_t k = std::min(n, Len());
  if (k) std::memcpy(p, data_.get() + off_, k);
  off_ += k;
  *got = k;
  if (k > 0) last_read_ = -1;
  return {};
}

kit::Error Buffer::ReadByte(char* c) {
  if (Len() == 0) {
    Reset();
    return brisa::ErrEOF;
  }
  *c = data_[off_++];
  last_read_ = -1;
  return {};
}

kit::Error Buffer::UnreadByte(size_t n) {
  if (last_read_ == 0) {
    return kit::Error::New("readerbuffer.Buffer: UnreadByte: previous operation was not a successful read");
  }
  // The limit is the read position, not the last read's size.
  if (n <= off_) off_ -= n;
  return {};
}

}  // namespace readerbuffer
