/*
 * Turns the settings of a condition section into a tree of condition objects and walks that tree
 * for a record. NewCondition hands a section to Build, which picks one kind and, for or, and and
 * not, comes back through NewCondition for each member. The classes here hold nothing that Check
 * changes. The only shared state is the pointer to the current logger, which Init publishes under
 * its lock and Log reads without one.
 */
#include "pipeline/conditions/condition.h"

#include <atomic>
#include <mutex>

#include "basis/logp/global.h"
#include "basis/logp/logger.h"
#include "pipeline/conditions/extract.h"
#include "pipeline/conditions/leaf.h"

namespace conditions {

namespace {

// Set once by Init and kept for the life of the process; conditions may be
// evaluated on harvester tasks while Init runs.
std::atomic<const logp::Logger*> g_log{nullptr};

// The object is allocated and never freed, so the reference stays valid even while other statics
// are destroyed at exit.
const logp::Logger& Discard() {
  static const logp::Logger* log = new logp::Logger();
  return *log;
}

class HasFields final : public Condition {
 public:
  explicit HasFields(std::vector<std::string> names) : names_(std::move(names)) {}

  bool Check(const message::Event& event) const override {
    for (const std::string& name : names_) {
      // Only presence counts: a field with empty text passes. With no names the loop never runs
      // and the result is true.
      if (internal::FieldValue(event, name) == nullptr) return false;
    }
    return true;
  }
  std::string String() const override { return fmt::format("has_fields: [{}]", fmt::join(names_, " ")); }

 private:
  std::vector<std::string> names_;
};

// Or (any member true) and And (all members true), in list order, stopping
// at the first deciding member.
template <bool kAny>
class Combinator final : public Condition {
 public:
  explicit Combinator(std::vector<ConditionPtr> members) : members_(std::move(members)) {}

  bool Check(const message::Event& event) const override {
    for (const ConditionPtr& m : members_) {
      // For or, kAny is true: members answering false, true, true return true at the second, and
      // the third is not checked. For and, the first false member returns false. Running off the
      // end gives !kAny: false for or, true for and.
      if (m->Check(event) == kAny) return kAny;
    }
    return !kAny;
  }
  std::string String() const override {
    std::string out;
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i > 0) out += kAny ? " or " : " and ";
      out += members_[i]->String();
    }
    return out;
  }

 private:
  std::vector<ConditionPtr> members_;
};

class Not final : public Condition {
 public:
  explicit Not(ConditionPtr cond) : cond_(std::move(cond)) {}
  bool Check(const message::Event& event) const override { return !cond_->Check(event); }
  std::string String() const override { return "not " + cond_->String(); }

 private:
  ConditionPtr cond_;
};

kit::Result<ConditionPtr> Build(const Config& c) {
  if (c.Equals) return NewEqualsCondition(c.Equals->fields);
  if (c.Contains) return NewContainsCondition(c.Contains->fields);
  if (c.Regexp) return NewRegexpCondition(c.Regexp->fields);
  if (c.Range) return NewRangeCondition(c.Range->fields);
  if (c.Length) return NewLengthCondition(c.Length->fields);
  if (c.HasFields) return NewHasFieldsCondition(*c.HasFields);
  // An empty list falls through to the next kind, while the kinds above decide by mere presence,
  // even with an empty map.
  if (!c.OR.empty()) {
    auto members = NewConditionList(c.OR);
    if (!members) return members.error();
    return NewOrCondition(std::move(*members));
  }
  if (!c.AND.empty()) {
    auto members = NewConditionList(c.AND);
    if (!members) return members.error();
    return NewAndCondition(std::move(*members));
  }
  if (c.NOT) {
    auto member = NewCondition(c.NOT.get());
    if (!member) return member.error();
    return NewNotCondition(std::move(*member));
  }
  return kit::Error::New("condition config is invalid");
}

}  // namespace

namespace internal {

kit::Error SetError(std::string_view field, const brisa::Value& value, std::string_view what) {
  std::string text = ValueText(value);
  return kit::Errorf("condition attempted to set '{}' -> '{}' and encountered {}", field, text, what);
}

}  // namespace internal

void Init() {
  // Loggers replaced by a later Init stay alive: a check on another task
  // may still be writing through one.
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<logp::Logger>>();
  std::lock_guard<std::mutex> lock(mu);
  // The vector may move its pointers as it grows, but the loggers stay at their addresses. The
  // release store comes last, so a task that loads the pointer in Log sees a fully built logger.
  kept->push_back(std::make_unique<logp::Logger>(logp::NewLogger("conditions")));
  g_log.store(kept->back().get(), std::memory_order_release);
}

const logp::Logger& Log() {
  const logp::Logger* log = g_log.load(std::memory_order_acquire);
  return log != nullptr ? *log : Discard();
}

kit::Result<ConditionPtr> NewCondition(const Config* config) {
  if (config == nullptr) return kit::Error::New("condition config is nil");
  auto cond = Build(*config);
  if (!cond) return kit::Errorf("create condition fail: {}", cond.error());
  return cond;
}

kit::Result<std::vector<ConditionPtr>> NewConditionList(const std::vector<Config>& configs) {
  std::vector<ConditionPtr> out;
  out.reserve(configs.size());
  for (const Config& c : configs) {
    auto cond = NewCondition(&c);
    if (!cond) return cond.error();
    out.push_back(std::move(*cond));
  }
  return out;
}

kit::Result<ConditionPtr> NewOrCondition(std::vector<ConditionPtr> members) {
  // Without this check an or with no members would be false for each record; an empty and would be
  // true.
  if (members.empty()) return kit::Error::New("empty or conditions are not allowed");
  return ConditionPtr(std::make_unique<Combinator<true>>(std::move(members)));
}

kit::Result<ConditionPtr> NewAndCondition(std::vector<ConditionPtr> members) {
  if (members.empty()) return kit::Error::New("empty and conditions are not allowed");
  return ConditionPtr(std::make_unique<Combinator<false>>(std::move(members)));
}

kit::Result<ConditionPtr> NewNotCondition(ConditionPtr member) {
  // Not calls through its member without a null check, so null has to be stopped here.
  if (!member) return kit::Error::New("empty not conditions are not allowed");
  return ConditionPtr(std::make_unique<Not>(std::move(member)));
}

ConditionPtr NewHasFieldsCondition(std::vector<std::string> names) {
  return std::make_unique<HasFields>(std::move(names));
}

}  // namespace conditions
