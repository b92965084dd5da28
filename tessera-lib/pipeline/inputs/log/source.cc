#include "pipeline/inputs/log/source.h"

#include <algorithm>
#include <cstring>

#include "pipeline/inputs/log/crc64.h"

namespace loginput {
namespace {

// A read of fewer than this many times the check bytes goes through the
// scratch memory, so that the check bytes do not take most of its room.
constexpr size_t kDirectReadFactor = 4;

}  // namespace

FileSource::FileSource(file::File* f, int64_t position, int64_t keep)
    : f_(f), pos_(position), keep_(static_cast<size_t>(std::max<int64_t>(keep, 0))) {}

void FileSource::KnownSize(int64_t size) { size_ = size; }

void FileSource::MoveTo(int64_t position) {
  pos_ = position;
  tail_len_ = 0;
  tail_sum_ = 0;
}

kit::Result<size_t> FileSource::ReadSpan(char* buf, size_t n, size_t check, int64_t offset) {
  // Whether the file was last found to hold bytes beyond the position.
  const bool more = size_ > offset + static_cast<int64_t>(check);
  size_t got = 0;
  for (int reads = 1; got < n; ++reads) {
    kit::Result<size_t> r = f_->ReadAt(buf + got, n - got, offset + static_cast<int64_t>(got));
    if (!r) return r.error();
    got += *r;
    if (*r == 0 || got > check) break;
    // A positioned read of a file comes short at its end: one that gives
    // the check bytes and nothing more met the end, unless the file was
    // found larger, or the check bytes came in pieces: then the file system
    // cuts reads short, and the reads go on until a new byte or the end
    // comes (or such a file would never get past them).
    if (got == check && reads == 1 && !more) break;
  }
  return got;
}

kit::Error FileSource::Read(char* buf, size_t n, size_t* got) {
  *got = 0;
  if (n == 0) return {};
  const size_t k = tail_len_;
  // The check bytes and the new ones in one span: in the caller's memory
  // when it has room for both, else in the scratch memory.
  char* span = buf;
  size_t span_n = n;
  if (k > 0 && n < kDirectReadFactor * k) {
    scratch_.resize(k + n);
    span = scratch_.data();
    span_n = k + n;
  }
  kit::Result<size_t> r = ReadSpan(span, span_n, k, pos_ - static_cast<int64_t>(k));
  if (!r) return r.error();
  if (*r < k) {
    return kit::Errorf("the file ends before read position {}: {}", pos_, ErrTruncated);
  }
  if (k > 0 && Crc64ISO(std::string_view(span, k)) != tail_sum_) {
    return kit::Errorf("the {} bytes before read position {} changed: {}", k, pos_, ErrTruncated);
  }
  const size_t fresh = *r - k;
  if (fresh == 0) return reader::ErrEOF;
  const size_t tail = std::min(keep_, *r);
  tail_len_ = tail;
  tail_sum_ = tail > 0 ? Crc64ISO(std::string_view(span + *r - tail, tail)) : 0;
  if (k > 0) std::memmove(buf, span + k, fresh);
  pos_ += static_cast<int64_t>(fresh);
  *got = fresh;
  return {};
}

}  // namespace loginput
