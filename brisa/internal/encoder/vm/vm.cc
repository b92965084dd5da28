#include "brisa/internal/encoder/vm/vm.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "brisa/internal/base64/base64.h"
#include "brisa/internal/encoder/alg/alg.h"
#include "brisa/internal/encoder/alg/mapiter.h"
#include "brisa/internal/encoder/options.h"
#include "brisa/internal/encoder/vars/errors.h"
#include "brisa/internal/rt/any.h"
#include "brisa/internal/rt/layout.h"

namespace brisa::vm {

using ir::Instr;
using ir::Op;
using rt::Kind;
using rt::TypeRecord;
using types::Bytes;

namespace {

std::atomic<vars::MakeFn> g_make{nullptr};

[[noreturn]] void BadOpcode(const Instr& in, int64_t pc) {
  std::fprintf(stderr, "not implement %s at %lld\n",
               std::string(ir::OpName(static_cast<uint8_t>(in.o))).c_str(),
               static_cast<long long>(pc));
  std::abort();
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

// A dynamic value: scalars are written here, the rest through the held
// type's program.
kit::Error Eface(Bytes* buf, const char* p, vars::Stack* sb, uint64_t fv) {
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
      alg::Quote(buf, *v->if_string(), false);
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
  rt::AnyValue held = rt::HeldOf(v);
  return EncodeTypedPointer(buf, held.Type, held.Value, sb, fv);
}

}  // namespace

void SetCompiler(vars::MakeFn make) { g_make.store(make, std::memory_order_release); }

kit::Error EncodeTypedPointer(Bytes* buf, const TypeRecord* vt, const void* p, vars::Stack* sb,
                              uint64_t opts) {
  if (vt == nullptr) {
    buf->Append("null", 4);
    return {};
  }
  caching::Program prog = vars::EncoderCache().Get(vt);
  if (prog == nullptr) {
    vars::MakeFn make = g_make.load(std::memory_order_acquire);
    if (make == nullptr) return kit::Error::New("brisa: no encoder compiler is bound");
    kit::Result<caching::Program> r =
        vars::FindOrCompile(vt, (opts & encoder::PointerMark) != 0, make);
    if (!r) return r.error();
    prog = *r;
  }
  return Execute(buf, p, sb, opts, static_cast<const ir::Program*>(prog));
}

namespace {

// Gives back the map iterators an execution that failed still holds: the
// one in its register and those in the states it saved above `sp0`.
void ReleaseIterators(vars::Stack* sb, uint64_t sp0, alg::MapIterator* q) {
  alg::MapIterator* seen[64];
  size_t n = 0;
  auto release = [&](alg::MapIterator* it) {
    if (it == nullptr) return;
    for (size_t i = 0; i < n; ++i) {
      if (seen[i] == it) return;
    }
    if (n == std::size(seen)) return;  // dropped rather than risk giving one back twice
    seen[n++] = it;
    alg::IteratorStop(it);
  };
  release(q);
  for (uint64_t i = sp0 / vars::kStateSize; i < sb->Depth(); ++i) release(sb->sb[i].q);
}

kit::Error Interpret(Bytes& buf, const char* p, vars::Stack* sb, uint64_t fv,
                     const ir::Program* prog, alg::MapIterator** qout) {
  const Instr* ins = prog->Instrs().data();
  const int64_t n = static_cast<int64_t>(prog->size());
  int64_t x = 0;
  uint64_t f = 0;
  alg::MapIterator*& q = *qout;
  kit::Error err;

  for (int64_t pc = 0; pc < n;) {
    const Instr& in = ins[pc++];
    switch (in.o) {
      case Op::kNull:
        buf.Append("null", 4);
        break;
      case Op::kEmptyArr:
        if (fv & encoder::NoNullSliceOrMap) {
          buf.Append("[]", 2);
        } else {
          buf.Append("null", 4);
        }
        break;
      case Op::kEmptyObj:
        if (fv & encoder::NoNullSliceOrMap) {
          buf.Append("{}", 2);
        } else {
          buf.Append("null", 4);
        }
        break;
      case Op::kBool:
        if (Load<uint8_t>(p) != 0) {
          buf.Append("true", 4);
        } else {
          buf.Append("false", 5);
        }
        break;
      case Op::kI8: alg::I64toa(&buf, Load<int8_t>(p)); break;
      case Op::kI16: alg::I64toa(&buf, Load<int16_t>(p)); break;
      case Op::kI32: alg::I64toa(&buf, Load<int32_t>(p)); break;
      case Op::kI64: alg::I64toa(&buf, Load<int64_t>(p)); break;
      case Op::kU8: alg::U64toa(&buf, Load<uint8_t>(p)); break;
      case Op::kU16: alg::U64toa(&buf, Load<uint16_t>(p)); break;
      case Op::kU32: alg::U64toa(&buf, Load<uint32_t>(p)); break;
      case Op::kU64: alg::U64toa(&buf, Load<uint64_t>(p)); break;
      case Op::kF32:
        if ((err = Float(&buf, Load<float>(p), true, fv))) return err;
        break;
      case Op::kF64:
        if ((err = Float(&buf, Load<double>(p), false, fv))) return err;
        break;
      case Op::kStr:
        alg::Quote(&buf, StringAt(p), false);
        break;
      case Op::kBin: {
        const char* b = ListBegin(p);
        base64::EncodeBase64(&buf, std::string_view(b, static_cast<size_t>(ListEnd(p) - b)));
        break;
      }
      case Op::kQuote:
        alg::Quote(&buf, StringAt(p), true);
        break;
      case Op::kNumber:
        if ((err = Number(&buf, StringAt(p)))) return err;
        break;
      case Op::kEface:
        if ((err = Eface(&buf, p, sb, fv))) return err;
        break;
      case Op::kIface:
        return vars::ErrorUnsupportedType(in.Vr());
      case Op::kByte:
        buf.Push(static_cast<char>(in.u));
        break;
      case Op::kText:
        buf.Append(static_cast<const char*>(in.p), in.u);
        break;
      case Op::kDeref:
        p = Word(p, 0);
        break;
      case Op::kIndex:
        p += in.u;
        break;
      case Op::kLoad: {
        const vars::State* s = sb->Cur();
        x = s->x;
        p = static_cast<const char*>(s->p);
        q = s->q;
        break;
      }
      case Op::kSave:
        if (!sb->Save(x, f, p, q)) return vars::ErrNestingTooDeep();
        break;
      case Op::kDrop: {
        vars::State s = sb->Pop();
        x = s.x;
        f = s.f;
        p = static_cast<const char*>(s.p);
        q = s.q;
        break;
      }
      case Op::kDrop2: {
        sb->Pop();
        vars::State s = sb->Pop();
        x = s.x;
        f = s.f;
        p = static_cast<const char*>(s.p);
        q = s.q;
        break;
      }
      case Op::kRecurse: {
        uint64_t o = in.u == 1 ? (fv | encoder::PointerMark) : fv;
        if ((err = EncodeTypedPointer(&buf, in.Vr(), p, sb, o))) return err;
        break;
      }
      case Op::kIsNil:
        if (IsNil(in, p)) pc = in.u;
        break;
      case Op::kIsNilP1:
        if (IsNilP1(in, p)) pc = in.u;
        break;
      case Op::kIsZero1:
        if (Load<uint8_t>(p) == 0) pc = in.u;
        break;
      case Op::kIsZero2:
        if (Load<uint16_t>(p) == 0) pc = in.u;
        break;
      case Op::kIsZero4:
        if (Load<uint32_t>(p) == 0) pc = in.u;
        break;
      case Op::kIsZero8:
        if (Load<uint64_t>(p) == 0) pc = in.u;
        break;
      case Op::kIsZeroMap:
        if (in.Vr()->map_ops()->size(p) == 0) pc = in.u;
        break;
      case Op::kGoto:
        pc = in.u;
        break;
      case Op::kMapIter: {
        kit::Result<alg::MapIterator*> r = alg::IteratorStart(in.Vr(), p, fv);
        if (!r) return r.error();
        q = *r;
        break;
      }
      case Op::kMapStop:
        alg::IteratorStop(q);
        q = nullptr;
        break;
      case Op::kMapCheckKey:
        if (q->It.Key != nullptr) {
          p = static_cast<const char*>(q->It.Key);
        } else {
          pc = in.u;
        }
        break;
      case Op::kMapWriteKey:
        if (fv & encoder::SortMapKeys) {
          alg::Quote(&buf, reinterpret_cast<const alg::MapPair*>(p)->Key(), false);
          pc = in.u;
        }
        break;
      case Op::kMapValueNext:
        p = static_cast<const char*>(q->It.Value);
        alg::IteratorNext(q);
        break;
      case Op::kSliceLen: {
        const char* b = ListBegin(p);
        x = static_cast<int64_t>(static_cast<size_t>(ListEnd(p) - b) / in.Vr()->Elem()->Size);
        p = b;
        f |= vars::kFlagFirstElem;
        break;
      }
      case Op::kSliceNext:
        if (x == 0) {
          pc = in.u;
          break;
        }
        if (f & vars::kFlagFirstElem) {
          f &= ~vars::kFlagFirstElem;
        } else {
          p += in.Vr()->Size;
        }
        --x;
        break;
      case Op::kMarshal:
        if ((err = alg::EncodeJsonMarshaler(&buf, in.Vtab().vt, p, fv))) return err;
        break;
      case Op::kMarshalP: {
        // The operand is the pointer type: hand it the address of a pointer
        // to the value.
        const void* ptr = p;
        if ((err = alg::EncodeJsonMarshaler(&buf, in.Vtab().vt, &ptr, fv))) return err;
        break;
      }
      case Op::kMarshalText:
        if ((err = alg::EncodeTextMarshaler(&buf, in.Vtab().vt, p, fv))) return err;
        break;
      case Op::kMarshalTextP: {
        const void* ptr = p;
        if ((err = alg::EncodeTextMarshaler(&buf, in.Vtab().vt, &ptr, fv))) return err;
        break;
      }
      case Op::kCondSet:
        f |= vars::kFlagFirstMember;
        break;
      case Op::kCondTestc:
        if (f & vars::kFlagFirstMember) {
          f &= ~vars::kFlagFirstMember;
          pc = in.u;
        }
        break;
      default:
        BadOpcode(in, pc - 1);
    }
  }
  return {};
}

}  // namespace

kit::Error Execute(Bytes* out, const void* p, vars::Stack* sb, uint64_t fv,
                   const ir::Program* prog) {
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
  kit::Error err = Interpret(buf, static_cast<const char*>(p), sb, fv, prog, &q);
  if (err) ReleaseIterators(sb, sp0, q);
  return err;
}

}  // namespace brisa::vm
