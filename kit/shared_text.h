// An immutable text shared by the objects that hold it.
//
// A copy of a SharedText holds the same block (a count and the text), which
// goes with its last holder; the text never changes, so that holders on any
// thread read it without a lock. It is meant for a text that many objects
// keep alike for as long as they live, such as a file's path, which the
// file's harvester, its state table entry and its metrics record each hold:
// one block per file instead of a copy each, and a pointer per holder
// instead of a string.
//
//   kit::SharedText path = std::string("/var/log/app.log");
//   kit::SharedText other = path;   // the same block
//   path.str();                     // "/var/log/app.log"
//
// Thread safety: a SharedText object is a value (one writer at a time, as
// a std::string); copies on different threads may be made, read and
// destroyed at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace kit {

class SharedText {
 public:
  // The empty text (no block).
  SharedText() noexcept = default;
  // A block of its own holding `s`, made of whatever converts to a
  // std::string (a std::string, a C string, a file system path), so that a
  // parameter that takes a SharedText takes what a `const std::string&`
  // would; the empty text holds none.
  template <class T, std::enable_if_t<!std::is_same_v<std::remove_cv_t<std::remove_reference_t<T>>, SharedText> &&
                                          std::is_convertible_v<T&&, std::string>,
                                      int> = 0>
  SharedText(T&& s) : SharedText(Own{}, std::string(std::forward<T>(s))) {}  // NOLINT: implicit
  explicit SharedText(std::string_view s) : SharedText(Own{}, std::string(s)) {}

  SharedText(const SharedText& o) noexcept : b_(o.b_) {
    if (b_) b_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  SharedText& operator=(const SharedText& o) noexcept {
    SharedText(o).swap(*this);
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    SharedText(std::move(o)).swap(*this);
    return *this;
  }
  ~SharedText() { Drop(); }

  const std::string& str() const { return b_ ? b_->text : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT: implicit
  std::string_view view() const { return str(); }
  bool empty() const { return b_ == nullptr; }
  size_t size() const { return str().size(); }

  // Whether this and `o` hold one block (two empty texts hold none).
  bool SharesWith(const SharedText& o) const { return b_ != nullptr && b_ == o.b_; }
  // How many holders share the block (0 for the empty text).
  uint64_t Holders() const { return b_ ? b_->refs.load(std::memory_order_relaxed) : 0; }

  void swap(SharedText& o) noexcept { std::swap(b_, o.b_); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.b_ == b.b_ || a.view() == b.view(); }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

 private:
  struct Block {
    explicit Block(std::string s) : text(std::move(s)) {}
    std::atomic<uint64_t> refs{1};
    const std::string text;
  };
  struct Own {};
  SharedText(Own, std::string s) : b_(s.empty() ? nullptr : new Block(std::move(s))) {}
  static const std::string& Empty() {
    static const std::string* empty = new std::string();
    return *empty;
  }
  void Drop() {
    if (b_ && b_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b_;
    b_ = nullptr;
  }

  Block* b_ = nullptr;
};

}  // namespace kit

template <>
struct fmt::formatter<kit::SharedText> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kit::SharedText& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
