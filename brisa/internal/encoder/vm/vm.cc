#include "brisa/internal/encoder/vm/vm.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "brisa/internal/base64/base64.h"
#include "brisa/internal/encoder/alg/alg.h"
#include "brisa/internal/encoder/alg/mapiter.h"
#include "brisa/internal/encoder/options.h"
#include "brisa/internal/encoder/vars/errors.h"
#include "brisa/internal/rt/any.h"
#include "brisa/internal/rt/layout.h"
#include "kit/fatal.h"
#include <fmt/format.h>

namespace brisa::vm {

using ir::Instr;
using ir::Op;
using rt::Kind;
using rt::TypeRecord;
using types::Bytes;

namespace {

std::atomic<vars::MakeFn> g_make{nullptr};

[[noreturn]] void BadOpcode(const Instr& in, int64_t pc) {
  kit::Fatal(fmt::format("not implement {} at {}", ir::OpName(static_cast<uint8_t>(in.o)), pc));
}

template <class T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

const char* Word(const char* p, size_t off) { return Load<const char*>(p + off); }

std::string_view StringAt(const char* p) {
  return {Word(p, rt::kStringDataOffset), Load<size_t>(p + rt::kStringSizeOffset)};
}

// The elements of the std::vector at p.
const char* ListBegin(const char* p) { return Word(p, rt::kVectorBeginOffset); }
const char* ListEnd(const char* p) { return Word(p, rt::kVectorEndOffset); }

}  // namespace

// Absent: a disengaged optional, a dynamic value holding null, else a null
// first word.
bool IsNil(const Instr& in, const char* p) {
  const TypeRecord* t = in.Vr();
  if (t == nullptr) return Word(p, 0) == nullptr;
  if (t->Kind() == Kind::kPointer) return t->pointer_ops()->is_null(p);
  if (t->Kind() == Kind::kInterface) return reinterpret_cast<const Value*>(p)->is_null();
  return Word(p, 0) == nullptr;
}

// Empty: a list without elements, a dynamic value holding null, else a zero
// second word (a string's length).
bool IsNilP1(const Instr& in, const char* p) {
  const TypeRecord* t = in.Vr();
  if (t == nullptr) return Load<uint64_t>(p + 8) == 0;
  if (t->Kind() == Kind::kList) return ListBegin(p) == ListEnd(p);
  if (t->Kind() == Kind::kInterface) return reinterpret_cast<const Value*>(p)->is_null();
  return Load<uint64_t>(p + 8) == 0;
}

namespace {

// Bytes of v that a JSON string must escape: '"', '\\' and controls.
inline uint32_t EscapeMask(__m128i v) {
  __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, slash), ctl)));
}

// The escape of a byte that needs one ('"', '\\', controls), as
// alg::Quote writes it: \t, \n, \r, \" and \\ by name, other controls as
// \u00xx.
struct Escapes {
  char text[256][8];
  uint8_t len[256];
  Escapes() {
    static const char kHex[] = "0123456789abcdef";
    for (int c = 0; c < 256; ++c) {
      len[c] = 0;
      if (c < 0x20) {
        text[c][0] = '\\';
        text[c][1] = 'u';
        text[c][2] = '0';
        text[c][3] = '0';
        text[c][4] = kHex[c >> 4];
        text[c][5] = kHex[c & 0xF];
        len[c] = 6;
      }
    }
    auto named = [&](int c, char e) {
      text[c][0] = '\\';
      text[c][1] = e;
      len[c] = 2;
    };
    named('\t', 't');
    named('\n', 'n');
    named('\r', 'r');
    named('"', '"');
    named('\\', '\\');
  }
};

const Escapes& EscapeTable() {
  static const Escapes e;
  return e;
}

}  // namespace

