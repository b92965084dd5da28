#include "pipeline/inputs/log/source.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <xxhash.h>

namespace loginput {
namespace {

// The hash the kept bytes are compared by. It lives only in memory (a new
// source starts without one), so it need not be the checksum the stored
// states carry: a fast one, taken twice by every read after a wait.
uint64_t Sum(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

}  // namespace

FileSource::FileSource(file::File* f, int64_t position, int64_t keep)
    : f_(f), pos_(position), keep_(static_cast<size_t>(std::max<int64_t>(keep, 0))) {}

void FileSource::KnownSize(int64_t size) { size_ = size; }

void FileSource::KnownEndBy(std::function<std::optional<int64_t>()> end) { known_end_ = std::move(end); }

void FileSource::MoveTo(int64_t position) {
  pos_ = position;
  tail_len_ = 0;
  tail_sum_ = 0;
  check_next_ = false;
  short_read_ = false;
}

void FileSource::KeepTail(std::string_view read) {
  tail_len_ = std::min(keep_, read.size());
  tail_sum_ = Sum(read.substr(read.size() - tail_len_));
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
  // Just read to where the file ended, with nothing changed since: the end
  // still. (A file found smaller or larger is read.)
  if (std::exchange(short_read_, false) && known_end_) {
    if (std::optional<int64_t> end = known_end_(); end && *end == pos_) return reader::ErrEOF;
  }
  return check_next_ && keep_ > 0 ? ReadChecked(buf, n, got) : ReadOn(buf, n, got);
}

kit::Error FileSource::ReadOn(char* buf, size_t n, size_t* got) {
  kit::Result<size_t> r = f_->ReadAt(buf, n, pos_);
  if (!r) return r.error();
  check_next_ = *r < n;
  if (*r == 0) return reader::ErrEOF;
  if (keep_ > 0) KeepTail(std::string_view(buf, *r));
  pos_ += static_cast<int64_t>(*r);
  *got = *r;
  short_read_ = check_next_;
  return {};
}

kit::Error FileSource::ReadChecked(char* buf, size_t n, size_t* got) {
  // The bytes before the position, as many as are kept (those the source
  // did not read itself are taken as they are found), and the new ones, in
  // memory of this read's own: the read may fill the caller's room. Up to
  // kScratchBytes that memory is the thread's, kept from one read to the
  // next (a read does not park, so no other task of a pool thread uses it
  // meanwhile): a checked read is the first after the end of the file, and
  // memory of its own would cost each line of a file written slowly an
  // allocation of a few KiB.
  constexpr size_t kScratchBytes = 64 << 10;
  thread_local std::vector<char> scratch;
  const size_t check = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(keep_), pos_));
  std::unique_ptr<char[]> own;
  char* span = nullptr;
  if (check + n <= kScratchBytes) {
    if (scratch.size() < check + n) scratch.resize(check + n);
    span = scratch.data();
  } else {
    own = std::make_unique_for_overwrite<char[]>(check + n);
    span = own.get();
  }
  kit::Result<size_t> r = ReadSpan(span, check + n, check, pos_ - static_cast<int64_t>(check));
  if (!r) return r.error();
  if (*r < check) return kit::Errorf("the file ends before read position {}: {}", pos_, ErrTruncated);
  const std::string_view read(span, *r);
  if (tail_len_ > 0 && Sum(read.substr(check - tail_len_, tail_len_)) != tail_sum_) {
    return kit::Errorf("the {} bytes before read position {} changed: {}", tail_len_, pos_, ErrTruncated);
  }
  const size_t fresh = *r - check;
  if (fresh == 0) {
    if (tail_len_ < check) KeepTail(read);
    return reader::ErrEOF;
  }
  KeepTail(read);
  std::memcpy(buf, span + check, fresh);
  pos_ += static_cast<int64_t>(fresh);
  check_next_ = fresh < n;
  *got = fresh;
  short_read_ = check_next_;
  return {};
}

}  // namespace loginput
