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
#include <string_view>

#include "brisa/internal/encoder/ir/ir.h"
#include "brisa/internal/encoder/vars/program.h"
#include "brisa/internal/encoder/vars/stack.h"
#include "brisa/internal/native/types/bytes.h"
#include "brisa/internal/rt/any.h"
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

// Single instructions, shared with the machine-code back end so that both
// write the same bytes.
//
// Whether the pointer-like value at p is absent (`is_nil`) or empty
// (`is_nil_p1`), as ir/ir.h describes for the instruction's type operand.
bool IsNil(const ir::Instr& in, const char* p);
bool IsNilP1(const ir::Instr& in, const char* p);
// The std::string at p as a JSON string (`str`).
void QuoteString(types::Bytes* buf, const char* p);
// A float (`f32`, `f64`): "null" or the float error for NaN and infinities,
// by the option bits fv.
kit::Error Float(types::Bytes* buf, double v, bool f32, uint64_t fv);
// A number text (`number`): "0" when empty, else checked and copied.
kit::Error Number(types::Bytes* buf, std::string_view s);
// A dynamic value (`eface`): scalars are written; for the others *held is
// set to the held value, which the caller encodes with its type's program.
kit::Error Eface(types::Bytes* buf, const char* p, uint64_t fv, rt::AnyValue* held);

// Binds the routine that compiles programs for EncodeTypedPointer (the
// encoder does this once at start).
void SetCompiler(vars::MakeFn make);

}  // namespace brisa::vm
