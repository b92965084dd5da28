// The rule registry.
//
// data::Rules holds the accepted collection rules of every tenant, log rules
// and metric rules apart, each map under its own reader/writer lock. The
// log-service client builds a fresh registry at every fetch, fills it, and
// publishes it through the agent's RulesRef with one atomic exchange; readers
// take the reference once per use and keep the registry they got alive
// for as long as they hold it. A published registry is not written again.
//
// Thread safety: every method may be called from any thread. JsonString
// takes both locks, always the log-rule lock first.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "brisa/describe.h"
#include "common/config.h"
#include "kit/shared_cell.h"
#include "common/model/config.h"

namespace data {

// The rules of one tenant and the configuration versions the log service
// returned with them (sent back with the next request).
struct Rule {
  std::vector<model::Config> Rules;
  std::map<std::string, int64_t> Versions;

  // The rule list is empty (the versions are not looked at).
  bool IsEmpty() const { return Rules.empty(); }
};
BRISA_DESCRIBE_BEGIN(Rule, "data.Rule")
  BRISA_FIELD(Rules, R"(json:"Rules")")
  BRISA_FIELD(Versions, R"(json:"Versions")")
BRISA_DESCRIBE_END()

class Rules {
 public:
  Rules() = default;
  Rules(const Rules&) = delete;
  Rules& operator=(const Rules&) = delete;

  // Stores the log rules of a tenant, replacing earlier ones.
  void Set(const std::string& tenant, Rule rule);
  // The log rules of a tenant; nothing when unknown.
  std::optional<Rule> Get(const std::string& tenant) const;
  // The same for metric rules.
  void SetMetricRule(const std::string& tenant, Rule rule);
  std::optional<Rule> GetMetricRule(const std::string& tenant) const;

  // Appends copies of the log rules of every tenant to `out` (entries already
  // there stay), each tenant's rules in order. When the agent's advance
  // filter is on (`filter`, its `advance` section: ShouldFilterRule) only
  // the rules that pass it are appended.
  void Load(std::vector<model::Config>& out, const common::Advance& filter) const;
  // Appends copies of every metric rule, unfiltered.
  void LoadMetricRule(std::vector<model::Config>& out) const;

  // No tenant has log rules stored (a tenant with an empty list counts).
  bool IsEmpty() const;

  // "logRule:\n", one JSON line per log rule, "metricRule:\n", one JSON
  // line per metric rule.
  std::string JsonString() const;

  // The log-rule lock.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }
  bool TryLock() { return mu_.try_lock(); }
  bool TryRLock() const { return mu_.try_lock_shared(); }

 private:
  mutable std::shared_mutex mu_;         // guards rules_
  mutable std::shared_mutex metric_mu_;  // guards metric_rules_
  std::map<std::string, Rule> rules_;
  std::map<std::string, Rule> metric_rules_;
};

// Whether a rule passes the advance filter `a` built from the agent's
// advance.* allow and block lists (the filter itself may be off).
bool PassAdvanceFilter(const model::Config& rule, const common::Advance& a);

// A shared reference to a registry that is exchanged whole. Load() gives
// the current registry, which stays valid for as long as the caller holds
// it, whatever Store() does meanwhile. Safe from any thread. The agent's
// (its GlobalRules) holds an empty registry at start and is replaced whole
// by the rule fetcher; readers take it with Load().
using RulesRef = kit::SharedCell<Rules>;

}  // namespace data
