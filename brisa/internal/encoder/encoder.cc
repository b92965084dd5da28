/*
 * Turns a value into finished JSON text by running the bound back end and then post-processing the
 * whole text. The back end is picked under a lock on first use and afterwards read through one
 * atomic pointer; the Force functions replace it later. Each entry point goes through EncodeInto,
 * which encodes with a pooled state stack and then applies HTML escaping and UTF-8 correction.
 * Indentation comes last, on the finished text. Working buffers come from the pools and go back on
 * success and on reported errors alike, so results are copied out first.
 */
#include "brisa/internal/encoder/encoder.h"

#include <emmintrin.h>

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "brisa/internal/encoder/compiler.h"
#include "brisa/internal/encoder/vars/env.h"
#include "brisa/internal/encoder/vars/pools.h"
#include "brisa/internal/encoder/vm/vm.h"
#include "brisa/internal/encoder/x86/backend.h"
#include "brisa/utf8/utf8.h"

namespace brisa::encoder {

using types::Bytes;

// ---- Back ends ----

namespace {

// mu guards the offered back end and each change of binding, while current is read without the
// lock. current points either at the interpreter's static description or at the jit member here,
// so jit must not be replaced while it is bound and in use.
struct BackEnds {
  std::mutex mu;
  bool have_jit = false;
  BackEnd jit;
  std::atomic<const BackEnd*> current{nullptr};
};

BackEnds& TheBackEnds() {
  // The machine-code back end is offered from the start; it serves unless
  // BRISA_ENCODER_USE_VM is set or executable memory cannot be had.
  static auto* b = [] {
    // Never freed, so code that encodes during static destruction still finds it.
    auto* be = new BackEnds;
    be->jit = x86::JitBackEnd();
    be->have_jit = true;
    return be;
  }();
  return *b;
}

// Callers hold mu. The compile routine is handed to the interpreter before the pointer is
// published, and the release store pairs with the acquire load in CurrentBackEnd, so a thread that
// sees the new back end also sees that routine. The test is on the make routine, not the name, so
// another back end built on MakeEncoderVM is covered too.
const BackEnd* Bind(const BackEnd* be) {
  if (be->make == MakeEncoderVM) vm::SetCompiler(be->make);
  TheBackEnds().current.store(be, std::memory_order_release);
  return be;
}

// Whether the offered machine-code back end can run (called under b.mu).
bool JitReady(const BackEnds& b) { return b.have_jit && (b.jit.ready == nullptr || b.jit.ready().ok()); }

const BackEnd* Choose() {
  BackEnds& b = TheBackEnds();
  std::lock_guard<std::mutex> lock(b.mu);
  // Another thread may have bound a back end while this one waited for the lock; its choice
  // stands.
  if (const BackEnd* cur = b.current.load(std::memory_order_acquire)) return cur;
  // The environment setting is tested first, so the readiness probe is not run when the
  // interpreter was asked for.
  if (vars::UseVM() || !JitReady(b)) return Bind(&VMBackEnd());
  return Bind(&b.jit);
}

kit::Error OutOfMemory() { return kit::Error::New("brisa: out of memory while encoding"); }

// Runs the bound back end over one value with a pooled state stack.
kit::Error EncodeTo(Bytes* buf, rt::AnyValue v, Options opts) {
  const BackEnd& be = CurrentBackEnd();
  vars::Stack* sb = vars::NewStack();
  // A pooled stack is reused, so encoding starts from the bottom whatever its last user left.
  sb->sp = 0;
  kit::Error err;
  try {
    err = be.encode(buf, v.Type, v.Value, sb, opts);
  } catch (const std::bad_alloc&) {
    // Allocation failure becomes an ordinary error, so the stack still goes back to its pool
    // below.
    err = OutOfMemory();
  }
  // Nothing of a failed encoding may survive into the next one.
  if (err) sb->Reset();
  vars::FreeStack(sb);
  return err;
}

// Index of the first byte that HTML escaping may change ('&', '<', '>' or
// the lead byte of U+2028 and U+2029), or the text's length.
size_t FirstHtmlSensitive(std::string_view s) {
  const char* d = s.data();
  const size_t n = s.size();
  size_t i = 0;
  // 0xE2 also begins other characters, such as the euro sign. Such a hit only makes the escaping
  // start earlier; HtmlEscape decides what really changes.
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  // The bound keeps each 16-byte load inside the text; the loop after this one takes the last 0 to
  // 15 bytes.
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, e2)));
    // One bit per byte, lowest bit first: a '<' at offset 3 of the block gives mask 8, whose
    // trailing zero count is 3.
    uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(hit));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
  }
  for (; i < n; ++i) {
    char c = d[i];
    // The cast matters: where char is signed, a byte 0xE2 is negative and would never equal the
    // plain constant.
    if (c == '&' || c == '<' || c == '>' || c == static_cast<char>(0xE2)) return i;
  }
  return n;
}

