#include "brisa/internal/native/types/bytes.h"

#include <cstdlib>
#include <new>

namespace brisa::types {

Bytes::~Bytes() { std::free(data); }

Bytes& Bytes::operator=(Bytes&& o) noexcept {
  if (this != &o) {
    std::free(data);
    data = o.data;
    len = o.len;
    cap = o.cap;
    o.data = nullptr;
    o.len = o.cap = 0;
  }
  return *this;
}

void Bytes::GrowTo(int64_t new_cap) {
  if (new_cap <= cap) return;
  void* p = std::realloc(data, static_cast<size_t>(new_cap));
  if (p == nullptr) throw std::bad_alloc();
  data = static_cast<char*>(p);
  cap = new_cap;
}

void Bytes::GrowFor(int64_t n) {
  int64_t want = len + n;
  // Doubling while small; beyond 1 MiB by half, which overshoots less and
  // keeps large documents in sizes the allocator reuses instead of mapping
  // fresh pages for every one.
  int64_t c = cap < (int64_t{1} << 20) ? cap * 2 : cap + cap / 2;
  if (c < want) c = want;
  if (c < 64) c = 64;
  GrowTo(c);
}

}  // namespace brisa::types
