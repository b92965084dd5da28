/*
 * Decodes nodes of a parsed JSON document into native values, with a decoder object working on a
 * raw address and often a type record. Decoders of containers, pointers and interfaces call the
 * decoders of their parts, so control runs down the node tree and errors come back up. Lists,
 * arrays, maps and records go on after a part that fails and return the first error. Factories
 * hand out shared static decoders where no type record or child decoder is needed, and owned
 * objects otherwise. Child decoders are held as plain pointers, which their holder never frees, so
 * they must outlive it.
 */
#include "brisa/internal/decoder/optdec/decoders.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "brisa/internal/base64/base64.h"
#include "brisa/internal/decoder/consts/options.h"
#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/optdec/compiler.h"
#include "brisa/internal/decoder/optdec/eface.h"
#include "brisa/internal/decoder/optdec/parser.h"
#include "brisa/internal/decoder/targets/targets.h"
#include "brisa/internal/native/types/jsonchar.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/value.h"
#include "kit/tasks.h"

namespace brisa::optdec {

// A string node is reported one byte before its own position, other nodes at their position. The
// source text is left empty here, so the error carries just the offset and the target type.
kit::Error Mismatch(Node n, const rt::TypeRecord* type) {
  return errors::ErrorMismatch("", n.IsStr() ? n.Position() - 1 : n.Position(), type);
}

// Minus zero gets a syntax error instead of a type mismatch when the target is unsigned. Every
// other value that does not fit, such as -1 or a string, takes the ordinary mismatch.
kit::Error UnsignedMismatch(Node n, const Context& ctx, const rt::TypeRecord* type) {
  if (!n.IsMinusZero(ctx)) return Mismatch(n, type);
  return kit::Error::Make<errors::SyntaxError>(n.Position(), std::string(), types::kErrOK,
                                               std::string(ParseCodeMessage(kCodeInvalidNumber)));
}

namespace {

using types::IsNumberByte;

// The first error wins and later ones are dropped. This lets a loop decode the remaining parts and
// still report the earliest failure.
void Keep(kit::Error* first, kit::Error err) {
  if (!*first && err) *first = std::move(err);
}

unsigned char* At(void* p, uintptr_t off) { return static_cast<unsigned char*>(p) + off; }

using targets::Reset;

// Goes through the string operations of t, so the same path serves any string type that has a type
// record. The status of the assignment becomes an error that names t.
kit::Error AssignString(const rt::TypeRecord* t, void* vp, std::string_view s) {
  return rt::OpError(t->string_ops()->assign(vp, s.data(), s.size()), t, "assign");
}

// Strips the four JSON whitespace characters from both ends. The result is a view into the same
// bytes, so it is valid just as long as s is; text of whitespace alone gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

template <class T>
void Store(void* vp, T v) {
  // The copy goes byte by byte because vp is untyped: memcpy asks nothing of alignment or of the
  // static type behind the address. It writes exactly sizeof v bytes, so T must be as wide as the
  // target.
  std::memcpy(vp, &v, sizeof v);
}

// Both bounds are inclusive. The type in name is the one that a mismatch error reports, and size
// is the number of bytes to store.
struct IntRange {
  int64_t lo, hi;
  const rt::TypeRecord* name;
  size_t size;
};

// Kinds other than the three narrow ones get the 64-bit range and an 8-byte store, so callers must
// pass a signed integer kind.
IntRange SignedRange(rt::Kind k) {
  switch (k) {
    case rt::Kind::kInt8:
      return {INT8_MIN, INT8_MAX, rt::TypeOf<int8_t>(), 1};
    case rt::Kind::kInt16:
      return {INT16_MIN, INT16_MAX, rt::TypeOf<int16_t>(), 2};
    case rt::Kind::kInt32:
      return {INT32_MIN, INT32_MAX, rt::TypeOf<int32_t>(), 4};
    default:
      return {INT64_MIN, INT64_MAX, rt::TypeOf<int64_t>(), 8};
  }
}

struct UintRange {
  uint64_t hi;
  const rt::TypeRecord* name;
  size_t size;
};

// The default serves kUint64 and also kUintptr, which therefore stores 8 bytes and is named
// uint64_t in errors.
UintRange UnsignedRange(rt::Kind k) {
  switch (k) {
    case rt::Kind::kUint8:
      return {UINT8_MAX, rt::TypeOf<uint8_t>(), 1};
    case rt::Kind::kUint16:
      return {UINT16_MAX, rt::TypeOf<uint16_t>(), 2};
    case rt::Kind::kUint32:
      return {UINT32_MAX, rt::TypeOf<uint32_t>(), 4};
    default:
      return {UINT64_MAX, rt::TypeOf<uint64_t>(), 8};
  }
}

// Stores the low `size` bytes of v (little-endian, so the value itself once
// the range was checked).
void StoreInt(void* vp, uint64_t v, size_t size) {
  // Signed values arrive converted to uint64_t, and cutting them to the target width keeps the
  // two's complement value: -1 becomes 0xFFFFFFFFFFFFFFFF, and its low byte 0xFF reads back as -1
  // in an int8_t.
  switch (size) {
    case 1:
      Store(vp, static_cast<uint8_t>(v));
      break;
    case 2:
      Store(vp, static_cast<uint16_t>(v));
      break;
    case 4:
      Store(vp, static_cast<uint32_t>(v));
      break;
    default:
      Store(vp, v);
      break;
  }
}

// Decimal integers: an optional sign (signed only), then digits only.
enum class ParseStatus { kOk, kSyntax, kRange };

// Writes *out on kOk and leaves it untouched otherwise, so callers may keep v uninitialized until
// the status is checked. Leading zeros are accepted: "007" gives 7.
ParseStatus ParseSigned(std::string_view s, int64_t* out) {
  std::string_view digits = s;
  // At most one sign is taken off, so "+-5" leaves "-5" and fails on the minus. A lone sign leaves
  // nothing and is a syntax error too, which also means that s[0] exists further down.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return ParseStatus::kSyntax;
  // Checking the digits before the conversion makes a syntax error win over a range error, however
  // long the text is. It also means from_chars can stop only at the end of the text.
  for (char c : digits) {
    if (c < '0' || c > '9') return ParseStatus::kSyntax;
  }
  // from_chars takes '-' but not '+'.
  std::string_view t = s[0] == '+' ? s.substr(1) : s;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  // This is the range of int64_t alone. Narrower limits are left to the caller, who knows the
  // target kind.
  if (ec == std::errc::result_out_of_range) return ParseStatus::kRange;
  return ec == std::errc() && ptr == t.data() + t.size() ? ParseStatus::kOk : ParseStatus::kSyntax;
}

// No sign is allowed at all, so "+1" and "-0" are syntax errors here. As with the signed form,
// *out is written on kOk only.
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

class BoolDecoderImpl final : public DecFunc {
 public:
  kit::Error FromDom(void* vp, Node node, const Context&) const override {
    // Null is not an error for scalars: the target keeps the value it had.
    if (node.IsNull()) return {};
    bool b;
    if (!node.AsBool(&b)) return Mismatch(node, rt::TypeOf<bool>());
    Store(vp, b);
    return {};
  }
};

class IntDecoderImpl final : public DecFunc {
 public:
  explicit IntDecoderImpl(rt::Kind k) : r_(SignedRange(k)) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return {};
    int64_t v;
    // The node must first be readable as an int64_t, then lie in the range of the target. For
    // int8_t, 300 passes the first test and fails the second, and the target keeps its old value.
    if (!node.AsI64(ctx, &v) || v < r_.lo || v > r_.hi) return Mismatch(node, r_.name);
    StoreInt(vp, static_cast<uint64_t>(v), r_.size);
    return {};
  }

