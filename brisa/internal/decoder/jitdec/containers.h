// The call-outs through which typed decoders write into their targets.
//
// Generated code reads strings and lists in place and stores scalars in
// place; every other write goes through one of these functions, which use
// the container operations of the target's type description (rt/type.h):
// resetting a value to its default, reaching or making a pointee, clearing
// and appending to a list, zeroing or resetting the rest of a fixed array,
// inserting a map entry under a decoded key, reaching what an interface
// holds, and handing text to a type's own unmarshal form. The record-key lookup's case-insensitive match is
// here too.
//
// All call-outs are noexcept and take integer and pointer arguments only,
// so that generated code reaches them through ordinary call stubs. Failures
// come back as error words (BoxError, frame.h; 0 = none): returned by the
// functions that give nothing else, stored into *err beside a null result
// by the ones that give an address. Thread safety: each call touches only
// the values it is given.
#pragma once

#include <cstdint>

#include "brisa/internal/caching/field_map.h"
#include "brisa/internal/decoder/jitdec/frame.h"
#include "brisa/internal/rt/type.h"
#include "brisa/loader/loader.h"
#include "kit/result.h"

namespace brisa::jitdec {

// t's default value into *p (JSON null into a pointer, map, list or
// dynamic value).
uintptr_t ResetValue(const rt::TypeRecord* t, void* p) noexcept;

// The pointee of the pointer at p (pointer type pt), made when null.
void* EnsurePointee(const rt::TypeRecord* pt, void* p, uintptr_t* err) noexcept;

// Empties the list at v (list type lt): an empty JSON array gives an empty
// list, and a non-empty one is appended to an empty list.
void ClearList(const rt::TypeRecord* lt, void* v) noexcept;
// Before the first element of a non-empty array: the elements the list
// holds are decoded over in place (fields the JSON leaves out keep their
// values), as far as the array goes; a list without room gets room for a
// few elements. The list is marked in the work area ws until EndList.
void StartList(const rt::TypeRecord* lt, void* v, Stack* ws) noexcept;
// The list's next element: the one it held at that place, or one appended
// as a fresh default value.
void* AppendToList(const rt::TypeRecord* lt, void* v, uintptr_t* err, Stack* ws) noexcept;
// After the array's last element: the list is cut to the elements the
// array gave, and its mark removed.
void EndList(const rt::TypeRecord* lt, void* v, Stack* ws) noexcept;

// The rest of a fixed array that a shorter JSON array left: n bytes from p
// zeroed (elements whose default is all zero bytes), or reset element by
// element (elem the element type, n a multiple of its size).
void ClearBytes(void* p, int64_t n) noexcept;
uintptr_t ResetElements(const rt::TypeRecord* elem, void* p, int64_t n) noexcept;

// The element slot of map m (map type mt) under a key, inserted with a
// default element when absent; an existing element is returned as it is,
// so a repeated key is decoded on top of the earlier value.
//   MapAssign        a number key read from the key's content as the
//                    document-tree decoder reads it; kNoKey (the map not
//                    touched) for content that is no key of the kind, null
//                    included
//   MapAssignString  a string key of the map's key type from the bytes
//   MapAssignText    a key made fresh for each entry by the key type's own
//                    UnmarshalText form (for a pointer key type, a new
//                    pointee's); the form's error is returned unchanged
//                    and the map is not touched
void* MapAssign(const rt::TypeRecord* mt, void* m, const char* p, int64_t n, uintptr_t* err) noexcept;
inline void* const kNoKey = reinterpret_cast<void*>(1);
void* MapAssignString(const rt::TypeRecord* mt, void* m, const char* p, int64_t n, uintptr_t* err) noexcept;
void* MapAssignText(const rt::TypeRecord* mt, void* m, const char* p, int64_t n, uintptr_t* err) noexcept;

// Hands n bytes at p to t's own form (form: an rt::Form) on the value at
// self; the form's error is returned unchanged.
uintptr_t CallUnmarshal(const rt::TypeRecord* t, void* self, const char* p, int64_t n, int64_t form) noexcept;

// The pointer the interface value v (interface type t) holds, for JSON
// other than null (targets::Held): its type, its address in *slot; null when
// it holds no pointer that is set.
const rt::TypeRecord* HeldPointer(const rt::TypeRecord* t, void* v, void** slot) noexcept;

// The record-key lookup's lower-case match once the exact probe found
// nothing (-1: no field).
int64_t FieldFold(const caching::FieldMap* fm, const char* p, int64_t n) noexcept;

// The call stubs of the functions above, loaded once for the process.
struct ContainerCallOuts {
  loader::Function reset_value, ensure_pointee, clear_list, start_list, append_to_list, end_list, clear_bytes,
      reset_elements;
  loader::Function map_assign, map_assign_string, map_assign_text, call_unmarshal;
  loader::Function held_pointer, field_fold;
};
kit::Result<const ContainerCallOuts*> GetContainerCallOuts();

}  // namespace brisa::jitdec
