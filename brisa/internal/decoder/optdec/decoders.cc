#include "brisa/internal/decoder/optdec/decoders.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <new>

#include "brisa/internal/base64/base64.h"
#include "brisa/internal/decoder/consts/options.h"
#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/optdec/compiler.h"
#include "brisa/internal/decoder/optdec/eface.h"
#include "brisa/internal/decoder/optdec/parser.h"
#include "brisa/internal/native/types/jsonchar.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/value.h"

namespace brisa::optdec {

kit::Error Mismatch(Node n, const rt::TypeRecord* type) {
  return errors::ErrorMismatch("", n.IsStr() ? n.Position() - 1 : n.Position(), type);
}

kit::Error error_field(std::string_view key) { return errors::ErrorField(key); }

namespace {

using types::IsNumberByte;

void Keep(kit::Error* first, kit::Error err) {
  if (!*first && err) *first = std::move(err);
}

unsigned char* At(void* p, uintptr_t off) { return static_cast<unsigned char*>(p) + off; }

// Sets the value at vp to its default (null in JSON terms: an absent list,
// map or pointer, an empty dynamic value).
kit::Error Reset(const rt::TypeRecord* t, void* vp) {
  if (t->ops().assign_default == nullptr) return errors::ErrorType(t);
  return rt::OpError(t->ops().assign_default(vp), t, "reset");
}

kit::Error AssignString(const rt::TypeRecord* t, void* vp, std::string_view s) {
  return rt::OpError(t->string_ops()->assign(vp, s.data(), s.size()), t, "assign");
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

template <class T>
void Store(void* vp, T v) {
  std::memcpy(vp, &v, sizeof v);
}

struct IntRange {
  int64_t lo, hi;
  const rt::TypeRecord* name;
  size_t size;
};

IntRange SignedRange(rt::Kind k) {
  switch (k) {
    case rt::Kind::kInt8: return {INT8_MIN, INT8_MAX, rt::TypeOf<int8_t>(), 1};
    case rt::Kind::kInt16: return {INT16_MIN, INT16_MAX, rt::TypeOf<int16_t>(), 2};
    case rt::Kind::kInt32: return {INT32_MIN, INT32_MAX, rt::TypeOf<int32_t>(), 4};
    default: return {INT64_MIN, INT64_MAX, rt::TypeOf<int64_t>(), 8};
  }
}

struct UintRange {
  uint64_t hi;
  const rt::TypeRecord* name;
  size_t size;
};

UintRange UnsignedRange(rt::Kind k) {
  switch (k) {
    case rt::Kind::kUint8: return {UINT8_MAX, rt::TypeOf<uint8_t>(), 1};
    case rt::Kind::kUint16: return {UINT16_MAX, rt::TypeOf<uint16_t>(), 2};
    case rt::Kind::kUint32: return {UINT32_MAX, rt::TypeOf<uint32_t>(), 4};
    default: return {UINT64_MAX, rt::TypeOf<uint64_t>(), 8};
  }
}

// Stores the low `size` bytes of v (little-endian, so the value itself once
// the range was checked).
void StoreInt(void* vp, uint64_t v, size_t size) {
  switch (size) {
    case 1: Store(vp, static_cast<uint8_t>(v)); break;
    case 2: Store(vp, static_cast<uint16_t>(v)); break;
    case 4: Store(vp, static_cast<uint32_t>(v)); break;
    default: Store(vp, v); break;
  }
}

// Decimal integers: an optional sign (signed only), then digits only.
enum class ParseStatus { kOk, kSyntax, kRange };

ParseStatus ParseSigned(std::string_view s, int64_t* out) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return ParseStatus::kSyntax;
  for (char c : digits) {
    if (c < '0' || c > '9') return ParseStatus::kSyntax;
  }
  // from_chars takes '-' but not '+'.
  std::string_view t = s[0] == '+' ? s.substr(1) : s;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  if (ec == std::errc::result_out_of_range) return ParseStatus::kRange;
  return ec == std::errc() && ptr == t.data() + t.size() ? ParseStatus::kOk : ParseStatus::kSyntax;
}

ParseStatus ParseUnsigned(std::string_view s, uint64_t* out) {
  if (s.empty()) return ParseStatus::kSyntax;
  for (char c : s) {
    if (c < '0' || c > '9') return ParseStatus::kSyntax;
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (ec == std::errc::result_out_of_range) return ParseStatus::kRange;
  return ec == std::errc() && ptr == s.data() + s.size() ? ParseStatus::kOk : ParseStatus::kSyntax;
}

kit::Error ParseError(std::string_view op, std::string_view s, ParseStatus st) {
  return kit::Errorf("{} {}: {}", op, errors::Quote(s),
                     st == ParseStatus::kRange ? "value out of range" : "invalid syntax");
}

// ---------------------------------------------------------------- scalars

class boolDecoder final : public decFunc {
 public:
  kit::Error FromDom(void* vp, Node node, const Context&) const override {
    if (node.IsNull()) return {};
    bool b;
    if (!node.AsBool(&b)) return Mismatch(node, rt::TypeOf<bool>());
    Store(vp, b);
    return {};
  }
};

class intDecoder final : public decFunc {
 public:
  explicit intDecoder(rt::Kind k) : r_(SignedRange(k)) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return {};
    int64_t v;
    if (!node.AsI64(ctx, &v) || v < r_.lo || v > r_.hi) return Mismatch(node, r_.name);
    StoreInt(vp, static_cast<uint64_t>(v), r_.size);
    return {};
  }

 private:
  IntRange r_;
};

class uintDecoder final : public decFunc {
 public:
  explicit uintDecoder(rt::Kind k) : r_(UnsignedRange(k)) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return {};
    uint64_t v;
    if (!node.AsU64(ctx, &v) || v > r_.hi) return Mismatch(node, r_.name);
    StoreInt(vp, v, r_.size);
    return {};
  }