 private:
  IntRange r_;
};

class UintDecoderImpl final : public DecFunc {
 public:
  explicit UintDecoderImpl(rt::Kind k) : r_(UnsignedRange(k)) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return {};
    uint64_t v;
    // One bound is enough, since v cannot be negative. The failure goes through UnsignedMismatch
    // so that minus zero gets its own error.
    if (!node.AsU64(ctx, &v) || v > r_.hi) return UnsignedMismatch(node, ctx, r_.name);
    StoreInt(vp, v, r_.size);
    return {};
  }

 private:
  UintRange r_;
};

}  // namespace

// A double beyond the float range turns into infinity when narrowed: 3e38 fits, 1e39 does not.
// Tiny values are accepted even if they round to zero, since only overflow is tested.
bool FitsFloat32(double v) { return !std::isinf(static_cast<float>(v)); }

// There are two ways to fail. Malformed integers return an error, while values of the wrong type
// or range return no error and set *mismatch, because the caller has the node position needed to
// build that error. *mismatch is not cleared on success, so the caller must pass it in as null and
// check it as well as the result.
kit::Error StringOptionScalar(rt::Kind k, std::string_view s, void* vp, const rt::TypeRecord** mismatch) {
  switch (k) {
    case rt::Kind::kBool: {
      bool b = false;
      // Content that is null after trimming skips the parse and stores false. Bare null does not
      // get this far through ScalarStringDecoderImpl, but null with spaces around it does.
      if (TrimSpace(s) != "null" && ParseBoolText(s, &b)) {
        *mismatch = rt::TypeOf<bool>();
        return {};
      }
      Store(vp, b);
      return {};
    }
    case rt::Kind::kInt8:
    case rt::Kind::kInt16:
    case rt::Kind::kInt32:
    case rt::Kind::kInt64: {
      const IntRange r = SignedRange(k);
      int64_t v;
      // For an int8 target, "3x" ends here with invalid syntax, while "300" parses and becomes a
      // mismatch below. Digits too large even for int64_t end here as well, with the out of range
      // message.
      if (ParseStatus st = ParseSigned(s, &v); st != ParseStatus::kOk) return ParseError("parse integer", s, st);
      if (v < r.lo || v > r.hi) {
        *mismatch = r.name;
        return {};
      }
      StoreInt(vp, static_cast<uint64_t>(v), r.size);
      return {};
    }
    case rt::Kind::kUint8:
    case rt::Kind::kUint16:
    case rt::Kind::kUint32:
    case rt::Kind::kUint64:
    case rt::Kind::kUintptr: {
      const UintRange r = UnsignedRange(k);
      uint64_t v;
      // A minus sign is a syntax error here, so "-1" gives a parse error and not a mismatch.
      if (ParseStatus st = ParseUnsigned(s, &v); st != ParseStatus::kOk) {
        return ParseError("parse unsigned integer", s, st);
      }
      if (v > r.hi) {
        *mismatch = r.name;
        return {};
      }
      StoreInt(vp, v, r.size);
      return {};
    }
    case rt::Kind::kFloat32: {
      double v;
      // Unlike the integer cases, bad syntax and a value out of range are both reported as a
      // mismatch.
      if (!ParseJSONFloat(s, &v) || !FitsFloat32(v)) {
        *mismatch = rt::TypeOf<float>();
        return {};
      }
      Store(vp, static_cast<float>(v));
      return {};
    }
    case rt::Kind::kFloat64: {
      double v;
      if (!ParseJSONFloat(s, &v)) {
        *mismatch = rt::TypeOf<double>();
        return {};
      }
      Store(vp, v);
      return {};
    }
    // Strings, numbers kept as text and composite types are not handled here. They end in the
    // unsupported-type error, which is given no type to name.
    default:
      return errors::ErrorType(nullptr);
  }
}

