/*
 * Runs a type's machine-code encoder, building it on the first request and keeping it in a
 * process-wide cache. Encode notes the state stack's depth and goes through EncodeTypedPointer to
 * Nested, which looks up the program, calls it with its arguments in registers and turns the
 * returned code back into an error. Generated code reaches C++ through the Co functions, whose
 * stubs have to exist before a program is assembled. Their failures travel through the thread's
 * pending slot, and dynamic or recursive values re-enter Nested on the same stack. A type whose
 * program cannot be made goes to the interpreter.
 */
#include "brisa/internal/encoder/x86/backend.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/internal/base64/base64.h"
#include "brisa/internal/caching/program_cache.h"
#include "brisa/internal/encoder/alg/alg.h"
#include "brisa/internal/encoder/alg/mapiter.h"
#include "brisa/internal/encoder/compiler.h"
#include "brisa/internal/encoder/options.h"
#include "brisa/internal/encoder/vars/env.h"
#include "brisa/internal/encoder/vars/errors.h"
#include "brisa/internal/encoder/vars/program.h"
#include "brisa/internal/encoder/vm/vm.h"
#include "brisa/internal/encoder/x86/assembler.h"
#include "brisa/internal/jit/bridge.h"
#include "brisa/internal/jit/natives.h"
#include "brisa/internal/rt/any.h"
#include "brisa/internal/rt/layout.h"
#include "brisa/loader/wrap.h"
#include "kit/tasks.h"

