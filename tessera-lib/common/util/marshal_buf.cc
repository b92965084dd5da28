#include "common/util/marshal_buf.h"

#include <utility>

namespace util {

MarshalBuf::MarshalBuf(size_t capacity)
    : data_(capacity ? std::make_unique_for_overwrite<uint8_t[]>(capacity) : nullptr), capacity_(capacity) {}

MarshalBuf::MarshalBuf(MarshalBuf&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

MarshalBuf& MarshalBuf::operator=(MarshalBuf&& other) noexcept {
  if (this != &other) {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

MarshalBufPool& MarshalBufPool::Default() {
  static MarshalBufPool* pool = new MarshalBufPool();  // never destroyed: used until exit
  return *pool;
}

MarshalBuf MarshalBufPool::Take(size_t min_capacity) {
  MarshalBuf dropped;  // freed after the lock is released
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.empty()) return MarshalBuf();
  // Most recently returned first: its memory is the likeliest to be warm.
  for (size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i].capacity() >= min_capacity) {
      MarshalBuf buf = std::move(idle_[i]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      return buf;
    }
  }
  dropped = std::move(idle_.back());
  idle_.pop_back();
  return MarshalBuf();
}

void MarshalBufPool::Put(MarshalBuf buf) {
  if (!buf.has_storage()) return;
  buf.resize(0);
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() >= max_idle_) return;  // freed when buf goes out of scope
  idle_.push_back(std::move(buf));
}

size_t MarshalBufPool::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

}  // namespace util