namespace {

class F32DecoderImpl final : public DecFunc {
 public:
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return {};
    double v;
    // The value is read as a double first, so the range test sees it before narrowing. A number
    // such as 1e39 is a mismatch instead of a stored infinity.
    if (!node.AsF64(ctx, &v) || !FitsFloat32(v)) {
      return Mismatch(node, rt::TypeOf<float>());
    }
    Store(vp, static_cast<float>(v));
    return {};
  }
};

class F64DecoderImpl final : public DecFunc {
 public:
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return {};
    double v;
    if (!node.AsF64(ctx, &v)) return Mismatch(node, rt::TypeOf<double>());
    Store(vp, v);
    return {};
  }
};

class StringDecoder final : public DecFunc {
 public:
  explicit StringDecoder(const rt::TypeRecord* t) : t_(t) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return {};
    std::string_view s;
    // The error names std::string, whatever string type t_ stands for.
    if (!node.AsStrRef(ctx, &s)) return Mismatch(node, rt::TypeOf<std::string>());
    return AssignString(t_, vp, s);
  }

 private:
  const rt::TypeRecord* t_;
};

class NumberDecoder final : public DecFunc {
 public:
  explicit NumberDecoder(const rt::TypeRecord* t) : t_(t) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return {};
    // The number is carried as text and never passes through a double here, so no digits are lost
    // to rounding in this step.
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
kit::Error StringOptionContent(Node node, const Context& ctx, std::string_view* content, bool* skip) {
  *skip = false;
  if (node.IsNull()) {
    *skip = true;
    return {};
  }
  if (!node.AsStrRef(ctx, content)) return Mismatch(node, rt::TypeOf<std::string>());
  // The comparison is exact. Content with spaces around null is not skipped and reaches the parser
  // of the caller.
  if (*content == "null") *skip = true;
  return {};
}

// The string option's content read as the value of a scalar of kind k.
class ScalarStringDecoderImpl final : public DecFunc {
 public:
  explicit ScalarStringDecoderImpl(rt::Kind k) : kind_(k) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    std::string_view s;
    bool skip;
    // When skip is set, err is empty, so this one return serves both the failure and the
    // successful early exit.
    if (kit::Error err = StringOptionContent(node, ctx, &s, &skip); err || skip) return err;
    // This must start as null, because StringOptionScalar touches it only to report a mismatch.
    const rt::TypeRecord* mismatch = nullptr;
    if (kit::Error err = StringOptionScalar(kind_, s, vp, &mismatch)) return err;
    return mismatch != nullptr ? Mismatch(node, mismatch) : kit::Error();
  }

 private:
  rt::Kind kind_;
};

// The content of the JSON string must itself be a quoted string, so two layers are taken off:
// AsStrRef yields the content and UnquoteText turns that into the text to store.
class StrStringDecoder final : public DecFunc {
 public:
  explicit StrStringDecoder(const rt::TypeRecord* t) : t_(t) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    std::string_view s;
    bool skip;
    if (kit::Error err = StringOptionContent(node, ctx, &s, &skip); err || skip) return err;
    std::string v;
    // Null with spaces around it skips the unquoting and stores the empty v, whereas bare null has
    // already returned with the target unchanged.
    if (TrimSpace(s) != "null" && !UnquoteText(s, &v).ok()) {
      return Mismatch(node, rt::TypeOf<std::string>());
    }
    return AssignString(t_, vp, v);
  }

 private:
  const rt::TypeRecord* t_;
};

class NumberStringDecoder final : public DecFunc {
 public:
  explicit NumberStringDecoder(const rt::TypeRecord* t) : t_(t) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    std::string_view s;
    bool skip;
    if (kit::Error err = StringOptionContent(node, ctx, &s, &skip); err || skip) return err;
    // Each byte is tested on its own, without regard to order. Empty content has no byte to fail
    // and is assigned as it is.
    for (char c : s) {
      if (!IsNumberByte(c)) return Mismatch(node, rt::TypeOf<brisa::Number>());
    }
    return AssignString(t_, vp, s);
  }

 private:
  const rt::TypeRecord* t_;
};

using targets::Pointee;

// Differs from the other string option decoders on null: here both JSON null and the content
// "null" reset the pointer instead of leaving the target alone.
class PtrStrDecoder final : public DecFunc {
 public:
  PtrStrDecoder(const rt::TypeRecord* ptr, const DecFunc* deref) : ptr_(ptr), deref_(deref) {}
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
    // The pointee gets the same node, not the content, so deref_ has to be a decoder that reads
    // the string option itself.
    return deref_->FromDom(p, node, ctx);
  }

 private:
  const rt::TypeRecord* ptr_;
  const DecFunc* deref_;
};

// ------------------------------------------------- pointers and recursion

class PtrDecoder final : public DecFunc {
 public:
  PtrDecoder(const rt::TypeRecord* ptr, const DecFunc* deref) : ptr_(ptr), deref_(deref) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    // Null is settled here and never reaches deref_. Getting the pointee first would leave a
    // pointer that is set where null asks for an empty one.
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
  const DecFunc* deref_;
};

// Reaches a field that lies behind embedded pointers by walking the path of offsets at decode
// time, because the address is not known until each pointer on the way has a pointee.
class EmbeddedFieldPtrDecoder final : public DecFunc {
 public:
  EmbeddedFieldPtrDecoder(const resolver::FieldMeta* field, const DecFunc* dec) : field_(field), field_dec_(dec) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    // Null must not allocate the embedded pointers on the way.
    if (node.IsNull()) return {};
    // vp already includes the first offset of the path, and the loop adds it again, so it is taken
    // off first. With steps of 8 (a pointer) and 16, vp is base + 8 and p starts at base; the loop
    // moves to base + 8, follows the pointer to q and ends at q + 16. The path must not be empty.
    unsigned char* p = At(vp, 0) - field_->Path[0].Size;
    for (const resolver::Offset& step : field_->Path) {
      p += step.Size;
      if (step.Kind == resolver::kOffsetDeref) {
        void* next;
        // A failure here stops the walk. Pointers already filled in by earlier steps stay as they
        // are.
        if (kit::Error err = Pointee(step.Ptr, p, &next)) return err;
        p = static_cast<unsigned char*>(next);
      }
    }
    return field_dec_->FromDom(p, node, ctx);
  }

 private:
  const resolver::FieldMeta* field_;
  const DecFunc* field_dec_;
};

