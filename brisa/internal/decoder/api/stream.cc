#include "brisa/internal/decoder/api/stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <mutex>
#include <vector>

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/native/native.h"
#include "brisa/internal/native/types/jsonchar.h"

namespace brisa::api {
namespace {

using types::IsDigit;
using types::IsNumberByte;
using types::IsSpace;

// Enough to serve every decoder of a busy process without holding memory
// for a burst that is over.
constexpr size_t kPoolMax = 64;

struct Pool {
  std::mutex mu;
  std::vector<StreamBuffer> free;
};

Pool& ThePool() {
  static Pool* p = new Pool;  // used until the process ends
  return *p;
}

}  // namespace

BufferBytes NewBufferBytes(size_t cap) {
  auto* p = static_cast<char*>(std::malloc(cap == 0 ? 1 : cap));
  if (p == nullptr) throw std::bad_alloc();
  return BufferBytes(p);
}

StreamBuffer TakeStreamBuffer() {
  Pool& p = ThePool();
  {
    std::lock_guard<std::mutex> l(p.mu);
    if (!p.free.empty()) {
      StreamBuffer b = std::move(p.free.back());
      p.free.pop_back();
      return b;
    }
  }
  StreamBuffer b;
  b.data = NewBufferBytes(kStreamBufferSize);
  b.cap = kStreamBufferSize;
  return b;
}

void GiveStreamBuffer(StreamBuffer b) {
  if (!b.data || b.cap > kStreamBufferKeepMax) return;
  b.len = 0;
  Pool& p = ThePool();
  std::lock_guard<std::mutex> l(p.mu);
  if (p.free.size() < kPoolMax) p.free.push_back(std::move(b));
}

size_t PooledStreamBuffers() {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> l(p.mu);
  return p.free.size();
}

void ClearStreamBufferPool() {
  std::vector<StreamBuffer> drop;
  Pool& p = ThePool();
  std::lock_guard<std::mutex> l(p.mu);
  drop.swap(p.free);
}

StreamDecoder::~StreamDecoder() { Release(); }

void StreamDecoder::Release() {
  if (buf_.data) GiveStreamBuffer(std::move(buf_));
  buf_ = StreamBuffer();
}

void StreamDecoder::SetErr(kit::Error e) {
  err_ = std::move(e);
  pending_ = {};
  Release();
}

void StreamDecoder::Realloc() {
  if (!buf_.data) {
    buf_ = TakeStreamBuffer();
    return;
  }
  const size_t free = buf_.cap - buf_.len;
  if (free > (buf_.cap >> 1)) return;
  size_t cap = buf_.len + (buf_.len >> 1);
  if (cap <= buf_.cap) cap = buf_.cap * 2;
  // A grown buffer replaces the old one, which is not pooled. Only the
  // bytes up to len are ever read, and realloc keeps them (a large buffer
  // moves by its pages, not by a copy).
  auto* grown = static_cast<char*>(std::realloc(buf_.data.get(), cap));
  if (grown == nullptr) throw std::bad_alloc();
  (void)buf_.data.release();
  buf_.data.reset(grown);
  buf_.cap = cap;
}

kit::Error StreamDecoder::Refill() {
  if (pending_) {
    kit::Error e = std::move(pending_);
    pending_ = {};
    return e;
  }
  if (scanp_ > 0 && buf_.data) {
    const size_t k = static_cast<size_t>(scanp_);
    scanned_ += scanp_;
    std::memmove(buf_.data.get(), buf_.data.get() + k, buf_.len - k);
    buf_.len -= k;
  }
  scanp_ = 0;
  scanned_ += dropped_space_;
  dropped_space_ = 0;
  Realloc();
  size_t got = 0;
  kit::Error e = r_->Read(buf_.data.get() + buf_.len, buf_.cap - buf_.len, &got);
  buf_.len += got;
  return e;
}

int64_t StreamDecoder::Peek() {
  kit::Error last;
  for (;;) {
    const char* d = buf_.data.get();
    for (size_t i = static_cast<size_t>(scanp_); d != nullptr && i < buf_.len; i++) {
      if (!IsSpace(d[i])) {
        scanp_ = static_cast<int64_t>(i);
        // Bytes that came together with an error are used first; the error
        // waits for the next read.
        if (last) pending_ = std::move(last);
        return scanp_;
      }
    }
    if (last) {
      SetErr(std::move(last));
      return -1;
    }
    last = Refill();
  }
}

bool StreamDecoder::More() {
  if (err_) return false;
  int64_t i = Peek();
  if (i < 0) return false;
  char c = buf_.data[static_cast<size_t>(i)];
  return c != ']' && c != '}';
}

int64_t StreamDecoder::Compact(int64_t s) {
  if (s > 0) {
    const size_t k = static_cast<size_t>(s);
    std::memmove(buf_.data.get(), buf_.data.get() + k, buf_.len - k);
    buf_.len -= k;
    scanned_ += s;
    scanp_ = 0;
  }
  return 0;
}

bool StreamDecoder::ReadAppend() {
  if (err_ || pending_) return false;
  for (;;) {
    Realloc();
    size_t got = 0;
    kit::Error e = r_->Read(buf_.data.get() + buf_.len, buf_.cap - buf_.len, &got);
    buf_.len += got;
    if (e) pending_ = std::move(e);
    if (got > 0) return true;
    if (pending_) return false;
  }
}

void StreamDecoder::StartCut(int64_t s) {
  cut_ = CutScan{};
  if (buf_.data[static_cast<size_t>(s)] != '"') return;
  cut_.at = 1;
  // The full scan found no end, so this one should not either; if it does,
  // drop the state and let the full scan decide after every read.
  if (ResumeCut(s)) cut_ = CutScan{};
}

bool StreamDecoder::ResumeCut(int64_t s) {
  // Mirrors the fast skip of a string: it ends at an unescaped quote.
  const char* d = buf_.data.get() + s;
  const int64_t n = static_cast<int64_t>(buf_.len) - s;
  int64_t i = cut_.at;
  if (cut_.number) {
    while (i < n && IsNumberByte(d[i])) i++;
    cut_.at = i;
    if (i < n) {
      cut_ = CutScan{};
      return true;
    }
    return false;
  }
  bool escape = cut_.escape;
  for (; i < n; i++) {
    const char c = d[i];
    if (escape) {
      escape = false;
    } else if (c == '\\') {
      escape = true;
    } else if (c == '"') {
      cut_ = CutScan{};
      return true;
    } else {
      // Plain string bytes come in runs: go to the next quote, backslash
      // or control byte at once.
      i = native::StringStop(d, n, i + 1) - 1;
    }
  }
  cut_.at = i;
  cut_.escape = escape;
  return false;
}

kit::Error StreamDecoder::Decode(Target target) {
  if (!More()) return err_;
  int64_t s = scanp_;
  int64_t end = 0;
  int cuts = 0;
  cut_ = CutScan{};
  // The error quotes the value from its start through the byte at fault, p
  // (all of it when the input ended inside it, the fault then being just
  // past its end). Whatever was buffered beyond that byte depends on how
  // the input was cut into reads, and is left out: the same input gives
  // the same error however it arrives.
  auto fail = [&](int64_t p, types::ParsingError code) {
    const size_t stop = std::min(static_cast<size_t>(p) + 1, buf_.len);
    std::string src(buf_.data.get() + s, stop - static_cast<size_t>(s));
    kit::Error e = kit::Error::Make<errors::SyntaxError>(p - s, std::move(src), code);
    SetErr(e);
    return e;
  };
  const char first = buf_.data[static_cast<size_t>(s)];
  const bool container = first == '[' || first == '{';
  if (container) {
    // A container is scanned once, however many reads it takes: each scan
    // goes on from where the one before it stopped, and the end it finds is
    // the fast skip's (the decoder then reads the value once more, to
    // decode it). The scan fails only when the input ends inside it.
    native::ContainerScan scan;
    for (int64_t at = s;;) {
      end = native::SkipContainer(buf_.data.get(), static_cast<int64_t>(buf_.len), at, &scan);
      if (end >= 0) break;
      const int64_t scanned = static_cast<int64_t>(buf_.len) - s;
      s = Compact(s);
      at = s + scanned;  // the value moved with the compaction
      if (!ReadAppend()) return fail(static_cast<int64_t>(buf_.len), types::kErrEOF);
    }
  }
  // Other values: the fast skip finds their end or fault.
  while (!container) {
    // While a cut value is still open, only the new bytes are scanned; at
    // the end of the input the full scan below reports what is missing.
    if (cut_.at >= 0 && !ResumeCut(s)) {
      if (s = Compact(s), ReadAppend()) continue;
      cut_ = CutScan{};
    }
    types::Text t(buf_.data.get(), static_cast<int64_t>(buf_.len));
    int64_t p = s;
    int64_t r = native::SkipOneFast(&t, &p);
    if (r >= 0) {
      end = p;
      // A number that reaches the end of the buffer may go on in the next
      // read ("12" then "34"): it is complete only at a following byte or
      // at the end of the input.
      const char c = buf_.data[static_cast<size_t>(s)];
      const bool number = c == '-' || IsDigit(c);
      if (number && end == static_cast<int64_t>(buf_.len)) {
        const int64_t scanned = end - s;
        s = Compact(s);
        end = s + scanned;  // the value moved with the compaction
        if (ReadAppend()) {
          cut_ = CutScan{};
          cut_.at = scanned;
          cut_.number = true;
          continue;
        }
      }
      break;
    }
    const auto code = static_cast<types::ParsingError>(-r);
    // Only a value cut short by the buffer's end can be completed by more
    // input; a malformed one fails at once instead of reading the rest of
    // the stream.
    const bool cut = code == types::kErrEOF || p >= static_cast<int64_t>(buf_.len);
    if (cut) {
      const int64_t fault = p - s;
      s = Compact(s);
      p = s + fault;  // the value moved with the compaction
      if (ReadAppend()) {
        // A value cut once by the buffer's end is simply scanned again (most
        // values fit the next read); from the second cut on, the scan
        // resumes.
        if (++cuts > 1) StartCut(s);
        continue;
      }
    }
    return fail(p, code);
  }

  // The value is decoded where it lies in the buffer, which nothing changes
  // until the next read: decoded values own what they hold (strings are
  // copied out, errors keep their own copy of the text), so no private
  // copy of the value is made.
  const char* value = buf_.data.get() + s;
  d_.Reset(std::string_view(value, static_cast<size_t>(end - s)));
  kit::Error e = d_.Decode(target);
  if (e) {
    SetErr(e);
    return e;
  }
  // The fast skip takes any run of number bytes ("1.5.5", "00", "5-"); the
  // decoder reads only the number the grammar allows, and what it leaves
  // is the start of the next value (or its syntax error). When the decoder
  // worked on a corrected copy (invalid UTF-8 replaced), the value holds
  // strings and is no number: the skip's end is exact.
  if (d_.Text().data() == value) end = s + d_.Pos();

  size_t k = static_cast<size_t>(end);
  while (k < buf_.len && IsSpace(buf_.data[k])) k++;
  if (k < buf_.len) {
    // The consumed head is dropped lazily, at the next read: moving the
    // tail after every value would copy the whole buffer once per value.
    scanp_ = static_cast<int64_t>(k);
  } else {
    dropped_space_ = static_cast<int64_t>(buf_.len) - end;
    Release();
    scanned_ += end;
    scanp_ = 0;
  }
  return err_;
}

BytesReader StreamDecoder::Buffered() const {
  if (!buf_.data || static_cast<size_t>(scanp_) >= buf_.len) return BytesReader();
  const size_t at = static_cast<size_t>(scanp_);
  return BytesReader(std::string_view(buf_.data.get() + at, buf_.len - at));
}

}  // namespace brisa::api
