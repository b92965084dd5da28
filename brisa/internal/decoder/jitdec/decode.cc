#include "brisa/internal/decoder/jitdec/decode.h"

#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/jitdec/callouts.h"
#include "brisa/internal/decoder/jitdec/containers.h"
#include "brisa/internal/decoder/jitdec/driver.h"
#include "brisa/internal/decoder/jitdec/value_decoder.h"
#include "brisa/internal/decoder/jitdec/values.h"
#include "brisa/internal/jit/natives.h"
#include "brisa/utf8/utf8.h"

namespace brisa::jitdec {

namespace {

// Idle work areas (99120 bytes each) beyond this many are freed.
constexpr size_t kMaxIdleStacks = 64;

struct StackPool {
  std::mutex mu;
  std::vector<std::unique_ptr<Stack>> idle;
};

StackPool& Pool() {
  static auto* p = new StackPool;  // used until the process ends
  return *p;
}

// The area this thread used last: taken and given back without the
// pool's lock. A decode runs on one thread from start to end.
thread_local std::unique_ptr<Stack> t_last;

}  // namespace

Stack* TakeStack() {
  if (t_last) return t_last.release();
  StackPool& p = Pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.idle.empty()) {
      Stack* s = p.idle.back().release();
      p.idle.pop_back();
      return s;
    }
  }
  return new Stack();
}

void GiveStack(Stack* s) {
  s->sp = 0;
  s->lists.clear();
  std::unique_ptr<Stack> owned(s);
  if (!t_last) {
    t_last = std::move(owned);
    return;
  }
  StackPool& p = Pool();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.idle.size() < kMaxIdleStacks) p.idle.push_back(std::move(owned));
}

kit::Error Decode(std::string_view* text, std::string* owner, int64_t* pos, consts::Options opts, api::Target target) {
  if ((opts & consts::ValidateString) != 0 && !utf8::ValidateString(*text)) {
    std::string corrected;
    utf8::CorrectWith(corrected, *text, utf8::kRuneError);
    *owner = std::move(corrected);
    *text = *owner;
  }
  // The whole text is valid UTF-8 now: the generated code need not check
  // each string again.
  const uint64_t run_opts = opts & ~static_cast<uint64_t>(consts::ValidateString);
  const rt::TypeRecord* pt = target.PtrType;
  if (pt == nullptr) return kit::Error::Make<errors::InvalidUnmarshalError>(nullptr);
  if (pt->Kind() != rt::Kind::kPointer || target.Ptr == nullptr) {
    return kit::Error::Make<errors::InvalidUnmarshalError>(pt);
  }
  if (*pos < 0 || static_cast<uint64_t>(*pos) > text->size()) {
    return kit::Errorf("brisa: start position {} outside a text of {} bytes", *pos, text->size());
  }
  // A named pointer type has a program of its own, which decodes through a
  // cell holding the address: a JSON null then nulls only the cell.
  const rt::TypeRecord* vt = pt->Elem();
  void* addr = target.Ptr;
  void* cell = target.Ptr;
  if (pt->IsNamed()) {
    vt = pt;
    addr = &cell;
  }
  Stack* s = TakeStack();
  Decoded d = DecodeTypedPointer(*text, *pos, vt, addr, s, run_opts);
  *pos = d.pos;
  GiveStack(s);
  return d.err;
}

namespace {

// One round: the types' decoders, and the records the new programs cut
// off for the next round.
kit::Error PretouchRec(std::unordered_set<const rt::TypeRecord*> types, optdec::CompileOptions opts) {
  while (opts.RecursiveDepth >= 0 && !types.empty()) {
    std::unordered_set<const rt::TypeRecord*> next;
    for (const rt::TypeRecord* t : types) {
      kit::Result<std::vector<const rt::TypeRecord*>> deferred = TheDriver().Pretouch(t, opts);
      if (!deferred) return deferred.error();
      next.insert(deferred->begin(), deferred->end());
    }
    types = std::move(next);
    opts.RecursiveDepth--;
  }
  return {};
}

}  // namespace

kit::Error Pretouch(const rt::TypeRecord* type, const std::vector<optdec::CompileOption>& opts) {
  optdec::CompileOptions o;
  for (const optdec::CompileOption& f : opts) f(&o);
  return PretouchRec({type}, o);
}

kit::Error Ready() {
  if (kit::Error err = jit::Ready()) return err;
  if (kit::Result<const TypedCallOuts*> c = GetTypedCallOuts(); !c) return c.error();
  if (kit::Result<const ContainerCallOuts*> c = GetContainerCallOuts(); !c) return c.error();
  if (kit::Result<const ValueCallOuts*> c = GetValueCallOuts(); !c) return c.error();
  const kit::Result<loader::Function>& value = ValueDecoderRoutine();
  return value ? kit::Error() : value.error();
}

const api::BackEnd& MachineCodeBackEnd() {
  static const api::BackEnd b{"jit", &Decode, [](const rt::TypeRecord* t) { return Pretouch(t); }, &Ready};
  return b;
}

}  // namespace brisa::jitdec
