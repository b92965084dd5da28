// Type descriptions: the run-time model of a C++ type that every reflective
// consumer works over (the configuration tree's typed unpack, the JSON
// encoder and decoder programs, interpreted or compiled to machine code, the
// old-registry import and the reload hash).
//
// A description (TypeRecord) answers: kind, size, alignment, name text,
// element/key types, array length, record fields (name, exported and embedded
// flags, type, byte offset, tag text), number of interface methods, the
// pointer type whose element is this type (PtrTo), which of the four own
// forms (MarshalJSON, UnmarshalJSON, MarshalText, UnmarshalText) the type
// offers and how, the configuration hooks (own Unpack, Validate), and the
// "container operations": small noexcept functions through which every write
// into a value of the type goes (construct, destroy, copy, assign a string,
// resize a list, insert into a map, allocate a pointee, ...).
//
// Descriptions are obtained with brisa::rt::TypeOf<T>() (describe.h), which
// also holds the macros that describe a record. One description exists per
// type for the life of the process and is never freed: its address is the
// type's identity, so descriptions are compared by pointer.
//
// Thread safety: a description returned by TypeOf or PtrTo is complete and
// immutable (PtrTo caches its answer with an atomic store) and may be read
// from any thread without locking.
//
// Call-outs: every function pointer in a description is noexcept. C++
// exceptions raised inside (allocation failure, a hook that throws) are caught
// and turned into an OpStatus or a kit::Error, so generated machine code can
// call them without unwinding through itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/errors.h"
#include "kit/result.h"