 private:
  UintRange r_;
};

class f32Decoder final : public decFunc {
 public:
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return {};
    double v;
    if (!node.AsF64(ctx, &v) || std::fabs(v) > static_cast<double>(FLT_MAX)) {
      return Mismatch(node, rt::TypeOf<float>());
    }
    Store(vp, static_cast<float>(v));
    return {};
  }
};

class f64Decoder final : public decFunc {
 public:
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return {};
    double v;
    if (!node.AsF64(ctx, &v)) return Mismatch(node, rt::TypeOf<double>());
    Store(vp, v);
    return {};
  }
};

class stringDecoder final : public decFunc {
 public:
  explicit stringDecoder(const rt::TypeRecord* t) : t_(t) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return {};
    std::string_view s;
    if (!node.AsStrRef(ctx, &s)) return Mismatch(node, rt::TypeOf<std::string>());
    return AssignString(t_, vp, s);
  }

 private:
  const rt::TypeRecord* t_;
};

class numberDecoder final : public decFunc {
 public:
  explicit numberDecoder(const rt::TypeRecord* t) : t_(t) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return {};
    std::string s;
    if (!node.AsNumber(ctx, &s)) return Mismatch(node, rt::TypeOf<brisa::Number>());
    return AssignString(t_, vp, s);
  }

 private:
  const rt::TypeRecord* t_;
};

// ----------------------------------------------------------- string option

// Common steps: null and the content "null" leave the target alone; a node
// that is not a string is a mismatch naming string. *content is set when
// the caller must parse.
kit::Error StringOptionContent(Node node, const Context& ctx, std::string_view* content,
                               bool* skip) {
  *skip = false;
  if (node.IsNull()) {
    *skip = true;
    return {};
  }
  if (!node.AsStrRef(ctx, content)) return Mismatch(node, rt::TypeOf<std::string>());
  if (*content == "null") *skip = true;
  return {};
}

class boolStringDecoder final : public decFunc {
 public:
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    std::string_view s;
    bool skip;
    if (kit::Error err = StringOptionContent(node, ctx, &s, &skip); err || skip) return err;
    bool b = false;
    if (TrimSpace(s) != "null" && ParseBoolText(s, &b)) return Mismatch(node, rt::TypeOf<bool>());
    Store(vp, b);
    return {};
  }
};

class intStringDecoder final : public decFunc {
 public:
  explicit intStringDecoder(rt::Kind k) : r_(SignedRange(k)) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    std::string_view s;
    bool skip;
    if (kit::Error err = StringOptionContent(node, ctx, &s, &skip); err || skip) return err;
    int64_t v;
    if (ParseStatus st = ParseSigned(s, &v); st != ParseStatus::kOk) {
      return ParseError("parse integer", s, st);
    }
    if (v < r_.lo || v > r_.hi) return Mismatch(node, r_.name);
    StoreInt(vp, static_cast<uint64_t>(v), r_.size);
    return {};
  }

 private:
  IntRange r_;
};

