/*
 * Buffers alarms by code and rule id, limits how many a caller may take per second, and turns the
 * buffer into a log group for upload. Both forms of adding end in AddAlarmWith, which builds a
 * message only for the first occurrence of a pair. An upload empties its own buffer but only reads
 * the agent-level one, which is cleared separately.
 */
#include "monitor/metric/alarm.h"

#include <memory>

namespace metric {

AlarmManager::AlarmManager() : AlarmManager(kit::SystemClock(), nullptr) {}

AlarmManager::AlarmManager(kit::Clock& clock, AlarmManager* agent_level) : clock_(clock), agent_level_(agent_level) {}

std::chrono::system_clock::time_point AlarmManager::Now() const { return clock_.WallNow(); }

void AlarmManager::AddAlarm(std::string_view alarm_code, std::string_view topic_id, std::string_view rule_id,
                            std::string_view message) {
  // Holding a view is enough here, because the message is either copied before AddAlarmWith
  // returns or not used at all.
  auto make = [message] { return std::string(message); };
  AddAlarmWith(alarm_code, topic_id, rule_id, &Call<decltype(make)>, &make);
}

// The message builder arrives as a plain function pointer with its context, so this body need not
// be a template. It runs with the lock held and must not call back into the same manager.
void AlarmManager::AddAlarmWith(std::string_view alarm_code, std::string_view topic_id, std::string_view rule_id,
                                std::string (*make_message)(void*), void* ctx) {
  std::lock_guard lock(lock_);
  auto code_it = buffer_.find(alarm_code);
  if (code_it == buffer_.end()) code_it = buffer_.emplace(std::string(alarm_code), AlarmBuffer::mapped_type{}).first;
  auto& by_rule = code_it->second;
  if (auto it = by_rule.find(rule_id); it != by_rule.end()) {
    ++it->second.AlarmCount;
    return;
  }
  AlarmMessage msg;
  msg.AlarmType = std::string(alarm_code);
  // Reached only for a new pair, which spares repeats the cost of formatting.
  msg.AlarmContent = make_message(ctx);
  msg.AlarmCount = 1;
  msg.TopicId = std::string(topic_id);
  msg.RuleId = std::string(rule_id);
  by_rule.emplace(std::string(rule_id), std::move(msg));
}

bool AlarmManager::IsValidToSendAlarm() {
  const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  // Tested for equality, not order, so a clock stepped backwards opens a new window too.
  if (second == valid_time_.load()) {
    // fetch_add returns the count before the call: the tenth question sees 9 + 1 = 10 and passes,
    // the eleventh gets 11 and is refused.
    return valid_count_.fetch_add(1) + 1 <= AlarmSendLimit;
  }
  valid_time_.store(second);
  valid_count_.store(1);
  return true;
}

// The caller must hold this manager's lock. Empty topic and rule ids are left out, so a record has
// seven to nine fields.
void AlarmManager::AppendRecordsLocked(proto::LogGroup& group, int64_t now_ms, const CommonMetrics& identity) const {
  for (const auto& [code, by_rule] : buffer_) {
    for (const auto& [rule, msg] : by_rule) {
      auto log = std::make_shared<proto::Log>();
      log->Time = now_ms;
      auto& c = log->Contents;
      c.reserve(9);
      c.push_back({"AlarmType", code});
      c.push_back({"AlarmMessage", msg.AlarmContent});
      c.push_back({"AlarmCount", std::to_string(msg.AlarmCount)});
      if (!msg.TopicId.empty()) c.push_back({"TopicId", msg.TopicId});
      if (!msg.RuleId.empty()) c.push_back({"RuleId", msg.RuleId});
      c.push_back({"IP", identity.IP});
      c.push_back({"Label", identity.Label});
      c.push_back({"Version", identity.Version});
      c.push_back({"InstanceId", identity.InstanceId});
      group.Logs.push_back(std::move(log));
    }
  }
}

std::optional<proto::LogGroupList> AlarmManager::ToLogGroupList(const CommonMetrics& identity) {
  AlarmManager* agent = agent_level_;
  std::lock_guard lock(lock_);
  // The agent's alarms are not consulted here, so they wait until an account has one of its own.
  if (buffer_.empty()) return std::nullopt;
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  auto group = std::make_shared<proto::LogGroup>();
  AppendRecordsLocked(*group, now_ms, identity);
  // The agent-level manager is read, not emptied: every account uploading
  // in this period carries its alarms, and the upload cycle clears it once
  // at the end. It must not be this manager (its lock is held already).
  if (agent != nullptr && agent != this) {
    std::lock_guard agent_lock(agent->lock_);
    agent->AppendRecordsLocked(*group, now_ms, identity);
  }
  // Cleared under the same lock that covered the reading, so an alarm added meanwhile waits for
  // the next upload and is not dropped.
  buffer_.clear();
  proto::LogGroupList list;
  list.LogGroups.push_back(std::move(group));
  return list;
}

void AlarmManager::Clear() {
  std::lock_guard lock(lock_);
  buffer_.clear();
}

AlarmBuffer AlarmManager::Snapshot() const {
  std::lock_guard lock(lock_);
  return buffer_;
}

}  // namespace metric
