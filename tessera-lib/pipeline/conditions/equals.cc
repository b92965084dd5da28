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

class Equals final : public Condition {
 public:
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

  explicit Equals(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  bool Check(const message::Event& event) const override {
    return internal::CheckFields(entries_, event, &Test);
  }

  std::string String() const override {
    return internal::MapText("equals", entries_, [](const Entry& e) -> const std::string& { return e.s; });
  }

 private:
  static bool Test(const Entry& e, std::string_view v) {
    switch (e.kind) {
      case Kind::kUint: {
        uint64_t x = 0;
        if (ParseUint(v, &x) != ParseStatus::kOk) {
          Log().Debugf("expected int but got type {} in equals condition", "string");
          return false;
        }
        return x == e.u;
      }
      case Kind::kInt: {
        int64_t x = 0;
        if (ParseInt(v, &x) != ParseStatus::kOk) {
          Log().Debugf("expected int but got type {} in equals condition", "string");
          return false;
        }
        return x == e.i;
      }
      case Kind::kFloat: {
        double x = 0;
        if (ParseFloat(v, &x) != ParseStatus::kOk) {
          Log().Debugf("expected float but got type {} in equals condition", "string");
          return false;
        }
        return std::fabs(x - e.f) <= kFloatTolerance;
      }
      case Kind::kBool: {
        bool x = false;
        if (ParseBool(v, &x) != ParseStatus::kOk) {
          Log().Debugf("expected bool but got type {} in equals condition", "string");
          return false;
        }
        return x == e.b;
      }
      case Kind::kText:
        return v == e.s;
    }
    return false;
  }

  std::vector<Entry> entries_;
};

}  // namespace

kit::Result<ConditionPtr> NewEqualsCondition(const std::map<std::string, brisa::Value>& fields) {
  std::vector<Equals::Entry> entries;
  entries.reserve(fields.size());
  for (const auto& [field, value] : fields) {
    Equals::Entry e;
    e.field = field;
    if (auto u = ExtractInt(value)) {
      // A negative configured integer compares as a signed number: its
      // two's-complement bits as an unsigned number would match nothing.
      if (const int64_t* i = value.if_int64(); i != nullptr && *i < 0) {
        e.kind = Equals::Kind::kInt;
        e.i = *i;
        e.s = fmt::format("{}", *i);
      } else {
        e.kind = Equals::Kind::kUint;
        e.u = *u;
        e.s = fmt::format("{}", *u);
      }
    } else if (auto f = ExtractFloatV2(value)) {
      e.kind = Equals::Kind::kFloat;
      e.f = *f;
      e.s = fmt::format("{}", *f);
    } else if (auto b = ExtractBool(value)) {
      e.kind = Equals::Kind::kBool;
      e.b = *b;
      e.s = *b ? "true" : "false";
    } else if (const std::string* s = value.if_string()) {
      e.kind = Equals::Kind::kText;
      e.s = *s;
    } else {
      return internal::SetError(field, value,
                                fmt::format("unexpected type '{}', only strings, ints, floats and booleans are allowed",
                                            TypeName(value)));
    }
    entries.push_back(std::move(e));
  }
  return ConditionPtr(std::make_unique<Equals>(std::move(entries)));
}

}  // namespace conditions
