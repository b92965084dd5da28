#include "brisa/internal/decoder/jitdec/driver.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "brisa/internal/decoder/jitdec/compiler.h"
#include "brisa/internal/encoder/vars/errors.h"
#include "brisa/internal/jit/bridge.h"

namespace brisa::jitdec {

namespace {

// The field-map registry: append only.
struct FrozenFields {
  std::mutex mu;
  std::vector<std::shared_ptr<caching::FieldMap>> maps;
};

FrozenFields& Frozen() {
  static auto* f = new FrozenFields;  // never freed: generated code outlives every static
  return *f;
}

}  // namespace

namespace {

// The cache entry of a type whose code could not be made.
const uintptr_t kNoCodeWord = 0;
const caching::Program kNoCode = &kNoCodeWord;

}  // namespace

kit::Result<Decoder> Driver::FindOrCompile(const rt::TypeRecord* vt) {
  if (caching::Program p = cache_.Get(vt)) {
    if (p == kNoCode) return Failure(vt);
    return Decoder(static_cast<const uintptr_t*>(p));
  }
  kit::Result<caching::Program> p =
      cache_.Compute(vt, [this](const rt::TypeRecord* t) -> kit::Result<caching::Program> {
        compiles_.fetch_add(1, std::memory_order_relaxed);
        kit::Result<Decoder> d = compile_(t);
        if (!d) {
          std::lock_guard<std::mutex> lock(failed_mu_);
          failed_.emplace(t, d.error());
          return kNoCode;
        }
        return static_cast<caching::Program>(d->Word());
      });
  if (!p) return p.error();
  if (*p == kNoCode) return Failure(vt);
  return Decoder(static_cast<const uintptr_t*>(*p));
}

bool Driver::NoCode(const rt::TypeRecord* vt) const { return cache_.Get(vt) == kNoCode; }

// Out of line: nested decodes run FindOrCompile at every level.
__attribute__((noinline)) kit::Error Driver::Failure(const rt::TypeRecord* vt) {
  std::lock_guard<std::mutex> lock(failed_mu_);
  auto it = failed_.find(vt);
  return it != failed_.end() ? it->second : kit::Errorf("brisa: no decoder for {}", vt->String());
}

Decoded Driver::DecodeTypedPointer(std::string_view text, int64_t pos, const rt::TypeRecord* vt, void* target,
                                   Stack* stack, uint64_t flags) {
  kit::Result<Decoder> d = FindOrCompile(vt);
  if (!d) return {0, d.error()};
  // The stack's limit is found once, for the check and for the call.
  const uintptr_t limit = jit::StackLimitHere();
  if (kit::Error err = EnsureStackBelow(limit, kDecodeStackReserve)) return {0, err};
  return RunDecoderWithLimit(*d, text, pos, target, stack, flags, limit);
}

Decoded RunDecoder(Decoder decoder, std::string_view text, int64_t pos, void* target, Stack* stack, uint64_t flags) {
  return RunDecoderWithLimit(decoder, text, pos, target, stack, flags, jit::StackLimitHere());
}

Decoded RunDecoderWithLimit(Decoder decoder, std::string_view text, int64_t pos, void* target, Stack* stack,
                            uint64_t flags, uintptr_t limit) {
  // This thread's register block: only the entry and the exit of a call
  // touch it, with no way to park in between, so a decode nested in this one
  // (recurse), or one of another pooled task while a hook of this one waits
  // (a pooled task keeps its thread), may use it meanwhile. It is not
  // cleared between calls: a decoder reads neither argument words 6 to 8
  // nor the float registers.
  thread_local jit::Regs t_regs;
  jit::Regs& regs = t_regs;
  regs.i[0] = reinterpret_cast<uintptr_t>(text.data());
  regs.i[1] = text.size();
  regs.i[2] = static_cast<uint64_t>(pos);
  regs.i[3] = reinterpret_cast<uintptr_t>(target);
  regs.i[4] = reinterpret_cast<uintptr_t>(stack);
  regs.i[5] = flags;
  kit::Error bridge = jit::CallWithLimit(decoder, &regs, limit);
  // Without a bridge nothing ran: the words are still the arguments.
  if (bridge && !jit::BridgeReady().ok()) return {pos, bridge};
  // The routine's own error is taken even when the bridge's wins, so that
  // its box is freed.
  kit::Error err = regs.i[1] == 0 ? kit::Error() : TakeError(regs.i[1], regs.i[2]);
  if (bridge) return {static_cast<int64_t>(regs.i[0]), bridge};
  return {static_cast<int64_t>(regs.i[0]), err, err && regs.i[1] == kKeptTypeWord};
}

kit::Error EnsureStack(size_t need) { return EnsureStackBelow(jit::StackLimitHere(), need); }

kit::Error EnsureStackBelow(uintptr_t limit, size_t need) {
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (limit != 0 && (here <= limit || here - limit < need)) return vars::ErrNestingTooDeep();
  return {};
}

Driver& TheDriver() {
  static auto* d = new Driver(&MakeDecoder);  // decoders live for the process
  return *d;
}

kit::Result<std::vector<const rt::TypeRecord*>> Driver::Pretouch(const rt::TypeRecord* vt,
                                                                 optdec::CompileOptions opts) {
  if (caching::Program got = cache_.Get(vt)) {
    if (got == kNoCode) return Failure(vt);
    return std::vector<const rt::TypeRecord*>{};
  }
  Compiler c(opts);
  bool built = false;
  kit::Result<caching::Program> p = cache_.Compute(vt, [&](const rt::TypeRecord* t) -> kit::Result<caching::Program> {
    compiles_.fetch_add(1, std::memory_order_relaxed);
    built = true;
    kit::Result<Decoder> d = MakeDecoderWith(c, t);
    if (!d) {
      std::lock_guard<std::mutex> lock(failed_mu_);
      failed_.emplace(t, d.error());
      return kNoCode;
    }
    return static_cast<caching::Program>(d->Word());
  });
  if (!p) return p.error();
  if (*p == kNoCode) return Failure(vt);
  if (!built) return std::vector<const rt::TypeRecord*>{};
  return std::vector<const rt::TypeRecord*>(c.DeferredTypes().begin(), c.DeferredTypes().end());
}

kit::Result<Decoder> MakeDecoder(const rt::TypeRecord* vt) {
  Compiler c;
  return MakeDecoderWith(c, vt);
}

kit::Result<Decoder> MakeDecoderWith(Compiler& c, const rt::TypeRecord* vt) {
  kit::Result<Program> p = c.Compile(vt);
  if (!p) return p.error();
  Assembler a(*p, std::string(vt->String()));
  kit::Result<loader::Function> f = a.LoadDecoder();
  if (!f) return f.error();
  for (const std::shared_ptr<caching::FieldMap>& fm : p->FieldMaps()) FreezeFields(fm);
  return *f;
}

kit::Result<Decoder> FindOrCompile(const rt::TypeRecord* vt) { return TheDriver().FindOrCompile(vt); }

Decoded DecodeTypedPointer(std::string_view text, int64_t pos, const rt::TypeRecord* vt, void* target, Stack* stack,
                           uint64_t flags) {
  return TheDriver().DecodeTypedPointer(text, pos, vt, target, stack, flags);
}

kit::Error DecodeJsonUnmarshaler(const rt::TypeRecord* t, void* target, std::string_view text) {
  return t->CallUnmarshal(rt::Form::kUnmarshalJSON, target, text);
}

kit::Error DecodeTextUnmarshaler(const rt::TypeRecord* t, void* target, std::string_view text) {
  return t->CallUnmarshal(rt::Form::kUnmarshalText, target, text);
}

const caching::FieldMap* FreezeFields(std::shared_ptr<caching::FieldMap> fm) {
  FrozenFields& f = Frozen();
  const caching::FieldMap* raw = fm.get();
  std::lock_guard<std::mutex> lock(f.mu);
  f.maps.push_back(std::move(fm));
  return raw;
}

bool MapFast(const rt::TypeRecord* mt) { return mt->Elem()->Size <= kMapFastMax; }

}  // namespace brisa::jitdec