class uintStringDecoder final : public decFunc {
 public:
  explicit uintStringDecoder(rt::Kind k) : r_(UnsignedRange(k)) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    std::string_view s;
    bool skip;
    if (kit::Error err = StringOptionContent(node, ctx, &s, &skip); err || skip) return err;
    uint64_t v;
    if (ParseStatus st = ParseUnsigned(s, &v); st != ParseStatus::kOk) {
      return ParseError("parse unsigned integer", s, st);
    }
    if (v > r_.hi) return Mismatch(node, r_.name);
    StoreInt(vp, v, r_.size);
    return {};
  }

 private:
  UintRange r_;
};

class f32StringDecoder final : public decFunc {
 public:
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    std::string_view s;
    bool skip;
    if (kit::Error err = StringOptionContent(node, ctx, &s, &skip); err || skip) return err;
    double v;
    if (!ParseJSONFloat(s, &v) || std::fabs(v) > static_cast<double>(FLT_MAX)) {
      return Mismatch(node, rt::TypeOf<float>());
    }
    Store(vp, static_cast<float>(v));
    return {};
  }
};

class f64StringDecoder final : public decFunc {
 public:
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    std::string_view s;
    bool skip;
    if (kit::Error err = StringOptionContent(node, ctx, &s, &skip); err || skip) return err;
    double v;
    if (!ParseJSONFloat(s, &v)) return Mismatch(node, rt::TypeOf<double>());
    Store(vp, v);
    return {};
  }
};

class strStringDecoder final : public decFunc {
 public:
  explicit strStringDecoder(const rt::TypeRecord* t) : t_(t) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    std::string_view s;
    bool skip;
    if (kit::Error err = StringOptionContent(node, ctx, &s, &skip); err || skip) return err;
    std::string v;
    if (TrimSpace(s) != "null" && UnquoteText(s, &v)) {
      return Mismatch(node, rt::TypeOf<std::string>());
    }
    return AssignString(t_, vp, v);
  }

 private:
  const rt::TypeRecord* t_;
};

class numberStringDecoder final : public decFunc {
 public:
  explicit numberStringDecoder(const rt::TypeRecord* t) : t_(t) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    std::string_view s;
    bool skip;
    if (kit::Error err = StringOptionContent(node, ctx, &s, &skip); err || skip) return err;
    for (char c : s) {
      if (!IsNumberByte(c)) return Mismatch(node, rt::TypeOf<brisa::Number>());
    }
    return AssignString(t_, vp, s);
  }

 private:
  const rt::TypeRecord* t_;
};

// The pointee of a pointer, made when absent. Raw pointers cannot allocate:
// an absent one is a type error naming the pointer type.
kit::Error Pointee(const rt::TypeRecord* ptr, void* vp, void** out) {
  const rt::PointerOps* ops = ptr->pointer_ops();
  if (ops->ensure != nullptr) {
    *out = ops->ensure(vp);
    if (*out == nullptr) return rt::OpError(rt::OpStatus::kNoMemory, ptr, "allocate");
    return {};
  }
  *out = ops->deref(vp);
  if (*out == nullptr) return errors::ErrorType(ptr);
  return {};
}

class ptrStrDecoder final : public decFunc {
 public:
  ptrStrDecoder(const rt::TypeRecord* ptr, const decFunc* deref) : ptr_(ptr), deref_(deref) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    std::string_view s;
    bool skip;
    if (kit::Error err = StringOptionContent(node, ctx, &s, &skip)) return err;
    if (skip) {
      ptr_->pointer_ops()->reset(vp);
      return {};
    }
    void* p;
    if (kit::Error err = Pointee(ptr_, vp, &p)) return err;
    return deref_->FromDom(p, node, ctx);
  }

 private:
  const rt::TypeRecord* ptr_;
  const decFunc* deref_;
};

// ------------------------------------------------- pointers and recursion

