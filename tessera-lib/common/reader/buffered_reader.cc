#include "common/reader/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace reader {

namespace {
// A source that gives neither bytes nor an error this many times in a row
// makes no progress; the reader answers an error instead of spinning.
constexpr int kMaxConsecutiveEmptyReads = 100;

// Read memory of `cap` bytes, its share count in the same allocation: the
// count of lent memory changes with every line lent and every record let
// go, and apart from the memory it would share a cache line with other
// small objects that other tasks write.
std::shared_ptr<char[]> NewMemory(size_t cap) { return std::make_shared_for_overwrite<char[]>(cap); }
const kit::Error kErrNoProgress = kit::Error::New("multiple Read calls return no data or error");
}  // namespace

// The memory is taken by the first fill: a reader made for a file that
// waits its turn holds none.
BufferedReader::BufferedReader(ByteSource* source, size_t size)
    : source_(source), size_(std::max(size, kMinBufferSize)), cap_(0) {}

void BufferedReader::Rewind() {
  r_ = w_ = 0;
  if (lent_) {
    buf_.reset();
    cap_ = 0;
    lent_ = false;
  }
}

void BufferedReader::Reset(ByteSource* source) {
  if (size_ < kMinBufferSize) size_ = kDefaultBufferSize;
  source_ = source;
  Discard();
}

size_t BufferedReader::Discard() {
  const size_t dropped = w_ - r_;
  Rewind();
  err_ = {};
  last_read_full_ = last_read_err_ = false;
  expected_ = 0;
  return dropped;
}

void BufferedReader::Resize(size_t cap) {
  std::shared_ptr<char[]> next = NewMemory(cap);
  std::memcpy(next.get(), buf_.get() + r_, w_ - r_);
  w_ -= r_;
  r_ = 0;
  buf_ = std::move(next);
  cap_ = cap;
  lent_ = false;
}

bool BufferedReader::ReleaseIdle() {
  if (r_ != w_ || err_) return false;
  buf_.reset();
  cap_ = 0;
  r_ = w_ = 0;
  lent_ = false;
  return true;
}

proto::LentText BufferedReader::Lend(std::string_view bytes) {
  lent_ = true;
  return proto::LentText(buf_, bytes.data(), bytes.size());
}

void BufferedReader::FillWithoutMemory() {
  // Nothing is buffered; only the bytes the read brings need memory.
  char probe[kDefaultBufferSize];
  const size_t room = std::min(size_, sizeof probe);
  const size_t got = ReadSource(probe, room);
  if (got > 0) {
    cap_ = size_;
    buf_ = NewMemory(cap_);
    std::memcpy(buf_.get(), probe, got);
    r_ = 0;
    w_ = got;
  }
  // Whether the memory taken filled, as a read into it would have.
  last_read_full_ = got >= cap_ && cap_ > 0;
}

size_t BufferedReader::ReadSource(char* dst, size_t room) {
  for (int i = 0; i < kMaxConsecutiveEmptyReads; ++i) {
    size_t got = 0;
    ++reads_;
    kit::Error err = source_->Read(dst, room, &got);
    got = std::min(got, room);
    expected_ = got >= expected_ ? 0 : expected_ - got;
    last_read_full_ = got >= room;
    last_read_err_ = static_cast<bool>(err);
    if (err) {
      err_ = std::move(err);
      return got;
    }
    if (got > 0) return got;
  }
  err_ = kErrNoProgress;
  return 0;
}

void BufferedReader::Fill() {
  if (!buf_) {
    // Not taken yet, or given back while idle. With nothing known to come
    // (a reader at the end of its file, woken to look again) the read goes
    // onto the stack first, so that finding nothing takes no memory;
    // otherwise memory for one slice.
    if (expected_ == 0) {
      FillWithoutMemory();
      return;
    }
    cap_ = size_;
    buf_ = NewMemory(cap_);
  }
  // A fill comes only when the buffered bytes hold no whole slice, so they
  // are fewer than size_ and fit whatever memory is chosen here.
  const size_t most = std::max(size_, kMaxReadAhead);
  size_t grown = std::min(cap_ * 2, most);
  // Room for the bytes the source is known to hold and one more: the read
  // then comes short of its room, and the next reads on behind it instead
  // of growing again.
  if (expected_ > 0) grown = std::min(grown, w_ - r_ + expected_ + 1);
  if (last_read_err_ && cap_ > size_) {
    Resize(size_);
  } else if (last_read_full_ && grown > cap_) {
    Resize(grown);
  } else if (lent_) {
    // Lent bytes stay: read on behind them while there is room, else into
    // new memory.
    if (w_ == cap_) Resize(cap_);
  } else if (r_ > 0) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  w_ += ReadSource(buf_.get() + w_, cap_ - w_);
}

BufferedReader::Slice BufferedReader::ReadSlice(char delim) {
  // Offsets from r_: bytes before `searched` hold no delimiter. A slice
  // never holds more than size_ bytes, however many are buffered.
  size_t searched = 0;
  if (!buf_) Fill();
  for (;;) {
    const size_t window = std::min(w_ - r_, size_);
    // (No memory at all when a read without it found nothing.)
    if (const void* p =
            window > searched ? std::memchr(buf_.get() + r_ + searched, delim, window - searched) : nullptr) {
      size_t end = static_cast<const char*>(p) - buf_.get() + 1;
      Slice s{std::string_view(buf_.get() + r_, end - r_), SliceEnd::kComplete, {}};
      r_ = end;
      return s;
    }
    if (err_ && w_ - r_ <= size_) {
      Slice s{std::string_view(buf_.get() + r_, w_ - r_), SliceEnd::kError, std::move(err_)};
      err_ = {};
      r_ = w_;
      return s;
    }
    if (window >= size_) {
      Slice s{std::string_view(buf_.get() + r_, size_), SliceEnd::kBufferFull, {}};
      r_ += size_;
      return s;
    }
    // Only the bytes read by the next fill are new; those before were searched.
    searched = window;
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
    Rewind();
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
