// Structure events: the stream a value is walked into and a value is built
// from.
//
// A value is told as a sequence of calls on a Visitor: a scalar is one call
// (OnNil, OnBool, OnString, OnInt, OnUint, OnFloat); an array is
// OnArrayStart, its elements, OnArrayFinished; an object is OnObjectStart,
// then OnKey followed by the member's value for each member, then
// OnObjectFinished. The first error a receiver returns ends the walk.
#pragma once

#include <cstdint>
#include <string_view>

#include "kit/errors.h"

namespace typeconv {

// What the elements of an array or the members of an object are, when the
// walker knows them all to be of one kind.
enum class BaseType : uint8_t { kAny, kBool, kInt64, kUint64, kFloat64, kString };

class Visitor {
 public:
  virtual ~Visitor() = default;

  // `len` is the number of members or elements, or -1 when not known.
  virtual kit::Error OnObjectStart(int64_t len, BaseType base) = 0;
  virtual kit::Error OnObjectFinished() = 0;
  virtual kit::Error OnKey(std::string_view key) = 0;
  virtual kit::Error OnArrayStart(int64_t len, BaseType base) = 0;
  virtual kit::Error OnArrayFinished() = 0;

  virtual kit::Error OnNil() = 0;
  virtual kit::Error OnBool(bool v) = 0;
  virtual kit::Error OnString(std::string_view v) = 0;
  virtual kit::Error OnInt(int64_t v) = 0;
  virtual kit::Error OnUint(uint64_t v) = 0;
  virtual kit::Error OnFloat(double v) = 0;
};

}  // namespace typeconv
