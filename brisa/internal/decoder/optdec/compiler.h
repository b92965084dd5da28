// The compiler of decoder trees: from a type description to the tree of
// decoder objects (decoders.h) that fills a value of that type, and the
// process-wide cache of compiled trees.
//
// A compiler serves one compilation on one thread. Composite types nested
// more than MaxInlineDepth deep, a type met again inside itself, and large
// records met after the first finished compilation become recursive
// decoders: they look their type's own tree up in the cache when first
// used, so a recursive type compiles to a finite tree.
//
// The objects made by a compilation belong to the compiler until the tree
// is published in the cache (Release); a failed compilation frees them.
// Published trees live for the life of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "brisa/internal/decoder/optdec/decode.h"
#include "brisa/internal/decoder/optdec/decoders.h"
#include "brisa/internal/rt/type.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace brisa::optdec {

// The process-wide defaults (MaxInlineDepth 3, RecursiveDepth 1).
CompileOptions DefaultCompileOptions();

// The cached tree of `t`, compiled (with the default options) on the first
// request. A failure is not cached: the next request compiles again. Safe
// from any thread; must not be called from inside a compilation.
kit::Result<const DecFunc*> FindOrCompile(const rt::TypeRecord* t);

// Whether the cache holds a tree for `t` (for tests and diagnostics).
bool IsCompiled(const rt::TypeRecord* t);

// The nesting limit of composite types within one compilation.
inline constexpr int64_t kMaxCompileDepth = 4096;

class Compiler {
 public:
  explicit Compiler(CompileOptions opts = DefaultCompileOptions()) : opts_(opts) {}
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // The tree of `t`; on failure the compiler keeps (and frees) what it made.
  kit::Result<const DecFunc*> CompileType(const rt::TypeRecord* t);

  // Hands the objects made so far over to the caller's cache: they are
  // never freed afterwards.
  void Release();

  // The composite types entered so far, in order of first entry.
  const std::vector<const rt::TypeRecord*>& Entered() const { return entered_; }

 private:
  class Scope;

  kit::Result<const DecFunc*> Compile(const rt::TypeRecord* t);
  kit::Result<const DecFunc*> CompileBasic(const rt::TypeRecord* t);
  kit::Result<const DecFunc*> CompilePtr(const rt::TypeRecord* t);
  kit::Result<const DecFunc*> CompileArray(const rt::TypeRecord* t);
  kit::Result<const DecFunc*> CompileSlice(const rt::TypeRecord* t);
  kit::Result<const DecFunc*> CompileInterface(const rt::TypeRecord* t);
  kit::Result<const DecFunc*> CompileMap(const rt::TypeRecord* t);
  kit::Result<const DecFunc*> CompileStruct(const rt::TypeRecord* t);
  kit::Result<const DecFunc*> CompileStructBody(const rt::TypeRecord* t);
  kit::Result<const DecFunc*> CompileFieldStringOption(const rt::TypeRecord* t);

  const DecFunc* Own(std::unique_ptr<DecFunc> d);

  CompileOptions opts_;
  std::unordered_map<const rt::TypeRecord*, bool> in_progress_;
  std::vector<const rt::TypeRecord*> entered_;
  int64_t depth_ = 0;
  int64_t finished_ = 0;
  bool named_ptr_ = false;
  std::vector<std::unique_ptr<DecFunc>> owned_;
};

}  // namespace brisa::optdec
