// A shared pointer that tasks load and replace as a whole.
//
// Readers get the value that was current when they loaded it and keep it
// alive while they hold it; a writer replaces it for later loads. A short
// lock guards the pointer itself (the standard atomic shared pointer of the
// toolchain hides its lock from the thread checker); no lock is held while
// a value is used, so T is const or guards itself.
//
// Safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace kit {

template <class T>
class SharedCell {
 public:
  explicit SharedCell(std::shared_ptr<T> v) : v_(std::move(v)) {}
  SharedCell(const SharedCell&) = delete;
  SharedCell& operator=(const SharedCell&) = delete;

  std::shared_ptr<T> Load() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  // Publishes v; the replaced value is released by its last holder.
  void Store(std::shared_ptr<T> v) {
    {
      std::lock_guard lock(mu_);
      v_.swap(v);
    }
    // v (the previous value) is dropped here, outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> v_;
};

}  // namespace kit
