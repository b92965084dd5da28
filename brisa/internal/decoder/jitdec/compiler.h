// The machine-code decoder's compiler: turns a type description into the
// Program (program.h) that decodes one JSON value into a value of the type.
//
// Every structural choice of decoding is taken here: which opcode handles
// each kind, how JSON null and values of the wrong JSON type are treated
// (null leaves scalars, records and arrays as they are and empties
// pointers, maps, lists and dynamic values; a value of the wrong JSON type
// records a mismatch and is skipped), how record keys find their fields,
// how deep nested records are inlined before they become `recurse`
// instructions, and in which order a type's own UnmarshalJSON and
// UnmarshalText forms are preferred (through the address first, then by the
// value; JSON before text).
//
// Records nested MaxInlineDepth levels deep, records of 50 fields or more
// below the top level and records met once the program holds 100000
// instructions get a `recurse` instead of an inline body; so does a type met
// again inside its own code (recursive types). With RecursiveDepth > 0 the
// records cut off by the limits are collected in DeferredTypes(), for
// Pretouch to compile ahead.
//
// A Compiler serves one compilation on one thread and is then discarded.
// Compile never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "brisa/internal/decoder/jitdec/program.h"
#include "brisa/internal/decoder/optdec/decode.h"
#include "brisa/internal/rt/type.h"
#include "kit/result.h"

namespace brisa::jitdec {

// Nested records stop being inlined once a program holds this many
// instructions.
inline constexpr int64_t kMaxInlineInstrs = 100000;
// Records with this many fields or more get their own decoder below the
// top level.
inline constexpr size_t kMaxInlineFields = 50;

class Compiler {
 public:
  explicit Compiler(optdec::CompileOptions opts = {}) : opts_(opts) {}
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // The program of vt. Fails with the unsupported-type error
  // (errors::ErrorType naming the type: complex numbers, queues, functions,
  // raw addresses, map keys of other kinds than strings, numbers and
  // text-hooked types, which name the map type, descriptions without the
  // container operations their kind needs, and pointer descriptions whose
  // element chain comes back to itself), with "type nesting too deep" for
  // values nested 4096 levels deep (or deeper than the stack the caller runs
  // on holds), and with "int48 out of range" for an operand no real type
  // produces.
  kit::Result<Program> Compile(const rt::TypeRecord* vt);

  // The records cut off into `recurse` by the depth, size or length limits
  // (not those met again on their own path); empty when RecursiveDepth is 0.
  const std::unordered_set<const rt::TypeRecord*>& DeferredTypes() const { return deferred_; }

 private:
  class Path;

  void CompileOne(int64_t d, const rt::TypeRecord* t);
  bool CheckMarshaler(const rt::TypeRecord* t);
  void CompileOps(int64_t d, const rt::TypeRecord* t);
  void CompilePrimitive(Op op, const rt::TypeRecord* t = nullptr);
  void CompileString(const rt::TypeRecord* t);
  int64_t CheckIfSkip(const rt::TypeRecord* t, char c);
  void CompileInterface(const rt::TypeRecord* t);
  void CompilePtr(int64_t d, const rt::TypeRecord* t);
  void CompileArray(int64_t d, const rt::TypeRecord* t);
  void CompileSlice(int64_t d, const rt::TypeRecord* t);
  void CompileSliceBin(int64_t d, const rt::TypeRecord* t);
  void CompileSliceList(int64_t d, const rt::TypeRecord* t);
  void CompileSliceBody(int64_t d, const rt::TypeRecord* t);
  void CompileMap(int64_t d, const rt::TypeRecord* t);
  void CompileMapOp(int64_t d, const rt::TypeRecord* t, Op op);
  void CompileStruct(int64_t d, const rt::TypeRecord* t);
  void CompileStructBody(int64_t d, const rt::TypeRecord* t);
  void CompileStructFieldStr(int64_t d, const rt::TypeRecord* t);
  void CompileUnmarshalJson(const rt::TypeRecord* t);
  void CompileUnmarshalText(const rt::TypeRecord* t);
  void CompileUnmarshalTextPtr(const rt::TypeRecord* p);
  void CompileUnmarshalEnd(const rt::TypeRecord* t, int64_t i);

  optdec::CompileOptions opts_;
  Program p_;
  std::unordered_set<const rt::TypeRecord*> in_progress_;
  std::unordered_set<const rt::TypeRecord*> deferred_;
};

}  // namespace brisa::jitdec
