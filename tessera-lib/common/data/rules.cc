/*
 * Stores each tenant's log and metric rules in two separately locked maps and copies them out on
 * request. Writers take a map's lock exclusively and readers share it. The methods lock by
 * themselves and std::shared_mutex is not recursive, so a thread that already holds the log-rule
 * lock through Lock or RLock must not call a method that takes it.
 */
#include "common/data/rules.h"

#include <mutex>

#include "common/config.h"

namespace data {

namespace {

std::optional<Rule> Find(const std::map<std::string, Rule>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// A null filter lets everything through. Tenants come out in the map's key order, not in the order
// of the Set calls.
void AppendAll(const std::map<std::string, Rule>& m, const common::Advance* filter, std::vector<model::Config>& out) {
  for (const auto& [tenant, rule] : m) {
    for (const model::Config& c : rule.Rules) {
      if (filter != nullptr && !PassAdvanceFilter(c, *filter)) continue;
      out.push_back(c);
    }
  }
}

void WriteAll(const std::map<std::string, Rule>& m, std::string& out) {
  for (const auto& [tenant, rule] : m) {
    for (const model::Config& c : rule.Rules) {
      out += c.JsonString();
      out += '\n';
    }
  }
}

}  // namespace

bool PassAdvanceFilter(const model::Config& rule, const common::Advance& a) {
  if (a.BlockedTopicID.count(rule.TopicID)) return false;
  if (a.BlockedRuleID.count(rule.ConfigID)) return false;
  // One non-empty allow list is enough to turn the default from accept to reject. With topics {t1}
  // and rules {r4}, r4 on t3 passes by its ID, while r3 on t2 matches neither and is dropped.
  if (!a.AllowedTopicID.empty() || !a.AllowedRuleID.empty()) {
    return a.AllowedTopicID.count(rule.TopicID) || a.AllowedRuleID.count(rule.ConfigID);
  }
  return true;
}

void Rules::Set(const std::string& tenant, Rule rule) {
  std::unique_lock lock(mu_);
  rules_[tenant] = std::move(rule);
}

std::optional<Rule> Rules::Get(const std::string& tenant) const {
  std::shared_lock lock(mu_);
  return Find(rules_, tenant);
}

void Rules::SetMetricRule(const std::string& tenant, Rule rule) {
  std::unique_lock lock(metric_mu_);
  metric_rules_[tenant] = std::move(rule);
}

std::optional<Rule> Rules::GetMetricRule(const std::string& tenant) const {
  std::shared_lock lock(metric_mu_);
  return Find(metric_rules_, tenant);
}

void Rules::Load(std::vector<model::Config>& out, const common::Advance& filter) const {
  std::shared_lock lock(mu_);
  // PassAdvanceFilter does not look at ShouldFilterRule itself, so the switch is applied here by
  // passing null.
  AppendAll(rules_, filter.ShouldFilterRule ? &filter : nullptr, out);
}

void Rules::LoadMetricRule(std::vector<model::Config>& out) const {
  std::shared_lock lock(metric_mu_);
  AppendAll(metric_rules_, nullptr, out);
}

bool Rules::IsEmpty() const {
  std::shared_lock lock(mu_);
  return rules_.empty();
}

std::string Rules::JsonString() const {
  std::shared_lock lock(mu_);
  std::shared_lock metric_lock(metric_mu_);
  std::string out = "logRule:\n";
  WriteAll(rules_, out);
  out += "metricRule:\n";
  WriteAll(metric_rules_, out);
  return out;
}

}  // namespace data