class RecuriveDecoder final : public DecFunc {
 public:
  explicit RecuriveDecoder(const rt::TypeRecord* t) : typ_(t) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    // Every level of a recursive type is a native call. A document nested
    // within the parser's limit may still be too deep for the stack the
    // caller runs on (a pooled task's is small): fail as the parser does.
    if (kit::StackLeft() < types::kStackReserve) {
      return errors::ErrorWrap(ctx.Json(), node.Position(), types::kErrRecurseExceedMax);
    }
    // The decoder is looked up by type while decoding, not when this object is built. That lets a
    // type contain itself without its decoder having to exist first.
    kit::Result<const DecFunc*> dec = FindOrCompile(typ_);
    if (!dec.ok()) return dec.error();
    return (*dec)->FromDom(vp, node, ctx);
  }

 private:
  const rt::TypeRecord* typ_;
};

class UnmarshalJSONDecoder final : public DecFunc {
 public:
  explicit UnmarshalJSONDecoder(const rt::TypeRecord* t) : typ_(t) {}
  // Null gets no special treatment: its raw text goes to the type's own form like any other value,
  // and the form decides what null means.
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (typ_->FormOffer(rt::Form::kUnmarshalJSON) == rt::Offer::kNone) {
      return errors::ErrorType(typ_);
    }
    // An own form may decode JSON itself, and so on down: each level needs
    // the room a recursive decoder keeps.
    if (kit::StackLeft() < types::kStackReserve) {
      return errors::ErrorWrap(ctx.Json(), node.Position(), types::kErrRecurseExceedMax);
    }
    return typ_->CallUnmarshal(rt::Form::kUnmarshalJSON, vp, node.AsRaw(ctx));
  }

 private:
  const rt::TypeRecord* typ_;
};

class UnmarshalTextDecoder final : public DecFunc {
 public:
  explicit UnmarshalTextDecoder(const rt::TypeRecord* t) : typ_(t) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    const bool iface = typ_->Kind() == rt::Kind::kInterface;
    // Null empties an interface but leaves any other target unchanged. The text form is not called
    // in either case.
    if (node.IsNull()) return iface ? Reset(typ_, vp) : kit::Error();
    // Errors name the type whose address offers the form.
    const rt::TypeRecord* named = iface ? typ_ : typ_->PtrTo();
    std::string_view s;
    // The node type is checked before the form, so a number or an object is a mismatch even when
    // the type offers no text form.
    if (!node.AsStrRef(ctx, &s)) return Mismatch(node, named);
    if (typ_->FormOffer(rt::Form::kUnmarshalText) == rt::Offer::kNone) {
      return errors::ErrorType(named);
    }
    // The type's own form is foreign code that may decode again, so it needs the same stack
    // reserve as a recursive decoder.
    if (kit::StackLeft() < types::kStackReserve) {
      return errors::ErrorWrap(ctx.Json(), node.Position(), types::kErrRecurseExceedMax);
    }
    return typ_->CallUnmarshal(rt::Form::kUnmarshalText, vp, s);
  }

 private:
  const rt::TypeRecord* typ_;
};

// --------------------------------------------- dynamic values, interfaces

// A brisa::Value holds JSON values only (never a pointer into the caller's
// data), so it is always replaced by the node's value.
class EfaceDecoderImpl final : public DecFunc {
 public:
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    // Decoding goes into a local value that is moved over the target at the end, so a failure
    // leaves the old value in place.
    brisa::Value v;
    Node cur = node;
    if (kit::Error err = AsEface(ctx, &cur, &v)) return err;
    *static_cast<brisa::Value*>(vp) = std::move(v);
    return {};
  }
};

// Interfaces with methods: JSON other than null is decoded into what the
// interface holds (targets::Held) by the decoder of the held pointer's
// type; an interface that holds no such pointer is the unsupported-type
// error. Null empties the interface, but one that holds a value whose type
// has its own JSON form hands the null to that form.
class IfaceDecoder final : public DecFunc {
 public:
  explicit IfaceDecoder(const rt::TypeRecord* t) : typ_(t) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    // held.Type is the type of the pointer inside the interface and held.Slot is where that
    // pointer lives. own is the type it points to, or null if the interface holds no such pointer.
    const targets::HeldPointer held = targets::Held(typ_, vp);
    const rt::TypeRecord* own = held.Type == nullptr ? nullptr : held.Type->Elem();
    if (node.IsNull()) {
      if (own == nullptr || own->FormOffer(rt::Form::kUnmarshalJSON) == rt::Offer::kNone) return Reset(typ_, vp);
      // The form belongs to the pointed-to type, so it gets the address behind the slot and not
      // the slot itself.
      return own->CallUnmarshal(rt::Form::kUnmarshalJSON, held.Type->pointer_ops()->deref(held.Slot), node.AsRaw(ctx));
    }
    if (held.Type == nullptr) return errors::ErrorType(typ_);
    if (kit::StackLeft() < types::kStackReserve) {
      return errors::ErrorWrap(ctx.Json(), node.Position(), types::kErrRecurseExceedMax);
    }
    // The decoder is chosen by what the interface holds at this moment, which is known only while
    // decoding. It is the decoder of the pointer type, hence it is given the slot.
    kit::Result<const DecFunc*> dec = FindOrCompile(held.Type);
    if (!dec.ok()) return dec.error();
    return (*dec)->FromDom(held.Slot, node, ctx);
  }

 private:
  const rt::TypeRecord* typ_;
};

