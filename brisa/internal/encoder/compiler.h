// The encoder's compiler: turns a type description into an ir::Program that
// writes the JSON text of one value of the type.
//
// All decisions about a type are taken here: which record fields, in which
// order, which are left out when empty, which are written inside strings,
// which types use their own JSON or text form, how lists, arrays, maps and
// pointers are framed. Record bodies are inlined up to MaxInlineDepth
// levels; deeper records, records of 50 fields or more below the top and
// types met again on their own compile path (recursive types) become
// `recurse` instructions, whose programs are found or compiled when a value
// first needs them.
//
// A Compiler is used for one compilation at a time (the program cache
// serialises compilations). Compile never throws.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brisa/internal/encoder/ir/ir.h"
#include "brisa/internal/rt/type.h"
#include "kit/result.h"

namespace brisa::encoder {

struct CompileOptions {
  int MaxInlineDepth = 3;
  int RecursiveDepth = 1;
};

// Record bodies stop being inlined once a program holds this many
// instructions.
inline constexpr int64_t kMaxInlineInstrs = 100000;
// Records with this many fields or more get their own program below the
// top level.
inline constexpr size_t kMaxInlineFields = 50;
// Deepest nesting within one program.
inline constexpr int kMaxNesting = 4095;

class Compiler {
 public:
  explicit Compiler(CompileOptions opts = {}) : opts_(opts) {}

  // The program of vt. `addressable`: the value is reached through a
  // pointer or list element, so forms offered only through the value's
  // address apply. Fails with "json: unsupported type: <name>" for complex
  // numbers, queues, functions, raw pointers, interfaces with methods,
  // records without description, unsupported map keys and omitempty on such
  // kinds; with "type nesting too deep" and "map key is nil" for types no
  // ordinary program can meet.
  kit::Result<ir::Program> Compile(const rt::TypeRecord* vt, bool addressable);

  // Record types given a `recurse` instead of an inline body, with the
  // addressable flag each was met with (for compiling them ahead).
  const std::unordered_map<const rt::TypeRecord*, bool>& Separate() const { return rec_; }

 private:
  void CompileOne(ir::Program* p, int sp, const rt::TypeRecord* vt, bool pv);
  void CompileRec(ir::Program* p, int sp, const rt::TypeRecord* vt, bool pv);
  void CompileOps(ir::Program* p, int sp, const rt::TypeRecord* vt);
  void CompileMarshaler(ir::Program* p, ir::Op op, const rt::TypeRecord* vt, rt::Form form);
  void CompileNilGuard(ir::Program* p, ir::Op null_op, const rt::TypeRecord* vt, int sp);
  void CompilePtrBody(ir::Program* p, int sp, const rt::TypeRecord* ptr);
  void CompileSliceBody(ir::Program* p, int sp, const rt::TypeRecord* list);
  void CompileArray(ir::Program* p, int sp, const rt::TypeRecord* vt);
  void CompileInterface(ir::Program* p, const rt::TypeRecord* vt);
  void CompileMapBody(ir::Program* p, int sp, const rt::TypeRecord* vt);
  void CompileMapBodyKey(ir::Program* p, const rt::TypeRecord* kt);
  void CompileStruct(ir::Program* p, int sp, const rt::TypeRecord* vt);
  void CompileStructBody(ir::Program* p, int sp, const rt::TypeRecord* vt);
  void CompileStructFieldZero(ir::Program* p, const rt::TypeRecord* vt, std::vector<int64_t>* skip);
  void CompileStructFieldStr(ir::Program* p, int sp, const rt::TypeRecord* vt);
  void Tag(int sp);

  CompileOptions opts_;
  bool pv_ = false;
  std::vector<const rt::TypeRecord*> path_;
  std::unordered_map<const rt::TypeRecord*, bool> rec_;
};

// s as JSON string text (the form of record keys).
std::string Quote(std::string_view s);

// A program's nil test of a pointer value at p: the branch instruction, with
// the pointer's type as operand when its form needs it (std::optional).
// Exposed for tests.
bool PointerNeedsType(const rt::TypeRecord* ptr);

}  // namespace brisa::encoder
