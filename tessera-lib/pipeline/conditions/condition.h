// The condition language of `when` sections.
//
// A condition decides, record by record, whether something applies to a
// record: a processor configured with a `when` section runs only on the
// records for which it holds. Six leaf kinds test record fields (equals,
// contains, regexp, range, length, has_fields); or, and and not combine
// conditions, stopping at the first deciding member.
//
//   conditions::Config cfg;
//   if (auto err = when->Unpack(cfg)) ...;
//   auto cond = conditions::NewCondition(&cfg);
//   if (!cond) return cond.error();        // "create condition fail: ..."
//   if ((*cond)->Check(event)) ...
//
// A leaf looks its fields up by exact key among the record's contents (the
// record's time, tags and source are not fields; a dotted name is one key).
// A missing field, a value that does not parse or a failing pattern makes
// the test false; evaluation never reports an error.
//
// A built condition is immutable and owns its parts; Check and String may
// run on any number of threads at once. Check does not allocate.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/message/event.h"
#include "kit/result.h"
#include "pipeline/conditions/config.h"

namespace logp {
class Logger;
}

namespace conditions {

class Condition {
 public:
  virtual ~Condition() = default;
  // Whether the record satisfies the condition.
  virtual bool Check(const message::Event& event) const = 0;
  // A readable form for logs.
  virtual std::string String() const = 0;
};

using ConditionPtr = std::unique_ptr<Condition>;

// Makes the package logger "conditions" that receives the debug lines of
// comparisons whose record value does not parse. Call once at start-up,
// after logging is set up and before conditions are built; until then
// those lines are discarded.
void Init();

// The package logger (a discarding logger before Init).
const logp::Logger& Log();

// Builds the condition of a section. The first kind given decides: equals,
// contains, regexp, range, length (present), has_fields (a list present),
// or, and (a non-empty list), not (present). A null config is the error
// "condition config is nil"; every other failure comes back as
// "create condition fail: <cause>", one prefix per nesting level.
kit::Result<ConditionPtr> NewCondition(const Config* config);
// One condition per entry, in order; the first error ends the list.
kit::Result<std::vector<ConditionPtr>> NewConditionList(const std::vector<Config>& configs);

// The combinators. An empty list (or no member for not) is an error.
kit::Result<ConditionPtr> NewOrCondition(std::vector<ConditionPtr> members);
kit::Result<ConditionPtr> NewAndCondition(std::vector<ConditionPtr> members);
kit::Result<ConditionPtr> NewNotCondition(ConditionPtr member);

// The leaf kinds, from the `fields` map of their section (config.h).
kit::Result<ConditionPtr> NewEqualsCondition(const std::map<std::string, brisa::Value>& fields);
kit::Result<ConditionPtr> NewContainsCondition(const std::map<std::string, brisa::Value>& fields);
kit::Result<ConditionPtr> NewRegexpCondition(const std::map<std::string, brisa::Value>& fields);
kit::Result<ConditionPtr> NewRangeCondition(const std::map<std::string, brisa::Value>& fields);
kit::Result<ConditionPtr> NewLengthCondition(const std::map<std::string, brisa::Value>& fields);
// True when every named field is present (an empty list is always true).
ConditionPtr NewHasFieldsCondition(std::vector<std::string> names);

}  // namespace conditions