// ------------------------------------------------------- lists and arrays

class SliceDecoder final : public DecFunc {
 public:
  SliceDecoder(const rt::TypeRecord* list, const DecFunc* elem) : typ_(list), elem_dec_(elem) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    // Null resets the list, whereas null for a fixed array changes nothing.
    if (node.IsNull()) return Reset(typ_, vp);
    if (!node.IsArray()) return Mismatch(node, typ_);
    return DecodeArray(typ_, elem_dec_, vp, node, ctx);
  }

  // The list storage rule: resizing keeps the elements already there
  // (decoded into, not reset) and default-constructs the new ones.
  static kit::Error DecodeArray(const rt::TypeRecord* list, const DecFunc* elem, void* vp, Node node,
                                const Context& ctx) {
    const rt::ListOps* ops = list->list_ops();
    const uint32_t n = node.Len();
    if (ops->resize == nullptr) return errors::ErrorType(list);
    // The list gets its final length before any element is decoded. The data address is read after
    // this call, since resizing may move the elements.
    if (kit::Error err = rt::OpError(ops->resize(vp, n), list, "resize")) return err;
    // An empty JSON array has already cut the list to length zero, so neither the data address nor
    // a child node is needed.
    if (n == 0) return {};
    unsigned char* data = static_cast<unsigned char*>(ops->data(vp));
    const uintptr_t stride = list->Elem()->Size;
    kit::Error first;
    Node c = node.Children();
    for (uint32_t i = 0; i < n; i++) {
      // Elements are addressed by size: with a stride of 24, element 2 starts at byte 48. A failed
      // element does not end the loop, so the ones after it are still decoded.
      Keep(&first, elem->FromDom(data + i * stride, c, ctx));
      c = c.Next();
    }
    return first;
  }

 private:
  const rt::TypeRecord* typ_;
  const DecFunc* elem_dec_;
};

class ArrayDecoder final : public DecFunc {
 public:
  ArrayDecoder(const rt::TypeRecord* array, const DecFunc* elem) : typ_(array), elem_dec_(elem) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return {};
    if (!node.IsArray()) return Mismatch(node, typ_);
    const rt::TypeRecord* e = typ_->Elem();
    const uintptr_t len = typ_->Len();
    const uintptr_t n = node.Len();
    kit::Error first;
    Node c = node.Children();
    // Elements of the JSON array beyond the fixed length are ignored without an error.
    for (uintptr_t i = 0; i < len && i < n; i++) {
      Keep(&first, elem_dec_->FromDom(At(vp, i * e->Size), c, ctx));
      c = c.Next();
    }
    // Positions that the JSON array did not supply are reset. With length 4 and two elements,
    // indexes 2 and 3 are reset; with six elements, i starts at 6 and nothing is.
    for (uintptr_t i = n; i < len; i++) Keep(&first, Reset(e, At(vp, i * e->Size)));
    return first;
  }

 private:
  const rt::TypeRecord* typ_;
  const DecFunc* elem_dec_;
};

// Adapts a function that fills a whole container in one call to the DecFunc interface. The target
// is cast to V without a check, so this decoder may be used only for exactly that type;
// BulkSliceDecoder and BulkMapDecoder ensure it by comparing type records.
template <class V, kit::Error (*Fill)(const Context&, Node*, V*)>
class BulkDecoder final : public DecFunc {
 public:
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    V* v = static_cast<V*>(vp);
    if (node.IsNull()) {
      *v = V();
      return {};
    }
    // Fill takes the node by pointer and may move it, so it works on a copy.
    Node cur = node;
    return Fill(ctx, &cur, v);
  }
};

using SliceEfaceDecoder = BulkDecoder<brisa::Value::Array, AsSliceEface>;
using SliceI32Decoder = BulkDecoder<std::vector<int32_t>, AsSliceI32>;
using SliceI64Decoder = BulkDecoder<std::vector<int64_t>, AsSliceI64>;
using SliceU32Decoder = BulkDecoder<std::vector<uint32_t>, AsSliceU32>;
using SliceU64Decoder = BulkDecoder<std::vector<uint64_t>, AsSliceU64>;
using SliceStringDecoder = BulkDecoder<std::vector<std::string>, AsSliceString>;
using MapEfaceDecoder = BulkDecoder<brisa::Value::Object, AsMapEface>;
using MapStringDecoder = BulkDecoder<std::map<std::string, std::string>, AsMapString>;

// A byte list from base64 text; with an element decoder, also from an array.
class SliceBytesDecoder final : public DecFunc {
 public:
  SliceBytesDecoder(const rt::TypeRecord* list, const DecFunc* elem) : typ_(list), elem_dec_(elem) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return Reset(typ_, vp);
    // elem_dec_ may be null, which means that only base64 text is accepted. Errors then name the
    // plain byte vector instead of typ_.
    const rt::TypeRecord* named = elem_dec_ ? typ_ : rt::TypeOf<std::vector<uint8_t>>();
    if (node.IsArray() && elem_dec_ != nullptr) {
      return SliceDecoder::DecodeArray(typ_, elem_dec_, vp, node, ctx);
    }
    std::string_view s;
    if (!node.AsStrRef(ctx, &s)) return Mismatch(node, named);
    // The text is decoded completely before the list is resized, so invalid base64 leaves the list
    // as it was.
    kit::Result<std::string> bytes = base64::DecodeBase64(s);
    if (!bytes.ok()) return Mismatch(node, named);
    const rt::ListOps* ops = typ_->list_ops();
    if (ops->resize == nullptr) return errors::ErrorType(typ_);
    if (kit::Error err = rt::OpError(ops->resize(vp, bytes->size()), typ_, "resize")) return err;
    // The data address of an empty list may be null, which memcpy does not allow even for a length
    // of zero.
    if (!bytes->empty()) std::memcpy(ops->data(vp), bytes->data(), bytes->size());
    return {};
  }

 private:
  const rt::TypeRecord* typ_;
  const DecFunc* elem_dec_;
};

