// brisa::types::Bytes: the growable byte list every encoder output, scratch
// buffer and native-routine output goes into.
//
// Layout {data, len, cap} is fixed: generated machine code appends by
// writing below `cap` and updating `len` directly, and calls out to grow.
// Bytes in [len, cap) are uninitialised. A Bytes owns its storage (malloc);
// it is move-only. Not thread-safe: one owner at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace brisa::types {

struct Bytes {
  char* data = nullptr;
  int64_t len = 0;
  int64_t cap = 0;

  Bytes() = default;
  explicit Bytes(int64_t capacity) { GrowTo(capacity); }
  ~Bytes();
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  Bytes(Bytes&& o) noexcept : data(o.data), len(o.len), cap(o.cap) {
    o.data = nullptr;
    o.len = o.cap = 0;
  }
  Bytes& operator=(Bytes&& o) noexcept;

  // Capacity of at least new_cap (exactly new_cap when growing); contents
  // kept. Throws std::bad_alloc when memory runs out.
  void GrowTo(int64_t new_cap);
  // Makes sure n bytes are free after len, at least doubling the capacity
  // when it grows.
  void Reserve(int64_t n) {
    if (cap - len < n) GrowFor(n);
  }
  int64_t Free() const { return cap - len; }
  char* End() { return data + len; }

  void Append(const char* p, int64_t n) {
    Reserve(n);
    if (n > 0) std::memcpy(data + len, p, static_cast<size_t>(n));
    len += n;
  }
  void Append(std::string_view s) { Append(s.data(), static_cast<int64_t>(s.size())); }
  void Push(char c) {
    Reserve(1);
    data[len++] = c;
  }
  void Clear() { len = 0; }
  bool Empty() const { return len == 0; }

  std::string_view View() const { return {data, static_cast<size_t>(len)}; }
  std::string Str() const { return std::string(View()); }

 private:
  void GrowFor(int64_t n);
};

}  // namespace brisa::types