namespace brisa::x86 {

using types::Bytes;

namespace {

// ---- Call-outs ----
//
// Each is noexcept and reports failure by its result: the error waits for
// the thread's generated encoder to return (Take).

thread_local kit::Error pending;

// The slot holds one error, so a second Fail before Take replaces the first.
uint64_t Fail(kit::Error err) {
  pending = std::move(err);
  return kCodePending;
}

uint64_t OutOfMemory() { return Fail(kit::Error::New("brisa: out of memory while encoding")); }

kit::Error Take() {
  kit::Error err = std::move(pending);
  // Reset explicitly, so that the slot is empty whatever state the move left it in.
  pending = kit::Error();
  return err;
}

// Runs fn (a kit::Error producer) with allocation failures turned into the
// out-of-memory error and any other exception into an error.
template <class Fn>
uint64_t Guard(Fn&& fn) noexcept {
  try {
    kit::Error err = fn();
    // An empty error maps to 0, so success leaves the pending slot untouched.
    return err ? Fail(std::move(err)) : 0;
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  } catch (const std::exception& e) {
    // Nothing may unwind through generated code.
    return Fail(kit::Errorf("brisa: encoding failed: {}", e.what()));
  } catch (...) {
    return Fail(kit::Error::New("brisa: encoding failed"));
  }
}

std::string_view StringAt(const char* p) {
  const char* d;
  size_t n;
  // The pointer and the size are read by their byte offsets, so the view borrows the string's
  // bytes and holds only while the string at p stays unchanged.
  std::memcpy(&d, p + rt::kStringDataOffset, sizeof d);
  std::memcpy(&n, p + rt::kStringSizeOffset, sizeof n);
  return {d, n};
}

uint64_t CoGrow(Bytes* buf, int64_t need) noexcept {
  return Guard([&] {
    // need is the total length wanted, while Reserve is given the room beyond len: with len 100
    // and need 164 it is asked for 64.
    buf->Reserve(need - buf->len);
    return kit::Error();
  });
}

uint64_t CoStr(Bytes* buf, const char* p) noexcept {
  return Guard([&] {
    vm::QuoteString(buf, p);
    return kit::Error();
  });
}

uint64_t CoQuote(Bytes* buf, const char* p) noexcept {
  return Guard([&] {
    alg::Quote(buf, StringAt(p), true);
    return kit::Error();
  });
}

uint64_t CoBin(Bytes* buf, const char* p) noexcept {
  return Guard([&] {
    const char* b;
    const char* e;
    std::memcpy(&b, p + rt::kVectorBeginOffset, sizeof b);
    std::memcpy(&e, p + rt::kVectorEndOffset, sizeof e);
    // The length is end minus begin, so an empty vector yields zero bytes even when both pointers
    // are null.
    base64::EncodeBase64(buf, std::string_view(b, static_cast<size_t>(e - b)));
    return kit::Error();
  });
}

uint64_t CoF32(Bytes* buf, const char* p, uint64_t opts) noexcept {
  return Guard([&] {
    float v;
    std::memcpy(&v, p, sizeof v);
    return vm::Float(buf, v, true, opts);
  });
}

uint64_t CoF64(Bytes* buf, const char* p, uint64_t opts) noexcept {
  return Guard([&] {
    double v;
    std::memcpy(&v, p, sizeof v);
    return vm::Float(buf, v, false, opts);
  });
}

uint64_t CoNumber(Bytes* buf, const char* p) noexcept {
  return Guard([&] { return vm::Number(buf, StringAt(p)); });
}

kit::Error Nested(Bytes* buf, const rt::TypeRecord* vt, const void* p, vars::Stack* sb, uint64_t opts);

uint64_t CoEface(Bytes* buf, const char* p, vars::Stack* sb, uint64_t opts) noexcept {
  return Guard([&] {
    rt::AnyValue held;
    kit::Error err = vm::Eface(buf, p, opts, &held);
    // A type in held means the value is still to be encoded, so it goes on to the encoder of that
    // dynamic type. Without one, Eface's own result is the outcome.
    if (err || held.Type == nullptr) return err;
    return Nested(buf, held.Type, held.Value, sb, opts);
  });
}

uint64_t CoIface(Bytes* /*buf*/, const rt::TypeRecord* vt) noexcept {
  return Guard([&] { return vars::ErrorUnsupportedType(vt); });
}

uint64_t CoRecurse(Bytes* buf, const rt::TypeRecord* vt, const void* p, vars::Stack* sb, uint64_t opts) noexcept {
  return Guard([&] { return Nested(buf, vt, p, sb, opts); });
}

// The result is an answer, not an error code: 1 means nil here, although kCodePending has the same
// value. The same holds for the next two call-outs.
uint64_t CoIsNil(const ir::Instr* in, const char* p) noexcept { return vm::IsNil(*in, p) ? 1 : 0; }

uint64_t CoIsNilP1(const ir::Instr* in, const char* p) noexcept { return vm::IsNilP1(*in, p) ? 1 : 0; }

uint64_t CoIsZeroMap(const ir::Instr* in, const char* p) noexcept { return in->Vr()->map_ops()->size(p) == 0 ? 1 : 0; }

// Returns the iterator instead of a code, so Guard's result is dropped. On failure the error is
// already in the pending slot and the null result is the only sign of it.
alg::MapIterator* CoMapIter(const rt::TypeRecord* mt, const void* p, uint64_t opts) noexcept {
  alg::MapIterator* it = nullptr;
  Guard([&] {
    kit::Result<alg::MapIterator*> r = alg::IteratorStart(mt, p, opts);
    if (!r) return r.error();
    it = *r;
    return kit::Error();
  });
  return it;
}

uint64_t CoMapNext(alg::MapIterator* it) noexcept {
  alg::IteratorNext(it);
  return 0;
}

uint64_t CoMapStop(alg::MapIterator* it) noexcept {
  alg::IteratorStop(it);
  return 0;
}

uint64_t CoMapKey(Bytes* buf, const alg::MapPair* pair) noexcept {
  return Guard([&] {
    alg::Quote(buf, pair->Key(), false);
    return kit::Error();
  });
}

uint64_t CoMarshal(Bytes* buf, const ir::Instr* in, const void* p, uint64_t opts) noexcept {
  return Guard([&] {
    const rt::TypeRecord* vt = in->Vtab().vt;
    // The pointer forms get the address of a pointer to the value.
    const void* ptr = p;
    // The opcode picks the JSON or the text hook. An opcode other than the three named takes the
    // text route with the address of the pointer.
    switch (in->o) {
      case ir::Op::kMarshal:
        return alg::EncodeJsonMarshaler(buf, vt, p, opts);
      case ir::Op::kMarshalP:
        return alg::EncodeJsonMarshaler(buf, vt, &ptr, opts);
      case ir::Op::kMarshalText:
        return alg::EncodeTextMarshaler(buf, vt, p, opts);
      default:
        return alg::EncodeTextMarshaler(buf, vt, &ptr, opts);
    }
  });
}

std::mutex print_mu;

// Prints one line per call; for i 0, op 7 and next 30 it reads "0  Intrs  7 i32 next:  30 is_nil".
// The names are views without a promised terminator, hence the explicit lengths, and the lock
// keeps lines of different threads apart.
uint64_t CoTrace(int64_t i, int64_t op, int64_t next) noexcept {
  const std::string_view a = ir::OpName(static_cast<uint8_t>(op));
  const std::string_view b = ir::OpName(static_cast<uint8_t>(next));
  std::lock_guard<std::mutex> lock(print_mu);
  std::fprintf(stderr, "%lld  Intrs  %lld %.*s next:  %lld %.*s\n", static_cast<long long>(i),
               static_cast<long long>(op), static_cast<int>(a.size()), a.data(), static_cast<long long>(next),
               static_cast<int>(b.size()), b.data());
  return 0;
}

// C++ frames of a call-out, nested encodings included, stay within this
// much stack; the call stubs refuse a call that would go deeper than the
// bridge's limit.
constexpr uint64_t kCallOutStack = 16 << 10;

// Collects one function record and one stub record per call-out, has the loader wrap them in a
// single batch, then copies the entry addresses into the table.
kit::Result<const CallOuts*> MakeStubs() {
  kit::Result<const jit::NativeStubs*> natives = jit::Natives();
  if (!natives) return natives.error();
  auto* co = new CallOuts{};  // read by generated code for the life of the process
  co->i64toa = (*natives)->i64toa.Entry();
  co->u64toa = (*natives)->u64toa.Entry();
  std::vector<loader::NativeFunc> funcs;
  std::vector<loader::NativeStub> stubs;
  std::deque<std::pair<loader::Function, uintptr_t*>> out;  // stable addresses
  const auto add = [&](const char* name, auto fn, uintptr_t* entry) {
    funcs.push_back(loader::NativeFunc{name, reinterpret_cast<uintptr_t>(fn), kCallOutStack});
    // The stub below keeps a pointer to this Function. Appending to a deque leaves references to
    // earlier elements valid, where a growing vector would move them and leave the pointers
    // dangling.
    out.emplace_back(loader::Function(), entry);
    // The signature comes from the C++ function's own type, so a change to a call-out's parameters
    // changes its stub, and the code emitted for the call has to follow.
    stubs.push_back(loader::NativeStub{name, nullptr, &out.back().first, loader::Signature::Of<decltype(fn)>()});
  };
  add("encoder_grow", &CoGrow, &co->grow);
  add("encoder_str", &CoStr, &co->str);
  add("encoder_quote", &CoQuote, &co->quote);
  add("encoder_bin", &CoBin, &co->bin);
  add("encoder_f32", &CoF32, &co->f32);
  add("encoder_f64", &CoF64, &co->f64);
  add("encoder_number", &CoNumber, &co->number);
  add("encoder_eface", &CoEface, &co->eface);
  add("encoder_iface", &CoIface, &co->iface);
  add("encoder_recurse", &CoRecurse, &co->recurse);
  add("encoder_is_nil", &CoIsNil, &co->is_nil);
  add("encoder_is_nil_p1", &CoIsNilP1, &co->is_nil_p1);
  add("encoder_is_zero_map", &CoIsZeroMap, &co->is_zero_map);
  add("encoder_map_iter", &CoMapIter, &co->map_iter);
  add("encoder_map_next", &CoMapNext, &co->map_next);
  add("encoder_map_stop", &CoMapStop, &co->map_stop);
  add("encoder_map_key", &CoMapKey, &co->map_key);
  add("encoder_marshal", &CoMarshal, &co->marshal);
  add("encoder_trace", &CoTrace, &co->trace);
  kit::Error err = loader::WrapNative(funcs, stubs, "brisa.encoder", "brisa/encoder/x86");
  if (err) return err;
  // The Functions are filled in by WrapNative, so their entries can be read only after it has
  // succeeded.
  for (const auto& [f, entry] : out) *entry = f.Entry();
  return static_cast<const CallOuts*>(co);
}

// One generated encoder; its program stays alive for the call-outs that
// read its instructions.
struct JitProgram {
  ir::Program prog;
  loader::Function fn;
};

// Held by pointer so that no destructor runs at process exit, when another thread may still be
// encoding.
caching::ProgramCache& JitCache() {
  static auto* c = new caching::ProgramCache(4096);  // programs live for the process
  return *c;
}

// The cache entry of a type whose encoder could not be made (code memory
// refused, say): the interpreter encodes it for the life of the process,
// and its compile is not tried again.
const char kNoCodeByte = 0;
// Only the address matters: it differs from null, which means "not cached", and from every
// JitProgram. It has to be compared before the entry is cast to JitProgram.
const caching::Program kNoCode = &kNoCodeByte;

kit::Error Interpreted(Bytes* buf, const rt::TypeRecord* vt, const void* p, vars::Stack* sb, uint64_t opts) {
  static std::once_flag bound;
  // The interpreter needs its compiler bound before its first run, and a process that uses only
  // generated code may not have bound it yet.
  std::call_once(bound, [] { vm::SetCompiler(&encoder::MakeEncoderVM); });
  return vm::EncodeTypedPointer(buf, vt, p, sb, opts);
}

// Encodes with the generated encoder; errors other than the stack's are
// left pending for the caller.
kit::Error Nested(Bytes* buf, const rt::TypeRecord* vt, const void* p, vars::Stack* sb, uint64_t opts) {
  if (vt == nullptr) {
    buf->Append("null", 4);
    return {};
  }
  caching::Program prog = JitCache().Get(vt);
  if (prog == nullptr) {
    const bool addressable = (opts & encoder::PointerMark) != 0;
    kit::Result<caching::Program> r = JitCache().Compute(vt, [addressable](const rt::TypeRecord* t) {
      // A failed make is swapped for the marker and its error dropped, so the cache gets an entry
      // either way and the interpreter decides what the caller sees.
      kit::Result<caching::Program> made = MakeEncoderX86(t, addressable);
      return made ? made : kit::Result<caching::Program>(kNoCode);
    });
    if (!r) return r.error();
    prog = *r;
  }
  if (prog == kNoCode) return Interpreted(buf, vt, p, sb, opts);
  // Nested encoders run on this task's stack: refuse before it runs out.
  if (kit::StackLeft() < jit::kStackMargin + kCallOutStack) return vars::ErrNestingTooDeep();
  // Registers 0 to 3 carry buf, p, sb and opts in the order the generated encoder expects.
  // Register 0 also brings back the result code, overwriting buf.
  jit::Regs regs;
  regs.i[0] = reinterpret_cast<uintptr_t>(buf);
  regs.i[1] = reinterpret_cast<uintptr_t>(p);
  regs.i[2] = reinterpret_cast<uintptr_t>(sb);
  regs.i[3] = opts;
  kit::Error err = jit::Call(static_cast<const JitProgram*>(prog)->fn, &regs);
  if (err) return err;
  switch (regs.i[0]) {
    case 0:
      return {};
    case kCodePending:
      return Take();
    // Takes kCodeTooDeep, and any other nonzero code with it.
    default:
      return vars::ErrNestingTooDeep();
  }
}

// Gives back the map iterators that the states above sp0 still hold.
void ReleaseIterators(vars::Stack* sb, uint64_t sp0) {
  std::vector<alg::MapIterator*> held;
  // sp is an offset in bytes, so dividing by the state size gives the index of the first state
  // pushed since then. States below it belong to the caller and keep their iterators.
  for (uint64_t i = sp0 / vars::kStateSize; i < sb->Depth(); ++i) {
    if (sb->sb[i].q != nullptr) held.push_back(sb->sb[i].q);
  }
  // Several states can hold the same iterator. Sorting brings equal pointers together so that
  // unique can drop the repeats, and each iterator is stopped once.
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  for (alg::MapIterator* it : held) alg::IteratorStop(it);
}

kit::Error Encode(Bytes* buf, const rt::TypeRecord* vt, const void* p, vars::Stack* sb, uint64_t opts) {
  // Taken before the run, because a failed encoder leaves its states on the stack and only this
  // mark tells them from the caller's.
  const uint64_t sp0 = sb->sp;
  kit::Error err = EncodeTypedPointer(buf, vt, p, sb, opts);
  if (err) ReleaseIterators(sb, sp0);
  return err;
}

// An empty error means ready. Making the stubs here brings a loader failure out before the first
// encoding.
kit::Error Ready() {
  if (kit::Error err = jit::Ready()) return err;
  kit::Result<const CallOuts*> s = Stubs();
  return s ? kit::Error() : s.error();
}

}  // namespace

// The outcome is computed once and kept, failure included: after a failed attempt each later call
// returns the same error.
kit::Result<const CallOuts*> Stubs() {
  static std::once_flag once;
  static kit::Result<const CallOuts*>* made = nullptr;
  std::call_once(once, [] { made = new kit::Result<const CallOuts*>(MakeStubs()); });
  return *made;
}

kit::Error EncodeTypedPointer(Bytes* buf, const rt::TypeRecord* vt, const void* p, vars::Stack* sb, uint64_t opts) {
  kit::Error err = Nested(buf, vt, p, sb, opts);
  // Clears the slot on every path, so that an error left by a run that ended with another code
  // does not stay behind on the thread.
  pending = kit::Error();
  return err;
}

// Compiles the type to an instruction program, then assembles that into machine code. The stubs
// are requested first, so without them no compile is spent.
kit::Result<caching::Program> MakeEncoderX86(const rt::TypeRecord* vt, bool addressable) {
  kit::Result<const CallOuts*> stubs = Stubs();
  if (!stubs) return stubs.error();
  encoder::Compiler c;
  kit::Result<ir::Program> r = c.Compile(vt, addressable);
  if (!r) return r.error();
  auto jp = std::make_unique<JitProgram>();
  // The program has to reach its final place before assembly, since the assembler gets its address
  // and call-outs later read instructions from it.
  jp->prog = std::move(*r);
  // The loaded copy outlives the assembler.
  Assembler a(&jp->prog, std::string(vt->name), vars::SyncGC());
  kit::Result<loader::Function> fn = a.Load();
  if (!fn) return fn.error();
  jp->fn = *fn;
  // Ownership passes to the caller as an untyped pointer; until here an early return frees the
  // record.
  return static_cast<caching::Program>(jp.release());
}

const encoder::BackEnd& JitBackEnd() {
  // Carries the address of the same cache that Nested uses, so a holder of this record sees the
  // programs compiled by ordinary encodings.
  static const encoder::BackEnd be{"jit", &Encode, &MakeEncoderX86, &Ready, &JitCache()};
  return be;
}

}  // namespace brisa::x86
