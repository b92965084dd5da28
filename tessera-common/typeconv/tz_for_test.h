// Tests only: sets the process's local zone for the life of the object.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace typeconv {

class ScopedTZ {
 public:
  // `tz` is a POSIX zone text, e.g. "UTC0" or "CST-8" (eight hours east).
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace typeconv