// Writes the std::string at p as a JSON string, the same bytes alg::Quote
// writes for it, a 16-byte vector at a time.
//
// Reads may go past the string's length but never past its storage: a
// std::string of fewer than 16 bytes keeps them in its 16-byte local buffer
// or in a heap buffer of more than 16 bytes, so one vector load from its
// data stays inside; longer strings are read in whole vectors, the last one
// overlapping the one before it.
void QuoteString(Bytes* buf, const char* p) {
  std::string_view s = StringAt(p);
  const char* d = s.data();
  const size_t n = s.size();
  if (n > 4096) {
    // Long texts: alg::Quote grows the buffer as it goes instead of
    // reserving the worst case.
    alg::Quote(buf, s, false);
    return;
  }
  // Room for the worst case: every byte a 6-byte escape, the quotes, and a
  // whole vector stored past the end.
  buf->Reserve(static_cast<int64_t>(n) * 6 + 2 + 16);
  char* const o0 = buf->End();
  char* o = o0;
  *o++ = '"';
  if (n < 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
    uint32_t m = EscapeMask(v) & ((1u << n) - 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    if (m == 0) {
      o += n;
    } else {
      // Bytes before the first escape are in place already.
      size_t i = static_cast<size_t>(__builtin_ctz(m));
      o += i;
      const Escapes& e = EscapeTable();
      for (; i < n; ++i) {
        uint8_t c = static_cast<uint8_t>(d[i]);
        uint8_t k = e.len[c];
        if (k == 0) {
          *o++ = static_cast<char>(c);
        } else {
          std::memcpy(o, e.text[c], 8);
          o += k;
        }
      }
    }
  } else {
    const Escapes& e = EscapeTable();
    size_t i = 0;
    while (i < n) {
      // The last vector is the one ending at n; bytes already written are
      // masked off.
      size_t at = i + 16 <= n ? i : n - 16;
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at));
      uint32_t m = EscapeMask(v) >> (i - at);
      size_t avail = at + 16 - i;
      if (m == 0) {
        if (at == i) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        } else {
          std::memcpy(o, d + i, avail);
        }
        o += avail;
        i += avail;
        continue;
      }
      size_t k = static_cast<size_t>(__builtin_ctz(m));
      std::memcpy(o, d + i, k);
      o += k;
      i += k;
      uint8_t c = static_cast<uint8_t>(d[i]);
      std::memcpy(o, e.text[c], 8);
      o += e.len[c];
      ++i;
    }
  }
  *o++ = '"';
  buf->len += o - o0;
}

kit::Error Float(Bytes* buf, double v, bool f32, uint64_t fv) {
  if (std::isnan(v) || std::isinf(v)) {
    if (fv & encoder::EncodeNullForInfOrNan) {
      buf->Append("null", 4);
      return {};
    }
    return vars::ErrFloatNaNInf();
  }
  if (f32) {
    alg::F32toa(buf, static_cast<float>(v));
  } else {
    alg::F64toa(buf, v);
  }
  return {};
}

kit::Error Number(Bytes* buf, std::string_view s) {
  if (s.empty()) {
    buf->Push('0');
    return {};
  }
  if (!alg::IsValidNumber(s)) return vars::Error_number(s);
  buf->Append(s);
  return {};
}

// A dynamic value: scalars are written here; for the others *held is set to
// the held value, which the caller encodes with its type's program.
kit::Error Eface(Bytes* buf, const char* p, uint64_t fv, rt::AnyValue* held) {
  const Value* v = reinterpret_cast<const Value*>(p);
  switch (v->type()) {
    case Value::Type::kNull:
      buf->Append("null", 4);
      return {};
    case Value::Type::kBool:
      if (*v->if_bool()) {
        buf->Append("true", 4);
      } else {
        buf->Append("false", 5);
      }
      return {};
    case Value::Type::kInt64:
      alg::I64toa(buf, *v->if_int64());
      return {};
    case Value::Type::kUint64:
      alg::U64toa(buf, *v->if_uint64());
      return {};
    case Value::Type::kDouble:
      return Float(buf, *v->if_double(), false, fv);
    case Value::Type::kString:
      QuoteString(buf, reinterpret_cast<const char*>(v->if_string()));
      return {};
    case Value::Type::kArray:
      // A dynamic value that holds an array is an array even before its
      // storage is allocated; only a null value is null.
      if (v->if_array()->empty()) {
        buf->Append("[]", 2);
        return {};
      }
      break;
    default:
      break;
  }
  *held = rt::HeldOf(v);
  if (held->Type == nullptr) buf->Append("null", 4);
  return {};
}

namespace {

// The program of vt, compiled on first use.
kit::Result<const ir::Program*> ProgramOf(const TypeRecord* vt, uint64_t opts) {
  caching::Program prog = vars::EncoderCache().Get(vt);
  if (prog == nullptr) {
    vars::MakeFn make = g_make.load(std::memory_order_acquire);
    if (make == nullptr) return kit::Error::New("brisa: no encoder compiler is bound");
    kit::Result<caching::Program> r = vars::FindOrCompile(vt, (opts & encoder::PointerMark) != 0, make);
    if (!r) return r.error();
    prog = *r;
  }
  return static_cast<const ir::Program*>(prog);
}

}  // namespace

void SetCompiler(vars::MakeFn make) { g_make.store(make, std::memory_order_release); }

