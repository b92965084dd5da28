/*
 * Tells what a brisa::Value holds by pairing the type description found under its variant index
 * with the address of the held alternative.
 */
#include "brisa/internal/rt/any.h"

#include <variant>

namespace brisa::rt {
namespace {

struct HeldTypes {
  const TypeRecord* types[9];
};

const HeldTypes& Held() {
  // The order must match the variant's alternatives, because HeldOf uses the variant index to pick
  // an entry.
  static const HeldTypes h{{
      nullptr,
      TypeOf<bool>(),
      TypeOf<int64_t>(),
      TypeOf<uint64_t>(),
      TypeOf<double>(),
      TypeOf<Number>(),
      TypeOf<std::string>(),
      TypeOf<brisa::Value::Array>(),
      TypeOf<brisa::Value::Object>(),
  }};
  return h;
}

}  // namespace

AnyValue HeldOf(const brisa::Value* v) {
  const brisa::Value::Storage& s = v->storage();
  size_t i = s.index();
  if (i == 0 || i == std::variant_npos) return {};
  const void* addr = std::visit([](const auto& x) -> const void* { return &x; }, s);
  return {Held().types[i], addr};
}

bool IsDynamicValue(const TypeRecord* t) { return t == TypeOf<brisa::Value>(); }

}  // namespace brisa::rt
