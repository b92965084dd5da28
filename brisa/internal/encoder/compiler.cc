/*
 * Turns a type record into a linear program of encoding ops. CompileOne decides between inlining a
 * type and a call back to it, CompileRec looks for the type's own forms, and CompileOps picks an
 * op or a container method, which returns to CompileOne for its parts. Forward jumps are emitted
 * with an open target and pinned once the code they pass over is in place. path_ and pv_ follow
 * the descent, so one compiler cannot serve two runs at once. A type that cannot be encoded
 * throws, and Compile turns that into an error result.
 */
#include "brisa/internal/encoder/compiler.h"

#include <algorithm>

#include "brisa/internal/encoder/alg/alg.h"
#include "brisa/internal/encoder/vars/errors.h"
#include "brisa/internal/resolver/resolver.h"
#include "brisa/internal/rt/any.h"

namespace brisa::encoder {

using ir::Op;
using rt::Kind;
using rt::TypeRecord;

namespace {

// Raised inside one compilation and caught by Compile: an encoding program
// for the type cannot be made.
struct CompileFailure {
  kit::Error err;
};

[[noreturn]] void Unsupported(const TypeRecord* vt) { throw CompileFailure{vars::ErrorUnsupportedType(vt)}; }

bool IsOptional(const TypeRecord* ptr) {
  const rt::PointerOps* ops = ptr->pointer_ops();
  return ops != nullptr && ops->form == rt::PointerForm::kOptional;
}

bool Offers(const TypeRecord* vt, rt::Form f) { return vt->FormOffer(f) != rt::Offer::kNone; }

// Emits the nil test of the pointer value at p (jump when absent) and, for
// the forms that hold the pointee's address, the step to the pointee.
int64_t EmitPtrNil(ir::Program* p, const TypeRecord* ptr) {
  return p->Branch(Op::kIsNil, PointerNeedsType(ptr) ? ptr : nullptr);
}

void EmitDeref(ir::Program* p, const TypeRecord* ptr) {
  if (!IsOptional(ptr)) p->Add(Op::kDeref);
}

}  // namespace

std::string Quote(std::string_view s) {
  types::Bytes b(static_cast<int64_t>(s.size()) + 2);
  alg::Quote(&b, s, false);
  return b.Str();
}

bool PointerNeedsType(const TypeRecord* ptr) { return IsOptional(ptr); }

kit::Result<ir::Program> Compiler::Compile(const TypeRecord* vt, bool addressable) {
  ir::Program prog;
  // A failure unwinds past the restoring lines in CompileRec, so path_ and pv_ may still hold
  // values from an earlier run and have to be reset here.
  pv_ = false;
  path_.clear();
  rec_.clear();
  try {
    CompileOne(&prog, 0, vt, addressable);
  } catch (const CompileFailure& f) {
    return f.err;
  }
  return prog;
}

void Compiler::Tag(int sp) {
  if (sp > kMaxNesting) throw CompileFailure{kit::Error::New("type nesting too deep")};
}

// Without the path_ check a record holding a list of itself would expand without end. With it, the
// path is record, list, and the second meeting with the record becomes a kRecurse.
void Compiler::CompileOne(ir::Program* p, int sp, const TypeRecord* vt, bool pv) {
  if (std::find(path_.begin(), path_.end(), vt) != path_.end()) {
    p->Vp(Op::kRecurse, vt, pv);
  } else {
    CompileRec(p, sp, vt, pv);
  }
}

// pv tells whether a method may be reached through the value's address. Where it is false, as for
// map values, a form offered only that way is passed over. JSON is tried both ways before text.
void Compiler::CompileRec(ir::Program* p, int sp, const TypeRecord* vt, bool pv) {
  // A type's own forms come first: through the address when the value has
  // one, then by the value itself.
  if (pv && Offers(vt, rt::Form::kMarshalJSON)) {
    const TypeRecord* pt = vt->PtrTo();
    p->Vtab(Op::kMarshalP, pt, &pt->FormOf(rt::Form::kMarshalJSON));
    return;
  }
  if (vt->Implements(rt::Form::kMarshalJSON)) {
    CompileMarshaler(p, Op::kMarshal, vt, rt::Form::kMarshalJSON);
    return;
  }
  if (pv && Offers(vt, rt::Form::kMarshalText)) {
    const TypeRecord* pt = vt->PtrTo();
    p->Vtab(Op::kMarshalTextP, pt, &pt->FormOf(rt::Form::kMarshalText));
    return;
  }
  if (vt->Implements(rt::Form::kMarshalText)) {
    CompileMarshaler(p, Op::kMarshalText, vt, rt::Form::kMarshalText);
    return;
  }
  // Siblings depend on this being restored: a pointee is compiled with true inside a record that
  // may have false, and the record's next field must see false again.
  bool saved = pv_;
  pv_ = pv;
  path_.push_back(vt);
  CompileOps(p, sp, vt);
  path_.pop_back();
  pv_ = saved;
}

void Compiler::CompileMarshaler(ir::Program* p, Op op, const TypeRecord* vt, rt::Form form) {
  if (vt->Kind() != Kind::kPointer) {
    p->Vtab(op, vt, &vt->FormOf(form));
    return;
  }
  int64_t l1 = EmitPtrNil(p, vt);
  p->Vtab(op, vt, &vt->FormOf(form));
  int64_t l2 = p->Branch(Op::kGoto);
  p->Pin(l1);
  p->Add(Op::kNull);
  p->Pin(l2);
}

void Compiler::CompileOps(ir::Program* p, int sp, const TypeRecord* vt) {
  switch (vt->Kind()) {
    case Kind::kBool:
      p->Add(Op::kBool);
      return;
    case Kind::kInt:
    case Kind::kInt64:
      p->Add(Op::kI64);
      return;
    case Kind::kInt8:
      p->Add(Op::kI8);
      return;
    case Kind::kInt16:
      p->Add(Op::kI16);
      return;
    case Kind::kInt32:
      p->Add(Op::kI32);
      return;
    case Kind::kUint:
    case Kind::kUint64:
    case Kind::kUintptr:
      p->Add(Op::kU64);
      return;
    case Kind::kUint8:
      p->Add(Op::kU8);
      return;
    case Kind::kUint16:
      p->Add(Op::kU16);
      return;
    case Kind::kUint32:
      p->Add(Op::kU32);
      return;
    case Kind::kFloat32:
      p->Add(Op::kF32);
      return;
    case Kind::kFloat64:
      p->Add(Op::kF64);
      return;
    case Kind::kString:
      // Number is of string kind too, so only comparing the exact type gives it its own op.
      p->Add(vt == rt::TypeOf<Number>() ? Op::kNumber : Op::kStr);
      return;
    case Kind::kArray:
      CompileArray(p, sp, vt);
      return;
    case Kind::kInterface:
      CompileInterface(p, vt);
      return;
    case Kind::kMap:
      // A C++ map is a value, never absent: no nil guard.
      CompileMapBody(p, sp, vt);
      return;
    case Kind::kPointer:
      CompileNilGuard(p, Op::kNull, vt, sp);
      return;
    case Kind::kList:
      CompileNilGuard(p, Op::kEmptyArr, vt, sp);
      return;
    case Kind::kRecord:
      if (vt->IsOpaque()) Unsupported(vt);
      CompileStruct(p, sp, vt);
      return;
    default:
      Unsupported(vt);
  }
}

// is_nil L1, body, goto L2, L1: null_op, L2.
void Compiler::CompileNilGuard(ir::Program* p, Op null_op, const TypeRecord* vt, int sp) {
  int64_t l1 = vt->Kind() == Kind::kPointer ? EmitPtrNil(p, vt) : p->Branch(Op::kIsNil);
  if (vt->Kind() == Kind::kPointer) {
    CompilePtrBody(p, sp, vt);
  } else {
    CompileSliceBody(p, sp, vt);
  }
  int64_t l2 = p->Branch(Op::kGoto);
  p->Pin(l1);
  p->Add(null_op);
  p->Pin(l2);
}

// The nil test must already have been emitted. The pointee has an address however the pointer
// itself is held, hence the true.
void Compiler::CompilePtrBody(ir::Program* p, int sp, const TypeRecord* ptr) {
  Tag(sp);
  p->Add(Op::kSave);
  EmitDeref(p, ptr);
  CompileOne(p, sp + 1, ptr->Elem(), true);
  p->Add(Op::kDrop);
}

// The first element is compiled apart from the loop, so that a comma precedes each later one. The
// element program therefore appears twice: a list of lists of int holds four copies of kI64.
void Compiler::CompileSliceBody(ir::Program* p, int sp, const TypeRecord* list) {
  const TypeRecord* et = list->Elem();
  if (vars::IsSimpleByte(et)) {
    p->Add(Op::kBin);
    return;
  }
  Tag(sp);
  p->Int(Op::kByte, '[');
  int64_t le = p->Branch(Op::kIsNil);
  p->Add(Op::kSave);
  p->Rtt(Op::kSliceLen, list);
  int64_t la = p->Branch(Op::kSliceNext, et);
  CompileOne(p, sp + 1, et, true);
  int64_t lc = p->PC();
  int64_t lb = p->Branch(Op::kSliceNext, et);
  p->Int(Op::kByte, ',');
  CompileOne(p, sp + 1, et, true);
  p->Int(Op::kGoto, lc);
  p->Pin(la);
  p->Pin(lb);
  p->Add(Op::kDrop);
  p->Pin(le);
  p->Int(Op::kByte, ']');
}

// Elements are unrolled, as the length is part of the type. kLoad returns to the array's start
// after each one, so offsets count from there: three 4-byte elements sit at 0, 4 and 8.
void Compiler::CompileArray(ir::Program* p, int sp, const TypeRecord* vt) {
  const TypeRecord* et = vt->Elem();
  uintptr_t n = vt->Len();
  Tag(sp);
  p->Int(Op::kByte, '[');
  p->Add(Op::kSave);
  if (n > 0) {
    CompileOne(p, sp + 1, et, pv_);
    p->Add(Op::kLoad);
    for (uintptr_t i = 1; i < n; ++i) {
      p->Int(Op::kByte, ',');
      p->Int(Op::kIndex, static_cast<int64_t>(i * et->Size));
      CompileOne(p, sp + 1, et, pv_);
      p->Add(Op::kLoad);
    }
  }
  p->Add(Op::kDrop);
  p->Int(Op::kByte, ']');
}

void Compiler::CompileInterface(ir::Program* p, const TypeRecord* vt) {
  // Only the dynamic value has a layout the encoder knows; an interface
  // with methods is opaque unless it offers a form of its own.
  if (!rt::IsDynamicValue(vt)) Unsupported(vt);
  int64_t l1 = p->Branch(Op::kIsNilP1, vt);
  p->Add(Op::kEface);
  int64_t l2 = p->Branch(Op::kGoto);
  p->Pin(l1);
  p->Add(Op::kNull);
  p->Pin(l2);
}

void Compiler::CompileMapBody(ir::Program* p, int sp, const TypeRecord* vt) {
  const TypeRecord* kt = vt->Key();
  const TypeRecord* et = vt->Elem();
  Tag(sp + 1);
  p->Int(Op::kByte, '{');
  // An empty map jumps past kMapStop and kDrop2, as it has neither an iterator nor saved levels to
  // give up.
  int64_t lend = p->Branch(Op::kIsZeroMap, vt);
  p->Add(Op::kSave);
  p->Rtt(Op::kMapIter, vt);
  p->Add(Op::kSave);
  std::vector<int64_t> exits;
  exits.push_back(p->Branch(Op::kMapCheckKey));
  // Under SortMapKeys the iterator's key points to a MapPair, not to a real key, so the key
  // program has to be jumped over.
  int64_t lk1 = p->Branch(Op::kMapWriteKey);
  CompileMapBodyKey(p, kt);
  p->Pin(lk1);
  p->Int(Op::kByte, ':');
  // This op also moves the iterator on, since the loop has no other step, so the key must be
  // written before it.
  p->Add(Op::kMapValueNext);
  CompileOne(p, sp + 2, et, false);
  int64_t lloop = p->PC();
  exits.push_back(p->Branch(Op::kMapCheckKey));
  p->Int(Op::kByte, ',');
  int64_t lk2 = p->Branch(Op::kMapWriteKey);
  CompileMapBodyKey(p, kt);
  p->Pin(lk2);
  p->Int(Op::kByte, ':');
  p->Add(Op::kMapValueNext);
  CompileOne(p, sp + 2, et, false);
  p->Int(Op::kGoto, lloop);
  // Both exits, at once or after some entries, land before kMapStop, so the iterator is given back
  // either way.
  p->Rel(exits);
  p->Add(Op::kMapStop);
  p->Add(Op::kDrop2);
  p->Pin(lend);
  p->Int(Op::kByte, '}');
}

void Compiler::CompileMapBodyKey(ir::Program* p, const TypeRecord* kt) {
  if (kt->Implements(rt::Form::kMarshalText)) {
    if (kt->Kind() == Kind::kPointer) {
      int64_t l1 = EmitPtrNil(p, kt);
      p->Vtab(Op::kMarshalText, kt, &kt->FormOf(rt::Form::kMarshalText));
      int64_t l2 = p->Branch(Op::kGoto);
      p->Pin(l1);
      // A null key gets the empty text, as KeyText gives it in sorted mode.
      p->Str(Op::kText, "\"\"");
      p->Pin(l2);
    } else {
      p->Vtab(Op::kMarshalText, kt, &kt->FormOf(rt::Form::kMarshalText));
    }
    return;
  }
  switch (kt->Kind()) {
    case Kind::kInvalid:
      throw CompileFailure{kit::Error::New("map key is nil")};
    case Kind::kBool:
      p->Key(Op::kBool);
      return;
    case Kind::kInt:
    case Kind::kInt64:
      p->Key(Op::kI64);
      return;
    case Kind::kInt8:
      p->Key(Op::kI8);
      return;
    case Kind::kInt16:
      p->Key(Op::kI16);
      return;
    case Kind::kInt32:
      p->Key(Op::kI32);
      return;
    case Kind::kUint:
    case Kind::kUint64:
    case Kind::kUintptr:
      p->Key(Op::kU64);
      return;
    case Kind::kUint8:
      p->Key(Op::kU8);
      return;
    case Kind::kUint16:
      p->Key(Op::kU16);
      return;
    case Kind::kUint32:
      p->Key(Op::kU32);
      return;
    case Kind::kFloat32:
      p->Key(Op::kF32);
      return;
    case Kind::kFloat64:
      p->Key(Op::kF64);
      return;
    case Kind::kString:
      // JSON wants string keys, so the scalar ops above go through Key, while kStr writes its own
      // quotes. Number keys take this path too.
      p->Add(Op::kStr);
      return;
    default:
      Unsupported(kt);
  }
}

void Compiler::CompileStruct(ir::Program* p, int sp, const TypeRecord* vt) {
  // Turning deep, late or wide records into calls limits how far a program grows. The field limit
  // leaves out sp 0, or a wide record would compile to nothing but a call to itself.
  if (sp >= opts_.MaxInlineDepth || p->PC() >= kMaxInlineInstrs || (sp > 0 && vt->NumField() >= kMaxInlineFields)) {
    p->Vp(Op::kRecurse, vt, pv_);
    if (opts_.RecursiveDepth > 0) rec_[vt] = pv_;
  } else {
    CompileStructBody(p, sp, vt);
  }
}

// Which field comes first is known only at run time, since fields may be omitted. kCondSet raises
// a flag that kCondTestc tests and clears, jumping over the comma for the first field written. If
// a is omitted and b is 1, the result is {"b":1}.
void Compiler::CompileStructBody(ir::Program* p, int sp, const TypeRecord* vt) {
  Tag(sp);
  p->Int(Op::kByte, '{');
  p->Add(Op::kSave);
  p->Add(Op::kCondSet);
  for (const resolver::FieldMeta& f : resolver::ResolveStruct(vt)) {
    const TypeRecord* ft = f.Type;
    if (ft->Kind() == Kind::kArray && ft->Len() == 0 && f.OmitEmpty()) continue;
    std::vector<int64_t> skip;
    for (const resolver::Offset& o : f.Path) {
      p->Int(Op::kIndex, static_cast<int64_t>(o.Size));
      if (o.Kind == resolver::kOffsetDeref) {
        // An absent embedded pointer drops the field.
        skip.push_back(EmitPtrNil(p, o.Ptr));
        EmitDeref(p, o.Ptr);
      }
    }
    // Records and arrays with elements never count as empty, and CompileStructFieldZero would
    // throw for them.
    if (f.OmitEmpty() && ft->Kind() != Kind::kRecord && ft->Kind() != Kind::kArray) {
      CompileStructFieldZero(p, ft, &skip);
    }
    int64_t l = p->Branch(Op::kCondTestc);
    p->Int(Op::kByte, ',');
    p->Pin(l);
    p->Str(Op::kText, Quote(f.Name) + ":");
    if (f.Stringize()) {
      CompileStructFieldStr(p, sp + 1, ft);
    } else {
      CompileOne(p, sp + 1, ft, pv_);
    }
    // The skips land on kLoad, since the address may already have moved and has to return to the
    // record's start. They also pass over kCondTestc, so an omitted field leaves the comma flag as
    // it was.
    p->Rel(skip);
    p->Add(Op::kLoad);
  }
  p->Add(Op::kDrop);
  p->Int(Op::kByte, '}');
}

// Adds a jump taken for empty values to skip, which CompileStructBody resolves. The op's width
// must match the field's: testing one byte of the int32 256 would find zero on a little-endian
// machine.
void Compiler::CompileStructFieldZero(ir::Program* p, const TypeRecord* vt, std::vector<int64_t>* skip) {
  switch (vt->Kind()) {
    case Kind::kBool:
    case Kind::kInt8:
    case Kind::kUint8:
      skip->push_back(p->Branch(Op::kIsZero1));
      return;
    case Kind::kInt16:
    case Kind::kUint16:
      skip->push_back(p->Branch(Op::kIsZero2));
      return;
    case Kind::kInt32:
    case Kind::kUint32:
    case Kind::kFloat32:
      skip->push_back(p->Branch(Op::kIsZero4));
      return;
    case Kind::kInt:
    case Kind::kInt64:
    case Kind::kUint:
    case Kind::kUint64:
    case Kind::kFloat64:
      skip->push_back(p->Branch(Op::kIsZero8));
      return;
    case Kind::kUintptr:
      skip->push_back(p->Branch(Op::kIsNil));
      return;
    case Kind::kPointer:
      skip->push_back(EmitPtrNil(p, vt));
      return;
    case Kind::kInterface:
      if (!rt::IsDynamicValue(vt)) Unsupported(vt);
      skip->push_back(p->Branch(Op::kIsNil, vt));
      return;
    case Kind::kList:
      skip->push_back(p->Branch(Op::kIsNilP1, vt));
      return;
    case Kind::kString:
      skip->push_back(p->Branch(Op::kIsNilP1));
      return;
    case Kind::kMap:
      skip->push_back(p->Branch(Op::kIsZeroMap, vt));
      return;
    default:
      Unsupported(vt);
  }
}

void Compiler::CompileStructFieldStr(ir::Program* p, int sp, const TypeRecord* vt) {
  bool ptr = vt->Kind() == Kind::kPointer;
  const TypeRecord* et = ptr ? vt->Elem() : vt;
  if (!resolver::Stringable(et)) {
    CompileOne(p, sp, vt, pv_);
    return;
  }
  int64_t l1 = 0;
  if (ptr) {
    l1 = EmitPtrNil(p, vt);
    // No kSave is needed around this step, because the kLoad after the field brings back the
    // record's address.
    EmitDeref(p, vt);
  }
  if (et->Kind() == Kind::kString && et != rt::TypeOf<Number>()) {
    // A string already carries quotes, and wrapping it in two more quote bytes would give ""a"",
    // which is not valid JSON, so a separate op handles both layers.
    p->Add(Op::kQuote);
  } else {
    p->Int(Op::kByte, '"');
    CompileOne(p, sp, et, pv_);
    p->Int(Op::kByte, '"');
  }
  if (ptr) {
    int64_t l2 = p->Branch(Op::kGoto);
    p->Pin(l1);
    // This is written outside the quotes: a null pointer gives null, while a pointer to 5 gives
    // "5".
    p->Add(Op::kNull);
    p->Pin(l2);
  }
}

}  // namespace brisa::encoder