kit::Error EncodeTypedPointer(Bytes* buf, const TypeRecord* vt, const void* p, vars::Stack* sb, uint64_t opts) {
  if (vt == nullptr) {
    buf->Append("null", 4);
    return {};
  }
  kit::Result<const ir::Program*> prog = ProgramOf(vt, opts);
  if (!prog) return prog.error();
  return Execute(buf, p, sb, opts, *prog);
}

namespace {

// The caller's registers while the program of a nested value (a recursive
// or separately compiled type, a dynamic value's content) runs in the same
// loop: nesting costs no native stack.
struct Frame {
  const ir::Program* prog;
  const Instr* ip;
  const char* p;
  int64_t x;
  uint64_t f;
  alg::MapIterator* q;
  uint64_t fv;
};

// Nested programs per execution; the state stack (4096 states) bounds real
// nesting long before this.
constexpr size_t kMaxFrames = 2 * vars::kMaxStack;

// Gives back the map iterators an execution that failed still holds: in
// its register, in the frames of the programs it was running, and in the
// states it saved above `sp0`.
void ReleaseIterators(vars::Stack* sb, uint64_t sp0, alg::MapIterator* q, const std::vector<Frame>& frames) {
  std::vector<alg::MapIterator*> held;
  if (q != nullptr) held.push_back(q);
  for (const Frame& fr : frames) {
    if (fr.q != nullptr) held.push_back(fr.q);
  }
  for (uint64_t i = sp0 / vars::kStateSize; i < sb->Depth(); ++i) {
    if (sb->sb[i].q != nullptr) held.push_back(sb->sb[i].q);
  }
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  for (alg::MapIterator* it : held) alg::IteratorStop(it);
}

kit::Error Interpret(Bytes& buf, const char* p, vars::Stack* sb, uint64_t fv, const ir::Program* prog,
                     alg::MapIterator** qout, std::vector<Frame>* frames) {
  const Instr* ins = prog->Instrs().data();
  const Instr* end = ins + prog->size();
  int64_t x = 0;
  uint64_t f = 0;
  alg::MapIterator*& q = *qout;
  kit::Error err;

  // Threaded dispatch: one indirect jump per handler predicts far better
  // than a shared switch.
  static const void* const kHandlers[256] = {
      &&L_bad,           &&L_kNull,     &&L_kEmptyArr,  &&L_kEmptyObj, &&L_kBool,        &&L_kI8,
      &&L_kI16,          &&L_kI32,      &&L_kI64,       &&L_kU8,       &&L_kU16,         &&L_kU32,
      &&L_kU64,          &&L_kF32,      &&L_kF64,       &&L_kStr,      &&L_kBin,         &&L_kQuote,
      &&L_kNumber,       &&L_kEface,    &&L_kIface,     &&L_kByte,     &&L_kText,        &&L_kDeref,
      &&L_kIndex,        &&L_kLoad,     &&L_kSave,      &&L_kDrop,     &&L_kDrop2,       &&L_kRecurse,
      &&L_kIsNil,        &&L_kIsNilP1,  &&L_kIsZero1,   &&L_kIsZero2,  &&L_kIsZero4,     &&L_kIsZero8,
      &&L_kIsZeroMap,    &&L_kGoto,     &&L_kMapIter,   &&L_kMapStop,  &&L_kMapCheckKey, &&L_kMapWriteKey,
      &&L_kMapValueNext, &&L_kSliceLen, &&L_kSliceNext, &&L_kMarshal,  &&L_kMarshalP,    &&L_kMarshalText,
      &&L_kMarshalTextP, &&L_kCondSet,  &&L_kCondTestc, &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,       &&L_bad,          &&L_bad,
      &&L_bad,           &&L_bad,       &&L_bad,        &&L_bad,
  };
  const Instr* ip = ins;  // the next instruction
  const Instr* cur = nullptr;
  // The nested program to run next (recurse, eface).
  const TypeRecord* callee_type = nullptr;
  const char* callee_p = nullptr;
  uint64_t callee_fv = 0;
#define NEXT                                       \
  do {                                             \
    if (ip == end) goto ret;                       \
    cur = ip++;                                    \
    goto* kHandlers[static_cast<uint8_t>(cur->o)]; \
  } while (0)

  NEXT;
L_kNull:
  buf.Append("null", 4);
  NEXT;
L_kEmptyArr:
  if (fv & encoder::NoNullSliceOrMap) {
    buf.Append("[]", 2);
  } else {
    buf.Append("null", 4);
  }
  NEXT;
L_kEmptyObj:
  if (fv & encoder::NoNullSliceOrMap) {
    buf.Append("{}", 2);
  } else {
    buf.Append("null", 4);
  }
  NEXT;
L_kBool:
  if (Load<uint8_t>(p) != 0) {
    buf.Append("true", 4);
  } else {
    buf.Append("false", 5);
  }
  NEXT;
L_kI8:
  alg::I64toa(&buf, Load<int8_t>(p));
  NEXT;
L_kI16:
  alg::I64toa(&buf, Load<int16_t>(p));
  NEXT;
L_kI32:
  alg::I64toa(&buf, Load<int32_t>(p));
  NEXT;
L_kI64:
  alg::I64toa(&buf, Load<int64_t>(p));
  NEXT;
L_kU8:
  alg::U64toa(&buf, Load<uint8_t>(p));
  NEXT;
L_kU16:
  alg::U64toa(&buf, Load<uint16_t>(p));
  NEXT;
L_kU32:
  alg::U64toa(&buf, Load<uint32_t>(p));
  NEXT;
L_kU64:
  alg::U64toa(&buf, Load<uint64_t>(p));
  NEXT;
L_kF32:
  if ((err = Float(&buf, Load<float>(p), true, fv))) return err;
  NEXT;
L_kF64:
  if ((err = Float(&buf, Load<double>(p), false, fv))) return err;
  NEXT;
L_kStr:
  QuoteString(&buf, p);
  NEXT;
L_kBin : {
  const char* b = ListBegin(p);
  base64::EncodeBase64(&buf, std::string_view(b, static_cast<size_t>(ListEnd(p) - b)));
  NEXT;
}
L_kQuote:
  alg::Quote(&buf, StringAt(p), true);
  NEXT;
L_kNumber:
  if ((err = Number(&buf, StringAt(p)))) return err;
  NEXT;
L_kEface : {
  rt::AnyValue held;
  if ((err = Eface(&buf, p, fv, &held))) return err;
  if (held.Type == nullptr) NEXT;
  callee_type = held.Type;
  callee_p = static_cast<const char*>(held.Value);
  callee_fv = fv;
  goto call;
}
L_kIface:
  return vars::ErrorUnsupportedType(cur->Vr());
L_kByte:
  buf.Push(static_cast<char>(cur->u));
  NEXT;
L_kText : {
  // Keys are short: two vectors cover them (texts are padded, ir.h).
  const char* t = static_cast<const char*>(cur->p);
  if (cur->u <= 32) {
    buf.Reserve(32);
    char* o = buf.End();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16)));
    buf.len += cur->u;
  } else {
    buf.Append(t, cur->u);
  }
  NEXT;
}
L_kDeref:
  p = Word(p, 0);
  NEXT;
