// The stream decoder: cuts JSON values out of a byte stream and decodes them
// one by one.
//
// Values may follow each other directly or with white space between them
// ("{} {}" or one per line). Each Decode reads as much as the next value
// needs, decodes it where it lies in the buffer (decoded values own what
// they hold: strings are copied out, so none refers to the reusable
// buffer) and keeps only the bytes after it.
//
// A value that is malformed, or cut short by the end of the input, fails
// with a SyntaxError that quotes the value from its start through the byte
// at fault: the same error however the input was cut into reads.
//
// The first error is sticky: once a read or a decode fails, More is false
// and Decode returns that error without reading again. At the clean end of
// the input the error is the reader's ErrEOF, so "while More: Decode" reads
// a file of values to its end.
//
// Read buffers come from a process-wide pool (new ones hold 4096 bytes; one
// grown past 1 MiB is not kept). A decoder holds a buffer only while bytes
// are pending and gives it back when everything buffered has been consumed
// or when it fails.
//
// The reader is borrowed and must outlive the decoder. A StreamDecoder
// belongs to one thread at a time; the pool is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "brisa/internal/decoder/api/decoder.h"
#include "brisa/io.h"
#include "kit/errors.h"

namespace brisa::api {

// A byte buffer of the stream decoders: len bytes used of cap.
// A stream buffer's bytes, from malloc: a grown buffer may keep its place,
// or move without its bytes being copied (realloc).
struct FreeBytes {
  void operator()(char* p) const noexcept { std::free(p); }
};
using BufferBytes = std::unique_ptr<char[], FreeBytes>;
// cap bytes, not set; std::bad_alloc when there is no room.
BufferBytes NewBufferBytes(size_t cap);

struct StreamBuffer {
  BufferBytes data;
  size_t len = 0;
  size_t cap = 0;
};

inline constexpr size_t kStreamBufferSize = 4096;
inline constexpr size_t kStreamBufferKeepMax = 1 << 20;

class StreamDecoder {
 public:
  // A decoder on r with no option bits.
  explicit StreamDecoder(Reader* r) : r_(r) {}
  // A decoder on r with the given bits (as SetOptions: a misuse makes every
  // Decode fail).
  StreamDecoder(Reader* r, consts::Options bits) : r_(r) { (void)d_.SetOptions(bits); }
  ~StreamDecoder();

  // Neither copied nor moved: it may hold a pooled buffer and a reader.
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Whether another value may follow: false after an error, at the end of
  // the input and before ']' or '}'. Reads as needed; never consumes.
  bool More();

  // Decodes the next value into target. Before ']' or '}' nothing is
  // consumed and the result is none; at the end of the input it is ErrEOF;
  // after an earlier error, that error.
  kit::Error Decode(Target target);
  template <class T>
  kit::Error DecodeInto(T* v) {
    return Decode(Target::Of(v));
  }

  // A reader over the bytes buffered but not consumed yet. It shares them:
  // valid until the next call on this decoder.
  BytesReader Buffered() const;
  // Input bytes consumed so far: the end of the last value and the white
  // space after it that has been read (white space that was read together
  // with a value is counted once more input arrives).
  int64_t InputOffset() const { return scanned_ + scanp_; }
  // The sticky error, if any.
  const kit::Error& Err() const { return err_; }
  // Capacity of the held buffer (0 when none is held).
  size_t BufferCapacity() const { return buf_.cap; }

  // The embedded decoder's operations.
  kit::Error SetOptions(consts::Options bits) { return d_.SetOptions(bits); }
  consts::Options Options() const { return d_.Options(); }
  void UseInt64() { d_.UseInt64(); }
  void UseNumber() { d_.UseNumber(); }
  void UseUnicodeErrors() { d_.UseUnicodeErrors(); }
  void DisallowUnknownFields() { d_.DisallowUnknownFields(); }
  void CopyString() { d_.CopyString(); }
  void ValidateString() { d_.ValidateString(); }
  int64_t Pos() const { return d_.Pos(); }
  kit::Error CheckTrailings() const { return d_.CheckTrailings(); }

 private:
  // Index of the next non-white byte from scanp_ on, reading as needed; -1
  // with the error made sticky when the input ends first.
  int64_t Peek();
  // Moves pending bytes to the head, makes room and reads once.
  kit::Error Refill();
  void Realloc();
  // Reads until a non-white byte arrives after the current end; false (the
  // error sticky) when the input ends first.
  bool ReadMore();
  // Drops the buffered bytes before index s (the start of the value being
  // cut out), so that the value starts the buffer; returns its new start 0.
  int64_t Compact(int64_t s);
  // Reads once more after the current end; false when the input has ended.
  // A reader error is kept pending, not made sticky.
  bool ReadAppend();
  // Records where the scan of the value starting at s, cut short by the
  // buffer's end, has got to (strings and numbers; containers have a scan
  // of their own that goes on across reads, and other values are a few
  // bytes and are simply scanned again).
  void StartCut(int64_t s);
  // Scans the bytes read since the cut; true when the value may have ended
  // there, so the full scan runs once more to find its end or error.
  bool ResumeCut(int64_t s);
  void SetErr(kit::Error e);
  void Release();

  Reader* r_;
  StreamBuffer buf_;
  int64_t scanp_ = 0;
  int64_t scanned_ = 0;
  kit::Error err_;
  // A reader error that came with bytes still to be decoded; it becomes
  // sticky once those bytes are used up.
  kit::Error pending_;
  // White space that was read after a value and dropped with the buffer; it
  // is counted when the next read happens, so later offsets stay exact.
  int64_t dropped_space_ = 0;
  // The scan state of a value that is still arriving. Without it every read
  // would rescan the value from its start: quadratic in the number of reads
  // when a large value comes a few bytes at a time.
  struct CutScan {
    int64_t at = -1;      // next byte to scan, from the value's start; -1: none
    bool escape = false;  // the byte at `at` follows a backslash
    bool number = false;
  };
  CutScan cut_;
  Decoder d_;
};

// The stream decoder buffer pool (exposed for tests).
StreamBuffer TakeStreamBuffer();
void GiveStreamBuffer(StreamBuffer b);
size_t PooledStreamBuffers();
void ClearStreamBufferPool();

}  // namespace brisa::api
