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
kit::Result<const decFunc*> findOrCompile(const rt::TypeRecord* t);

// Whether the cache holds a tree for `t` (for tests and diagnostics).
bool IsCompiled(const rt::TypeRecord* t);

// The nesting limit of composite types within one compilation.
inline constexpr int64_t kMaxCompileDepth = 4096;

class compiler {
 public:
  explicit compiler(CompileOptions opts = DefaultCompileOptions()) : opts_(opts) {}
  compiler(const compiler&) = delete;
  compiler& operator=(const compiler&) = delete;

  // The tree of `t`; on failure the compiler keeps (and frees) what it made.
  kit::Result<const decFunc*> compileType(const rt::TypeRecord* t);

  // Hands the objects made so far over to the caller's cache: they are
  // never freed afterwards.
  void Release();

  // The composite types entered so far, in order of first entry.
  const std::vector<const rt::TypeRecord*>& Entered() const { return entered_; }

 private:
  class Scope;

  kit::Result<const decFunc*> compile(const rt::TypeRecord* t);
  kit::Result<const decFunc*> compileBasic(const rt::TypeRecord* t);
  kit::Result<const decFunc*> compilePtr(const rt::TypeRecord* t);
  kit::Result<const decFunc*> compileArray(const rt::TypeRecord* t);
  kit::Result<const decFunc*> compileSlice(const rt::TypeRecord* t);
  kit::Result<const decFunc*> compileInterface(const rt::TypeRecord* t);
  kit::Result<const decFunc*> compileMap(const rt::TypeRecord* t);
  kit::Result<const decFunc*> compileStruct(const rt::TypeRecord* t);
  kit::Result<const decFunc*> compileStructBody(const rt::TypeRecord* t);
  kit::Result<const decFunc*> compileFieldStringOption(const rt::TypeRecord* t);

  const decFunc* own(std::unique_ptr<decFunc> d);

  CompileOptions opts_;
  std::unordered_map<const rt::TypeRecord*, bool> inProgress_;
  std::vector<const rt::TypeRecord*> entered_;
  int64_t depth_ = 0;
  int64_t finished_ = 0;
  bool namedPtr_ = false;
  std::vector<std::unique_ptr<decFunc>> owned_;
};

}  // namespace brisa::optdec