L_kIndex:
  p += cur->u;
  NEXT;
L_kLoad : {
  const vars::State* s = sb->Cur();
  x = s->x;
  p = static_cast<const char*>(s->p);
  q = s->q;
  NEXT;
}
L_kSave:
  if (!sb->Save(x, f, p, q)) return vars::ErrNestingTooDeep();
  NEXT;
L_kDrop : {
  vars::State s = sb->Pop();
  x = s.x;
  f = s.f;
  p = static_cast<const char*>(s.p);
  q = s.q;
  NEXT;
}
L_kDrop2 : {
  sb->Pop();
  vars::State s = sb->Pop();
  x = s.x;
  f = s.f;
  p = static_cast<const char*>(s.p);
  q = s.q;
  NEXT;
}
L_kRecurse:
  callee_type = cur->Vr();
  callee_p = p;
  callee_fv = cur->u == 1 ? (fv | encoder::PointerMark) : fv;
  goto call;
L_kIsNil:
  if (IsNil(*cur, p)) ip = ins + cur->u;
  NEXT;
L_kIsNilP1:
  if (IsNilP1(*cur, p)) ip = ins + cur->u;
  NEXT;
L_kIsZero1:
  if (Load<uint8_t>(p) == 0) ip = ins + cur->u;
  NEXT;
L_kIsZero2:
  if (Load<uint16_t>(p) == 0) ip = ins + cur->u;
  NEXT;
L_kIsZero4:
  if (Load<uint32_t>(p) == 0) ip = ins + cur->u;
  NEXT;
L_kIsZero8:
  if (Load<uint64_t>(p) == 0) ip = ins + cur->u;
  NEXT;
L_kIsZeroMap:
  if (cur->Vr()->map_ops()->size(p) == 0) ip = ins + cur->u;
  NEXT;
