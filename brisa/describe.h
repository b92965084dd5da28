// Describing types for the codec and the configuration tree: the public
// header for code that declares records.
//
// Include this header (not the codec's internal headers) beside a record
// to describe it; it gives brisa::rt::TypeOf<T>(), the describing macros
// and the type-description records (brisa::rt::TypeRecord, FieldRecord,
// Kind and the container operations) that generic code such as the
// configuration unpacker walks.
//
// Mapping of C++ types to descriptions:
//   bool, int8_t..int64_t, uint8_t..uint64_t  scalar kinds, named "bool",
//                                             "int8".. "int64", "uint8".. "uint64"
//   char / signed char / unsigned char        int8, int8, uint8
//   long long / unsigned long long            int / uint (64-bit), "int" / "uint"
//   float, double                             float32, float64
//   std::complex<float>, std::complex<double> complex64, complex128
//   enums                                     their underlying integer kind
//                                             (describe them with
//                                             BRISA_DESCRIBE_AS to give a name)
//   std::string                               string
//   std::vector<T> (not bool)                 list "[]T"
//   std::array<T, N>                          array "[N]T"
//   std::map<K,V>, std::unordered_map<K,V>    map "map[K]V"
//   T*, std::optional<T>, std::unique_ptr<T>,
//   std::shared_ptr<T>                        pointer "*T"
//   void*                                     raw pointer
//   std::function<...>                        function "func"
//   brisa::Value                              interface with 0 methods, "interface {}"
//   brisa::Number                             string named "brisa.Number"
//   kit::Duration (std::chrono::nanoseconds)  int64 named "time.Duration"
//   described records                         record
// Any other type fails to compile with a static_assert naming the fix.
//
// Describing a record: one macro line per field, at namespace scope in the
// record's own namespace, right after the struct:
//
//   struct GetRule {
//     kit::Duration Period{std::chrono::seconds(30)};
//     bool EnableRetry = false;
//   };
//   BRISA_DESCRIBE_BEGIN(GetRule, "common.GetRule")
//     BRISA_FIELD(Period, R"(config:"period")")
//     BRISA_FIELD(EnableRetry, R"(config:"enable_retry")")
//   BRISA_DESCRIBE_END()
//
// BRISA_EMBED(Member, tag) marks an embedded record field; BRISA_PRIVATE_FIELD
// (Member) a non-exported one (the codec and the configuration skip it). The
// member itself must be accessible from namespace scope; a class that keeps
// described members private adds BRISA_DESCRIBE_FRIEND(Type) to its body.
//
// Custom descriptions (same place, own namespace):
//   BRISA_DESCRIBE_AS(ByteSize, Int64, "cfgtype.ByteSize")
//       a type with the layout of a scalar or of std::string, described as
//       that kind under its own name (checked at compile time);
//   BRISA_DESCRIBE_OPAQUE(C, "config.C")
//       a named record without fields, recognised by identity;
//   BRISA_DESCRIBE_INTERFACE(Type, "pkg.Name", methods)
//       an interface with methods; its layout is opaque to the codec. A
//       member `brisa::rt::AnyValue Held()` says what it holds (the pointer
//       type of the held value and the address of that pointer): JSON
//       other than null is decoded into the value that pointer points to.
//
// Hooks found at compile time on any class type T:
//   kit::Error Unpack(const A&)            -> OwnUnpack() {TypeOf<A>(), thunk}
//   kit::Error Validate() [const]          -> Validate()
//   kit::Result<std::string> MarshalJSON() const / non-const
//                                           -> Form::kMarshalJSON by value / by address
//   kit::Error UnmarshalJSON(std::string_view)  -> Form::kUnmarshalJSON by address
//   kit::Result<std::string> MarshalText() const / non-const, and
//   kit::Error UnmarshalText(std::string_view)  -> the text forms
// Unpack must not be overloaded (an overloaded Unpack is not seen).
#pragma once

#include "brisa/internal/rt/describe.h"  // IWYU pragma: export
#include "brisa/internal/rt/type.h"      // IWYU pragma: export