class ptrDecoder final : public decFunc {
 public:
  ptrDecoder(const rt::TypeRecord* ptr, const decFunc* deref) : ptr_(ptr), deref_(deref) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) {
      ptr_->pointer_ops()->reset(vp);
      return {};
    }
    void* p;
    if (kit::Error err = Pointee(ptr_, vp, &p)) return err;
    return deref_->FromDom(p, node, ctx);
  }

 private:
  const rt::TypeRecord* ptr_;
  const decFunc* deref_;
};

class embeddedFieldPtrDecoder final : public decFunc {
 public:
  embeddedFieldPtrDecoder(const resolver::FieldMeta* field, const decFunc* dec)
      : field_(field), fieldDec_(dec) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    // Null must not allocate the embedded pointers on the way.
    if (node.IsNull()) return {};
    unsigned char* p = At(vp, 0) - field_->Path[0].Size;
    for (const resolver::Offset& step : field_->Path) {
      p += step.Size;
      if (step.Kind == resolver::kOffsetDeref) {
        void* next;
        if (kit::Error err = Pointee(step.Ptr, p, &next)) return err;
        p = static_cast<unsigned char*>(next);
      }
    }
    return fieldDec_->FromDom(p, node, ctx);
  }

 private:
  const resolver::FieldMeta* field_;
  const decFunc* fieldDec_;
};

class recuriveDecoder final : public decFunc {
 public:
  explicit recuriveDecoder(const rt::TypeRecord* t) : typ_(t) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    kit::Result<const decFunc*> dec = findOrCompile(typ_);
    if (!dec.ok()) return dec.error();
    return (*dec)->FromDom(vp, node, ctx);
  }

 private:
  const rt::TypeRecord* typ_;
};

class unmarshalJSONDecoder final : public decFunc {
 public:
  explicit unmarshalJSONDecoder(const rt::TypeRecord* t) : typ_(t) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (typ_->FormOffer(rt::Form::kUnmarshalJSON) == rt::Offer::kNone) {
      return errors::ErrorType(typ_);
    }
    return typ_->CallUnmarshal(rt::Form::kUnmarshalJSON, vp, node.AsRaw(ctx));
  }

 private:
  const rt::TypeRecord* typ_;
};

class unmarshalTextDecoder final : public decFunc {
 public:
  explicit unmarshalTextDecoder(const rt::TypeRecord* t) : typ_(t) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    const bool iface = typ_->Kind() == rt::Kind::kInterface;
    if (node.IsNull()) return iface ? Reset(typ_, vp) : kit::Error();
    // Errors name the type whose address offers the form.
    const rt::TypeRecord* named = iface ? typ_ : typ_->PtrTo();
    std::string_view s;
    if (!node.AsStrRef(ctx, &s)) return Mismatch(node, named);
    if (typ_->FormOffer(rt::Form::kUnmarshalText) == rt::Offer::kNone) {
      return errors::ErrorType(named);
    }
    return typ_->CallUnmarshal(rt::Form::kUnmarshalText, vp, s);
  }

 private:
  const rt::TypeRecord* typ_;
};

// --------------------------------------------- dynamic values, interfaces

// A brisa::Value holds JSON values only (never a pointer into the caller's
// data), so it is always replaced by the node's value.
class efaceDecoder final : public decFunc {
 public:
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    brisa::Value v;
    Node cur = node;
    if (kit::Error err = AsEface(ctx, &cur, &v)) return err;
    *static_cast<brisa::Value*>(vp) = std::move(v);
    return {};
  }
};

// Interfaces with methods are opaque: what they hold cannot be reached, so
// only null (which empties them) can be decoded.
class ifaceDecoder final : public decFunc {
 public:
  explicit ifaceDecoder(const rt::TypeRecord* t) : typ_(t) {}
  kit::Error FromDom(void* vp, Node node, const Context&) const override {
    if (node.IsNull()) return Reset(typ_, vp);
    return errors::ErrorType(typ_);
  }

 private:
  const rt::TypeRecord* typ_;
};

// ------------------------------------------------------- lists and arrays