namespace brisa::rt {

// Kind numbers; `KindFlags & kKindMask` holds one of them. The encoder and
// the decoders switch on these exact numbers.
enum class Kind : uint8_t {
  kInvalid = 0,
  kBool = 1,
  kInt = 2,  // signed 64-bit; the C++ type `long long`
  kInt8 = 3,
  kInt16 = 4,
  kInt32 = 5,
  kInt64 = 6,  // int64_t (`long` on this platform)
  kUint = 7,   // unsigned 64-bit; the C++ type `unsigned long long`
  kUint8 = 8,
  kUint16 = 9,
  kUint32 = 10,
  kUint64 = 11,
  kUintptr = 12,  // no C++ type maps here by default (uintptr_t is uint64_t)
  kFloat32 = 13,
  kFloat64 = 14,
  kComplex64 = 15,   // std::complex<float>
  kComplex128 = 16,  // std::complex<double>
  kArray = 17,       // std::array<T, N>
  kQueue = 18,       // only through BRISA_DESCRIBE_AS
  kFunction = 19,    // std::function<...>
  kInterface = 20,   // brisa::Value (0 methods), or BRISA_DESCRIBE_INTERFACE
  kMap = 21,         // std::map, std::unordered_map
  kPointer = 22,     // T*, std::optional<T>, std::unique_ptr<T>, std::shared_ptr<T>
  kList = 23,        // std::vector<T>
  kString = 24,      // std::string (and string-layout types such as brisa::Number)
  kRecord = 25,      // described structs
  kRawPointer = 26,  // void*
};

inline constexpr uint8_t kKindMask = 0x1f;
// Set when a value of the type is exactly one machine pointer (T* and
// std::unique_ptr<T> with the default deleter).
inline constexpr uint8_t kKindDirect = 0x20;
// `Flags` bit: the type is named (declared with a name rather than spelled
// from other types). Scalars, std::string, described records and custom
// descriptions are named; lists, arrays, maps, pointers and brisa::Value are
// not.
inline constexpr uint8_t kFlagNamed = 0x4;

// Lower-case kind name ("int64", "list", "record", ...), for messages.
std::string_view KindName(Kind k);

struct TypeRecord;

// Outcome of a container operation. Only allocation can fail in practice.
enum class OpStatus : int32_t {
  kOk = 0,
  kNoMemory = 1,  // std::bad_alloc
  kTooLong = 2,   // std::length_error (size beyond the container's maximum)
  kFailed = 3,    // any other exception from a constructor or assignment
};

// An error describing a failed operation, e.g.
// "brisa: resize []string: out of memory". Empty for kOk.
kit::Error OpError(OpStatus status, const TypeRecord* type, std::string_view op);

// Operations every constructible description offers. A pointer is null when
// the C++ type does not support the operation (e.g. copy of a record holding
// a std::unique_ptr, or construct of an abstract class).
struct ValueOps {
  // Default-constructs (value-initialises) a value in raw storage of
  // Size bytes aligned to Align. On failure nothing was constructed.
  OpStatus (*construct)(void* p) noexcept = nullptr;
  // Destroys a live value; the storage stays with the caller.
  void (*destroy)(void* p) noexcept = nullptr;
  // Copy-assigns *src onto the live value *dst.
  OpStatus (*copy)(void* dst, const void* src) noexcept = nullptr;
  // Assigns the default value to a live value (the decoder's "null").
  OpStatus (*assign_default)(void* p) noexcept = nullptr;
};

// std::string and string-layout types. Reads may also use the layout
// constants of layout.h directly.
struct StringOps {
  const char* (*data)(const void* s) noexcept = nullptr;
  size_t (*size)(const void* s) noexcept = nullptr;
  OpStatus (*assign)(void* s, const char* data, size_t n) noexcept = nullptr;
  OpStatus (*append)(void* s, const char* data, size_t n) noexcept = nullptr;
};

// std::vector<T>. Elements are contiguous with stride Elem()->Size.
struct ListOps {
  size_t (*size)(const void* v) noexcept = nullptr;
  // First element; null or dangling-free garbage is never returned for a
  // non-empty list. Writable when the list is.
  void* (*data)(const void* v) noexcept = nullptr;
  // New elements are default-constructed; shrinking destroys the tail.
  OpStatus (*resize)(void* v, size_t n) noexcept = nullptr;
  OpStatus (*reserve)(void* v, size_t n) noexcept = nullptr;
  void (*clear)(void* v) noexcept = nullptr;
  // Appends one default element and returns it; null on failure. Earlier
  // element addresses may be invalidated.
  void* (*append_default)(void* v) noexcept = nullptr;
};

// Iteration state of a map. Key and Value are the current entry (null once
// the walk is done); the rest is the C++ iterator pair, opaque to callers.
// An iterator stays valid while the map is not modified.
struct MapIterator {
  const void* Key = nullptr;
  void* Value = nullptr;
  alignas(16) unsigned char state[32];
};

// std::map / std::unordered_map. Key ordering for output is the codec's job;
// `ordered` in MapOps tells whether iteration already is in key order.
struct MapOps {
  size_t (*size)(const void* m) noexcept = nullptr;
  void (*begin)(const void* m, MapIterator* it) noexcept = nullptr;
  void (*next)(MapIterator* it) noexcept = nullptr;
  // The value stored under *key, or null.
  void* (*find)(const void* m, const void* key) noexcept = nullptr;
  // The value slot for *key (a copy of *key is inserted with a default
  // value when absent; an existing value is left as it is, for the caller
  // to overwrite or reset). Null on failure.
  void* (*insert_or_assign)(void* m, const void* key) noexcept = nullptr;
  // Room for n entries (a no-op for ordered maps).
  OpStatus (*reserve)(void* m, size_t n) noexcept = nullptr;
  void (*clear)(void* m) noexcept = nullptr;
  bool ordered = false;
};

// Which C++ form a pointer-kind description stands for.
enum class PointerForm : uint8_t {
  kRaw,       // T*: not owning; cannot allocate (emplace/ensure are null)
  kOptional,  // std::optional<T>: the pointee lives inside the value
  kUnique,    // std::unique_ptr<T>
  kShared,    // std::shared_ptr<T>: ensure writes into a possibly shared pointee
};

struct PointerOps {
  PointerForm form = PointerForm::kRaw;
  bool (*is_null)(const void* p) noexcept = nullptr;
  // The pointee, or null.
  void* (*deref)(const void* p) noexcept = nullptr;
  // Replaces the pointee with a new default one and returns it; null on
  // failure.
  void* (*emplace)(void* p) noexcept = nullptr;
  // The existing pointee, or a new default one when null; null on failure.
  void* (*ensure)(void* p) noexcept = nullptr;
  // Drops the pointee (null afterwards).
  void (*reset)(void* p) noexcept = nullptr;
};

// The four own forms a type may offer.
enum class Form : uint8_t {
  kMarshalJSON = 0,
  kUnmarshalJSON = 1,
  kMarshalText = 2,
  kUnmarshalText = 3,
};
inline constexpr int kNumForms = 4;

// How a type offers a form: by the value itself (a const member for the
// Marshal forms), or only through the value's address (a non-const member;
// the Unmarshal forms always are). The pointer type PtrTo() offers by value
// every form its element offers either way.
enum class Offer : uint8_t { kNone = 0, kByValue = 1, kByAddress = 2 };

// Marshal thunk: writes the value's own JSON text (or text form) into *out.
// `self` is the address of a value of type `t` (for kByAddress forms, of a
// mutable one).
using MarshalFn = kit::Error (*)(const TypeRecord* t, const void* self, std::string* out) noexcept;
// Unmarshal thunk: sets the value at `self` from JSON text (or text).
using UnmarshalFn = kit::Error (*)(const TypeRecord* t, void* self, std::string_view data) noexcept;

struct FormRecord {
  Offer offer = Offer::kNone;
  MarshalFn marshal = nullptr;      // the Marshal forms
  UnmarshalFn unmarshal = nullptr;  // the Unmarshal forms
};

// The configuration layer's own-unpack hook: the type has a member
// `kit::Error Unpack(const A&)`; arg_type is TypeOf<A>() (std::string for a
// value given as text, or the configuration tree type). fn is null when the
// type has no such member.
struct UnpackHook {
  const TypeRecord* arg_type = nullptr;
  kit::Error (*fn)(void* self, const void* arg) noexcept = nullptr;
};

// The type's `kit::Error Validate()` (const or not), or null.
using ValidateFn = kit::Error (*)(void* self) noexcept;

// What an interface with methods holds, as far as the codec reaches it
// (the interface's member `brisa::rt::AnyValue Held()`, describe.h): the
// pointer type of the held value and the address of that pointer inside
// the interface value; no value when it holds nothing the codec can reach.
struct AnyValue;
using HeldFn = AnyValue (*)(void* iface) noexcept;

// One field of a record, in declaration order.
struct FieldRecord {
  std::string_view Name;             // the C++ member name
  const TypeRecord* Type = nullptr;  // never null
  uintptr_t Offset = 0;              // bytes from the record's start
  std::string_view Tag;              // the whole annotation text, "" when none
  bool Exported = true;              // false for BRISA_PRIVATE_FIELD
  bool Embedded = false;             // true for BRISA_EMBED
};

// The description of one type. The first seven members are the fixed header
// that generated code may read at fixed offsets; the rest is reached through
// the methods. All members are written once while the description is built
// (describe.h) and never change afterwards, except the PtrTo cache.
struct TypeRecord {
  uintptr_t Size = 0;     // bytes occupied by one value
  uintptr_t PtrData = 0;  // 0 when a value holds no references (pointers, heap storage)
  uint32_t Hash = 0;      // fixed for the process life; placed by program caches
  uint8_t Flags = 0;      // kFlagNamed
  uint8_t Align = 0;
  uint8_t FieldAlign = 0;
  uint8_t KindFlags = 0;  // kind | kKindDirect

