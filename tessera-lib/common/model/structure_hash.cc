/*
 * Computes a content hash by walking a value along its runtime type description and feeding what
 * it finds into one XXH3 state. StructureHash starts the walk; Hasher::Value dispatches on the
 * kind and recurses through Elements, Map and Record. Kinds, lengths and null markers go in beside
 * the data, so that different shapes do not produce the same byte stream. Errors travel straight
 * up and end the walk.
 */
#include "common/model/structure_hash.h"

#include <xxhash.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "brisa/api.h"

namespace model {

namespace {

namespace rt = brisa::rt;

// A state from XXH3_createState must be released with XXH3_freeState, not with delete or free.
struct StateDeleter {
  void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};

// One running hash; nested map entries get hashers of their own.
class Hasher {
 public:
  Hasher() : state_(XXH3_createState()) { XXH3_64bits_reset(state_.get()); }

  void Bytes(const void* p, size_t n) { XXH3_64bits_update(state_.get(), p, n); }
  // Feeds the integer in the machine's own byte order, so hosts of different endianness get
  // different hashes.
  void U64(uint64_t v) { Bytes(&v, sizeof v); }
  // The length goes first to mark where a text ends: "ab", "c" enters as 2 ab 1 c, but "a", "bc"
  // as 1 a 2 bc.
  void Text(std::string_view s) {
    U64(s.size());
    Bytes(s.data(), s.size());
  }
  uint64_t Digest() const { return XXH3_64bits_digest(state_.get()); }

  kit::Error Value(const rt::TypeRecord* t, const void* p) {
    // With the kind in front, an int64 5 and a uint64 5 hash differently although their bytes
    // agree.
    U64(static_cast<uint64_t>(t->Kind()));
    switch (t->Kind()) {
      case rt::Kind::kBool:
      case rt::Kind::kInt:
      case rt::Kind::kInt8:
      case rt::Kind::kInt16:
      case rt::Kind::kInt32:
      case rt::Kind::kInt64:
      case rt::Kind::kUint:
      case rt::Kind::kUint8:
      case rt::Kind::kUint16:
      case rt::Kind::kUint32:
      case rt::Kind::kUint64:
      case rt::Kind::kUintptr:
      case rt::Kind::kFloat32:
      case rt::Kind::kFloat64:
      case rt::Kind::kComplex64:
      case rt::Kind::kComplex128:
        // Raw bytes are used, so floats count by bit pattern: 0.0 and -0.0 differ.
        Bytes(p, t->Size);
        return {};
      case rt::Kind::kString: {
        const auto* ops = t->string_ops();
        Text(std::string_view(ops->data(p), ops->size(p)));
        return {};
      }
      case rt::Kind::kArray:
        return Elements(t->Elem(), p, t->Len());
      case rt::Kind::kList: {
        const auto* ops = t->list_ops();
        return Elements(t->Elem(), ops->data(p), ops->size(p));
      }
      case rt::Kind::kMap:
        return Map(t, p);
      case rt::Kind::kPointer: {
        const auto* ops = t->pointer_ops();
        if (ops->is_null(p)) {
          U64(0);
          return {};
        }
        U64(1);
        return Value(t->Elem(), ops->deref(p));
      }
      case rt::Kind::kInterface: {
        // This check must precede the cast below, which is valid only for a dynamic value.
        if (!rt::IsDynamicValue(t)) return {};  // interfaces with methods carry no content here
        rt::AnyValue held = rt::HeldOf(static_cast<const brisa::Value*>(p));
        if (held.Type == nullptr) {
          U64(0);
          return {};
        }
        U64(1);
        return Value(held.Type, held.Value);
      }
      case rt::Kind::kRecord:
        return Record(t, p);
      default:
        // Functions, queues and raw pointers: only their kind counts.
        return {};
    }
  }

 private:
  kit::Error Elements(const rt::TypeRecord* elem, const void* data, size_t n) {
    // The count separates nested lists such as {{1}, {}} and {{}, {1}}.
    U64(n);
    const auto* base = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
      if (auto err = Value(elem, base + i * elem->Size)) return err;
    }
    return {};
  }

  kit::Error Map(const rt::TypeRecord* t, const void* p) {
    const auto* ops = t->map_ops();
    std::vector<uint64_t> entries;
    entries.reserve(ops->size(p));
    rt::MapIterator it;
    for (ops->begin(p, &it); it.Key != nullptr; ops->next(&it)) {
      // Key and value share one fresh hasher, which ties them together: {a:1, b:2} and {a:2, b:1}
      // give different entry hashes.
      Hasher entry;
      if (auto err = entry.Value(t->Key(), it.Key)) return err;
      if (auto err = entry.Value(t->Elem(), it.Value)) return err;
      entries.push_back(entry.Digest());
    }
    std::sort(entries.begin(), entries.end());
    U64(entries.size());
    for (uint64_t e : entries) U64(e);
    return {};
  }

  kit::Error Record(const rt::TypeRecord* t, const void* p) {
    // The type's name enters too, so two record types with equal fields still hash apart.
    Text(t->String());
    if (t->IsOpaque()) {
      auto text = brisa::CompatConfig.MarshalAny(rt::AnyValue{t, p});
      if (!text) return text.error();
      Text(*text);
      return {};
    }
    const auto* base = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < t->NumField(); ++i) {
      const rt::FieldRecord& f = t->Field(i);
      // A skipped field leaves no trace, not even its name.
      if (!f.Exported || rt::TagGet(f.Tag, "hash") == "-") continue;
      Text(f.Name);
      if (auto err = Value(f.Type, base + f.Offset)) return err;
    }
    return {};
  }

  std::unique_ptr<XXH3_state_t, StateDeleter> state_;
};

}  // namespace

kit::Result<uint64_t> StructureHash(brisa::rt::AnyValue value) {
  // Only a missing outermost value is an error; null pointers further inside are hashed as a 0
  // marker.
  if (value.Type == nullptr || value.Value == nullptr) return kit::Error::New("structure hash: no value");
  Hasher h;
  if (auto err = h.Value(value.Type, value.Value)) return err;
  return h.Digest();
}

}  // namespace model
