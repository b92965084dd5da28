// Writes into typed targets that both decoders share: resetting a value to
// its default, reaching (or making) a pointee, reaching what an interface
// holds, and raw storage for a map key
// that is built before it is inserted.
//
// Every write goes through the container operations of the target's type
// description (rt/type.h); failures come back as errors, never exceptions.
// Thread safety: each call touches only the values it is given.
#pragma once

#include "brisa/internal/rt/type.h"
#include "kit/errors.h"

namespace brisa::targets {

// Sets the value at vp to its default (null in JSON terms: an absent list,
// map or pointer, an empty dynamic value). A type without the operation
// gives the unsupported-type error.
kit::Error Reset(const rt::TypeRecord* t, void* vp);

// The pointee of the pointer at vp (of pointer type ptr) in *out, made when
// absent. A raw pointer cannot allocate: an absent one is the unsupported-
// type error naming the pointer type.
kit::Error Pointee(const rt::TypeRecord* ptr, void* vp, void** out);

// What the interface value at vp (interface type t) holds that JSON other
// than null decodes into: a pointer that is set, its type and its address.
// An interface that says nothing of what it holds, holds nothing, holds a
// value that is no pointer or a pointer that is null gives a type of null.
struct HeldPointer {
  const rt::TypeRecord* Type = nullptr;
  void* Slot = nullptr;
};
HeldPointer Held(const rt::TypeRecord* t, void* vp);

// Raw storage for one value of a type, constructed and destroyed through
// the type's operations.
class KeySlot {
 public:
  explicit KeySlot(const rt::TypeRecord* t);
  ~KeySlot();
  KeySlot(const KeySlot&) = delete;
  KeySlot& operator=(const KeySlot&) = delete;

  // False when the value could not be constructed.
  bool ok() const { return ok_; }
  void* get() const { return mem_; }

 private:
  const rt::TypeRecord* t_;
  void* mem_ = nullptr;
  bool ok_ = false;
};

}  // namespace brisa::targets
