// The machine-code decoder as the codec's default decoding back end
// (brisa/internal/decoder/api/decoder.h): MachineCodeBackEnd of decode.h
// ("jit", ready when generated code can run in the process), its syntax
// errors named as below.
//
// Syntax errors are named as the document-tree decoder names them.
// Generated code knows only that a byte was not what it needed ("invalid
// char"); the document-tree decoder's parser says what it expected there
// ("expect a `:`", "expect a json key", ...) and where it stopped, and it
// takes a few texts for malformed that generated code sees as values of
// the wrong type ("-0" for an unsigned integer). When a generated decoder
// ends with an error, the back end runs that parser alone over the text
// (optdec::SyntaxCheck: no value is decoded and no type's own unmarshal
// form runs again, and the parse needs no native stack per level) and
// reports its syntax error when it finds one, so both back ends report one
// set of syntax errors. Errors are the slow path: nothing is parsed twice
// on success.
//
// Thread safety: safe from any thread.
#pragma once

#include "brisa/internal/decoder/api/decoder.h"

namespace brisa::jitdec {

const api::BackEnd& JitBackEnd();

}  // namespace brisa::jitdec