// ------------------------------------------------------------------ maps

using targets::KeySlot;

// Adds to the map that is already there: entries whose keys do not occur in the JSON object are
// kept. Only null resets the map.
class MapDecoder final : public DecFunc {
 public:
  MapDecoder(const rt::TypeRecord* map, DecKey key, const DecFunc* elem)
      : map_type_(map), key_dec_(key), elem_dec_(elem) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    if (node.IsNull()) return Reset(map_type_, vp);
    if (!node.IsObject()) return Mismatch(node, map_type_);
    const rt::MapOps* ops = map_type_->map_ops();
    if (ops->insert_or_assign == nullptr) return errors::ErrorType(map_type_);
    const uint32_t n = node.Len();
    // Room is reserved only when starting from an empty map. n counts pairs, so with duplicate
    // keys it is an upper limit on the final size.
    if (ops->size(vp) == 0 && n > 0) {
      if (kit::Error err = rt::OpError(ops->reserve(vp, n), map_type_, "reserve")) return err;
    }
    const rt::TypeRecord* kt = map_type_->Key();
    // One key value serves all pairs of the object, so a key decoder has to overwrite whatever the
    // previous pair left in it.
    KeySlot key(kt);
    if (!key.ok()) return rt::OpError(rt::OpStatus::kFailed, kt, "construct");
    kit::Error first;
    Node k = node.Children();
    for (uint32_t i = 0; i < n; i++) {
      // Keys and values alternate in the node list. The value is located before the key is
      // checked, so that a bad key can be passed over together with its value.
      Node v = k.Advance();
      std::string_view content;
      if (!k.AsStrRef(ctx, &content) || !key_dec_(kt, content, key.get()).ok()) {
        // The reason given by the key decoder is dropped; the error shows the position of the key
        // and the map type.
        Keep(&first, Mismatch(k, map_type_));
      } else if (void* slot = ops->insert_or_assign(vp, key.get()); slot == nullptr) {
        Keep(&first, rt::OpError(rt::OpStatus::kNoMemory, map_type_, "insert"));
      } else {
        // The entry exists before its value is decoded, so a value that fails still leaves its key
        // in the map.
        Keep(&first, elem_dec_->FromDom(slot, v, ctx));
      }
      // Stepping on from the value, not from the key, passes over everything nested inside the
      // value.
      k = v.Next();
    }
    return first;
  }

 private:
  const rt::TypeRecord* map_type_;
  DecKey key_dec_;
  const DecFunc* elem_dec_;
};

// MapDecoder tests only whether a key decoder succeeded and builds its own mismatch, so this text
// does not reach its caller.
kit::Error KeyError() { return kit::Error::New("invalid map key"); }

kit::Error KeyString(const rt::TypeRecord* t, std::string_view s, void* key) { return AssignString(t, key, s); }

// 32- and 64-bit integer keys take the content null as 0; narrower ones do
// not.
template <rt::Kind K, bool kNullIsZero>
kit::Error KeySigned(const rt::TypeRecord*, std::string_view s, void* key) {
  const IntRange r = SignedRange(K);
  int64_t v = 0;
  // For the widths that allow it, null skips the parse and leaves v at 0. It then shares its map
  // entry with the key "0".
  if (!(kNullIsZero && s == "null")) {
    // The key is written only after both checks. For an int8_t key, "127" is stored and "128" is
    // refused.
    if (ParseSigned(s, &v) != ParseStatus::kOk || v < r.lo || v > r.hi) return KeyError();
  }
  StoreInt(key, static_cast<uint64_t>(v), r.size);
  return {};
}

// Follows KeySigned, but with an upper bound alone and no sign accepted, so "-1" and "+1" are both
// invalid keys.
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
  // Resetting needs a type that can be given its default value, which is why KeyDecoderFor asks
  // for assign_default before it picks this function.
  if (kit::Error err = Reset(t, key)) return err;
  return t->CallUnmarshal(rt::Form::kUnmarshalText, key, s);
}

// ---------------------------------------------------------------- records

class StructDecoder final : public DecFunc {
 public:
  StructDecoder(const rt::TypeRecord* t, std::unique_ptr<optcaching::FieldLookup> lookup,
                std::vector<FieldEntry> fields)
      : field_map_(std::move(lookup)), fields_(std::move(fields)), typ_(t) {}
  kit::Error FromDom(void* vp, Node node, const Context& ctx) const override {
    // Null leaves the record as it was, and so does a missing key for its field: only fields named
    // in the JSON object are written.
    if (node.IsNull()) return {};
    if (!node.IsObject()) return Mismatch(node, typ_);
    const bool strict = (ctx.Options() & consts::DisallowUnknownFields) != 0;
    kit::Error first;
    Node k = node.Children();
    for (uint32_t i = 0, n = node.Len(); i < n; i++) {
      Node v = k.Advance();
      std::string_view key;
      k.AsStrRef(ctx, &key);
      // The lookup returns an index into fields_, or a negative number for a key that belongs to
      // no field. The lookup and the field list must therefore come from the same record.
      const int64_t idx = field_map_->Get(key);
      if (idx >= 0) {
        const FieldEntry& f = fields_[static_cast<size_t>(idx)];
        // A key that occurs twice is decoded twice into the same field, in document order.
        Keep(&first, f.field_dec->FromDom(At(vp, f.offset), v, ctx));
      } else if (strict) {
        // Unlike a failed field, an unknown key in strict mode ends the record at once. This error
        // is returned even if an earlier one was kept, and the fields after it are not decoded.
        return errors::ErrorField(key);
      }
      k = v.Next();
    }
    return first;
  }

