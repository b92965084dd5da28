#include "brisa/internal/decoder/jitdec/compiler.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/native/types/types.h"
#include "brisa/internal/resolver/resolver.h"
#include "brisa/internal/rt/any.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/value.h"
#include "kit/tasks.h"

namespace brisa::jitdec {

using rt::Form;
using rt::Kind;
using rt::TypeRecord;

namespace {

// Raised inside one compilation and caught by Compile: no program can be
// made for the type.
struct CompileFailure {
  kit::Error err;
};

[[noreturn]] void Unsupported(const TypeRecord* t) { throw CompileFailure{errors::ErrorType(t)}; }

bool IsPointer(const TypeRecord* t) { return t->Kind() == Kind::kPointer; }
bool IsInterface(const TypeRecord* t) { return t->Kind() == Kind::kInterface; }

// Whether the pointer type to t offers form f. A pointer to a value offers
// every form the value offers, by value or through its address; a pointer
// to a pointer or to an interface offers none.
bool PtrHas(const TypeRecord* t, Form f) {
  return !IsPointer(t) && !IsInterface(t) && t->FormOffer(f) != rt::Offer::kNone;
}

// Whether t itself offers form f: an interface when it declares the form; a
// pointer when its element is a value that offers it (the smart pointer
// descriptions carry no forms of their own, and a pointer to a pointer
// offers none); any other type only by value.
bool Has(const TypeRecord* t, Form f) {
  if (IsPointer(t)) return t->Elem() != nullptr && PtrHas(t->Elem(), f);
  if (IsInterface(t)) return t->FormOffer(f) != rt::Offer::kNone;
  return t->Implements(f);
}

// Whether the default value of t is all zero bytes, so that clearing may
// write zeros instead of calling the description.
bool ZeroIsDefault(const TypeRecord* t) {
  switch (t->Kind()) {
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
    case Kind::kUintptr:
    case Kind::kFloat32:
    case Kind::kFloat64:
      return true;
    case Kind::kArray:
      return ZeroIsDefault(t->Elem());
    default:
      return false;
  }
}

// The opcodes of a scalar kind: as a value, and as a map key (bool keys
// have none).
struct ScalarOps {
  Op value;
  std::optional<Op> key;
};

std::optional<ScalarOps> ScalarOpsOf(const TypeRecord* t) {
  if (t->IsInt64()) return ScalarOps{Op::kI64, Op::kMapKeyI64};
  if (t->IsInt32()) return ScalarOps{Op::kI32, Op::kMapKeyI32};
  if (t->IsUint64()) return ScalarOps{Op::kU64, Op::kMapKeyU64};
  if (t->IsUint32()) return ScalarOps{Op::kU32, Op::kMapKeyU32};
  switch (t->Kind()) {
    case Kind::kBool:
      return ScalarOps{Op::kBool, std::nullopt};
    case Kind::kInt8:
      return ScalarOps{Op::kI8, Op::kMapKeyI8};
    case Kind::kInt16:
      return ScalarOps{Op::kI16, Op::kMapKeyI16};
    case Kind::kUint8:
      return ScalarOps{Op::kU8, Op::kMapKeyU8};
    case Kind::kUint16:
      return ScalarOps{Op::kU16, Op::kMapKeyU16};
    case Kind::kFloat32:
      return ScalarOps{Op::kF32, Op::kMapKeyF32};
    case Kind::kFloat64:
      return ScalarOps{Op::kF64, Op::kMapKeyF64};
    default:
      return std::nullopt;
  }
}

const TypeRecord* NumberType() { return rt::TypeOf<brisa::Number>(); }
const TypeRecord* StringType() { return rt::TypeOf<std::string>(); }

}  // namespace

// Marks t as being emitted on the current path for the life of the scope;
// it removes only what it put there.
class Compiler::Path {
 public:
  Path(Compiler* c, const TypeRecord* t) : c_(c), t_(t), added_(c->in_progress_.insert(t).second) {}
  ~Path() {
    if (added_) c_->in_progress_.erase(t_);
  }
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;

