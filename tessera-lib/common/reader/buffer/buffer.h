// The growable byte buffer of the reader chain.
//
// A Buffer holds bytes that were written into it and not yet read out: the
// pending bytes lie between the read position and the length. The line
// reader keeps the pending bytes of the line it is assembling here, the
// multi-line and container readers the text of the entry they assemble.
//
// Memory is reused: a buffer that runs empty starts again at the front, and
// pending bytes slide to the front before the buffer grows. Bytes() shares
// the buffer's memory and stays valid until the next operation that writes
// or grows the buffer.
//
// One buffer belongs to one reader; it takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/errors.h"

namespace readerbuffer {

class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;

  // Appends data, growing as needed; returns its size.
  size_t Write(std::string_view data);

  // Copies up to n pending bytes into p and moves past them. An empty buffer
  // starts again at the front and answers end of file (brisa::ErrEOF),
  // except for n == 0, which answers no error.
  kit::Error Read(char* p, size_t n, size_t* got);

  // The next pending byte; end of file on an empty buffer.
  kit::Error ReadByte(char* c);

  // Moves the read position back by n after a read that returned bytes.
  // After any other operation it answers an error. A count larger than the
  // read position moves nothing.
  kit::Error UnreadByte(size_t n);

  // The pending bytes, sharing the buffer's memory.
  std::string_view Bytes() const { return {data_.get() + off_, len_ - off_}; }
  // Number of pending bytes.
  size_t Len() const { return len_ - off_; }
  size_t Cap() const { return cap_; }
  // Room behind the data.
  size_t Available() const { return cap_ - len_; }
  // Empties the buffer, keeping its memory.
  void Reset();
  // The pending bytes as text.
  std::string String() const { return std::string(Bytes()); }
  // Makes room for n more bytes without another allocation.
  void Grow(size_t n);

 private:
  // Makes room for n more bytes and returns where they go.
  size_t GrowBy(size_t n);
  bool TryGrowByReslice(size_t n, size_t* at);

  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t len_ = 0;
  size_t off_ = 0;
  // -1: the last operation was a read that returned at least one byte.
  int8_t last_read_ = 0;
};

}  // namespace readerbuffer
