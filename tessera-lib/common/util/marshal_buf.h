// Byte buffers for put_logs bodies and the process-wide pool that recycles
// them between batches.
//
// MarshalBuf owns a block of `capacity()` bytes of which the first `size()`
// are in use. Growing the size within the capacity leaves the new bytes
// uninitialised: the encoder and the compressor overwrite every byte they
// hand out, so zeroing megabytes per batch would be wasted work. It is
// move-only, so a buffer has exactly one owner and cannot be given back to
// the pool twice.
//
// MarshalBufPool is thread-safe. It keeps a bounded number of idle buffers
// and may drop any of them; callers must not rely on getting a particular
// buffer back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace util {

class MarshalBuf {
 public:
  // No storage: capacity 0. An empty MarshalBuf stands for "no buffer".
  MarshalBuf() = default;
  // Storage of exactly `capacity` bytes, size 0.
  explicit MarshalBuf(size_t capacity);

  MarshalBuf(MarshalBuf&& other) noexcept;
  MarshalBuf& operator=(MarshalBuf&& other) noexcept;
  MarshalBuf(const MarshalBuf&) = delete;
  MarshalBuf& operator=(const MarshalBuf&) = delete;
  ~MarshalBuf() = default;

  // Whether the buffer has storage (a zero-capacity buffer has none).
  bool has_storage() const { return data_ != nullptr; }
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // Sets the size; n must not exceed the capacity (checked: larger values
  // are clamped to the capacity). New bytes are not initialised.
  void resize(size_t n) { size_ = n <= capacity_ ? n : capacity_; }

  // The bytes in use.
  std::span<uint8_t> span() { return {data_.get(), size_}; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class MarshalBufPool {
 public:
  // At most `max_idle` buffers are kept; more given back are freed.
  explicit MarshalBufPool(size_t max_idle = 64) : max_idle_(max_idle) {}
  MarshalBufPool(const MarshalBufPool&) = delete;
  MarshalBufPool& operator=(const MarshalBufPool&) = delete;

  // The process-wide pool shared by the body functions and the log-service
  // output.
  static MarshalBufPool& Default();

  // An idle buffer of at least `min_capacity` bytes. When none is that
  // large, one too small idle buffer is dropped (so the pool follows growing
  // sizes) and an empty MarshalBuf is returned.
  MarshalBuf Take(size_t min_capacity = 0);
  // Keeps `buf` (with its size set to 0) for a later Take. A buffer without
  // storage is ignored.
  void Put(MarshalBuf buf);

  size_t idle() const;

 private:
  const size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<MarshalBuf> idle_;  // guarded by mu_
};

}  // namespace util
