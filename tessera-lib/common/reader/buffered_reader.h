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
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/reader/reader.h"

namespace reader {

class BufferedReader final : public ByteSource {
 public:
  // Smallest buffer; smaller requests are raised to it.
  static constexpr size_t kMinBufferSize = 16;
  // Buffer of Reset on a reader that has none.
  static constexpr size_t kDefaultBufferSize = 4096;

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

  // Reads up to n bytes: buffered bytes first, else one read of the source.
  kit::Error Read(char* buf, size_t n, size_t* got) override;

  // Forgets the buffered bytes and reads from `source` from now on, keeping
  // the buffer's memory (a reader without memory gets kDefaultBufferSize).
  void Reset(ByteSource* source);

  size_t Size() const { return size_; }
  // Bytes buffered and not yet handed out.
  size_t Buffered() const { return w_ - r_; }
  // Reads of the source so far (successful or not): changes whenever new
  // bytes may have come in.
  uint64_t Reads() const { return reads_; }

 private:
  // Slides the buffered bytes to the front and reads once into the rest.
  void Fill();

  ByteSource* source_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t r_ = 0;  // read position
  size_t w_ = 0;  // write position
  uint64_t reads_ = 0;
  kit::Error err_;
};

}  // namespace reader