class sliceDecoder final : public decFunc {
 public:
  sliceDecoder(const rt::TypeRecord* list, const decFunc* elem) : typ_(list), elemDec_(elem) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return Reset(typ_, vp);
    if (!node.IsArray()) return Mismatch(node, typ_);
    return DecodeArray(typ_, elemDec_, vp, node, ctx);
  }

  // The list storage rule: resizing keeps the elements already there
  // (decoded into, not reset) and default-constructs the new ones.
  static kit::Error DecodeArray(const rt::TypeRecord* list, const decFunc* elem, void* vp,
                                Node node, const Context& ctx) {
    const rt::ListOps* ops = list->list_ops();
    const uint32_t n = node.Len();
    if (ops->resize == nullptr) return errors::ErrorType(list);
    if (kit::Error err = rt::OpError(ops->resize(vp, n), list, "resize")) return err;
    if (n == 0) return {};
    unsigned char* data = static_cast<unsigned char*>(ops->data(vp));
    const uintptr_t stride = list->Elem()->Size;
    kit::Error first;
    Node c = node.Children();
    for (uint32_t i = 0; i < n; i++) {
      Keep(&first, elem->FromDom(data + i * stride, c, ctx));
      c = c.Next();
    }
    return first;
  }

 private:
  const rt::TypeRecord* typ_;
  const decFunc* elemDec_;
};

class arrayDecoder final : public decFunc {
 public:
  arrayDecoder(const rt::TypeRecord* array, const decFunc* elem) : typ_(array), elemDec_(elem) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return {};
    if (!node.IsArray()) return Mismatch(node, typ_);
    const rt::TypeRecord* e = typ_->Elem();
    const uintptr_t len = typ_->Len();
    const uintptr_t n = node.Len();
    kit::Error first;
    Node c = node.Children();
    for (uintptr_t i = 0; i < len && i < n; i++) {
      Keep(&first, elemDec_->FromDom(At(vp, i * e->Size), c, ctx));
      c = c.Next();
    }
    for (uintptr_t i = n; i < len; i++) Keep(&first, Reset(e, At(vp, i * e->Size)));
    return first;
  }

 private:
  const rt::TypeRecord* typ_;
  const decFunc* elemDec_;
};

template <class V, kit::Error (*Fill)(const Context&, Node*, V*)>
class bulkDecoder final : public decFunc {
 public:
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    V* v = static_cast<V*>(vp);
    if (node.IsNull()) {
      *v = V();
      return {};
    }
    Node cur = node;
    return Fill(ctx, &cur, v);
  }
};

using sliceEfaceDecoder = bulkDecoder<brisa::Value::Array, AsSliceEface>;
using sliceI32Decoder = bulkDecoder<std::vector<int32_t>, AsSliceI32>;
using sliceI64Decoder = bulkDecoder<std::vector<int64_t>, AsSliceI64>;
using sliceU32Decoder = bulkDecoder<std::vector<uint32_t>, AsSliceU32>;
using sliceU64Decoder = bulkDecoder<std::vector<uint64_t>, AsSliceU64>;
using sliceStringDecoder = bulkDecoder<std::vector<std::string>, AsSliceString>;
using mapEfaceDecoder = bulkDecoder<brisa::Value::Object, AsMapEface>;
using mapStringDecoder = bulkDecoder<std::map<std::string, std::string>, AsMapString>;

// A byte list from base64 text; with an element decoder, also from an array.
class sliceBytesDecoder final : public decFunc {
 public:
  sliceBytesDecoder(const rt::TypeRecord* list, const decFunc* elem) : typ_(list), elemDec_(elem) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return Reset(typ_, vp);
    const rt::TypeRecord* named = elemDec_ ? typ_ : rt::TypeOf<std::vector<uint8_t>>();
    if (node.IsArray() && elemDec_ != nullptr) {
      return sliceDecoder::DecodeArray(typ_, elemDec_, vp, node, ctx);
    }
    std::string_view s;
    if (!node.AsStrRef(ctx, &s)) return Mismatch(node, named);
    kit::Result<std::string> bytes = base64::DecodeBase64(s);
    if (!bytes.ok()) return Mismatch(node, named);
    const rt::ListOps* ops = typ_->list_ops();
    if (ops->resize == nullptr) return errors::ErrorType(typ_);
    if (kit::Error err = rt::OpError(ops->resize(vp, bytes->size()), typ_, "resize")) return err;
    if (!bytes->empty()) std::memcpy(ops->data(vp), bytes->data(), bytes->size());
    return {};
  }

 private:
  const rt::TypeRecord* typ_;
  const decFunc* elemDec_;
};

// ------------------------------------------------------------------ maps

