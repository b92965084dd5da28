// Field resolution: the ordered JSON fields of a record type, computed once
// per type from its description and shared by the encoder's compiler and
// the decoders.
//
// The rules are those of the standard JSON encoding of records: exported
// fields only (an embedded record of an unexported type still promotes its
// exported fields); the `json` annotation gives the key ("-" drops the
// field, "-," names it "-") and the options "omitempty" and "string"; an
// invalid key text falls back to the field's own name; fields of embedded
// records (and embedded pointers to records) without a key of their own are
// promoted; when several fields claim one key, the shallowest wins, then a
// tagged one, and a tie drops the key altogether.
//
// Thread safety: ResolveStruct may be called from any thread. A returned
// list lives for the process and is never modified.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brisa/internal/rt/type.h"

namespace brisa::resolver {

enum OffsetType : int64_t {
  // Add Size to the current address.
  kOffsetPlain = 0,
  // Add Size, then continue at the pointee of the pointer stored there.
  // `Ptr` is the pointer's own type: reach the pointee through its pointer
  // operations (a std::optional holds its pointee inside itself; the other
  // pointer forms hold its address in their first word). `Type` is the
  // pointee's type; a decoder allocates a default one when the pointer is
  // absent.
  kOffsetDeref = 1,
};

struct Offset {
  uintptr_t Size = 0;
  OffsetType Kind = kOffsetPlain;
  const rt::TypeRecord* Type = nullptr;  // kOffsetDeref only: the pointee's type
  const rt::TypeRecord* Ptr = nullptr;   // kOffsetDeref only: the pointer's type

  friend bool operator==(const Offset&, const Offset&) = default;
};

using FieldOpts = int64_t;
inline constexpr FieldOpts kOmitEmpty = 1;
inline constexpr FieldOpts kStringize = 2;  // the value is carried inside a JSON string

struct FieldMeta {
  std::string Name;          // the JSON key
  std::vector<Offset> Path;  // never empty
  FieldOpts Opts = 0;
  const rt::TypeRecord* Type = nullptr;  // the declared type, pointers included

  bool OmitEmpty() const { return (Opts & kOmitEmpty) != 0; }
  bool Stringize() const { return (Opts & kStringize) != 0; }

  // Debugging text: {Field "name" @ 8.(*pkg.T).16, opts=string,omitempty, type=int64}.
  std::string String() const;
};

// The JSON fields of record type `vt` in field order (by index path). An
// empty list for a record without usable fields and for other kinds.
const std::vector<FieldMeta>& ResolveStruct(const rt::TypeRecord* vt);

// Whether a value of type t may be written as a JSON string (the field
// option "string"): booleans, integers, floats and strings.
bool Stringable(const rt::TypeRecord* t);

}  // namespace brisa::resolver
