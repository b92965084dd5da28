// The equals kind: each field compares as an integer, a float, a bool or
// text, as the configured value reads.
#include <cmath>

#include "basis/logp/logger.h"
#include "pipeline/conditions/condition.h"
#include "pipeline/conditions/extract.h"
#include "pipeline/conditions/leaf.h"

namespace conditions {

namespace {

constexpr double kFloatTolerance = 0.000001;

enum class Kind { kUint, kInt, kFloat, kBool, kText };

struct Entry {
  std::string field;
  std::string s;  // the expected value's text form (the text itself for kText)
  Kind kind = Kind::kText;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  bool b = false;
};

// Parses the record's value as a T and compares it; a value that does not
// parse answers false with a debug line naming the expected kind.
template <class T, class Same>
bool Compare(std::string_view v, ParseStatus (*parse)(std::string_view, T*), std::string_view kind, const Same& same) {
  T x{};
  if (parse(v, &x) != ParseStatus::kOk) {
    Log().Debugf("expected {} but got type {} in equals condition", kind, "string");
    return false;
  }
  return same(x);
}

bool Test(const Entry& e, std::string_view v) {
  switch (e.kind) {
    case Kind::kUint:
      return Compare<uint64_t>(v, &ParseUint, "int", [&](uint64_t x) { return x == e.u; });
    case Kind::kInt:
      return Compare<int64_t>(v, &ParseInt, "int", [&](int64_t x) { return x == e.i; });
    case Kind::kFloat:
      return Compare<double>(v, &ParseFloat, "float", [&](double x) { return std::fabs(x - e.f) <= kFloatTolerance; });
    case Kind::kBool:
      return Compare<bool>(v, &ParseBool, "bool", [&](bool x) { return x == e.b; });
    case Kind::kText:
      return v == e.s;
  }
  return false;
}

}  // namespace

kit::Result<ConditionPtr> NewEqualsCondition(const std::map<std::string, brisa::Value>& fields) {
  std::vector<Entry> entries;
  entries.reserve(fields.size());
  for (const auto& [field, value] : fields) {
    Entry e;
    e.field = field;
    if (auto u = ExtractInt(value)) {
      // A negative configured integer compares as a signed number: its
      // two's-complement bits as an unsigned number would match nothing.
      if (const int64_t* i = value.if_int64(); i != nullptr && *i < 0) {
        e.kind = Kind::kInt;
        e.i = *i;
        e.s = fmt::format("{}", *i);
      } else {
        e.kind = Kind::kUint;
        e.u = *u;
        e.s = fmt::format("{}", *u);
      }
    } else if (auto f = ExtractFloatV2(value)) {
      e.kind = Kind::kFloat;
      e.f = *f;
      e.s = fmt::format("{}", *f);
    } else if (auto b = ExtractBool(value)) {
      e.kind = Kind::kBool;
      e.b = *b;
      e.s = *b ? "true" : "false";
    } else if (const std::string* s = value.if_string()) {
      e.kind = Kind::kText;
      e.s = *s;
    } else {
      return internal::SetError(
          field, value,
          fmt::format("unexpected type '{}', only strings, ints, floats and booleans are allowed", TypeName(value)));
    }
    entries.push_back(std::move(e));
  }
  return internal::NewLeaf<Entry>("equals", std::move(entries), &Test, [](const Entry& e) { return e.s; });
}

}  // namespace conditions