  rt::Kind Kind() const { return static_cast<rt::Kind>(KindFlags & kKindMask); }
  bool Indirect() const { return (KindFlags & kKindDirect) == 0; }
  bool IsNamed() const { return (Flags & kFlagNamed) != 0; }
  bool IsInt64() const { return Kind() == rt::Kind::kInt64 || (Kind() == rt::Kind::kInt && Size == 8); }
  bool IsInt32() const { return Kind() == rt::Kind::kInt32 || (Kind() == rt::Kind::kInt && Size == 4); }
  bool IsUint64() const {
    return Kind() == rt::Kind::kUint64 || ((Kind() == rt::Kind::kUint || Kind() == rt::Kind::kUintptr) && Size == 8);
  }
  bool IsUint32() const {
    return Kind() == rt::Kind::kUint32 || ((Kind() == rt::Kind::kUint || Kind() == rt::Kind::kUintptr) && Size == 4);
  }

  // Name text: "int64", "string", "common.GetRule", "time.Duration",
  // "[]string", "[4]int32", "map[string]int64", "*common.GetRule",
  // "interface {}". Unnamed spellings of different C++ types can coincide
  // (std::map and std::unordered_map of the same types, or std::optional
  // and std::unique_ptr of one type); identity is the address, never the
  // name.
  std::string_view String() const { return name; }

