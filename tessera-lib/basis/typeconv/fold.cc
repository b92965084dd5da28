/*
 * Turns a value into a stream of visitor calls, by recursion over its type. There are two walks:
 * Fold goes through a dynamic value by its runtime type, and FoldTyped goes through raw memory by
 * a type description, passing to Fold when it meets a brisa::Value. Both write to the one visitor
 * given at construction, and the first error ends the walk at once, leaving the visitor with
 * containers that were opened but not closed. StructKey decides the key of a record field, and
 * FoldFields uses it to emit keys into an object its caller has already opened.
 */
#include "basis/typeconv/fold.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "brisa/describe.h"

namespace typeconv {

namespace rt = brisa::rt;

namespace {

template <class T>
T Load(const void* p) {
  // Copying the bytes avoids reading through a cast pointer, which would be undefined for a
  // misaligned address or a mismatched type.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The width comes from the described size and the result is sign-extended: the byte 0xFF loads as
// -1 here but as 255 in LoadUnsigned. A size other than 1, 2 or 4 reads eight bytes.
int64_t LoadSigned(const void* p, size_t size) {
  switch (size) {
    case 1:
      return Load<int8_t>(p);
    case 2:
      return Load<int16_t>(p);
    case 4:
      return Load<int32_t>(p);
    default:
      return Load<int64_t>(p);
  }
}

uint64_t LoadUnsigned(const void* p, size_t size) {
  switch (size) {
    case 1:
      return Load<uint8_t>(p);
    case 2:
      return Load<uint16_t>(p);
    case 4:
      return Load<uint32_t>(p);
    default:
      return Load<uint64_t>(p);
  }
}

// The view borrows the string's own storage, so it is good only while the source stays alive and
// unchanged.
std::string_view LoadString(const rt::TypeRecord* t, const void* p) {
  const rt::StringOps* ops = t->string_ops();
  return std::string_view(ops->data(p), ops->size(p));
}

kit::Error Unsupported(const rt::TypeRecord* t) { return kit::Errorf("unsupported type {}", t->String()); }

}  // namespace

// Splits the tag at its first comma into a name and options: ",inline" gives an empty name and
// sets inline_, while "id" gives the name alone. Options other than "inline" are ignored.
FieldKey StructKey(const rt::FieldRecord& f) {
  FieldKey k;
  std::optional<std::string> tag = rt::TagLookup(f.Tag, "struct");
  std::string text = tag ? *tag : std::string();
  size_t comma = text.find(',');
  // Without a comma the count is npos, so the whole text becomes the name.
  std::string name = text.substr(0, comma);
  if (comma != std::string::npos) {
    std::string_view opts = std::string_view(text).substr(comma + 1);
    while (!opts.empty()) {
      size_t c = opts.find(',');
      if (opts.substr(0, c) == "inline") k.inline_ = true;
      opts = c == std::string_view::npos ? std::string_view() : opts.substr(c + 1);
    }
  }
  // Tested before the embedded rule and the fallback name, so a field that is not exported stays
  // out even when its tag names it.
  if (name == "-" || !f.Exported) {
    k.skip = true;
    return k;
  }
  // An embedded record spreads only when its tag gives no name; a name keeps it as a nested object
  // under that key.
  if (f.Embedded && name.empty() && f.Type->Kind() == rt::Kind::kRecord) k.inline_ = true;
  // The name is filled in for inline fields as well, because FoldFields falls back to it when the
  // type cannot be spread.
  k.name = name.empty() ? std::string(f.Name) : name;
  return k;
}

kit::Error Folder::Fold(const brisa::Value& v) {
  using T = brisa::Value::Type;
  switch (v.type()) {
    case T::kNull:
      return out_->OnNil();
    case T::kBool:
      return out_->OnBool(*v.if_bool());
    case T::kInt64:
      return out_->OnInt(*v.if_int64());
    case T::kUint64:
      return out_->OnUint(*v.if_uint64());
    case T::kDouble:
      return out_->OnFloat(*v.if_double());
    case T::kNumber: {
      // A number kept as text: as an integer when it is one, else as a float.
      const std::string& text = v.if_number()->text;
      const char* b = text.data();
      const char* e = b + text.size();
      int64_t i;
      // Requiring the parse to reach the end rejects a partial match: "12.5" stops at the point
      // and goes on to the float branch. "9223372036854775808" overflows int64_t and is taken by
      // the unsigned attempt below.
      if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return out_->OnInt(i);
      uint64_t u;
      if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return out_->OnUint(u);
      char* end = nullptr;
      double d = std::strtod(text.c_str(), &end);
      // Empty text needs its own test: strtod consumes nothing, which for a length of zero looks
      // like a full parse.
      if (text.empty() || end != text.c_str() + text.size()) return kit::Errorf("invalid number {}", text);
      return out_->OnFloat(d);
    }
    case T::kString:
      return out_->OnString(*v.if_string());
    case T::kArray: {
      const brisa::Value::Array& a = *v.if_array();
      if (kit::Error err = out_->OnArrayStart(static_cast<int64_t>(a.size()), BaseType::kAny)) return err;
      for (const brisa::Value& e : a) {
        if (kit::Error err = Fold(e)) return err;
      }
      return out_->OnArrayFinished();
    }
    case T::kObject: {
      const brisa::Value::Object& o = *v.if_object();
      if (kit::Error err = out_->OnObjectStart(static_cast<int64_t>(o.size()), BaseType::kAny)) return err;
      for (const auto& [k, e] : o) {
        if (kit::Error err = out_->OnKey(k)) return err;
        if (kit::Error err = Fold(e)) return err;
      }
      return out_->OnObjectFinished();
    }
  }
  return kit::Error::New("unknown dynamic value type");
}

// Emits only key and value pairs, without object start or finish, so that an inlined record can
// recurse and add its keys to the parent's object.
kit::Error Folder::FoldFields(const rt::TypeRecord* t, const char* base) {
  for (size_t i = 0; i < t->NumField(); ++i) {
    const rt::FieldRecord& f = t->Field(i);
    FieldKey key = StructKey(f);
    if (key.skip) continue;
    const char* p = base + f.Offset;
    // A record with a registered folder is not spread, since that folder tells a value of its own
    // rather than a run of keys. It goes out under key.name instead.
    if (key.inline_ && f.Type->Kind() == rt::Kind::kRecord && !f.Type->IsOpaque() && !folders_.count(f.Type)) {
      if (kit::Error err = FoldFields(f.Type, p)) return err;
      continue;
    }
    if (kit::Error err = out_->OnKey(key.name)) return err;
    if (kit::Error err = FoldTyped(f.Type, p)) return err;
  }
  return {};
}

kit::Error Folder::FoldTyped(const rt::TypeRecord* t, const void* p) {
  // Looked up before the kind, so a registered folder overrides the built-in handling and can
  // serve an opaque record that would otherwise be refused below.
  if (auto it = folders_.find(t); it != folders_.end()) return it->second(p, *out_);
  switch (t->Kind()) {
    case rt::Kind::kBool:
      return out_->OnBool(Load<bool>(p));
    case rt::Kind::kInt:
    case rt::Kind::kInt8:
    case rt::Kind::kInt16:
    case rt::Kind::kInt32:
    case rt::Kind::kInt64:
      return out_->OnInt(LoadSigned(p, t->Size));
    case rt::Kind::kUint:
    case rt::Kind::kUint8:
    case rt::Kind::kUint16:
    case rt::Kind::kUint32:
    case rt::Kind::kUint64:
    case rt::Kind::kUintptr:
      return out_->OnUint(LoadUnsigned(p, t->Size));
    case rt::Kind::kFloat32:
      return out_->OnFloat(Load<float>(p));
    case rt::Kind::kFloat64:
      return out_->OnFloat(Load<double>(p));
    case rt::Kind::kString:
      return out_->OnString(LoadString(t, p));
    case rt::Kind::kList:
    case rt::Kind::kArray: {
      const rt::TypeRecord* e = t->Elem();
      // A list holds its length and data in the object, while an array takes its length from the
      // type and its elements start at p itself.
      size_t n = t->Kind() == rt::Kind::kList ? t->list_ops()->size(p) : t->Len();
      const char* data = static_cast<const char*>(t->Kind() == rt::Kind::kList ? t->list_ops()->data(p) : p);
      if (kit::Error err = out_->OnArrayStart(static_cast<int64_t>(n), BaseType::kAny)) return err;
      for (size_t i = 0; i < n; ++i) {
        if (kit::Error err = FoldTyped(e, data + i * e->Size)) return err;
      }
      return out_->OnArrayFinished();
    }
    case rt::Kind::kMap: {
      if (t->Key()->Kind() != rt::Kind::kString) return Unsupported(t);
      const rt::MapOps* ops = t->map_ops();
      // Holds views of the keys and pointers to the values inside the map, so the map must not
      // change until the loop below has ended.
      std::vector<std::pair<std::string_view, const void*>> entries;
      entries.reserve(ops->size(p));
      rt::MapIterator it;
      for (ops->begin(p, &it); it.Key != nullptr; ops->next(&it)) {
        entries.emplace_back(LoadString(t->Key(), it.Key), it.Value);
      }
      // Keys in order, whatever the map keeps them in.
      if (!ops->ordered) std::sort(entries.begin(), entries.end());
      if (kit::Error err = out_->OnObjectStart(static_cast<int64_t>(entries.size()), BaseType::kAny)) return err;
      for (const auto& [k, v] : entries) {
        if (kit::Error err = out_->OnKey(k)) return err;
        if (kit::Error err = FoldTyped(t->Elem(), v)) return err;
      }
      return out_->OnObjectFinished();
    }
    case rt::Kind::kPointer: {
      const rt::PointerOps* ops = t->pointer_ops();
      // An empty pointer has no element to visit, so this test has to come before deref.
      if (ops->is_null(p)) return out_->OnNil();
      return FoldTyped(t->Elem(), ops->deref(p));
    }
    case rt::Kind::kInterface:
      if (t != rt::TypeOf<brisa::Value>()) return Unsupported(t);
      return Fold(*static_cast<const brisa::Value*>(p));
    case rt::Kind::kRecord: {
      if (t->IsOpaque()) return Unsupported(t);
      // The length is given as -1, unknown, because skipped and inlined fields make the number of
      // keys differ from NumField().
      if (kit::Error err = out_->OnObjectStart(-1, BaseType::kAny)) return err;
      if (kit::Error err = FoldFields(t, static_cast<const char*>(p))) return err;
      return out_->OnObjectFinished();
    }
    default:
      return Unsupported(t);
  }
}

}  // namespace typeconv
