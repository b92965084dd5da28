#include "common/reader/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace reader {

namespace {
// A source that gives neither bytes nor an error this many times in a row
// makes no progress; the reader answers an error instead of spinning.
constexpr int kMaxConsecutiveEmptyReads = 100;
const kit::Error kErrNoProgress = kit::Error::New("multiple Read calls return no data or error");
}  // namespace

BufferedReader::BufferedReader(ByteSource* source, size_t size)
    : source_(source), size_(std::max(size, kMinBufferSize)) {
  buf_.reset(new char[size_]);
}

void BufferedReader::Reset(ByteSource* source) {
  if (!buf_) {
    size_ = kDefaultBufferSize;
    buf_.reset(new char[size_]);
  }
  source_ = source;
  r_ = w_ = 0;
  err_ = {};
}

void BufferedReader::Fill() {
  if (r_ > 0) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  for (int i = 0; i < kMaxConsecutiveEmptyReads; ++i) {
    size_t got = 0;
    ++reads_;
    kit::Error err = source_->Read(buf_.get() + w_, size_ - w_, &got);
    w_ += std::min(got, size_ - w_);
    if (err) {
      err_ = std::move(err);
      return;
    }
    if (got > 0) return;
  }
  err_ = kErrNoProgress;
}

BufferedReader::Slice BufferedReader::ReadSlice(char delim) {
  size_t searched = r_;
  for (;;) {
    if (const void* p = std::memchr(buf_.get() + searched, delim, w_ - searched)) {
      size_t end = static_cast<const char*>(p) - buf_.get() + 1;
      Slice s{std::string_view(buf_.get() + r_, end - r_), SliceEnd::kComplete, {}};
      r_ = end;
      return s;
    }
    if (err_) {
      Slice s{std::string_view(buf_.get() + r_, w_ - r_), SliceEnd::kError, std::move(err_)};
      err_ = {};
      r_ = w_;
      return s;
    }
    if (w_ - r_ >= size_) {
      Slice s{std::string_view(buf_.get() + r_, w_ - r_), SliceEnd::kBufferFull, {}};
      r_ = w_;
      return s;
    }
    // Only the bytes read by the next fill are new; those before were searched.
    searched = w_ - r_;
    Fill();
  }
}

kit::Error BufferedReader::Read(char* buf, size_t n, size_t* got) {
  *got = 0;
  if (n == 0) return {};
  if (r_ == w_) {
    if (err_) {
      kit::Error e = std::move(err_);
      err_ = {};
      return e;
    }
    r_ = w_ = 0;
    ++reads_;
    return source_->Read(buf, n, got);
  }
  size_t k = std::min(n, w_ - r_);
  std::memcpy(buf, buf_.get() + r_, k);
  r_ += k;
  *got = k;
  return {};
}

}  // namespace reader
