// Result<T>: a value or an error, for functions that return both.
//
//   kit::Result<int> Parse(std::string_view s);
//   auto r = Parse("42");
//   if (!r) return r.error();
//   use(*r);
#pragma once

#include <utility>
#include <variant>

#include "kit/errors.h"
#include "kit/fatal.h"

namespace kit {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // An empty error is a program fault in every build: such a result would
  // report failure with no error, and `if (!r) return r.error();` would
  // hand its caller "success" without a value.
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {  // NOLINT(google-explicit-constructor)
    if (!std::get<1>(v_)) Fatal("Result built from an empty error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; empty when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T value_or(T other) const& { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kit