  // Element type of an array, list, pointer or map (the value type);
  // null for other kinds.
  const TypeRecord* Elem() const { return elem; }
  // Key type of a map; null otherwise.
  const TypeRecord* Key() const { return key; }
  // Number of elements of an array; 0 otherwise.
  uintptr_t Len() const { return len; }
  // Fields of a record (0 for other kinds and opaque records).
  size_t NumField() const { return num_fields; }
  const FieldRecord& Field(size_t i) const { return fields[i]; }
  // Methods of an interface: 0 for brisa::Value (accepts any value).
  size_t NumMethod() const { return num_methods; }
  // A record described without fields that only its own consumers
  // understand (e.g. the configuration tree), told apart by identity.
  bool IsOpaque() const { return opaque; }

  // The raw pointer type T* whose element is this type, made on first use.
  // It offers by value every form this type offers by value or through its
  // address, as a pointer to the type would. Safe from any thread.
  const TypeRecord* PtrTo() const;

  // Own forms.
  Offer FormOffer(rt::Form f) const { return forms[static_cast<int>(f)].offer; }
  // True when the value itself offers the form (not only its address).
  bool Implements(rt::Form f) const { return FormOffer(f) == Offer::kByValue; }
  const FormRecord& FormOf(rt::Form f) const { return forms[static_cast<int>(f)]; }
  // Calls a Marshal form on the value at `self`; an error when not offered.
  kit::Error CallMarshal(rt::Form f, const void* self, std::string* out) const;
  // Calls an Unmarshal form on the value at `self`; an error when not offered.
  kit::Error CallUnmarshal(rt::Form f, void* self, std::string_view data) const;

  // Container operations; null when the kind has none.
  const ValueOps& ops() const { return value_ops; }
  const StringOps* string_ops() const { return str_ops; }
  const rt::ListOps* list_ops() const { return lst_ops; }
  const rt::MapOps* map_ops() const { return mp_ops; }
  const rt::PointerOps* pointer_ops() const { return ptr_ops; }

  // Configuration hooks (fn / validate null when absent).
  const UnpackHook& OwnUnpack() const { return own_unpack; }
  ValidateFn Validate() const { return validate; }
  // What an interface with methods holds (null when it does not say).
  HeldFn HeldOf() const { return held; }

  // ---- Built once by describe.h; read through the methods above. ----
  std::string_view name;
  const TypeRecord* elem = nullptr;
  const TypeRecord* key = nullptr;
  uintptr_t len = 0;
  const FieldRecord* fields = nullptr;
  uint32_t num_fields = 0;
  uint32_t num_methods = 0;
  bool opaque = false;
  ValueOps value_ops;
  const StringOps* str_ops = nullptr;
  const rt::ListOps* lst_ops = nullptr;
  const rt::MapOps* mp_ops = nullptr;
  const rt::PointerOps* ptr_ops = nullptr;
  FormRecord forms[kNumForms];
  UnpackHook own_unpack;
  ValidateFn validate = nullptr;
  HeldFn held = nullptr;
  mutable std::atomic<const TypeRecord*> ptr_to{nullptr};
  // Build state (detail::kState*); complete descriptions only ever reach
  // other threads.
  std::atomic<uint8_t> state{0};
};

// A map description: a TypeRecord followed by what a C++ map adds.
struct MapTypeRecord : TypeRecord {
  const TypeRecord* MapKey = nullptr;   // same as Key()
  const TypeRecord* MapElem = nullptr;  // same as Elem()
  uint32_t KeySize = 0;
  uint32_t ElemSize = 0;
  // kMapIndirectElem is never set: a C++ map stores values in its nodes,
  // whose addresses stay fixed while the map is not modified.
  uint32_t MapFlags = 0;
  bool IndirectElem() const { return (MapFlags & kMapIndirectElem) != 0; }
  static constexpr uint32_t kMapIndirectElem = 0x2;
};

// The map part of a map description; null for other kinds.
inline const MapTypeRecord* AsMap(const TypeRecord* t) {
  return t && t->Kind() == Kind::kMap ? static_cast<const MapTypeRecord*>(t) : nullptr;
}

// Looks up `key` in an annotation text made of space-separated key:"value"
// pairs (e.g. `config:"period" json:"period,omitempty" hash:"ignore"`) and
// returns the unquoted value; absent when the key is not there or the text
// is malformed before it.
std::optional<std::string> TagLookup(std::string_view tag, std::string_view key);
// The same, giving "" when absent.
std::string TagGet(std::string_view tag, std::string_view key);

}  // namespace brisa::rt