// Raw storage for one key value, constructed and destroyed through the key
// type's operations.
class KeySlot {
 public:
  explicit KeySlot(const rt::TypeRecord* t) : t_(t) {
    mem_ = ::operator new(t->Size == 0 ? 1 : t->Size, std::align_val_t(t->Align ? t->Align : 1));
    ok_ = t->ops().construct != nullptr && t->ops().construct(mem_) == rt::OpStatus::kOk;
  }
  ~KeySlot() {
    if (ok_) t_->ops().destroy(mem_);
    ::operator delete(mem_, std::align_val_t(t_->Align ? t_->Align : 1));
  }
  KeySlot(const KeySlot&) = delete;
  KeySlot& operator=(const KeySlot&) = delete;

  bool ok() const { return ok_; }
  void* get() const { return mem_; }

 private:
  const rt::TypeRecord* t_;
  void* mem_ = nullptr;
  bool ok_ = false;
};

class mapDecoder final : public decFunc {
 public:
  mapDecoder(const rt::TypeRecord* map, decKey key, const decFunc* elem)
      : mapType_(map), keyDec_(key), elemDec_(elem) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return Reset(mapType_, vp);
    if (!node.IsObject()) return Mismatch(node, mapType_);
    const rt::MapOps* ops = mapType_->map_ops();
    if (ops->insert_or_assign == nullptr) return errors::ErrorType(mapType_);
    const uint32_t n = node.Len();
    if (ops->size(vp) == 0 && n > 0) {
      if (kit::Error err = rt::OpError(ops->reserve(vp, n), mapType_, "reserve")) return err;
    }
    const rt::TypeRecord* kt = mapType_->Key();
    KeySlot key(kt);
    if (!key.ok()) return rt::OpError(rt::OpStatus::kFailed, kt, "construct");
    kit::Error first;
    Node k = node.Children();
    for (uint32_t i = 0; i < n; i++) {
      Node v = k.Advance();
      std::string_view content;
      if (!k.AsStrRef(ctx, &content) || keyDec_(kt, content, key.get())) {
        Keep(&first, Mismatch(k, mapType_));
      } else if (void* slot = ops->insert_or_assign(vp, key.get()); slot == nullptr) {
        Keep(&first, rt::OpError(rt::OpStatus::kNoMemory, mapType_, "insert"));
      } else {
        Keep(&first, elemDec_->FromDom(slot, v, ctx));
      }
      k = v.Next();
    }
    return first;
  }

 private:
  const rt::TypeRecord* mapType_;
  decKey keyDec_;
  const decFunc* elemDec_;
};

kit::Error KeyError() { return kit::Error::New("invalid map key"); }

kit::Error KeyString(const rt::TypeRecord* t, std::string_view s, void* key) {
  return AssignString(t, key, s);
}

// 32- and 64-bit integer keys take the content null as 0; narrower ones do
// not.
template <rt::Kind K, bool kNullIsZero>
kit::Error KeySigned(const rt::TypeRecord*, std::string_view s, void* key) {
  const IntRange r = SignedRange(K);
  int64_t v = 0;
  if (!(kNullIsZero && s == "null")) {
    if (ParseSigned(s, &v) != ParseStatus::kOk || v < r.lo || v > r.hi) return KeyError();
  }
  StoreInt(key, static_cast<uint64_t>(v), r.size);
  return {};
}

template <rt::Kind K, bool kNullIsZero>
kit::Error KeyUnsigned(const rt::TypeRecord*, std::string_view s, void* key) {
  const UintRange r = UnsignedRange(K);
  uint64_t v = 0;
  if (!(kNullIsZero && s == "null")) {
    if (ParseUnsigned(s, &v) != ParseStatus::kOk || v > r.hi) return KeyError();
  }
  StoreInt(key, v, r.size);
  return {};
}

// A fresh key value for every pair, so nothing of the previous key leaks
// into one whose text form sets fewer parts.
kit::Error KeyText(const rt::TypeRecord* t, std::string_view s, void* key) {
  if (kit::Error err = Reset(t, key)) return err;
  return t->CallUnmarshal(rt::Form::kUnmarshalText, key, s);
}

// ---------------------------------------------------------------- records

