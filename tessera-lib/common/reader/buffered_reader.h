// A read buffer over a byte source, cut at a delimiter.
//
// The line reader takes its bytes from here: ReadSlice hands out the
// buffered bytes up to and including the next delimiter without copying
// them, refilling the buffer from the source with one Read at a time. An
// error of the source (end of file included) is kept until the buffered
// bytes before it are handed out, then answered once; the next call reads
// the source again, so a file that grows is followed.
//
// A BufferedReader is itself a byte source, so a chain built over one uses
// it directly. The source is borrowed and must outlive the reader (or be
// replaced with Reset). One reader belongs to one task.
//
// The buffer's size bounds what one slice holds; the memory behind it may
// be larger, and none is held before the first read, nor after a read
// without memory (the first, or the first after ReleaseIdle) that found
// nothing, unless the source is known to hold more (ExpectMore). While the source keeps filling every read (a backlog),
// each read asks for twice as much, up to kMaxReadAhead, so that a file far behind is read with few system calls; the
// first read that meets the end of the source gives that memory back. Slices are the same either way.
//
// A slice's memory may be lent (Lend): its bytes then stay where they are,
// unchanged, for as long as a share of the memory is held, also after the
// reader has moved on or is gone; the reader reads on into memory nobody
// holds (the rest of the same memory, or new memory that takes the pending
// bytes along).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/proto/log.h"
#include "common/reader/reader.h"

namespace reader {

class BufferedReader final : public ByteSource {
 public:
  // Smallest buffer; smaller requests are raised to it.
  static constexpr size_t kMinBufferSize = 16;
  // Buffer of Reset on a reader that has none.
  static constexpr size_t kDefaultBufferSize = 4096;
  // Most memory read ahead while a backlog lasts (or the buffer's size, if
  // larger).
  static constexpr size_t kMaxReadAhead = 64 * 1024;

  BufferedReader(ByteSource* source, size_t size);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  enum class SliceEnd {
    kComplete,    // ends with the delimiter
    kBufferFull,  // the buffer filled before a delimiter came
    kError,       // the source answered `err` (end of file or a failure)
  };
  struct Slice {
    // Valid until the next call on the reader.
    std::string_view bytes;
    SliceEnd end = SliceEnd::kComplete;
    kit::Error err;
  };
  // The bytes up to and including the next delimiter, or what the buffer
  // holds when it fills or the source answers an error.
  Slice ReadSlice(char delim);

  // The bytes of the last slice ReadSlice returned, or any part of them,
  // lent: see the file comment. `bytes` must lie within that slice.
  proto::LentText Lend(std::string_view bytes);

  // Reads up to n bytes: buffered bytes first, else one read of the source.
  kit::Error Read(char* buf, size_t n, size_t* got) override;

  // Forgets the buffered bytes and reads from `source` from now on, keeping
  // the buffer's memory (a reader without memory takes it at its next
  // fill).
  void Reset(ByteSource* source);
  // Gives the buffer's memory back while nothing is buffered or kept (a
  // reader idle at the end of its file); the next fill takes it again.
  // Whether nothing was buffered or kept.
  bool ReleaseIdle();
  // Forgets the buffered bytes and a kept error, reading on from the same
  // source; returns how many bytes were forgotten.
  size_t Discard();
  // The source is known to hold `bytes` more bytes (a file's size less the
  // read position): memory grown for a backlog is no larger than what they
  // need, so that a small file read at once keeps no read-ahead it never
  // fills. Counted down by the reads; once they are read (or after Reset or
  // Discard) the read-ahead grows as without it. Slices are the same.
  void ExpectMore(size_t bytes) { expected_ = bytes; }

  size_t Size() const { return size_; }
  // Memory held for reading (for tests).
  size_t Capacity() const { return cap_; }
  // Bytes buffered and not yet handed out.
  size_t Buffered() const { return w_ - r_; }
  // Reads of the source so far (successful or not): changes whenever new
  // bytes may have come in.
  uint64_t Reads() const { return reads_; }

 private:
  // Slides the buffered bytes to the front and reads once into the rest.
  void Fill();
  // Fill without memory and nothing buffered: reads onto the stack and
  // takes memory only for bytes that came.
  void FillWithoutMemory();
  // Reads once into `room` bytes at `dst` (reads that bring neither bytes
  // nor an error repeated), keeping the read's facts; the bytes got.
  size_t ReadSource(char* dst, size_t room);
  // Moves the buffered bytes into new memory of `cap` bytes.
  void Resize(size_t cap);
  // Empties the buffer; lent memory is let go, not written again.
  void Rewind();

  ByteSource* source_;
  std::shared_ptr<char[]> buf_;
  size_t size_;  // most bytes of one slice
  size_t cap_;   // memory behind buf_, at least size_ (0 without memory)
  // Whether the last read of the source filled all the room it was given,
  // and whether it answered an error (end of file included).
  bool last_read_full_ = false;
  bool last_read_err_ = false;
  size_t r_ = 0;  // read position
  size_t w_ = 0;  // write position
  uint64_t reads_ = 0;
  // ExpectMore's bytes not read yet; 0: none known.
  size_t expected_ = 0;
  kit::Error err_;
  // Whether bytes of buf_ were lent: then nothing before w_ is written
  // again.
  bool lent_ = false;
};

}  // namespace reader
