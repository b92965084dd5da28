/*
 * Walks a described record and writes one query parameter per scalar it reaches. Parse starts the
 * walk with an empty key; Value unwraps optional and dynamic values, picks a kind and passes on to
 * Struct, List, Map or Scalar, and the first three call Value again with a longer key. The field's
 * tag travels along with its value, but list elements and map values start with an empty one. The
 * first error ends the walk and is handed up unchanged.
 */
#include "nubivo-sdk/private/protocol/queryutil/queryutil.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <complex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "typeconv/time.h"
#include "brisa/api.h"

namespace queryutil {

namespace {

using brisa::rt::FieldRecord;
using brisa::rt::Kind;
using brisa::rt::TagGet;
using brisa::rt::TypeRecord;

constexpr std::string_view kClientToken = "ClientToken";

// A ClientToken declared as a plain string does not match, so Struct sends it as it stands, even
// when empty.
bool IsOptionalText(const TypeRecord* t) { return t->Kind() == Kind::kPointer && t->Elem()->Kind() == Kind::kString; }

template <class F>
std::string ShortestFixed(F v) {
  // The longest fixed texts of a double, with exponents near -308, stay below 400 characters, so
  // the conversion has room and its error code needs no check.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string Base64(const uint8_t* p, size_t n) {
  if (n == 0) return {};
  // Four characters for each started group of three bytes: n = 4 gives 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// The default text form of a value the walk cannot write, for its message.
std::string DefaultText(const TypeRecord* t, const void* p) {
  // The unsigned and complex kinds have no case in Scalar, so their values arrive here. The sign
  // flag joins the parts of a complex number: 1.5 and -2.5 print as (1.5-2.5i).
  switch (t->Kind()) {
    case Kind::kUint8:
      return std::to_string(*static_cast<const uint8_t*>(p));
    case Kind::kUint16:
      return std::to_string(*static_cast<const uint16_t*>(p));
    case Kind::kUint32:
      return std::to_string(*static_cast<const uint32_t*>(p));
    case Kind::kUint64:
    case Kind::kUint:
    case Kind::kUintptr:
      return std::to_string(*static_cast<const uint64_t*>(p));
    case Kind::kComplex64: {
      auto c = *static_cast<const std::complex<float>*>(p);
      return fmt::format("({}{:+}i)", c.real(), c.imag());
    }
    case Kind::kComplex128: {
      auto c = *static_cast<const std::complex<double>*>(p);
      return fmt::format("({}{:+}i)", c.real(), c.imag());
    }
    default:
      break;
  }
  // Other values print as their JSON text where they have one.
  auto text = brisa::PlainConfig.MarshalAny(brisa::rt::AnyValue{t, p});
  return text ? *text : std::string("?");
}

// Holds the target by reference, so the Values must outlive it. Parameters are assigned, not
// appended: a key already present loses its earlier values. What was written before an error stays
// in the target.
class Parser {
 public:
  explicit Parser(base::Values& v) : v_(v) {}

  // `p` points at a value of type `t`, `prefix` is the complete key so far, and `tag` is the text
  // of the field that holds the value. Returning without an error may also mean that nothing was
  // written, as for an empty optional.
  kit::Error Value(const TypeRecord* t, const void* p, const std::string& prefix, std::string_view tag) {
    // Optional values are followed to what they hold; a list held by one
    // is present even without storage.
    bool held = false;
    while (t->Kind() == Kind::kPointer) {
      p = t->pointer_ops()->deref(p);
      if (p == nullptr) return {};
      t = t->Elem();
      held = true;
    }
    // A dynamic value is walked as whatever it holds at the moment, under the same key and tag; an
    // empty one adds nothing.
    if (brisa::rt::IsDynamicValue(t)) {
      brisa::rt::AnyValue held = brisa::rt::HeldOf(static_cast<const brisa::Value*>(p));
      if (held.Type == nullptr) return {};
      return Value(held.Type, held.Value, prefix, tag);
    }
    // A plain list that never had storage is missing, whatever its kind.
    if (t->Kind() == Kind::kList && !held && t->list_ops()->data(p) == nullptr) return {};
    // Time is itself a record, so without this line an untagged time field would take the kind
    // "structure" and miss the time format in Scalar.
    if (t == brisa::rt::TypeOf<typeconv::Time>()) return Scalar(t, p, prefix, tag);
    // The tag's type goes before the kind of the C++ type. A container is only walked when both
    // agree; a vector of strings tagged type:"string" ends in Scalar and is refused there.
    std::string kind = TagGet(tag, "type");
    if (kind.empty()) {
      switch (t->Kind()) {
        case Kind::kRecord:
          kind = "structure";
          break;
        case Kind::kList:
          kind = "list";
          break;
        case Kind::kMap:
          kind = "map";
          break;
        default:
          break;
      }
    }
    if (kind == "structure" && t->Kind() == Kind::kRecord && !t->IsOpaque()) return Struct(t, p, prefix);
    if (kind == "list" && t->Kind() == Kind::kList) return List(t, p, prefix, tag);
    if (kind == "map" && t->Kind() == Kind::kMap) return Map(t, p, prefix, tag);
    return Scalar(t, p, prefix, tag);
  }

 private:
  kit::Error Struct(const TypeRecord* t, const void* p, const std::string& prefix) {
    for (size_t i = 0; i < t->NumField(); ++i) {
      const FieldRecord& f = t->Field(i);
      // Whatever text the ignore tag has leaves the field out, even "false"; only a missing or
      // empty one keeps it.
      if (!f.Exported || !TagGet(f.Tag, "ignore").empty()) continue;
      const void* fp = static_cast<const char*>(p) + f.Offset;
      std::string name;
      std::string flattened = TagGet(f.Tag, "flattened");
      std::string list_name = TagGet(f.Tag, "locationNameList");
      // locationNameList counts only together with flattened, and then wins over locationName.
      // Otherwise the order is locationName, then the field's own name.
      if (!flattened.empty() && !list_name.empty()) name = list_name;
      else name = TagGet(f.Tag, "locationName");
      if (name.empty()) name = std::string(f.Name);
      if (!prefix.empty()) name = prefix + "." + name;

      // The empty prefix marks the top level, so a ClientToken in a nested record gets no token.
      // The test looks at the declared field name, while the token goes out under `name`, which a
      // locationName tag may have changed.
      if (prefix.empty() && f.Name == kClientToken && IsOptionalText(f.Type) && f.Type->pointer_ops()->is_null(fp)) {
        // The caller's record stays as it is: only the parameters carry
        // the token.
        auto token = protocol::GetIdempotencyToken();
        if (!token) return token.error();
        v_[name] = {std::move(*token)};
        continue;
      }
      if (kit::Error err = Value(f.Type, fp, name, f.Tag)) return err;
    }
    return {};
  }

  kit::Error List(const TypeRecord* t, const void* p, const std::string& prefix, std::string_view tag) {
    const auto* ops = t->list_ops();
    size_t n = ops->size(p);
    // Checked before the byte case below, so an empty byte list also becomes a single empty value.
    if (n == 0) {
      v_[prefix] = {""};
      return {};
    }
    const TypeRecord* e = t->Elem();
    // Bytes form one Base64 text; walking them as elements would end in an error, since unsigned
    // integers are refused.
    if (e->Kind() == Kind::kUint8) return Scalar(t, p, prefix, tag);
    const char* data = static_cast<const char*>(ops->data(p));
    for (size_t i = 0; i < n; ++i) {
      // The number comes from the position, so an empty optional element leaves a gap: a, none, c
      // gives Names.1 and Names.3.
      std::string key = prefix.empty() ? std::to_string(i + 1) : prefix + "." + std::to_string(i + 1);
      // The empty tag means an element is judged by its own type, and a timestampFormat on the
      // list does not reach times inside it.
      if (kit::Error err = Value(e, data + i * e->Size, key, "")) return err;
    }
    return {};
  }

  // `prefix` is taken by value because the entry level is appended to it. For a field Labels the
  // first entry gives Labels.entry.1.key and Labels.entry.1.value; flattened drops the "entry"
  // part.
  kit::Error Map(const TypeRecord* t, const void* p, std::string prefix, std::string_view tag) {
    const auto* ops = t->map_ops();
    if (ops->size(p) == 0) {
      v_[prefix] = {""};
      return {};
    }
    if (t->Key()->Kind() != Kind::kString) {
      return kit::Error::New(fmt::format("unsupported value for param {}: map keys of type {} ({})", prefix,
                                         t->Key()->String(), t->String()));
    }
    if (TagGet(tag, "flattened").empty()) prefix += ".entry";
    std::string kname = TagGet(tag, "locationNameKey");
    if (kname.empty()) kname = "key";
    std::string vname = TagGet(tag, "locationNameValue");
    if (vname.empty()) vname = "value";

    const auto* sops = t->Key()->string_ops();
    // The views point into the map's own keys, which works because the walk does not change the
    // map.
    std::vector<std::pair<std::string_view, const void*>> entries;
    entries.reserve(ops->size(p));
    brisa::rt::MapIterator it;
    for (ops->begin(p, &it); it.Key != nullptr; ops->next(&it)) {
      entries.emplace_back(std::string_view(sops->data(it.Key), sops->size(it.Key)), it.Value);
    }
    // Hash maps iterate in an unspecified order. Sorting by key makes equal maps produce equal
    // parameters with the same numbers.
    if (!ops->ordered) std::sort(entries.begin(), entries.end());
    for (size_t i = 0; i < entries.size(); ++i) {
      std::string base = prefix.empty() ? std::to_string(i + 1) : prefix + "." + std::to_string(i + 1);
      // The key is written before its value is looked at, so an entry with an empty optional value
      // still sends its key.
      v_[base + "." + kname] = {std::string(entries[i].first)};
      if (kit::Error err = Value(t->Elem(), entries[i].second, base + "." + vname, "")) return err;
    }
    return {};
  }

  // Writes exactly one parameter on success. A kind without a case here is refused rather than
  // sent in a guessed form.
  kit::Error Scalar(const TypeRecord* t, const void* p, const std::string& prefix, std::string_view tag) {
    std::string text;
    switch (t->Kind()) {
      case Kind::kString: {
        const auto* s = t->string_ops();
        text.assign(s->data(p), s->size(p));
        break;
      }
      case Kind::kBool:
        text = *static_cast<const bool*>(p) ? "true" : "false";
        break;
      case Kind::kInt8:
        text = std::to_string(*static_cast<const int8_t*>(p));
        break;
      case Kind::kInt16:
        text = std::to_string(*static_cast<const int16_t*>(p));
        break;
      case Kind::kInt32:
        text = std::to_string(*static_cast<const int32_t*>(p));
        break;
      case Kind::kInt64:
      case Kind::kInt:
        text = std::to_string(*static_cast<const int64_t*>(p));
        break;
      case Kind::kFloat32:
        text = ShortestFixed(*static_cast<const float*>(p));
        break;
      case Kind::kFloat64:
        text = ShortestFixed(*static_cast<const double*>(p));
        break;
      case Kind::kList: {
        const auto* ops = t->list_ops();
        // Reached by a list whose tag names some type other than "list"; only bytes have a scalar
        // form.
        if (t->Elem()->Kind() != Kind::kUint8) return Unsupported(t, p, prefix);
        text = Base64(static_cast<const uint8_t*>(ops->data(p)), ops->size(p));
        break;
      }
      case Kind::kRecord: {
        if (t != brisa::rt::TypeOf<typeconv::Time>()) return Unsupported(t, p, prefix);
        std::string format = TagGet(tag, "timestampFormat");
        // An unknown format name is not reported as an error: FormatTime stops the program on it.
        if (format.empty()) format = protocol::kISO8601TimeFormatName;
        text = protocol::FormatTime(format, static_cast<const typeconv::Time*>(p)->UnixSeconds());
        break;
      }
      default:
        return Unsupported(t, p, prefix);
    }
    v_[prefix] = {std::move(text)};
    return {};
  }

  // Names the full key, the value and its type, as in "unsupported value for param Count: 5
  // (uint32)".
  kit::Error Unsupported(const TypeRecord* t, const void* p, const std::string& prefix) {
    return kit::Error::New(
        fmt::format("unsupported value for param {}: {} ({})", prefix, DefaultText(t, p), t->String()));
  }

  base::Values& v_;
};

}  // namespace

kit::Error Parse(base::Values& body, const protocol::Shape& input) {
  // An unfilled Shape is no error: the body stays untouched and gets no token either.
  if (!input.filled()) return {};
  return Parser(body).Value(input.Type, input.Addr, "", "");
}

}  // namespace queryutil