// HTML escaping and UTF-8 correction of finished text; `text` is replaced
// when either changes it (most texts have nothing to escape and are only
// scanned).
void Finish(Bytes* text, Options opts) {
  if (opts & EscapeHTML) {
    size_t first = FirstHtmlSensitive(text->View());
    if (first < static_cast<size_t>(text->len)) {
      Bytes esc(text->len + text->len / 8 + 64);
      esc.Append(text->data, static_cast<int64_t>(first));
      alg::HtmlEscape(&esc, text->View().substr(first));
      // After the swap esc holds the old text, and that buffer goes back to the pool.
      std::swap(*text, esc);
      vars::FreeBytes(std::move(esc));
    }
  }
  // Valid text is only scanned; a second buffer is made when a bad sequence is found.
  if ((opts & ValidateString) && !utf8::ValidateString(text->View())) {
    Bytes fixed(text->len + 64);
    utf8::CorrectWith(fixed, text->View(), utf8::kEscapedRuneError);
    std::swap(*text, fixed);
    vars::FreeBytes(std::move(fixed));
  }
}

}  // namespace

const BackEnd& VMBackEnd() {
  // The last two members stay null: the interpreter is always ready and uses vars::EncoderCache.
  static const BackEnd be{"vm", &vm::EncodeTypedPointer, &MakeEncoderVM};
  return be;
}

// Only stores the offer; the binding does not change until the first choice or ForceUseJit.
void SetMachineCodeBackEnd(const BackEnd& be) {
  BackEnds& b = TheBackEnds();
  std::lock_guard<std::mutex> lock(b.mu);
  b.jit = be;
  b.have_jit = true;
}

const BackEnd& CurrentBackEnd() {
  const BackEnd* be = TheBackEnds().current.load(std::memory_order_acquire);
  if (be == nullptr) be = Choose();
  return *be;
}

void ForceUseVM() {
  BackEnds& b = TheBackEnds();
  std::lock_guard<std::mutex> lock(b.mu);
  Bind(&VMBackEnd());
}

// On false the current binding is left as it was. Like ForceUseVM, a call before the first
// encoding settles the choice, because Choose keeps what it finds bound.
bool ForceUseJit() {
  BackEnds& b = TheBackEnds();
  std::lock_guard<std::mutex> lock(b.mu);
  if (!JitReady(b)) return false;
  Bind(&b.jit);
  return true;
}

kit::Result<caching::Program> MakeEncoderVM(const rt::TypeRecord* vt, bool addressable) {
  // A new Compiler for each call, so no compile path or inlining state carries over from another
  // type.
  Compiler c;
  kit::Result<ir::Program> r = c.Compile(vt, addressable);
  if (!r) return r.error();
  // Programs live for the process, like the cache that holds them.
  return static_cast<caching::Program>(new ir::Program(std::move(*r)));
}

