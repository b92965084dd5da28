#include "brisa/value.h"

namespace brisa {

void Value::DestroyNested() noexcept {
  // Every array or object member that holds more is moved onto a list of
  // its own, so that each value destroyed below holds only scalars and
  // empty containers by then.
  std::vector<Value> pending;
  auto take = [&pending](Value& v) {
    if (Array* a = v.if_array()) {
      for (Value& e : *a) {
        if ((e.is_array() && !e.if_array()->empty()) || (e.is_object() && !e.if_object()->empty())) {
          pending.push_back(std::move(e));
        }
      }
    } else if (Object* o = v.if_object()) {
      for (auto& [k, e] : *o) {
        if ((e.is_array() && !e.if_array()->empty()) || (e.is_object() && !e.if_object()->empty())) {
          pending.push_back(std::move(e));
        }
      }
    }
  };
  take(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

}  // namespace brisa
