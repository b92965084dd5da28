// Alarms: per-account collections of "collection of this rule is in trouble"
// messages, uploaded to the account's status topic once per service-log
// period.
//
// An AlarmManager keeps, for each (alarm code, rule id) pair, the message of
// the first occurrence and a count of all occurrences since its buffer was
// last emptied, and rations how many alarms callers may take per wall-clock
// second. Callers ask first and add only when allowed:
//
//   if (mgr.IsValidToSendAlarm()) {
//     mgr.AddAlarm("READ_FAILED", topic_id, rule_id, "read {} failed: {}", path, err);
//   }
//
// Each account's status record owns one manager; the agent-level manager
// (the manager of the run's agent-level record, model::NewAgentRuleContext)
// takes alarms that belong to no rule and is appended to the upload of every
// account whose manager is made with it.
//
// Thread safety: every method is safe from any thread. The buffer is
// guarded by the manager's mutex; the send window uses two atomics and no
// lock. ToLogGroupList takes the manager's lock and then the agent-level
// manager's; nothing takes them in the other order.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/proto/log.h"
#include "kit/timer.h"
#include "monitor/metric/common_metrics.h"

namespace metric {

// Alarms a manager allows per wall-clock second.
inline constexpr int64_t AlarmSendLimit = 10;

struct AlarmMessage {
  std::string AlarmType;     // the alarm code, e.g. "READ_FAILED"
  std::string AlarmContent;  // the message of the first occurrence
  int64_t AlarmCount = 0;    // occurrences since the buffer was emptied
  std::string TopicId;       // empty for agent-level alarms
  std::string RuleId;        // empty for agent-level alarms

  friend bool operator==(const AlarmMessage&, const AlarmMessage&) = default;
};

// Alarm code -> rule id -> message.
using AlarmBuffer = std::map<std::string, std::map<std::string, AlarmMessage, std::less<>>, std::less<>>;

class AlarmManager {
 public:
  // A manager on the system clock whose uploads carry its own alarms only.
  AlarmManager();
  // A manager on the wall time of `clock` whose uploads carry the alarms of
  // `agent_level` too (null: its own only). `clock` and `agent_level` must
  // outlive this manager.
  explicit AlarmManager(kit::Clock& clock, AlarmManager* agent_level = nullptr);

  AlarmManager(const AlarmManager&) = delete;
  AlarmManager& operator=(const AlarmManager&) = delete;

  // Records one occurrence. The first occurrence of (code, rule id) keeps
  // the formatted message with count 1; later ones only add 1 to the count
  // and are not formatted. Does not consult the send limit.
  template <class... Args>
  requires(sizeof...(Args) > 0) void AddAlarm(std::string_view alarm_code, std::string_view topic_id,
                                              std::string_view rule_id, fmt::format_string<Args...> format,
                                              Args&&... args) {
    auto make = [&] { return fmt::format(format, std::forward<Args>(args)...); };
    AddAlarmWith(alarm_code, topic_id, rule_id, &Call<decltype(make)>, &make);
  }
  // The same with a finished message.
  void AddAlarm(std::string_view alarm_code, std::string_view topic_id, std::string_view rule_id,
                std::string_view message);

  // Whether the caller may take another alarm now: true for the first
  // AlarmSendLimit questions of each wall-clock second, false after. Counts
  // questions, not alarms added. Callers racing at a second boundary may
  // each open the window anew, so a few more can pass in such a second.
  bool IsValidToSendAlarm();

  // The buffered alarms as one log group (alarm records of this manager,
  // then those of the agent-level manager, which keeps them), each carrying
  // `identity`, and empties this manager's buffer. None when this manager's
  // buffer is empty, even if the agent-level manager holds alarms.
  std::optional<proto::LogGroupList> ToLogGroupList(const CommonMetrics& identity);

  // Empties the buffer.
  void Clear();

  // A copy of the buffer (status pages, tests).
  AlarmBuffer Snapshot() const;

 private:
  template <class F>
  static std::string Call(void* f) {
    return (*static_cast<F*>(f))();
  }
  void AddAlarmWith(std::string_view alarm_code, std::string_view topic_id, std::string_view rule_id,
                    std::string (*make_message)(void*), void* ctx);
  void AppendRecordsLocked(proto::LogGroup& group, int64_t now_ms, const CommonMetrics& identity) const;
  std::chrono::system_clock::time_point Now() const;

  mutable std::mutex lock_;
  AlarmBuffer buffer_;  // guarded by lock_
  // The Unix second of the current send window and the questions answered
  // in it.
  std::atomic<int64_t> valid_time_{0};
  std::atomic<int64_t> valid_count_{0};
  kit::Clock& clock_;
  AlarmManager* agent_level_;
};

}  // namespace metric