kit::Error Pretouch(const rt::TypeRecord* vt) {
  if (vt == nullptr) return {};
  const BackEnd& be = CurrentBackEnd();
  try {
    // The cache must belong to the same back end as make, since a cached program can only be run
    // by the back end that produced it.
    caching::ProgramCache& cache = be.cache != nullptr ? *be.cache : vars::EncoderCache();
    kit::Result<caching::Program> r = vars::FindOrCompile(cache, vt, false, be.make);
    return r ? kit::Error() : r.error();
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
}

// ---- Entry points ----

kit::Error EncodeInto(Bytes* buf, rt::AnyValue v, Options opts) {
  kit::Error err = EncodeTo(buf, v, opts);
  if (err) return err;
  // EncodeTo reports its own allocation failures; Finish may allocate too and needs its own
  // handler.
  try {
    Finish(buf, opts);
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
  return {};
}

kit::Result<std::string> Encode(rt::AnyValue v, Options opts) {
  Bytes buf = vars::NewBytes();
  kit::Error err = EncodeInto(&buf, v, opts);
  if (err) {
    vars::FreeBytes(std::move(buf));
    return err;
  }
  // Copied out because the buffer returns to the pool and will be overwritten by a later encoding.
  std::string out(buf.View());
  vars::FreeBytes(std::move(buf));
  return out;
}

kit::Result<std::string> EncodeIndented(rt::AnyValue v, std::string_view prefix, std::string_view indent,
                                        Options opts) {
  Bytes buf = vars::NewBytes();
  kit::Error err = EncodeInto(&buf, v, opts);
  if (err) {
    vars::FreeBytes(std::move(buf));
    return err;
  }
  Bytes scratch = vars::NewBuffer();
  err = alg::Indent(&scratch, buf.View(), prefix, indent);
  // The compact text is no longer needed whether or not indenting worked, so it is returned before
  // the check.
  vars::FreeBytes(std::move(buf));
  if (err) {
    vars::FreeBuffer(std::move(scratch));
    return err;
  }
  std::string out(scratch.View());
  vars::FreeBuffer(std::move(scratch));
  return out;
}

alg::ValidResult Valid(std::string_view data) { return alg::Valid(data); }

kit::Result<std::string> Encoder::Encode(rt::AnyValue v) const {
  if (Indented()) return EncodeIndented(v, prefix_, indent_, Opts);
  // Qualified because the member of the same name hides the free function.
  return encoder::Encode(v, Opts);
}

namespace {

kit::Error WriteAll(Writer* w, std::string_view data) {
  while (!data.empty()) {
    size_t n = 0;
    kit::Error err = w->Write(data, &n);
    if (err) return err;
    // A writer that takes nothing and reports no error would otherwise keep this loop running
    // forever.
    if (n == 0) return kit::Error::New("short write");
    // Clamped, since removing more than is left from a string_view is undefined.
    data.remove_prefix(n < data.size() ? n : data.size());
  }
  return {};
}

}  // namespace

// The writer is not touched until the whole text is ready, so a failed encoding writes nothing.
// The newline is added to the same buffer and goes out with the value.
kit::Error StreamEncoder::Encode(rt::AnyValue v) const {
  Bytes buf = vars::NewBytes();
  kit::Error err = EncodeInto(&buf, v, Opts);
  if (err) {
    vars::FreeBytes(std::move(buf));
    return err;
  }
  bool newline = (Opts & NoEncoderNewline) == 0;
  if (Indented()) {
    Bytes scratch = vars::NewBuffer();
    err = alg::Indent(&scratch, buf.View(), Prefix(), Indent());
    vars::FreeBytes(std::move(buf));
    if (!err) {
      if (newline) scratch.Push('\n');
      err = WriteAll(w_, scratch.View());
    }
    vars::FreeBuffer(std::move(scratch));
    return err;
  }
  if (newline) buf.Push('\n');
  err = WriteAll(w_, buf.View());
  vars::FreeBytes(std::move(buf));
  return err;
}

}  // namespace brisa::encoder
