// Dynamic values: a value together with its type description (AnyValue,
// describe.h), the form in which every value crosses the codec's interface.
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

// What a brisa::Value holds: its type (bool, int64, uint64, float64,
// brisa.Number, string, []interface {}, map[string]interface {}) and the
// address of the held value inside it. Type is null when it holds null.
AnyValue HeldOf(const brisa::Value* v);

// Whether `t` is the description of brisa::Value.
bool IsDynamicValue(const TypeRecord* t);

}  // namespace brisa::rt
