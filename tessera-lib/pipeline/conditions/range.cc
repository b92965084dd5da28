// The range and length kinds: bounds on a field's number, or on the byte
// length of its value. Keys read "<field>.<operator>"; a key without a point
// is the operator and the field name at once.
#include <cmath>
#include <optional>

#include "basis/logp/logger.h"
#include "pipeline/conditions/condition.h"
#include "pipeline/conditions/extract.h"
#include "pipeline/conditions/leaf.h"

namespace conditions {

namespace {

// The field name and operator of a key.
std::pair<std::string_view, std::string_view> SplitKey(std::string_view key) {
  size_t dot = key.rfind('.');
  if (dot == std::string_view::npos) return {key, key};
  return {key.substr(0, dot), key.substr(dot + 1)};
}

template <class T>
struct Bounds {
  std::optional<T> gte, gt, lte, lt, eq;

  // The present bounds in the order gte, gt, lte, lt, each followed by a
  // blank; eq is not shown.
  std::string Text() const {
    std::string out;
    if (gte) out += fmt::format(">={} ", *gte);
    if (gt) out += fmt::format(">{} ", *gt);
    if (lte) out += fmt::format("<={} ", *lte);
    if (lt) out += fmt::format("<{} ", *lt);
    return out;
  }
  bool Holds(T v) const {
    if (gte && !(v >= *gte)) return false;
    if (gt && !(v > *gt)) return false;
    if (lte && !(v <= *lte)) return false;
    if (lt && !(v < *lt)) return false;
    if (eq && !(v == *eq)) return false;
    return true;
  }
};

template <class T>
struct Entry {
  std::string field;
  Bounds<T> bounds;
};

// Reads every key into bounds per field. `convert` turns the checked
// number into the bound's type or fails.
template <class T, class Convert>
kit::Result<std::vector<Entry<T>>> ReadBounds(const std::map<std::string, brisa::Value>& fields, std::string_view kind,
                                              bool allow_eq, const Convert& convert) {
  std::map<std::string, Bounds<T>, std::less<>> by_field;
  for (const auto& [key, value] : fields) {
    auto number = ExtractFloat(value);
    if (!number) {
      return internal::SetError(key, value,
                                fmt::format("unexpected type '{}', only ints, floats are allowed", TypeName(value)));
    }
    auto [field, op] = SplitKey(key);
    auto bound = convert(key, value, *number);
    if (!bound) return bound.error();
    Bounds<T>& b = by_field[std::string(field)];
    if (op == "gte") {
      b.gte = *bound;
    } else if (op == "gt") {
      b.gt = *bound;
    } else if (op == "lte") {
      b.lte = *bound;
    } else if (op == "lt") {
      b.lt = *bound;
    } else if (allow_eq && op == "eq") {
      b.eq = *bound;
    } else {
      return kit::Errorf("unexpected {} operator {}", kind, op);
    }
  }
  std::vector<Entry<T>> entries;
  entries.reserve(by_field.size());
  for (auto& [field, bounds] : by_field) entries.push_back({field, bounds});
  return entries;
}

}  // namespace

kit::Result<ConditionPtr> NewRangeCondition(const std::map<std::string, brisa::Value>& fields) {
  auto entries =
      ReadBounds<double>(fields, "range", false,
                         [](const std::string&, const brisa::Value&, double x) -> kit::Result<double> { return x; });
  if (!entries) return entries.error();
  return internal::NewLeaf<Entry<double>>(
      "range", std::move(*entries),
      [](const Entry<double>& e, std::string_view v) {
        double x = 0;
        if (ParseFloat(v, &x) != ParseStatus::kOk) {
          Log().Debugf("expected float but got type {} in range condition", "string");
          return false;
        }
        return e.bounds.Holds(x);
      },
      [](const Entry<double>& e) { return e.bounds.Text(); });
}

kit::Result<ConditionPtr> NewLengthCondition(const std::map<std::string, brisa::Value>& fields) {
  auto entries = ReadBounds<uint64_t>(
      fields, "length", true, [](const std::string& key, const brisa::Value& value, double x) -> kit::Result<uint64_t> {
        // A length is a byte count: a negative, non-finite or too large
        // bound has no meaning (and would not convert).
        if (!(x >= 0 && x < 18446744073709551616.0)) {
          return internal::SetError(key, value, "a length out of range, only lengths from 0 to 2^64-1 are allowed");
        }
        return static_cast<uint64_t>(x);
      });
  if (!entries) return entries.error();
  return internal::NewLeaf<Entry<uint64_t>>(
      "length", std::move(*entries),
      [](const Entry<uint64_t>& e, std::string_view v) { return e.bounds.Holds(v.size()); },
      [](const Entry<uint64_t>& e) { return e.bounds.Text(); });
}

}  // namespace conditions
