/*
 * Turns a type description into a tree of decoders and caches the tree by type. FindOrCompile
 * answers from the cache or runs a Compiler, whose Compile picks a decoder by the type's own
 * unmarshal forms first and by its kind second. Composite types recurse into their elements, and a
 * type that is already being compiled, or lies too deep, gets a decoder that stands for it by type
 * alone. The Compiler owns the decoders until Release, which has to be called before a finished
 * tree is published. Pretouch fills the cache ahead of use, level by level.
 */
#include "brisa/internal/decoder/optdec/compiler.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "brisa/internal/caching/program_cache.h"
#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/optcaching/optcaching.h"
#include "brisa/internal/resolver/resolver.h"
#include "brisa/internal/rt/any.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/value.h"
#include "kit/fatal.h"
#include <fmt/format.h>

namespace brisa::optdec {
namespace {

caching::ProgramCache& Cache() {
  // Leaked: trees are used until the very end of the process.
  static auto* cache = new caching::ProgramCache(4096);
  return *cache;
}

kit::Error NestingError() { return kit::Error::New("json: unsupported value: Value nesting too deep"); }

bool Offers(const rt::TypeRecord* t, rt::Form f) { return t->FormOffer(f) != rt::Offer::kNone; }

[[noreturn]] void BadPointerSize(uintptr_t size) { kit::Fatal(fmt::format("not supported pointer size: {}", size)); }

// The width kind of a signed or unsigned integer type.
rt::Kind SignedWidth(const rt::TypeRecord* t) {
  // Other kinds already name their width. Plain kInt is settled by its size, so 8 bytes give
  // kInt64.
  if (t->Kind() != rt::Kind::kInt) return t->Kind();
  if (t->Size == 4) return rt::Kind::kInt32;
  if (t->Size == 8) return rt::Kind::kInt64;
  BadPointerSize(t->Size);
}

rt::Kind UnsignedWidth(const rt::TypeRecord* t) {
  if (t->Kind() != rt::Kind::kUint && t->Kind() != rt::Kind::kUintptr) return t->Kind();
  if (t->Size == 4) return rt::Kind::kUint32;
  if (t->Size == 8) return rt::Kind::kUint64;
  BadPointerSize(t->Size);
}

// These range tests rely on the order of the rt::Kind enumerators: the sized signed kinds must
// stay together, and so must the unsigned ones up to kUintptr.
bool IsSigned(rt::Kind k) { return k == rt::Kind::kInt || (k >= rt::Kind::kInt8 && k <= rt::Kind::kInt64); }
bool IsUnsigned(rt::Kind k) { return k >= rt::Kind::kUint && k <= rt::Kind::kUintptr; }

}  // namespace

CompileOptions DefaultCompileOptions() { return CompileOptions{}; }

// Returns a setter that Pretouch applies to its options. Setters run in the order given, so the
// last one for a field wins.
CompileOption WithMaxInlineDepth(int64_t depth) {
  return [depth](CompileOptions* o) { o->MaxInlineDepth = depth; };
}

CompileOption WithRecursiveDepth(int64_t depth) {
  return [depth](CompileOptions* o) { o->RecursiveDepth = depth; };
}

// Marks a composite type as being compiled for the life of the scope.
class Compiler::Scope {
 public:
  // The entry stays in the map after the scope ends, so fresh is true just the first time a type
  // is met. entered_ therefore lists a type once, in the order of first meeting, however often it
  // is compiled.
  Scope(Compiler* c, const rt::TypeRecord* t) : c_(c), t_(t) {
    auto [it, fresh] = c->in_progress_.try_emplace(t, true);
    it->second = true;
    if (fresh) c->entered_.push_back(t);
    c->depth_++;
  }
  // The mark is cleared and not erased, because an erased entry would count as fresh again.
  // Running in the destructor, this also covers the error returns.
  ~Scope() {
    c_->in_progress_[t_] = false;
    c_->depth_--;
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Meant to be called right after construction; depth_ then includes the type itself. It is what
  // stops very deep types before the recursion uses up the stack.
  kit::Error Check() const { return c_->depth_ > kMaxCompileDepth ? NestingError() : kit::Error(); }

 private:
  Compiler* c_;
  const rt::TypeRecord* t_;
};

// The returned address stays valid while owned_ grows, since the vector moves the unique_ptrs and
// not the decoders.
const DecFunc* Compiler::Own(std::unique_ptr<DecFunc> d) {
  owned_.push_back(std::move(d));
  return owned_.back().get();
}

// Gives up ownership without destroying anything, so the tree outlives the Compiler. If it is not
// called, as after a failed compile, the decoders go away with owned_.
void Compiler::Release() {
  for (auto& d : owned_) (void)d.release();
  owned_.clear();
}

kit::Result<const DecFunc*> Compiler::CompileType(const rt::TypeRecord* t) {
  if (t == nullptr) return errors::ErrorType(nullptr);
  return Compile(t);
}

kit::Result<const DecFunc*> Compiler::Compile(const rt::TypeRecord* t) {
  // Breaks cycles. A record Node with a field of type *Node meets Node again while its body is
  // being compiled; a recursive decoder for the type ends the descent there.
  if (auto it = in_progress_.find(t); it != in_progress_.end() && it->second) {
    return Own(NewRecursiveDecoder(t));
  }
  // The forms are looked up on the pointer to t. JSON goes before text when both are offered, and
  // either one goes before decoding by kind.
  const rt::TypeRecord* p = t->PtrTo();
  if (Offers(p, rt::Form::kUnmarshalJSON)) return Own(NewUnmarshalJSONDecoder(t));
  if (Offers(p, rt::Form::kUnmarshalText)) return Own(NewUnmarshalTextDecoder(t));
  return CompileBasic(t);
}

kit::Result<const DecFunc*> Compiler::CompileBasic(const rt::TypeRecord* t) {
  // Wrapped in a lambda so that the count below is reached from every return, errors included.
  kit::Result<const DecFunc*> r = [&]() -> kit::Result<const DecFunc*> {
    const rt::Kind k = t->Kind();
    switch (k) {
      case rt::Kind::kBool:
        return BoolDecoder();
      case rt::Kind::kFloat32:
        return F32Decoder();
      case rt::Kind::kFloat64:
        return F64Decoder();
      case rt::Kind::kString:
        if (t->string_ops() == nullptr) return errors::ErrorType(t);
        // Number has the kind of a string, so it must be recognised before the general string
        // decoder is chosen.
        if (t == rt::TypeOf<brisa::Number>()) return Own(NewNumberDecoder(t));
        return Own(NewStringDecoder(t));
      case rt::Kind::kArray:
        return CompileArray(t);
      case rt::Kind::kInterface:
        return CompileInterface(t);
      case rt::Kind::kMap:
        return CompileMap(t);
      case rt::Kind::kPointer:
        return CompilePtr(t);
      case rt::Kind::kList:
        return CompileSlice(t);
      case rt::Kind::kRecord:
        return CompileStruct(t);
      default:
        break;
    }
    if (IsSigned(k)) return IntDecoder(SignedWidth(t));
    if (IsUnsigned(k)) return UintDecoder(UnsignedWidth(t));
    // Complex numbers, queues, functions, raw addresses.
    return errors::ErrorType(t);
  }();
  // Counted after the nested types have returned, so it is still 0 while the outermost record
  // starts its body. CompileStruct relies on that.
  finished_++;
  return r;
}

kit::Result<const DecFunc*> Compiler::CompilePtr(const rt::TypeRecord* t) {
  Scope s(this, t);
  if (kit::Error err = s.Check()) return err;
  if (t->pointer_ops() == nullptr) return errors::ErrorType(t);
  const rt::TypeRecord* e = t->Elem();
  kit::Result<const DecFunc*> deref = [&]() -> kit::Result<const DecFunc*> {
    // An unnamed pointer goes through Compile, which looks for a cycle and for the element's own
    // forms. The named case below calls CompileBasic and passes over both.
    if (!t->IsNamed()) return Compile(e);
    // A named pointer type: its element is compiled by kind only, and a
    // record element is compiled inline.
    named_ptr_ = true;
    return CompileBasic(e);
  }();
  if (!deref.ok()) return deref;
  return Own(NewPtrDecoder(t, *deref));
}

kit::Result<const DecFunc*> Compiler::CompileArray(const rt::TypeRecord* t) {
  Scope s(this, t);
  if (kit::Error err = s.Check()) return err;
  kit::Result<const DecFunc*> elem = Compile(t->Elem());
  if (!elem.ok()) return elem;
  return Own(NewArrayDecoder(t, *elem));
}

kit::Result<const DecFunc*> Compiler::CompileSlice(const rt::TypeRecord* t) {
  Scope s(this, t);
  if (kit::Error err = s.Check()) return err;
  if (t->list_ops() == nullptr) return errors::ErrorType(t);
  const rt::TypeRecord* e = t->Elem();
  const rt::TypeRecord* pe = e->PtrTo();
  // An element type with a form of its own must have it called for each element, so it rules out
  // the bulk decoders below.
  const bool elem_form = Offers(pe, rt::Form::kUnmarshalJSON) || Offers(pe, rt::Form::kUnmarshalText);
  // Lists of bytes have their own decoder, which receives the element decoder when the element has
  // a form and null otherwise.
  if (e->Kind() == rt::Kind::kUint8) {
    if (!elem_form) return Own(NewSliceBytesDecoder(t, nullptr));
    kit::Result<const DecFunc*> elem = Compile(e);
    if (!elem.ok()) return elem;
    return Own(NewSliceBytesDecoder(t, *elem));
  }
  if (!elem_form) {
    // Returned without Own, so neither Release nor the Compiler's end touches it.
    if (const DecFunc* bulk = BulkSliceDecoder(t)) return bulk;
  }
  kit::Result<const DecFunc*> elem = Compile(e);
  if (!elem.ok()) return elem;
  return Own(NewSliceDecoder(t, *elem));
}

kit::Result<const DecFunc*> Compiler::CompileInterface(const rt::TypeRecord* t) {
  Scope s(this, t);
  if (kit::Error err = s.Check()) return err;
  // The empty interface comes first. For the others the forms are asked of t itself, not of the
  // pointer to it as in Compile.
  if (t->NumMethod() == 0 && rt::IsDynamicValue(t)) return EfaceDecoder();
  if (Offers(t, rt::Form::kUnmarshalJSON)) return Own(NewUnmarshalJSONDecoder(t));
  if (Offers(t, rt::Form::kUnmarshalText)) return Own(NewUnmarshalTextDecoder(t));
  return Own(NewIfaceDecoder(t));
}

kit::Result<const DecFunc*> Compiler::CompileMap(const rt::TypeRecord* t) {
  Scope s(this, t);
  if (kit::Error err = s.Check()) return err;
  if (t->map_ops() == nullptr) return errors::ErrorType(t);
  if (const DecFunc* bulk = BulkMapDecoder(t)) {
    // Own forms of the key or element take precedence over the bulk form.
    if (!Offers(t->Key()->PtrTo(), rt::Form::kUnmarshalText)) return bulk;
  }
  // A key type without a key decoder makes the whole map unsupported, so the error names the map
  // type.
  DecKey key = KeyDecoderFor(t->Key());
  if (key == nullptr) return errors::ErrorType(t);
  kit::Result<const DecFunc*> elem = Compile(t->Elem());
  if (!elem.ok()) return elem;
  return Own(NewMapDecoder(t, key, *elem));
}

kit::Result<const DecFunc*> Compiler::CompileStruct(const rt::TypeRecord* t) {
  Scope s(this, t);
  if (kit::Error err = s.Check()) return err;
  // Set by CompilePtr for a named pointer type. It is cleared before the body is compiled, so that
  // it applies to this record and not to the records among its fields.
  if (named_ptr_) {
    named_ptr_ = false;
    return CompileStructBody(t);
  }
  // depth_ already counts this record, and lists, maps and pointers around it count too. With
  // MaxInlineDepth 2, a record that brings depth_ to 3 is not compiled in place. A record of 50 or
  // more fields is put off as well once any type has finished. Scope has noted the type in
  // entered_ by then, so Pretouch can compile it in a later round.
  if (depth_ >= opts_.MaxInlineDepth + 1 || (finished_ > 0 && t->NumField() >= 50)) {
    return Own(NewRecursiveDecoder(t));
  }
  return CompileStructBody(t);
}

kit::Result<const DecFunc*> Compiler::CompileStructBody(const rt::TypeRecord* t) {
  // The entries keep pointers into this list through meta, so it must live as long as the decoder
  // built from it.
  const std::vector<resolver::FieldMeta>& fields = resolver::ResolveStruct(t);
  std::vector<FieldEntry> entries;
  entries.reserve(fields.size());
  for (const resolver::FieldMeta& f : fields) {
    kit::Result<const DecFunc*> dec = f.Stringize() ? CompileFieldStringOption(f.Type) : Compile(f.Type);
    if (!dec.ok()) return dec;
    FieldEntry e;
    e.meta = &f;
    e.field_dec = *dec;
    // With a pointer as first step, the offset covers that step alone and the wrapping decoder
    // gets the field's whole meta for the rest of the path. Otherwise the steps add up: 8 and then
    // 16 give 24.
    if (f.Path.front().Kind == resolver::kOffsetDeref) {
      // The field lies behind embedded pointers, which are made on the way.
      e.field_dec = Own(NewEmbeddedFieldPtrDecoder(&f, *dec));
      e.offset = f.Path.front().Size;
    } else {
      for (const resolver::Offset& o : f.Path) e.offset += o.Size;
    }
    entries.push_back(e);
  }
  // entries has one element per resolved field, in the order of the list that the lookup is built
  // from. Leaving a field out of the loop above would break that match.
  return Own(NewStructDecoder(t, optcaching::NewFieldLookup(fields), std::move(entries)));
}

// Chooses the decoders for fields with the string option. A pointer recurses into its element and
// wraps the result, so a pointer to a 64-bit integer becomes the quoted integer decoder behind a
// pointer decoder.
kit::Result<const DecFunc*> Compiler::CompileFieldStringOption(const rt::TypeRecord* t) {
  const rt::Kind k = t->Kind();
  switch (k) {
    case rt::Kind::kBool:
      return BoolStringDecoder();
    case rt::Kind::kFloat32:
      return F32StringDecoder();
    case rt::Kind::kFloat64:
      return F64StringDecoder();
    case rt::Kind::kString:
      if (t->string_ops() == nullptr) return errors::ErrorType(t);
      if (t == rt::TypeOf<brisa::Number>()) return Own(NewNumberStringDecoder(t));
      return Own(NewStrStringDecoder(t));
    case rt::Kind::kPointer: {
      if (t->pointer_ops() == nullptr) return errors::ErrorType(t);
      kit::Result<const DecFunc*> deref = CompileFieldStringOption(t->Elem());
      if (!deref.ok()) return deref;
      return Own(NewPtrStrDecoder(t, *deref));
    }
    default:
      break;
  }
  if (IsSigned(k)) return IntStringDecoder(SignedWidth(t));
  if (IsUnsigned(k)) return UintStringDecoder(UnsignedWidth(t));
  // Field resolution gives the option to scalar fields only; anything else
  // decodes as it would without it.
  return Compile(t);
}

kit::Result<const DecFunc*> FindOrCompile(const rt::TypeRecord* t) {
  if (t == nullptr) return errors::ErrorType(nullptr);
  // The quick path: a type that is already compiled needs no Compiler.
  if (caching::Program p = Cache().Get(t)) return static_cast<const DecFunc*>(p);
  kit::Result<caching::Program> r = Cache().Compute(t, [](const rt::TypeRecord* vt) -> kit::Result<caching::Program> {
    Compiler c;
    kit::Result<const DecFunc*> d = c.CompileType(vt);
    if (!d.ok()) return d.error();
    // Has to happen before c goes out of scope, or the cache would keep a pointer to a destroyed
    // tree. The error return above skips it, and the partial tree is freed with c.
    c.Release();
    return static_cast<caching::Program>(*d);
  });
  if (!r.ok()) return r.error();
  return static_cast<const DecFunc*>(*r);
}

bool IsCompiled(const rt::TypeRecord* t) { return Cache().Get(t) != nullptr; }

namespace {

// Compiles t into the cache with the given options when absent; *entered
// receives the composite types that compilation met.
kit::Error PretouchType(const rt::TypeRecord* t, const CompileOptions& opts,
                        std::vector<const rt::TypeRecord*>* entered) {
  // A cached type returns with *entered still empty, so Pretouch does not go on to the types below
  // it.
  if (Cache().Get(t) != nullptr) return {};
  kit::Result<caching::Program> r = Cache().Compute(t, [&](const rt::TypeRecord* vt) -> kit::Result<caching::Program> {
    Compiler c(opts);
    kit::Result<const DecFunc*> d = c.CompileType(vt);
    if (!d.ok()) return d.error();
    c.Release();
    *entered = c.Entered();
    return static_cast<caching::Program>(*d);
  });
  if (!r.ok()) return r.error();
  return {};
}

}  // namespace

// A RecursiveDepth of 0 compiles type alone, 1 also compiles the composite types met in it, and a
// negative one compiles nothing. On an error the walk stops, with the types compiled so far left
// in the cache.
kit::Error Pretouch(const rt::TypeRecord* type, const std::vector<CompileOption>& fns) {
  if (type == nullptr) return errors::ErrorType(nullptr);
  CompileOptions opts = DefaultCompileOptions();
  for (const CompileOption& f : fns) {
    if (f) f(&opts);
  }
  std::vector<const rt::TypeRecord*> set{type};
  // Iterative form of the level-by-level walk: each round compiles the
  // types the previous round met, one level of RecursiveDepth each.
  while (opts.RecursiveDepth >= 0 && !set.empty()) {
    std::unordered_set<const rt::TypeRecord*> next_set;
    std::vector<const rt::TypeRecord*> next;
    for (const rt::TypeRecord* t : set) {
      std::vector<const rt::TypeRecord*> entered;
      if (kit::Error err = PretouchType(t, opts, &entered)) return err;
      for (const rt::TypeRecord* e : entered) {
        // The set drops types met twice in a round, and the vector keeps the order of meeting. A
        // type from an earlier round may return here; it is then found in the cache and adds
        // nothing, which ends the walk on types that refer to themselves.
        if (next_set.insert(e).second) next.push_back(e);
      }
    }
    set = std::move(next);
    opts.RecursiveDepth--;
  }
  return {};
}

}  // namespace brisa::optdec