 private:
  Compiler* c_;
  const TypeRecord* t_;
  bool added_;
};

kit::Result<Program> Compiler::Compile(const TypeRecord* vt) {
  if (vt == nullptr) return errors::ErrorType(nullptr);
  p_ = Program();
  in_progress_.clear();
  deferred_.clear();
  try {
    CompileOne(0, vt);
  } catch (const CompileFailure& f) {
    return f.err;
  } catch (const ProgramFault& f) {
    return kit::Error::New(f.what());
  }
  return std::move(p_);
}

void Compiler::CompileOne(int64_t d, const TypeRecord* t) {
  if (in_progress_.count(t)) {
    p_.Rtt(Op::kRecurse, t);
    return;
  }
  if (CheckMarshaler(t)) return;
  p_.Add(Op::kLspace);
  Path path(this, t);
  CompileOps(d, t);
}

bool Compiler::CheckMarshaler(const TypeRecord* t) {
  if (PtrHas(t, Form::kUnmarshalJSON)) {
    // The form gets the raw JSON, null included: no white space or null
    // test before it.
    p_.Rtt(Op::kUnmarshalP, t->PtrTo());
    return true;
  }
  if (Has(t, Form::kUnmarshalJSON)) {
    p_.Add(Op::kLspace);
    CompileUnmarshalJson(t);
    return true;
  }
  if (PtrHas(t, Form::kUnmarshalText)) {
    p_.Add(Op::kLspace);
    CompileUnmarshalTextPtr(t->PtrTo());
    return true;
  }
  if (Has(t, Form::kUnmarshalText)) {
    p_.Add(Op::kLspace);
    CompileUnmarshalText(t);
    return true;
  }
  return false;
}

void Compiler::CompileOps(int64_t d, const TypeRecord* t) {
  // Every level of nesting is a few frames of this compiler: a type nested
  // within the decoder stack's limit may still be too deep for the stack the
  // caller runs on (a pooled task's is small).
  if (kit::StackLeft() < types::kStackReserve) throw ProgramFault("type nesting too deep");
  if (std::optional<ScalarOps> ops = ScalarOpsOf(t)) {
    CompilePrimitive(ops->value);
    return;
  }
  switch (t->Kind()) {
    case Kind::kArray:
      CompileArray(d, t);
      return;
    case Kind::kInterface:
      CompileInterface(t);
      return;
    case Kind::kMap:
      CompileMap(d, t);
      return;
    case Kind::kPointer:
      CompilePtr(d, t);
      return;
    case Kind::kList:
      CompileSlice(d, t);
      return;
    case Kind::kString:
      CompileString(t);
      return;
    case Kind::kRecord:
      CompileStruct(d, t);
      return;
    default:
      // Complex numbers, queues, functions, raw addresses.
      Unsupported(t);
  }
}

void Compiler::CompilePrimitive(Op op, const TypeRecord* t) {
  int64_t i = p_.Branch(Op::kIsNull);
  p_.Rtt(op, t);
  p_.Pin(i);
}

void Compiler::CompileString(const TypeRecord* t) {
  if (t->string_ops() == nullptr) Unsupported(t);
  if (t == NumberType()) {
    CompilePrimitive(Op::kNum, t);
    return;
  }
  int64_t i = p_.Branch(Op::kIsNull);
  int64_t s = CheckIfSkip(t, '"');
  p_.Rtt(Op::kStr, t);
  p_.Pin(i);
  p_.Pin(s);
}

int64_t Compiler::CheckIfSkip(const TypeRecord* t, char c) {
  int64_t j = p_.Branch(Op::kCheckChar0, c);
  p_.Rtt(Op::kDismatchErr, t);
  int64_t s = p_.Branch(Op::kGoSkip);
  p_.Pin(j);
  p_.Int(Op::kAdd, 1);
  return s;
}

void Compiler::CompileInterface(const TypeRecord* t) {
  int64_t i = p_.Branch(Op::kIsNull);
  // Only brisa::Value has the layout of a dynamic value the decoder fills
  // itself; a described interface decodes into what it holds.
  if (rt::IsDynamicValue(t)) {
    p_.Add(Op::kAny);
  } else {
    p_.Rtt(Op::kDyn, t);
  }
  int64_t j = p_.Branch(Op::kGoto);
  p_.Pin(i);
  p_.Rtt(Op::kNil2, t);
  p_.Pin(j);
}

void Compiler::CompilePtr(int64_t d, const TypeRecord* t) {
  int64_t i = p_.Branch(Op::kIsNull);
  const TypeRecord* e = t;
  // The pointers of the chain so far: a description whose elements come
  // back to one of them has no end to dereference.
  std::vector<const TypeRecord*> chain;
  bool hooked = false;
  while (IsPointer(e)) {
    if (CheckMarshaler(e)) {
      hooked = true;
      break;
    }
    if (std::find(chain.begin(), chain.end(), e) != chain.end()) Unsupported(e);
    if (e->pointer_ops() == nullptr || e->Elem() == nullptr) Unsupported(e);
    chain.push_back(e);
    p_.Rtt(Op::kDeref, e);
    e = e->Elem();
  }
  if (!hooked) {
    if (in_progress_.count(e)) {
      p_.Rtt(Op::kRecurse, e);
    } else {
      // A pointer takes no stack entry: the element stays at depth d.
      p_.Add(Op::kLspace);
      Path path(this, e);
      CompileOps(d, e);
    }
  }
  int64_t j = p_.Branch(Op::kGoto);
  p_.Pin(i);
  p_.Rtt(Op::kNil1, t);
  p_.Pin(j);
}

void Compiler::CompileArray(int64_t d, const TypeRecord* t) {
  const TypeRecord* e = t->Elem();
  int64_t n = static_cast<int64_t>(t->Len());
  int64_t x = p_.Branch(Op::kIsNull);
  Program::Tag(d);
  int64_t s = CheckIfSkip(t, '[');
  p_.Add(Op::kSave);
  p_.Add(Op::kLspace);
  std::vector<int64_t> v{p_.Branch(Op::kCheckChar, ']')};
  for (int64_t k = 1; k <= n; ++k) {
    CompileOne(d + 1, e);
    p_.Add(Op::kLoad);
    p_.Int(Op::kIndex, k * static_cast<int64_t>(e->Size));
    p_.Add(Op::kLspace);
    v.push_back(p_.Branch(Op::kCheckChar, ']'));
    p_.Char(Op::kMatchChar, ',');
  }
  p_.Add(Op::kArraySkip);
  int64_t w = p_.Branch(Op::kGoto);
  p_.Rel(v);
  // The elements' bytes: an empty std::array still occupies one byte.
  p_.Append(ZeroIsDefault(e) ? Op::kArrayClear : Op::kArrayClearP, n * static_cast<int64_t>(e->Size), 0, t);
  p_.Pin(w);
  p_.Add(Op::kDrop);
  p_.Pin(s);
  p_.Pin(x);
}

void Compiler::CompileSlice(int64_t d, const TypeRecord* t) {
  if (t->list_ops() == nullptr) Unsupported(t);
  if (t->Elem()->Kind() == Kind::kUint8) {
    CompileSliceBin(d, t);
  } else {
    CompileSliceList(d, t);
  }
}

void Compiler::CompileSliceBin(int64_t d, const TypeRecord* t) {
  int64_t i = p_.Branch(Op::kIsNull);
  int64_t j = p_.Branch(Op::kCheckChar, '[');
  int64_t s = CheckIfSkip(t, '"');
  p_.Rtt(Op::kBin, t);
  int64_t x = p_.Branch(Op::kGoto);
  p_.Pin(j);
  CompileSliceBody(d, t);
  int64_t y = p_.Branch(Op::kGoto);
  p_.Pin(i);
  p_.Rtt(Op::kNil3, t);
  p_.Pin(x);
  p_.Pin(s);
  p_.Pin(y);
}

void Compiler::CompileSliceList(int64_t d, const TypeRecord* t) {
  int64_t i = p_.Branch(Op::kIsNull);
  Program::Tag(d);
  int64_t s = CheckIfSkip(t, '[');
  CompileSliceBody(d, t);
  int64_t x = p_.Branch(Op::kGoto);
  p_.Pin(i);
  p_.Rtt(Op::kNil3, t);
  p_.Pin(x);
  p_.Pin(s);
}

void Compiler::CompileSliceBody(int64_t d, const TypeRecord* t) {
  const TypeRecord* e = t->Elem();
  p_.Add(Op::kLspace);
  int64_t j = p_.Branch(Op::kCheckEmpty, ']', t);
  p_.Rtt(Op::kSliceInit, t);
  p_.Add(Op::kSave);
  p_.Rtt(Op::kSliceAppend, t);
  CompileOne(d + 1, e);
  p_.Add(Op::kLoad);
  int64_t k0 = p_.Add(Op::kLspace);
  int64_t k1 = p_.Branch(Op::kCheckChar, ']');
  p_.Char(Op::kMatchChar, ',');
  p_.Rtt(Op::kSliceAppend, t);
  CompileOne(d + 1, e);
  p_.Add(Op::kLoad);
  p_.Int(Op::kGoto, k0);
  p_.Pin(k1);
  p_.Rtt(Op::kSliceEnd, t);
  p_.Add(Op::kDrop);
  p_.Pin(j);
}

void Compiler::CompileMap(int64_t d, const TypeRecord* t) {
  if (t->map_ops() == nullptr) Unsupported(t);
  const TypeRecord* k = t->Key();
  if (PtrHas(k, Form::kUnmarshalText)) {
    CompileMapOp(d, t, Op::kMapKeyUtextP);
  } else if (Has(k, Form::kUnmarshalText)) {
    CompileMapOp(d, t, Op::kMapKeyUtext);
  } else if (k->Kind() == Kind::kString && k->string_ops() != nullptr) {
    CompileMapOp(d, t, Op::kMapKeyStr);
  } else if (std::optional<ScalarOps> ops = ScalarOpsOf(k); ops && ops->key) {
    CompileMapOp(d, t, *ops->key);
  } else {
    Unsupported(t);
  }
}

void Compiler::CompileMapOp(int64_t d, const TypeRecord* t, Op op) {
  const TypeRecord* v = t->Elem();
  int64_t i = p_.Branch(Op::kIsNull);
  Program::Tag(d + 1);
  int64_t s = CheckIfSkip(t, '{');
  p_.Add(Op::kSave);
  p_.Add(Op::kMapInit);
  p_.Add(Op::kSave);
  p_.Add(Op::kLspace);
  int64_t j = p_.Branch(Op::kCheckChar, '}');
  p_.Char(Op::kMatchChar, '"');
  int64_t k = p_.Branch(op, 0, t);
  p_.Add(Op::kLspace);
  p_.Char(Op::kMatchChar, ':');
  CompileOne(d + 2, v);
  p_.Pin(k);
  p_.Add(Op::kLoad);
  int64_t k0 = p_.Add(Op::kLspace);
  int64_t k1 = p_.Branch(Op::kCheckChar, '}');
  p_.Char(Op::kMatchChar, ',');
  p_.Add(Op::kLspace);
  p_.Char(Op::kMatchChar, '"');
  int64_t k2 = p_.Branch(op, 0, t);
  p_.Add(Op::kLspace);
  p_.Char(Op::kMatchChar, ':');
  CompileOne(d + 2, v);
  p_.Pin(k2);
  p_.Add(Op::kLoad);
  p_.Int(Op::kGoto, k0);
  p_.Pin(j);
  p_.Pin(k1);
  p_.Add(Op::kDrop2);
  int64_t x = p_.Branch(Op::kGoto);
  p_.Pin(i);
  p_.Rtt(Op::kNil1, t);
  p_.Pin(s);
  p_.Pin(x);
}

void Compiler::CompileStruct(int64_t d, const TypeRecord* t) {
  if (d >= opts_.MaxInlineDepth || p_.PC() >= kMaxInlineInstrs || (d > 0 && t->NumField() >= kMaxInlineFields)) {
    p_.Rtt(Op::kRecurse, t);
    if (opts_.RecursiveDepth > 0) deferred_.insert(t);
    return;
  }
  CompileStructBody(d, t);
}

void Compiler::CompileStructBody(int64_t d, const TypeRecord* t) {
  const std::vector<resolver::FieldMeta>& fields = resolver::ResolveStruct(t);
  caching::FieldMap* m = p_.NewFieldMap(fields.size());
  int64_t* table = p_.NewTable(fields.size());
  const int64_t count = static_cast<int64_t>(fields.size());
  Program::Tag(d);

  int64_t n = p_.Branch(Op::kIsNull);
  int64_t s = CheckIfSkip(t, '{');
  p_.Add(Op::kSave);
  p_.Add(Op::kLspace);
  int64_t x = p_.Branch(Op::kCheckChar, '}');
  // One key and its dispatch; the first and every later key alike. A key
  // lookup jumps to the record's end when an unknown field ends it.
  std::vector<int64_t> lookups;
  auto key = [&] {
    p_.Char(Op::kMatchChar, '"');
    lookups.push_back(p_.Append(Op::kStructField, 0, 0, m));
    p_.Add(Op::kLspace);
    p_.Char(Op::kMatchChar, ':');
    p_.Append(Op::kSwitch, count, 0, table);
    p_.Add(Op::kObjectNext);
  };
  key();
  int64_t y0 = p_.Add(Op::kLspace);
  int64_t y1 = p_.Branch(Op::kCheckChar, '}');
  p_.Char(Op::kMatchChar, ',');
  if (fields.empty()) {
    p_.Add(Op::kObjectSkip);
  } else {
    p_.Add(Op::kLspace);
    key();
    p_.Int(Op::kGoto, y0);
    for (int64_t i = 0; i < count; ++i) {
      const resolver::FieldMeta& f = fields[static_cast<size_t>(i)];
      table[i] = p_.PC();
      m->Set(f.Name, i);
      for (const resolver::Offset& o : f.Path) {
        p_.Int(Op::kIndex, static_cast<int64_t>(o.Size));
        if (o.Kind == resolver::kOffsetDeref) p_.Rtt(Op::kDeref, o.Ptr);
      }
      if (f.Stringize()) {
        CompileStructFieldStr(d + 1, f.Type);
      } else {
        CompileOne(d + 1, f.Type);
      }
      p_.Add(Op::kLoad);
      p_.Int(Op::kGoto, y0);
    }
  }
  p_.Pin(x);
  p_.Pin(y1);
  for (int64_t l : lookups) p_.Pin(l);
  p_.Add(Op::kDrop);
  p_.Pin(n);
  p_.Pin(s);
}

void Compiler::CompileStructFieldStr(int64_t d, const TypeRecord* t) {
  const bool ptr = IsPointer(t);
  const TypeRecord* f = ptr ? t->Elem() : t;
  std::optional<ScalarOps> scalar = ScalarOpsOf(f);
  if (!scalar && f->Kind() != Kind::kString) {
    CompileOne(d, t);
    return;
  }
  if (ptr && t->pointer_ops() == nullptr) Unsupported(t);
  if (!scalar && f->string_ops() == nullptr) Unsupported(f);
  p_.Add(Op::kLspace);
  int64_t i = p_.Branch(Op::kIsNull);
  int64_t s = CheckIfSkip(StringType(), '"');
  int64_t q = p_.Branch(Op::kIsNullQuote);
  if (ptr) p_.Rtt(Op::kDeref, t);
  // A scalar's content is read whole, up to its closing quote, as the
  // string option reads it (an empty one included); an empty string is a
  // mismatch for a string or a number.
  int64_t e = -1;
  if (scalar) {
    p_.Rtt(Op::kStrScalar, f);
  } else {
    e = p_.Branch(Op::kCheckChar0, '"');
    p_.Rtt(f == NumberType() ? Op::kNum : Op::kUnquote, f);
  }
  // The unquoted string consumes its own closing quote.
  if (f == NumberType()) p_.Char(Op::kMatchChar, '"');
  const auto empty = [&] {
    if (e < 0) return;
    p_.Pin(e);
    p_.Rtt(Op::kDismatchErr, f);
    p_.Int(Op::kAdd, 1);
  };
  if (!ptr) {
    p_.Pin(q);
    if (e >= 0) {
      int64_t x = p_.Branch(Op::kGoto);
      empty();
      p_.Pin(x);
    }
    p_.Pin(i);
    p_.Pin(s);
    return;
  }
  int64_t x = p_.Branch(Op::kGoto);
  p_.Pin(i);
  p_.Pin(q);
  p_.Rtt(Op::kNil1, t);
  int64_t y = p_.Branch(Op::kGoto);
  empty();
  p_.Pin(x);
  p_.Pin(y);
  p_.Pin(s);
}

void Compiler::CompileUnmarshalJson(const TypeRecord* t) {
  int64_t i = p_.Branch(Op::kIsNull);
  p_.Rtt(IsInterface(t) ? Op::kDyn : Op::kUnmarshal, t);
  CompileUnmarshalEnd(t, i);
}

void Compiler::CompileUnmarshalText(const TypeRecord* t) {
  int64_t i = p_.Branch(Op::kIsNull);
  if (IsInterface(t)) {
    p_.Rtt(Op::kDyn, t);
  } else {
    p_.Char(Op::kMatchChar, '"');
    p_.Rtt(Op::kUnmarshalText, t);
  }
  CompileUnmarshalEnd(t, i);
}

void Compiler::CompileUnmarshalEnd(const TypeRecord* t, int64_t i) {
  if (!IsPointer(t)) {
    // JSON null leaves the value as it is; the form is not called.
    p_.Pin(i);
    return;
  }
  // JSON null stores a null pointer; the form is not called.
  int64_t x = p_.Branch(Op::kGoto);
  p_.Pin(i);
  p_.Rtt(Op::kNil1, t);
  p_.Pin(x);
}

void Compiler::CompileUnmarshalTextPtr(const TypeRecord* p) {
  int64_t i = p_.Branch(Op::kIsNull);
  p_.Char(Op::kMatchChar, '"');
  p_.Rtt(Op::kUnmarshalTextP, p);
  p_.Pin(i);
}

}  // namespace brisa::jitdec
