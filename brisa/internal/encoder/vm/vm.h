// The encoder's interpreter: runs an ir::Program over one value and appends
// the value's JSON text to an output buffer. It is the encoder's back end
// when BRISA_ENCODER_USE_VM is set, and until a machine-code back end is
// bound; ir/ir.h describes what each instruction does.
//
// An execution belongs to one thread; it shares the program cache (read
// without locks) and the map-iterator pool with others. The programs of
// nested values (recursive and separately compiled types, the content of a
// dynamic value) run in the same interpreter loop rather than in nested
// native calls, and share the encoding's state stack: nesting is bounded by
// its 4096 states, never by the thread's native stack.
#pragma once

#include <cstdint>

#include "brisa/internal/encoder/ir/ir.h"
#include "brisa/internal/encoder/vars/program.h"
#include "brisa/internal/encoder/vars/stack.h"
#include "brisa/internal/native/types/bytes.h"
#include "brisa/internal/rt/type.h"
#include "kit/errors.h"

namespace brisa::vm {

// Appends the JSON text of the value at address `p` of type vt (null vt:
// "null"). The type's program comes from the encoder's cache, compiled on
// first use with addressable = bit 63 of opts. On error the buffer holds an
// unspecified prefix of the text.
kit::Error EncodeTypedPointer(types::Bytes* buf, const rt::TypeRecord* vt, const void* p, vars::Stack* sb,
                              uint64_t opts);

// Runs prog over the value at p.
kit::Error Execute(types::Bytes* buf, const void* p, vars::Stack* sb, uint64_t opts, const ir::Program* prog);

// Binds the routine that compiles programs for EncodeTypedPointer (the
// encoder does this once at start).
void SetCompiler(vars::MakeFn make);

}  // namespace brisa::vm