 private:
  std::unique_ptr<optcaching::FieldLookup> field_map_;
  std::vector<FieldEntry> fields_;
  const rt::TypeRecord* typ_;
};

}  // namespace

// ------------------------------------------------------------- factories

namespace {

// One shared decoder per integer width: the four widths of a signed or an
// unsigned family (kinds in ascending width).
template <class D>
const DecFunc* ByWidth(rt::Kind width, rt::Kind k8, rt::Kind k16, rt::Kind k32, rt::Kind k64) {
  // There is one set of these per class D, built on the first call, and later calls ignore the
  // kinds passed in. Each D must therefore always be used with the same family of kinds.
  static const D d8(k8), d16(k16), d32(k32), d64(k64);
  if (width == k8) return &d8;
  if (width == k16) return &d16;
  if (width == k32) return &d32;
  // Any other width gets the 64-bit decoder, which is how kUintptr is served.
  return &d64;
}

// The one instance of a decoder without state.
template <class D>
const DecFunc* Shared() {
  // Initialization of a local static is thread-safe, and sharing works because FromDom is const
  // and the decoder has no fields. Callers must not delete the result.
  static const D d;
  return &d;
}

}  // namespace

const DecFunc* BoolDecoder() { return Shared<BoolDecoderImpl>(); }

const DecFunc* IntDecoder(rt::Kind width) {
  return ByWidth<IntDecoderImpl>(width, rt::Kind::kInt8, rt::Kind::kInt16, rt::Kind::kInt32, rt::Kind::kInt64);
}

const DecFunc* UintDecoder(rt::Kind width) {
  return ByWidth<UintDecoderImpl>(width, rt::Kind::kUint8, rt::Kind::kUint16, rt::Kind::kUint32, rt::Kind::kUint64);
}

const DecFunc* F32Decoder() { return Shared<F32DecoderImpl>(); }

const DecFunc* F64Decoder() { return Shared<F64DecoderImpl>(); }

// The caller owns the new decoder, which keeps t as a plain pointer; the type record has to
// outlive it.
std::unique_ptr<DecFunc> NewStringDecoder(const rt::TypeRecord* t) { return std::make_unique<StringDecoder>(t); }

std::unique_ptr<DecFunc> NewNumberDecoder(const rt::TypeRecord* t) { return std::make_unique<NumberDecoder>(t); }

const DecFunc* BoolStringDecoder() {
  static const ScalarStringDecoderImpl d(rt::Kind::kBool);
  return &d;
}

const DecFunc* IntStringDecoder(rt::Kind width) {
  // ByWidth does not suit this class, because signed and unsigned kinds share
  // ScalarStringDecoderImpl. Its statics would be fixed by whichever family came first, and the
  // other would then get decoders of the wrong kind.
  static const ScalarStringDecoderImpl d8(rt::Kind::kInt8), d16(rt::Kind::kInt16), d32(rt::Kind::kInt32),
      d64(rt::Kind::kInt64);
  if (width == rt::Kind::kInt8) return &d8;
  if (width == rt::Kind::kInt16) return &d16;
  if (width == rt::Kind::kInt32) return &d32;
  return &d64;
}

const DecFunc* UintStringDecoder(rt::Kind width) {
  // These are separate from the statics in IntStringDecoder, although the class is the same. A
  // width not matched below, kUintptr included, gets the 64-bit decoder.
  static const ScalarStringDecoderImpl d8(rt::Kind::kUint8), d16(rt::Kind::kUint16), d32(rt::Kind::kUint32),
      d64(rt::Kind::kUint64);
  if (width == rt::Kind::kUint8) return &d8;
  if (width == rt::Kind::kUint16) return &d16;
  if (width == rt::Kind::kUint32) return &d32;
  return &d64;
}

const DecFunc* F32StringDecoder() {
  static const ScalarStringDecoderImpl d(rt::Kind::kFloat32);
  return &d;
}

const DecFunc* F64StringDecoder() {
  static const ScalarStringDecoderImpl d(rt::Kind::kFloat64);
  return &d;
}

std::unique_ptr<DecFunc> NewStrStringDecoder(const rt::TypeRecord* t) { return std::make_unique<StrStringDecoder>(t); }

std::unique_ptr<DecFunc> NewNumberStringDecoder(const rt::TypeRecord* t) {
  return std::make_unique<NumberStringDecoder>(t);
}

// Only the new decoder is owned by the caller. deref is borrowed and must stay alive as long as
// the result is used.
std::unique_ptr<DecFunc> NewPtrStrDecoder(const rt::TypeRecord* ptr, const DecFunc* deref) {
  return std::make_unique<PtrStrDecoder>(ptr, deref);
}

std::unique_ptr<DecFunc> NewPtrDecoder(const rt::TypeRecord* ptr, const DecFunc* deref) {
  return std::make_unique<PtrDecoder>(ptr, deref);
}

// Both field and field_dec are borrowed. The path in field is read on each decode, so it must not
// change or go away while the decoder is in use.
std::unique_ptr<DecFunc> NewEmbeddedFieldPtrDecoder(const resolver::FieldMeta* field, const DecFunc* field_dec) {
  return std::make_unique<EmbeddedFieldPtrDecoder>(field, field_dec);
}

std::unique_ptr<DecFunc> NewRecursiveDecoder(const rt::TypeRecord* t) { return std::make_unique<RecuriveDecoder>(t); }

std::unique_ptr<DecFunc> NewUnmarshalJSONDecoder(const rt::TypeRecord* t) {
  return std::make_unique<UnmarshalJSONDecoder>(t);
}