class structDecoder final : public decFunc {
 public:
  structDecoder(const rt::TypeRecord* t, std::unique_ptr<optcaching::FieldLookup> lookup,
                std::vector<fieldEntry> fields)
      : fieldMap_(std::move(lookup)), fields_(std::move(fields)), typ_(t) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return {};
    if (!node.IsObject()) return Mismatch(node, typ_);
    const bool strict = (ctx.Options() & consts::DisallowUnknownFields) != 0;
    kit::Error first;
    Node k = node.Children();
    for (uint32_t i = 0, n = node.Len(); i < n; i++) {
      Node v = k.Advance();
      std::string_view key;
      k.AsStrRef(ctx, &key);
      const int64_t idx = fieldMap_->Get(key);
      if (idx >= 0) {
        const fieldEntry& f = fields_[static_cast<size_t>(idx)];
        Keep(&first, f.fieldDec->FromDom(At(vp, f.offset), v, ctx));
      } else if (strict) {
        return error_field(key);
      }
      k = v.Next();
    }
    return first;
  }

 private:
  std::unique_ptr<optcaching::FieldLookup> fieldMap_;
  std::vector<fieldEntry> fields_;
  const rt::TypeRecord* typ_;
};

}  // namespace

// ------------------------------------------------------------- factories

namespace {

// One shared decoder per integer width: the four widths of a signed or an
// unsigned family (kinds in ascending width).
template <class D>
const decFunc* ByWidth(rt::Kind width, rt::Kind k8, rt::Kind k16, rt::Kind k32, rt::Kind k64) {
  static const D d8(k8), d16(k16), d32(k32), d64(k64);
  if (width == k8) return &d8;
  if (width == k16) return &d16;
  if (width == k32) return &d32;
  return &d64;
}

}  // namespace

const decFunc* BoolDecoder() {
  static const boolDecoder d;
  return &d;
}

const decFunc* IntDecoder(rt::Kind width) {
  return ByWidth<intDecoder>(width, rt::Kind::kInt8, rt::Kind::kInt16, rt::Kind::kInt32, rt::Kind::kInt64);
}

const decFunc* UintDecoder(rt::Kind width) {
  return ByWidth<uintDecoder>(width, rt::Kind::kUint8, rt::Kind::kUint16, rt::Kind::kUint32,
                              rt::Kind::kUint64);
}

const decFunc* F32Decoder() {
  static const f32Decoder d;
  return &d;
}

const decFunc* F64Decoder() {
  static const f64Decoder d;
  return &d;
}

std::unique_ptr<decFunc> NewStringDecoder(const rt::TypeRecord* t) {
  return std::make_unique<stringDecoder>(t);
}

std::unique_ptr<decFunc> NewNumberDecoder(const rt::TypeRecord* t) {
  return std::make_unique<numberDecoder>(t);
}

const decFunc* BoolStringDecoder() {
  static const boolStringDecoder d;
  return &d;
}

const decFunc* IntStringDecoder(rt::Kind width) {
  return ByWidth<intStringDecoder>(width, rt::Kind::kInt8, rt::Kind::kInt16, rt::Kind::kInt32,
                                   rt::Kind::kInt64);
}

const decFunc* UintStringDecoder(rt::Kind width) {
  return ByWidth<uintStringDecoder>(width, rt::Kind::kUint8, rt::Kind::kUint16, rt::Kind::kUint32,
                                    rt::Kind::kUint64);
}

const decFunc* F32StringDecoder() {
  static const f32StringDecoder d;
  return &d;
}

const decFunc* F64StringDecoder() {
  static const f64StringDecoder d;
  return &d;
}

std::unique_ptr<decFunc> NewStrStringDecoder(const rt::TypeRecord* t) {
  return std::make_unique<strStringDecoder>(t);
}

std::unique_ptr<decFunc> NewNumberStringDecoder(const rt::TypeRecord* t) {
  return std::make_unique<numberStringDecoder>(t);
}

std::unique_ptr<decFunc> NewPtrStrDecoder(const rt::TypeRecord* ptr, const decFunc* deref) {
  return std::make_unique<ptrStrDecoder>(ptr, deref);
}

std::unique_ptr<decFunc> NewPtrDecoder(const rt::TypeRecord* ptr, const decFunc* deref) {
  return std::make_unique<ptrDecoder>(ptr, deref);
}

std::unique_ptr<decFunc> NewEmbeddedFieldPtrDecoder(const resolver::FieldMeta* field,
                                                    const decFunc* field_dec) {
  return std::make_unique<embeddedFieldPtrDecoder>(field, field_dec);
}

