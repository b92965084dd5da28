// The encoder's machine-code back end: the entry that finds or compiles a
// type's generated encoder and runs it, the C++ call-outs generated code
// reaches through call stubs, and the back-end record the encoder binds by
// default (encoder.h; BRISA_ENCODER_USE_VM selects the interpreter).
//
// Generated encoders report errors by code: a call-out that fails leaves its
// error for the calling thread (one pending error per thread: nested
// encodings run on the caller's thread and pass it up unchanged) and
// returns kCodePending; the state stack's limit gives kCodeTooDeep.
//
// Thread safety: everything here may be used from any thread at once; the
// program cache compiles each type once.
#pragma once

#include <cstdint>

#include "brisa/internal/encoder/encoder.h"
#include "brisa/internal/encoder/vars/stack.h"
#include "brisa/internal/native/types/bytes.h"
#include "brisa/internal/rt/type.h"
#include "kit/result.h"

namespace brisa::x86 {

inline constexpr uint64_t kCodePending = 1;
inline constexpr uint64_t kCodeTooDeep = 2;

// The entry addresses of the call stubs of the call-outs (loaded once).
struct CallOuts {
  uintptr_t grow, str, quote, bin, f32, f64, number, eface, iface, recurse;
  uintptr_t is_nil, is_nil_p1, is_zero_map, map_iter, map_next, map_stop, map_key, marshal, trace;
  uintptr_t i64toa, u64toa;  // the native routines' stubs
};
kit::Result<const CallOuts*> Stubs();

// Appends the JSON text of the value at p of type vt (vt null: "null") with
// the type's generated encoder, compiled on first use (addressable: bit 63
// of opts). Partial output stays in buf on error.
kit::Error EncodeTypedPointer(types::Bytes* buf, const rt::TypeRecord* vt, const void* p, vars::Stack* sb,
                              uint64_t opts);

// The make routine of the program cache: an encoder program translated to
// machine code.
kit::Result<caching::Program> MakeEncoderX86(const rt::TypeRecord* vt, bool addressable);

// The back end: name "jit", ready when executable memory can be had.
const encoder::BackEnd& JitBackEnd();

}  // namespace brisa::x86
