// Storage for a process-wide object that is built and never destroyed.
//
// A static object that background tasks may still touch while the process
// exits (a registry, a pool, a metric handle) must outlive static
// destruction: a Forever<T> builds its value in place and its destructor
// does nothing, so the value stays usable until the process is gone.
//
//   kit::Forever<Registry> registry(args...);
//   Registry& r = registry.value;
//
// Thread safety: that of T; construction happens during static
// initialisation, before any task runs.
#pragma once

#include <utility>

namespace kit {

template <class T>
union Forever {
  template <class... Args>
  explicit Forever(Args&&... args) : value(std::forward<Args>(args)...) {}
  ~Forever() {}
  Forever(const Forever&) = delete;
  Forever& operator=(const Forever&) = delete;
  T value;
};

}  // namespace kit