L_kGoto:
  ip = ins + cur->u;
  NEXT;
L_kMapIter : {
  kit::Result<alg::MapIterator*> r = alg::IteratorStart(cur->Vr(), p, fv);
  if (!r) return r.error();
  q = *r;
  NEXT;
}
L_kMapStop:
  alg::IteratorStop(q);
  q = nullptr;
  NEXT;
L_kMapCheckKey:
  if (q->It.Key != nullptr) {
    p = static_cast<const char*>(q->It.Key);
  } else {
    ip = ins + cur->u;
  }
  NEXT;
L_kMapWriteKey:
  if (fv & encoder::SortMapKeys) {
    alg::Quote(&buf, reinterpret_cast<const alg::MapPair*>(p)->Key(), false);
    ip = ins + cur->u;
  }
  NEXT;
L_kMapValueNext:
  p = static_cast<const char*>(q->It.Value);
  alg::IteratorNext(q);
  NEXT;
L_kSliceLen : {
  const char* b = ListBegin(p);
  x = static_cast<int64_t>(static_cast<size_t>(ListEnd(p) - b) / cur->Vr()->Elem()->Size);
  p = b;
  f |= vars::kFlagFirstElem;
  NEXT;
}
L_kSliceNext:
  if (x == 0) {
    ip = ins + cur->u;
    NEXT;
  }
  if (f & vars::kFlagFirstElem) {
    f &= ~vars::kFlagFirstElem;
  } else {
    p += cur->Vr()->Size;
  }
  --x;
  NEXT;
L_kMarshal:
  if ((err = alg::EncodeJsonMarshaler(&buf, cur->Vtab().vt, p, fv))) return err;
  NEXT;
L_kMarshalP : {
  // The operand is the pointer type: hand it the address of a pointer
  // to the value.
  const void* ptr = p;
  if ((err = alg::EncodeJsonMarshaler(&buf, cur->Vtab().vt, &ptr, fv))) return err;
  NEXT;
}
L_kMarshalText:
  if ((err = alg::EncodeTextMarshaler(&buf, cur->Vtab().vt, p, fv))) return err;
  NEXT;
L_kMarshalTextP : {
  const void* ptr = p;
  if ((err = alg::EncodeTextMarshaler(&buf, cur->Vtab().vt, &ptr, fv))) return err;
  NEXT;
}
L_kCondSet:
  f |= vars::kFlagFirstMember;
  NEXT;
L_kCondTestc:
  if (f & vars::kFlagFirstMember) {
    f &= ~vars::kFlagFirstMember;
    ip = ins + cur->u;
  }
  NEXT;
call : {
  // Runs the program of callee_type over callee_p, then resumes here.
  kit::Result<const ir::Program*> callee = ProgramOf(callee_type, callee_fv);
  if (!callee) return callee.error();
  if (frames->size() >= kMaxFrames) return vars::ErrNestingTooDeep();
  frames->push_back(Frame{prog, ip, p, x, f, q, fv});
  prog = *callee;
  ins = prog->Instrs().data();
  end = ins + prog->size();
  ip = ins;
  p = callee_p;
  x = 0;
  f = 0;
  q = nullptr;
  fv = callee_fv;
  NEXT;
}
ret:
  if (frames->empty()) return {};
  {
    const Frame& fr = frames->back();
    prog = fr.prog;
    ins = prog->Instrs().data();
    end = ins + prog->size();
    ip = fr.ip;
    p = fr.p;
    x = fr.x;
    f = fr.f;
    q = fr.q;
    fv = fr.fv;
    frames->pop_back();
  }
  NEXT;
L_bad:
  BadOpcode(*cur, cur - ins);
#undef NEXT
}

}  // namespace

kit::Error Execute(Bytes* out, const void* p, vars::Stack* sb, uint64_t fv, const ir::Program* prog) {
  // The buffer lives in a local while the program runs (nested encodings
  // get it by address) and goes back to the caller on every way out.
  Bytes buf = std::move(*out);
  struct PutBack {
    Bytes* out;
    Bytes* buf;
    ~PutBack() { *out = std::move(*buf); }
  } put_back{out, &buf};
  uint64_t sp0 = sb->sp;
  alg::MapIterator* q = nullptr;
  std::vector<Frame> frames;
  kit::Error err = Interpret(buf, static_cast<const char*>(p), sb, fv, prog, &q, &frames);
  if (err) ReleaseIterators(sb, sp0, q, frames);
  return err;
}

}  // namespace brisa::vm
