#include "brisa/internal/encoder/vars/pools.h"

#include <mutex>
#include <utility>
#include <vector>

namespace brisa::vars {
namespace {

// A bounded free list. Objects beyond the bound are simply dropped: the
// pool only saves allocations, it never has to hold everything given back.
template <class T>
class FreeList {
 public:
  explicit FreeList(size_t max) : max_(max) {}

  bool Take(T* out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return false;
    *out = std::move(items_.back());
    items_.pop_back();
    return true;
  }
  // False when the list is full (the caller drops the object).
  bool Give(T&& v) {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.size() >= max_) return false;
    items_.push_back(std::move(v));
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<T> items_;
  size_t max_;
};

// Never destroyed: other static objects may give buffers back during exit.
FreeList<types::Bytes>& BytesPool() {
  static auto* p = new FreeList<types::Bytes>(256);
  return *p;
}
FreeList<types::Bytes>& BufferPool() {
  static auto* p = new FreeList<types::Bytes>(64);
  return *p;
}
FreeList<Stack*>& StackPool() {
  static auto* p = new FreeList<Stack*>(64);
  return *p;
}

types::Bytes Take(FreeList<types::Bytes>& pool) {
  types::Bytes b;
  if (pool.Take(&b)) return b;
  return types::Bytes(kBufferSize);
}

void Give(FreeList<types::Bytes>& pool, types::Bytes b) {
  if (b.cap == 0 || b.cap > kMaxPooledBuffer) return;
  b.len = 0;
  pool.Give(std::move(b));
}

}  // namespace

types::Bytes NewBytes() { return Take(BytesPool()); }
void FreeBytes(types::Bytes b) { Give(BytesPool(), std::move(b)); }
types::Bytes NewBuffer() { return Take(BufferPool()); }
void FreeBuffer(types::Bytes b) { Give(BufferPool(), std::move(b)); }

Stack* NewStack() {
  Stack* s = nullptr;
  if (StackPool().Take(&s)) {
    s->sp = 0;
    return s;
  }
  return new Stack();  // value-initialised: zeroed
}

void FreeStack(Stack* s) {
  if (s == nullptr) return;
  s->sp = 0;
  if (!StackPool().Give(std::move(s))) delete s;
}

}  // namespace brisa::vars
