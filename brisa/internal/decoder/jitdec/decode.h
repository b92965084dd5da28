// The machine-code decoder's entry points, in the form of the codec's
// decoding back ends (brisa/internal/decoder/api/decoder.h): Decode runs a
// type's generated decoder (compiled on first use), Pretouch compiles the
// decoders of a type and of the records its program cut off ahead of use.
//
// Each running decode has a work area (Stack, frame.h) of its own, taken
// from a process-wide pool and given back with its decoder stack empty.
//
// Thread safety: Decode and Pretouch may run on any number of threads at
// once; a target must not be decoded into by two threads at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/internal/decoder/api/decoder.h"
#include "brisa/internal/decoder/consts/options.h"
#include "brisa/internal/decoder/jitdec/frame.h"
#include "brisa/internal/decoder/optdec/decode.h"
#include "brisa/internal/rt/type.h"
#include "kit/errors.h"

namespace brisa::jitdec {

// Decodes the value at (*text)[*pos..] into target and moves *pos to where
// decoding ended (0 when the type does not compile). A target without a
// type, with a null address or of a type that is no pointer is refused
// ("json: Unmarshal(nil)", "json: Unmarshal(nil T)", "json:
// Unmarshal(non-pointer T)") without touching *pos. With
// consts::ValidateString, a text that is not valid UTF-8 is decoded from a
// copy in *owner with every bad byte replaced by U+FFFD, and *text then
// points at the copy, which *pos and error positions refer to.
kit::Error Decode(std::string_view* text, std::string* owner, int64_t* pos, consts::Options opts, api::Target target);

// Compiles type's decoder (and, RecursiveDepth levels deep, those of the
// records its program reaches through `recurse`) unless cached. Stops at the
// first type that fails; nothing is cached for it.
kit::Error Pretouch(const rt::TypeRecord* type, const std::vector<optdec::CompileOption>& opts = {});

// Whether this decoder can run in the process: the machine code's own
// check (jit::Ready), and its call-out stubs and the generic value decoder
// load.
kit::Error Ready();

// This decoder as a back end of the codec (its ready check is Ready).
const api::BackEnd& MachineCodeBackEnd();

// The work-area pool: Take gives an area no other decode holds (a new
// zeroed one when none is idle), Give takes it back.
Stack* TakeStack();
void GiveStack(Stack* s);

}  // namespace brisa::jitdec
