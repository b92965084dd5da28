#include "brisa/internal/decoder/jitdec/callouts.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <string_view>

#include "brisa/internal/base64/base64.h"
#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/jitdec/driver.h"
#include "brisa/internal/decoder/jitdec/program.h"
#include "brisa/internal/decoder/optdec/decode.h"
#include "brisa/internal/decoder/optdec/decoders.h"
#include "brisa/internal/decoder/optdec/parser.h"
#include "brisa/internal/encoder/vars/errors.h"
#include "brisa/internal/jit/natives.h"
#include "brisa/internal/native/native.h"
#include "brisa/internal/rt/describe.h"

namespace brisa::jitdec {

namespace {

std::string_view Bytes(const char* p, int64_t n) { return {p, static_cast<size_t>(n)}; }

uintptr_t WrapOut(const char* text, int64_t len, int64_t pos, int64_t code) noexcept {
  return BoxError(errors::ErrorWrap(Bytes(text, len), pos, static_cast<types::ParsingError>(code)));
}
uintptr_t MismatchOut(const char* text, int64_t len, int64_t pos, const rt::TypeRecord* t) noexcept {
  return BoxError(errors::ErrorMismatch(Bytes(text, len), pos, t));
}
uintptr_t TypeOut(const rt::TypeRecord* t) noexcept { return BoxError(errors::ErrorType(t)); }
uintptr_t FieldOut(const char* key, int64_t len) noexcept { return BoxError(errors::ErrorField(Bytes(key, len))); }
uintptr_t ValueOut(const char* text, int64_t len, const rt::TypeRecord* t) noexcept {
  return BoxError(errors::ErrorValue(Bytes(text, len), t));
}
uintptr_t StackOut() noexcept { return BoxError(vars::ErrNestingTooDeep()); }
uintptr_t Base64Out(int64_t offset) noexcept { return BoxError(base64::CorruptInputError(offset)); }
void DropOut(uintptr_t box) noexcept { (void)TakeError(kErrorTypeWord, box); }

uintptr_t OpFailed(rt::OpStatus st, const rt::TypeRecord* t, std::string_view op) {
  return st == rt::OpStatus::kOk ? 0 : BoxError(rt::OpError(st, t, op));
}

// The stack a call-out may use below its stub; a nested decode runs a whole
// decoder below its own (and checks for room itself).
constexpr uint64_t kCallOutStack = kCallOutRoom;
constexpr uint64_t kNestedStack = 16 << 10;
// The most scratch room a thread keeps for unescaping strings.
constexpr size_t kKeptRoom = 64 << 10;

}  // namespace

uintptr_t AssignString(const rt::TypeRecord* t, void* s, const char* body, int64_t n) noexcept {
  const rt::StringOps* ops = t->string_ops();
  // The common target, std::string itself, is assigned here, without a
  // second indirect call; its operation would do the same.
  if (ops == rt::detail::StdStringOps()) [[likely]] {
    rt::OpStatus st = rt::detail::Guarded([&] { static_cast<std::string*>(s)->assign(body, static_cast<size_t>(n)); });
    return st == rt::OpStatus::kOk ? 0 : OpFailed(st, t, "assign");
  }
  return OpFailed(ops->assign(s, body, static_cast<size_t>(n)), t, "assign");
}

int64_t AssignEscaped(const rt::TypeRecord* t, void* s, const char* body, int64_t n, uint64_t flags,
                      int64_t* ep) noexcept {
  // Unescaped into this thread's scratch room first (never longer than the
  // body), which is kept up to kKeptRoom bytes: the target gets one
  // allocation, and only when the text is good.
  thread_local std::unique_ptr<char[]> kept;
  thread_local size_t kept_size = 0;
  std::unique_ptr<char[]> once;
  char* room = kept.get();
  if (kept_size < static_cast<size_t>(n)) {
    char* grown = new (std::nothrow) char[static_cast<size_t>(n)];
    if (grown == nullptr) return static_cast<int64_t>(OpFailed(rt::OpStatus::kNoMemory, t, "assign"));
    room = grown;
    if (static_cast<size_t>(n) <= kKeptRoom) {
      kept.reset(grown);
      kept_size = static_cast<size_t>(n);
    } else {
      once.reset(grown);
    }
  }
  const int64_t got = native::Unquote(body, n, room, ep, flags);
  if (got < 0) return got;
  return static_cast<int64_t>(AssignString(t, s, room, got));
}

int64_t DecodeBin(const rt::TypeRecord* t, void* v, const char* body, int64_t n) noexcept {
  kit::Result<std::string> bytes = base64::DecodeBase64(Bytes(body, n));
  if (!bytes.ok()) return -1;
  const rt::ListOps* ops = t->list_ops();
  if (uintptr_t box = OpFailed(ops->resize(v, bytes->size()), t, "resize")) return static_cast<int64_t>(box);
  if (!bytes->empty()) std::memcpy(ops->data(v), bytes->data(), bytes->size());
  return 0;
}

namespace {

// A record whose code could not be made is read by the document-tree
// decoder, from the same position of the same text. Out of line: every
// level of a nested decode runs DecodeNested, whose frame stays small.
__attribute__((noinline)) Decoded DecodeByTree(const types::Text* text, int64_t pos, const rt::TypeRecord* t,
                                               void* target, uint64_t flags) {
  Decoded d;
  d.pos = pos;
  d.err = optdec::Decode(text->view(), &d.pos, flags, t->PtrTo(), target);
  // The tree decoder read the value to its end unless the text is broken.
  d.kept = d.err && kit::As<errors::SyntaxError>(d.err) == nullptr;
  return d;
}

}  // namespace

uintptr_t DecodeNested(const types::Text* text, int64_t* pos, const rt::TypeRecord* t, void* target, Stack* stack,
                       uint64_t flags) noexcept {
  Decoded d = DecodeTypedPointer(text->view(), *pos, t, target, stack, flags);
  if (d.err && d.pos == 0 && TheDriver().NoCode(t)) d = DecodeByTree(text, *pos, t, target, flags);
  *pos = d.pos;
  if (!d.err) return 0;
  return BoxError(std::move(d.err)) | (d.kept ? kNestedKeptBit : 0);
}

uintptr_t QuotedScalar(const rt::TypeRecord* t, void* target, const char* s, int64_t n) noexcept {
  const std::string_view content(s, static_cast<size_t>(n));
  const auto mismatch = [](const rt::TypeRecord* m) { return reinterpret_cast<uintptr_t>(m) | kQuotedMismatchBit; };
  if (t == rt::TypeOf<Number>()) {
    if (!optdec::IsNumberText(content)) return mismatch(t);
    return AssignString(t, target, s, n);
  }
  if (content == "null") return 0;
  rt::Kind k = t->Kind();
  if (t->IsInt64()) k = rt::Kind::kInt64;
  if (t->IsInt32()) k = rt::Kind::kInt32;
  if (t->IsUint64()) k = rt::Kind::kUint64;
  if (t->IsUint32()) k = rt::Kind::kUint32;
  const rt::TypeRecord* m = nullptr;
  if (kit::Error err = optdec::StringOptionScalar(k, content, target, &m)) return BoxError(std::move(err));
  return m != nullptr ? mismatch(m) : 0;
}

void PrintlnWrapper(int64_t i, int64_t op1, int64_t op2) noexcept {
  const auto o1 = static_cast<uint8_t>(op1), o2 = static_cast<uint8_t>(op2);
  const std::string line = fmt::format("{}  Intrs  {} {} next:  {} {}\n", i, o1, OpName(o1), o2, OpName(o2));
  // One write, so that lines of several threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

kit::Result<const TypedCallOuts*> GetTypedCallOuts() {
  static std::once_flag once;
  static kit::Result<const TypedCallOuts*>* made = nullptr;
  std::call_once(once, [] {
    auto* c = new TypedCallOuts;  // read by generated code for the life of the process
    jit::StubSet s;
    s.Add("_error_wrap", &WrapOut, kCallOutStack, &c->wrap);
    s.Add("_error_mismatch", &MismatchOut, kCallOutStack, &c->mismatch);
    s.Add("_error_type", &TypeOut, kCallOutStack, &c->type);
    s.Add("_error_field", &FieldOut, kCallOutStack, &c->field);
    s.Add("_error_value", &ValueOut, kCallOutStack, &c->value);
    s.Add("_error_stack", &StackOut, kCallOutStack, &c->stack);
    s.Add("_error_base64", &Base64Out, kCallOutStack, &c->base64);
    s.Add("_error_drop", &DropOut, kCallOutStack, &c->drop);
    s.Add("_assign_string", &AssignString, kCallOutStack, &c->assign_string);
    s.Add("_assign_escaped", &AssignEscaped, kCallOutStack, &c->assign_escaped);
    s.Add("_decode_bin", &DecodeBin, kCallOutStack, &c->decode_bin);
    s.Add("_decode_nested", &DecodeNested, kNestedStack, &c->decode_nested);
    s.Add("_quoted_scalar", &QuotedScalar, kCallOutStack, &c->quoted_scalar);
    s.Add("_println_wrapper", &PrintlnWrapper, kCallOutStack, &c->println);
    kit::Error err = s.Wrap("brisa.jitdec.typed", "brisa/jitdec/typed");
    made = err ? new kit::Result<const TypedCallOuts*>(err) : new kit::Result<const TypedCallOuts*>(c);
  });
  return *made;
}

}  // namespace brisa::jitdec
