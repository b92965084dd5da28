// The machine-code decoder's driver: finds the compiled decoder of a type
// without locks, or compiles it once, and runs it.
//
// A type's decoder is compiled on first use (Compiler, then Assembler) and
// kept in the decoder's own caching::ProgramCache for the life of the
// process; compiled code is never unloaded. Lookups take no lock and
// allocate nothing. A miss compiles under the cache's one lock, so a type
// met by several threads at once is compiled once and the others use it. A
// type whose code cannot be made (a kind the decoder does not take, or code
// memory refused) is cached as such with its error: it is not compiled
// again, and the back end serves it with the document-tree decoder
// (backend.h).
//
// Generated code refers to the field maps of its records by address; the
// field-map registry (FreezeFields) keeps every map that some code uses for
// the life of the process.
//
// Thread safety: every function may be called from any thread; a Stack
// belongs to one decode at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brisa/internal/caching/field_map.h"
#include "brisa/internal/caching/program_cache.h"
#include "brisa/internal/decoder/jitdec/frame.h"
#include "brisa/internal/decoder/optdec/decode.h"
#include "brisa/internal/rt/type.h"
#include "brisa/loader/loader.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace brisa::jitdec {

class Compiler;

// A loaded typed decoder (frame.h gives its registers).
using Decoder = loader::Function;

// Where a decode ended and its error (none on success).
struct Decoded {
  int64_t pos = 0;
  kit::Error err;
  // err is one the decoder kept while it read the value to its end (a
  // mismatch, an own form's failure, an unknown field): a decode around
  // this one goes on after the value.
  bool kept = false;
};

// The stack the error, string and container call-outs may use below their
// stubs (an insert into a map, a string copy, an error's message).
inline constexpr uint64_t kCallOutRoom = 8 << 10;
// The free stack a call into a decoder needs above the task's limit: the
// routine's frame and one stub's, and a call-out's room, so that a decode
// that cannot make even one call fails before it starts.
inline constexpr size_t kDecodeStackReserve = kCallOutRoom + 1024;

class Driver {
 public:
  using CompileFn = kit::Result<Decoder> (*)(const rt::TypeRecord* vt);

  // A driver compiling with compile into a cache of `slots` slots.
  explicit Driver(CompileFn compile, uint32_t slots = 4096) : cache_(slots), compile_(compile) {}
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  kit::Result<Decoder> FindOrCompile(const rt::TypeRecord* vt);
  // Whether vt's code could not be made (see above); no lock is taken.
  bool NoCode(const rt::TypeRecord* vt) const;

  // Compiles vt's decoder with opts into the cache unless some decoder of
  // vt is there already; the records its program cut off (none when it was
  // cached, or another task compiled it meanwhile).
  kit::Result<std::vector<const rt::TypeRecord*>> Pretouch(const rt::TypeRecord* vt, optdec::CompileOptions opts);

  // Runs vt's decoder on text from pos into target, with the work area
  // stack and the option bits flags. A type that does not compile gives
  // position 0 and its error without running anything; so does a stack with
  // less than kDecodeStackReserve bytes left (the nesting error).
  Decoded DecodeTypedPointer(std::string_view text, int64_t pos, const rt::TypeRecord* vt, void* target, Stack* stack,
                             uint64_t flags);

  const caching::ProgramCache& Cache() const { return cache_; }
  // How many compiles ran, failed ones included.
  uint64_t Compiles() const { return compiles_.load(std::memory_order_relaxed); }

 private:
  // The error of a type cached as having no code.
  kit::Error Failure(const rt::TypeRecord* vt);

  caching::ProgramCache cache_;
  CompileFn compile_;
  std::atomic<uint64_t> compiles_{0};
  std::mutex failed_mu_;
  std::unordered_map<const rt::TypeRecord*, kit::Error> failed_;
};

// The process-wide driver, compiling with MakeDecoder.
Driver& TheDriver();

// The compile step: vt's program (default compile options), assembled and
// loaded as "decode_" + vt's name. The program's field maps are frozen.
kit::Result<Decoder> MakeDecoder(const rt::TypeRecord* vt);
// The same with the compiler given.
kit::Result<Decoder> MakeDecoderWith(Compiler& c, const rt::TypeRecord* vt);

// TheDriver()'s FindOrCompile and DecodeTypedPointer.
kit::Result<Decoder> FindOrCompile(const rt::TypeRecord* vt);
Decoded DecodeTypedPointer(std::string_view text, int64_t pos, const rt::TypeRecord* vt, void* target, Stack* stack,
                           uint64_t flags);

// Runs decoder on text from pos (generated code's own nested calls, tests).
// The nesting error when the stack ran short on the way.
Decoded RunDecoder(Decoder decoder, std::string_view text, int64_t pos, void* target, Stack* stack, uint64_t flags);
// The same with the stack limit the code runs with (jit::StackLimitHere).
Decoded RunDecoderWithLimit(Decoder decoder, std::string_view text, int64_t pos, void* target, Stack* stack,
                            uint64_t flags, uintptr_t limit);

// The nesting error when the current task has less than need bytes of
// stack above the limit that generated code runs with.
kit::Error EnsureStack(size_t need);
kit::Error EnsureStackBelow(uintptr_t limit, size_t need);

// Hands one JSON value (DecodeJsonUnmarshaler) or the unquoted contents of
// one JSON string (DecodeTextUnmarshaler) to the target's own unmarshal
// form. The form sees the caller's bytes, not a copy: valid as long as the
// input. A type without the form gives its error.
kit::Error DecodeJsonUnmarshaler(const rt::TypeRecord* t, void* target, std::string_view text);
kit::Error DecodeTextUnmarshaler(const rt::TypeRecord* t, void* target, std::string_view text);

// Keeps fm alive for the life of the process and returns it.
const caching::FieldMap* FreezeFields(std::shared_ptr<caching::FieldMap> fm);

// Whether inserts into a map of type mt may use the fast insertion: its
// value type takes at most kMapFastMax bytes.
inline constexpr uintptr_t kMapFastMax = 128;
bool MapFast(const rt::TypeRecord* mt);

}  // namespace brisa::jitdec
