// A reader wrapper that adds seeking, length and closing to any reader
// that supports them, and the length of a seekable source.
//
// Not thread safe: a reader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kit/result.h"
#include "nuvex-sdk/base/http.h"

namespace nubivo {

enum class Whence { Start, Current, End };

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves to `offset` from `whence`; gives the new position.
  virtual kit::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual kit::Error Close() = 0;
};

// A source that knows how many bytes it holds.
class Lener {
 public:
  virtual ~Lener() = default;
  virtual int64_t Len() const = 0;
};

class ReaderSeekerCloser final : public base::Body, public Seeker, public Closer {
 public:
  explicit ReaderSeekerCloser(std::shared_ptr<base::Body> r) : r_(std::move(r)) {}

  // 0 bytes and no error without a wrapped reader.
  kit::Result<size_t> Read(std::span<char> out) override;
  // The wrapped reader's Seek; 0 when it cannot seek.
  kit::Result<int64_t> Seek(int64_t offset, Whence whence) override;
  bool IsSeeker() const;
  // The wrapped reader's own length, when it tells one.
  std::optional<int64_t> HasLen() const;
  // HasLen, else the bytes left by seeking, else -1.
  kit::Result<int64_t> GetLen();
  kit::Error Close() override;

 private:
  std::shared_ptr<base::Body> r_;
};

// A seekable reader over bytes held in memory (shared, not copied).
class BytesReader final : public base::Body, public Seeker {
 public:
  explicit BytesReader(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  explicit BytesReader(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  kit::Result<size_t> Read(std::span<char> out) override;
  // A position before the start is an error; one past the end reads nothing.
  kit::Result<int64_t> Seek(int64_t offset, Whence whence) override;

 private:
  std::shared_ptr<const std::string> bytes_;
  int64_t pos_ = 0;
};

// Whether `r` can seek: a ReaderSeekerCloser whose wrapped reader can, or
// any other reader that offers Seek.
bool IsReaderSeekable(const base::Body* r);

// The bytes from the current position to the end; the position is kept.
// For a ReaderSeekerCloser its GetLen.
kit::Result<int64_t> SeekerLen(Seeker& s);

}  // namespace nubivo