std::unique_ptr<decFunc> NewRecursiveDecoder(const rt::TypeRecord* t) {
  return std::make_unique<recuriveDecoder>(t);
}

std::unique_ptr<decFunc> NewUnmarshalJSONDecoder(const rt::TypeRecord* t) {
  return std::make_unique<unmarshalJSONDecoder>(t);
}

std::unique_ptr<decFunc> NewUnmarshalTextDecoder(const rt::TypeRecord* t) {
  return std::make_unique<unmarshalTextDecoder>(t);
}

const decFunc* EfaceDecoder() {
  static const efaceDecoder d;
  return &d;
}

std::unique_ptr<decFunc> NewIfaceDecoder(const rt::TypeRecord* t) {
  return std::make_unique<ifaceDecoder>(t);
}

std::unique_ptr<decFunc> NewSliceDecoder(const rt::TypeRecord* list, const decFunc* elem) {
  return std::make_unique<sliceDecoder>(list, elem);
}

std::unique_ptr<decFunc> NewArrayDecoder(const rt::TypeRecord* array, const decFunc* elem) {
  return std::make_unique<arrayDecoder>(array, elem);
}

const decFunc* BulkSliceDecoder(const rt::TypeRecord* list) {
  static const sliceEfaceDecoder eface;
  static const sliceI32Decoder i32;
  static const sliceI64Decoder i64;
  static const sliceU32Decoder u32;
  static const sliceU64Decoder u64;
  static const sliceStringDecoder str;
  if (list == rt::TypeOf<brisa::Value::Array>()) return &eface;
  if (list == rt::TypeOf<std::vector<int32_t>>()) return &i32;
  if (list == rt::TypeOf<std::vector<int64_t>>()) return &i64;
  if (list == rt::TypeOf<std::vector<uint32_t>>()) return &u32;
  if (list == rt::TypeOf<std::vector<uint64_t>>()) return &u64;
  if (list == rt::TypeOf<std::vector<std::string>>()) return &str;
  return nullptr;
}

std::unique_ptr<decFunc> NewSliceBytesDecoder(const rt::TypeRecord* list, const decFunc* elem) {
  return std::make_unique<sliceBytesDecoder>(list, elem);
}

const decFunc* BulkMapDecoder(const rt::TypeRecord* map) {
  static const mapEfaceDecoder eface;
  static const mapStringDecoder str;
  if (map == rt::TypeOf<brisa::Value::Object>()) return &eface;
  if (map == rt::TypeOf<std::map<std::string, std::string>>()) return &str;
  return nullptr;
}

decKey KeyDecoderFor(const rt::TypeRecord* k) {
  if (k->PtrTo()->FormOffer(rt::Form::kUnmarshalText) != rt::Offer::kNone &&
      k->ops().assign_default != nullptr) {
    return KeyText;
  }
  if (k->Kind() == rt::Kind::kString && k->string_ops() != nullptr) return KeyString;
  if (k->IsInt64()) return KeySigned<rt::Kind::kInt64, true>;
  if (k->IsInt32()) return KeySigned<rt::Kind::kInt32, true>;
  if (k->IsUint64()) return KeyUnsigned<rt::Kind::kUint64, true>;
  if (k->IsUint32()) return KeyUnsigned<rt::Kind::kUint32, true>;
  switch (k->Kind()) {
    case rt::Kind::kInt8: return KeySigned<rt::Kind::kInt8, false>;
    case rt::Kind::kInt16: return KeySigned<rt::Kind::kInt16, false>;
    case rt::Kind::kUint8: return KeyUnsigned<rt::Kind::kUint8, false>;
    case rt::Kind::kUint16: return KeyUnsigned<rt::Kind::kUint16, false>;
    default: return nullptr;
  }
}

std::unique_ptr<decFunc> NewMapDecoder(const rt::TypeRecord* map, decKey key,
                                       const decFunc* elem) {
  return std::make_unique<mapDecoder>(map, key, elem);
}

std::unique_ptr<decFunc> NewStructDecoder(const rt::TypeRecord* record,
                                          std::unique_ptr<optcaching::FieldLookup> lookup,
                                          std::vector<fieldEntry> fields) {
  return std::make_unique<structDecoder>(record, std::move(lookup), std::move(fields));
}

}  // namespace brisa::optdec
