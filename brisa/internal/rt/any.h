// Dynamic values: a value together with its type description, the form in
// which every value crosses the codec's interface.
//
// AnyValue holds the address of a value, never the value itself: Value
// points to a live value of type Type (for a pointer type, to the pointer).
// The value must outlive every use of the AnyValue. A null Type means "no
// value" (encoded as null).
//
// brisa::Value (the interface type without methods) is the C++ form of a
// value of any JSON type; HeldOf tells what it holds, as a typed address.
// Thread safety: plain values; reading is safe from any thread while nobody
// writes the referenced value.
#pragma once

#include "brisa/internal/rt/describe.h"
#include "brisa/internal/rt/type.h"
#include "brisa/value.h"

namespace brisa::rt {

struct AnyValue {
  const TypeRecord* Type = nullptr;
  const void* Value = nullptr;

  template <class T>
  static AnyValue Of(const T& v) {
    return {TypeOf<T>(), &v};
  }
};

// What a brisa::Value holds: its type (bool, int64, uint64, float64,
// brisa.Number, string, []interface {}, map[string]interface {}) and the
// address of the held value inside it. Type is null when it holds null.
AnyValue HeldOf(const brisa::Value* v);

// Whether `t` is the description of brisa::Value.
bool IsDynamicValue(const TypeRecord* t);

}  // namespace brisa::rt
