// Typed decoding of the document-tree decoder: JSON text into a value of
// any described type.
//
// Decode parses the text into nodes (parser.h) and walks them with the
// decoder tree compiled for the target type (compiler.h). Trees are compiled
// once per type and kept in a process-wide cache for the life of the
// process; Pretouch compiles them ahead of the first decode.
//
// Thread safety: Decode and Pretouch may run on any number of threads at
// once. A target must not be decoded into by two threads at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/internal/decoder/consts/options.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/internal/rt/type.h"
#include "kit/errors.h"

namespace brisa::optdec {

// Decodes the one JSON value at text[*pos..] into *target.
//
// `ptr_type` is the description of a pointer type whose element is the
// target's type (for example rt::TypeOf<T*>(), or rt::TypeOf<T>()->PtrTo()),
// and `target` the address of the value to fill. A null ptr_type, a
// ptr_type that is not a pointer, or a null target gives an
// errors::InvalidUnmarshalError and touches nothing.
//
// Compile failures (an unsupported kind or map key) are returned before
// anything is parsed and leave *pos unchanged. Otherwise *pos advances past
// the bytes the parser consumed, on success and on failure alike (trailing
// text is the caller's business).
//
// Decoding does not stop at the first bad element: every field, element and
// entry is decoded and the first failure is returned, so a failed decode can
// leave the target partly written. Syntax and mismatch errors carry
// positions counted from the start of `text` and the whole text as their
// source. With consts::ValidateString, input that is not valid UTF-8 is
// decoded from a corrected copy; then *corrected (when given) receives the
// whole corrected text, which *pos and error positions refer to.
//
// Decoded strings are always owned copies; nothing in the target refers to
// `text` after the call.
kit::Error Decode(std::string_view text, int64_t* pos, consts::Options opts, const rt::TypeRecord* ptr_type,
                  void* target, std::string* corrected = nullptr);

// The syntax error Decode would give for text[start..] into a target of
// ptr_type's element, found by parsing alone: nothing is decoded and no
// type's own unmarshal form runs, and the parse keeps no native stack per
// level. None when the text parses (or cannot be taken at all). *end is
// where the parser stopped, which is where Decode leaves its position, or
// -1 when the text could not be taken. Positions and sources are as
// Decode's.
kit::Error SyntaxCheck(std::string_view text, int64_t start, consts::Options opts, const rt::TypeRecord* ptr_type,
                       int64_t* end);

// Typed convenience form of Decode.
template <class T>
kit::Error DecodeInto(std::string_view text, int64_t* pos, consts::Options opts, T* target,
                      std::string* corrected = nullptr) {
  return Decode(text, pos, opts, rt::TypeOf<T>()->PtrTo(), target, corrected);
}

// Knobs of one compilation.
struct CompileOptions {
  // Composite types nested deeper than this are compiled into their own
  // cache entry and reached through a recursive decoder.
  int64_t MaxInlineDepth = 3;
  // How many levels of nested composite types Pretouch compiles as entries
  // of their own after the type itself.
  int64_t RecursiveDepth = 1;
};
using CompileOption = std::function<void(CompileOptions*)>;

// Option functions for Pretouch.
CompileOption WithMaxInlineDepth(int64_t depth);
CompileOption WithRecursiveDepth(int64_t depth);

// Compiles the decoder of `type` (and, by RecursiveDepth, of the composite
// types inside it) into the cache ahead of use. Stops at the first type
// that fails to compile; types compiled before stay cached.
kit::Error Pretouch(const rt::TypeRecord* type, const std::vector<CompileOption>& opts = {});

}  // namespace brisa::optdec
