// A 64-bit hash of a described value's content, walked over its type
// description.
//
// Scalars count by value, texts by their bytes, lists and arrays in their
// order, map entries regardless of order (each entry is hashed alone and
// the entry hashes enter sorted), pointers and optionals through what they
// point at (an empty one counts as null), dynamic values through what they
// hold. Record fields count by name and value; fields tagged `hash:"-"`,
// private fields and members left out of the description do not count.
// Opaque records (time values, configuration trees) count by their JSON
// text; a record that cannot be encoded is the only failure.
//
// The value depends only on the content, not on the process or the address
// of the value, so it can be compared across copies; it is not meant to be
// stored or sent. Thread safety: reads the value only.
#pragma once

#include <cstdint>

#include "brisa/describe.h"
#include "brisa/api.h"
#include "kit/result.h"

namespace model {

kit::Result<uint64_t> StructureHash(brisa::rt::AnyValue value);

template <class T>
kit::Result<uint64_t> StructureHashOf(const T& value) {
  return StructureHash(brisa::rt::AnyValue::Of(value));
}

}  // namespace model