std::unique_ptr<DecFunc> NewUnmarshalTextDecoder(const rt::TypeRecord* t) {
  return std::make_unique<UnmarshalTextDecoder>(t);
}

const DecFunc* EfaceDecoder() { return Shared<EfaceDecoderImpl>(); }

std::unique_ptr<DecFunc> NewIfaceDecoder(const rt::TypeRecord* t) { return std::make_unique<IfaceDecoder>(t); }

std::unique_ptr<DecFunc> NewSliceDecoder(const rt::TypeRecord* list, const DecFunc* elem) {
  return std::make_unique<SliceDecoder>(list, elem);
}

std::unique_ptr<DecFunc> NewArrayDecoder(const rt::TypeRecord* array, const DecFunc* elem) {
  return std::make_unique<ArrayDecoder>(array, elem);
}

// Returns a decoder that fills the whole list in one call, or null when list is not one of these
// six exact types. The caller has to handle null, for example by using an element-by-element
// decoder.
const DecFunc* BulkSliceDecoder(const rt::TypeRecord* list) {
  static const SliceEfaceDecoder eface;
  static const SliceI32Decoder i32;
  static const SliceI64Decoder i64;
  static const SliceU32Decoder u32;
  static const SliceU64Decoder u64;
  static const SliceStringDecoder str;
  // The records are compared by address. A merely similar list type must not match, since the bulk
  // decoders cast the target to the concrete vector.
  if (list == rt::TypeOf<brisa::Value::Array>()) return &eface;
  if (list == rt::TypeOf<std::vector<int32_t>>()) return &i32;
  if (list == rt::TypeOf<std::vector<int64_t>>()) return &i64;
  if (list == rt::TypeOf<std::vector<uint32_t>>()) return &u32;
  if (list == rt::TypeOf<std::vector<uint64_t>>()) return &u64;
  if (list == rt::TypeOf<std::vector<std::string>>()) return &str;
  return nullptr;
}

std::unique_ptr<DecFunc> NewSliceBytesDecoder(const rt::TypeRecord* list, const DecFunc* elem) {
  return std::make_unique<SliceBytesDecoder>(list, elem);
}

// Works like BulkSliceDecoder, for two exact map types: null means that no bulk decoder applies.
const DecFunc* BulkMapDecoder(const rt::TypeRecord* map) {
  static const MapEfaceDecoder eface;
  static const MapStringDecoder str;
  if (map == rt::TypeOf<brisa::Value::Object>()) return &eface;
  if (map == rt::TypeOf<std::map<std::string, std::string>>()) return &str;
  return nullptr;
}

// Float keys are JSON numbers in their quotes; a float32 key beyond its
// range is refused.
template <rt::Kind K>
kit::Error KeyFloat(const rt::TypeRecord*, std::string_view s, void* key) {
  double d = 0;
  if (!ParseJSONFloat(s, &d)) return KeyError();
  if constexpr (K == rt::Kind::kFloat32) {
    // Without this test, a key such as "1e39" would be stored as infinity.
    if (!FitsFloat32(d)) return KeyError();
    const auto f = static_cast<float>(d);
    std::memcpy(key, &f, sizeof f);
  } else {
    std::memcpy(key, &d, sizeof d);
  }
  return {};
}

// Picks the function that turns the text of an object key into a key of type k, or null if the
// type cannot be a key; the caller must check for null. The order of the tests matters, since an
// own text form goes before the built-in reading of the same kind.
DecKey KeyDecoderFor(const rt::TypeRecord* k) {
  // The form is looked up on the pointer type, since it needs an address to write to. A string
  // type with its own text form is decoded by that form and not by KeyString.
  if (k->PtrTo()->FormOffer(rt::Form::kUnmarshalText) != rt::Offer::kNone && k->ops().assign_default != nullptr) {
    return KeyText;
  }
  if (k->Kind() == rt::Kind::kString && k->string_ops() != nullptr) return KeyString;
  if (k->IsInt64()) return KeySigned<rt::Kind::kInt64, true>;
  if (k->IsInt32()) return KeySigned<rt::Kind::kInt32, true>;
  if (k->IsUint64()) return KeyUnsigned<rt::Kind::kUint64, true>;
  if (k->IsUint32()) return KeyUnsigned<rt::Kind::kUint32, true>;
  switch (k->Kind()) {
    // The second template argument is false here, so "null" is parsed as a number and refused for
    // these narrow widths.
    case rt::Kind::kInt8:
      return KeySigned<rt::Kind::kInt8, false>;
    case rt::Kind::kInt16:
      return KeySigned<rt::Kind::kInt16, false>;
    case rt::Kind::kUint8:
      return KeyUnsigned<rt::Kind::kUint8, false>;
    case rt::Kind::kUint16:
      return KeyUnsigned<rt::Kind::kUint16, false>;
    case rt::Kind::kFloat32:
      return KeyFloat<rt::Kind::kFloat32>;
    case rt::Kind::kFloat64:
      return KeyFloat<rt::Kind::kFloat64>;
    default:
      return nullptr;
  }
}

std::unique_ptr<DecFunc> NewMapDecoder(const rt::TypeRecord* map, DecKey key, const DecFunc* elem) {
  return std::make_unique<MapDecoder>(map, key, elem);
}

// Takes over the lookup and the field list by move. The decoders inside the field entries are
// called through those entries and have to stay valid for as long as the result is used.
std::unique_ptr<DecFunc> NewStructDecoder(const rt::TypeRecord* record, std::unique_ptr<optcaching::FieldLookup> lookup,
                                          std::vector<FieldEntry> fields) {
  return std::make_unique<StructDecoder>(record, std::move(lookup), std::move(fields));
}

}  // namespace brisa::optdec
