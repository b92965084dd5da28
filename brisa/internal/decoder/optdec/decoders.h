// The decoder objects of the document-tree decoder: one object per target
// type (or one shared object per scalar kind), assembled by the compiler
// (compiler.h) into a tree that mirrors the target type.
//
// Each object decodes one node into the storage of one target value. Writes
// that allocate (strings, lists, maps, pointees) go through the container
// operations of the target's type description, so the objects work on any
// described C++ type and every decoded value is an owned copy. Composite
// objects decode every element even after a failure and return the first
// one.
//
// Objects are immutable once built and shared by every thread; a tree lives
// for the life of the process (the compiler's cache owns it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/internal/decoder/optdec/context.h"
#include "brisa/internal/decoder/optdec/node.h"
#include "brisa/internal/optcaching/optcaching.h"
#include "brisa/internal/resolver/resolver.h"
#include "brisa/internal/rt/type.h"
#include "kit/errors.h"

namespace brisa::optdec {

// A decoder object. `vp` is the address of a live value of the object's
// target type; `node` the value to decode. Errors that point into the text
// (mismatches) carry positions relative to the parsed text and an empty
// source; Decode makes them absolute.
class DecFunc {
 public:
  virtual ~DecFunc() = default;
  virtual kit::Error FromDom(void* vp, Node node, const Context& ctx) const = 0;
};

// A mismatch at `n` naming `type` (a string points at its opening quote).
kit::Error Mismatch(Node n, const rt::TypeRecord* type);
// What an unsigned integer target of `type` gives for a node it cannot
// take: "-0" is a syntax error (invalid number: an unsigned integer has no
// sign), anything else a mismatch.
kit::Error UnsignedMismatch(Node n, const Context& ctx, const rt::TypeRecord* type);

// ---- Scalars (one shared instance each) ----
const DecFunc* BoolDecoder();
const DecFunc* IntDecoder(rt::Kind width);   // kInt8..kInt64
const DecFunc* UintDecoder(rt::Kind width);  // kUint8..kUint64
const DecFunc* F32Decoder();
const DecFunc* F64Decoder();
// Strings and number texts write through the type's own string operations,
// so string-layout types of any name are served.
std::unique_ptr<DecFunc> NewStringDecoder(const rt::TypeRecord* t);
std::unique_ptr<DecFunc> NewNumberDecoder(const rt::TypeRecord* t);

// ---- Fields with the string option ----
const DecFunc* BoolStringDecoder();
const DecFunc* IntStringDecoder(rt::Kind width);
const DecFunc* UintStringDecoder(rt::Kind width);
const DecFunc* F32StringDecoder();
const DecFunc* F64StringDecoder();
std::unique_ptr<DecFunc> NewStrStringDecoder(const rt::TypeRecord* t);
std::unique_ptr<DecFunc> NewNumberStringDecoder(const rt::TypeRecord* t);
// `ptr` is the pointer type, `deref` the string-option decoder of its element.
std::unique_ptr<DecFunc> NewPtrStrDecoder(const rt::TypeRecord* ptr, const DecFunc* deref);

// ---- Pointers, recursion, own forms ----
std::unique_ptr<DecFunc> NewPtrDecoder(const rt::TypeRecord* ptr, const DecFunc* deref);
std::unique_ptr<DecFunc> NewEmbeddedFieldPtrDecoder(const resolver::FieldMeta* field, const DecFunc* field_dec);
// Looks the type's decoder up (compiling it when needed) at decode time.
std::unique_ptr<DecFunc> NewRecursiveDecoder(const rt::TypeRecord* t);
// `t` is the type whose value offers the form (the decoders call it on the
// target itself).
std::unique_ptr<DecFunc> NewUnmarshalJSONDecoder(const rt::TypeRecord* t);
std::unique_ptr<DecFunc> NewUnmarshalTextDecoder(const rt::TypeRecord* t);

// ---- Dynamic values and interfaces ----
const DecFunc* EfaceDecoder();
std::unique_ptr<DecFunc> NewIfaceDecoder(const rt::TypeRecord* t);

// ---- Lists and arrays ----
std::unique_ptr<DecFunc> NewSliceDecoder(const rt::TypeRecord* list, const DecFunc* elem);
std::unique_ptr<DecFunc> NewArrayDecoder(const rt::TypeRecord* array, const DecFunc* elem);
// Bulk fillers for exactly std::vector<brisa::Value>, <int32_t>, <int64_t>,
// <uint32_t>, <uint64_t> and <std::string>; null for any other type.
const DecFunc* BulkSliceDecoder(const rt::TypeRecord* list);
// Byte lists: base64 text. With `elem` (the element offers an own form), a
// JSON array is also accepted, element by element.
std::unique_ptr<DecFunc> NewSliceBytesDecoder(const rt::TypeRecord* list, const DecFunc* elem);

// ---- The string option ----
// The content of a quoted scalar (escapes resolved; not "null") read as a
// value of kind k (bool, an integer or a float kind) into vp. Content that
// is not a value of the kind but is read as one is the parse error ("parse
// integer ..."); a value the kind cannot take leaves vp alone and sets
// *mismatch to the type to name in the mismatch error.
kit::Error StringOptionScalar(rt::Kind k, std::string_view content, void* vp, const rt::TypeRecord** mismatch);
// Whether a float64 rounds to a finite float32.
bool FitsFloat32(double v);

// ---- Maps ----
// Bulk fillers for exactly brisa::Value::Object and
// std::map<std::string, std::string>; null otherwise.
const DecFunc* BulkMapDecoder(const rt::TypeRecord* map);
// The key decoder of a map: the key's content (escapes resolved) into the
// live key value at `key`. An error when the content is no key of this kind
// (the map decoder reports a mismatch at the key instead).
using DecKey = kit::Error (*)(const rt::TypeRecord* key_type, std::string_view content, void* key);
// Keys by kind: string-layout, 8- to 64-bit signed and unsigned integers,
// and key types whose address offers UnmarshalText.
DecKey KeyDecoderFor(const rt::TypeRecord* key_type);
std::unique_ptr<DecFunc> NewMapDecoder(const rt::TypeRecord* map, DecKey key, const DecFunc* elem);

// ---- Records ----
struct FieldEntry {
  const resolver::FieldMeta* meta = nullptr;
  const DecFunc* field_dec = nullptr;
  // Where the field's decoder is given its address: the record's start
  // plus this (the first step of a path through embedded pointers, which
  // the embedded-pointer decoder walks from there).
  uintptr_t offset = 0;

  std::string String() const { return meta->String(); }
};
std::unique_ptr<DecFunc> NewStructDecoder(const rt::TypeRecord* record, std::unique_ptr<optcaching::FieldLookup> lookup,
                                          std::vector<FieldEntry> fields);

}  // namespace brisa::optdec
