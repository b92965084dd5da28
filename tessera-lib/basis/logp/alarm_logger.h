// A logger that also carries a rule's two alarm callbacks.
//
// An AlarmLogger is a Logger (every Logger operation acts on it unchanged)
// plus two callbacks bound to a collection rule, or to the agent as a whole:
// one that records an alarm for the rule, one that says whether the rule's
// account may take another alarm now. The logger never calls them itself: a
// component that meets an alarm condition asks IsValidToSendAlarm() and,
// only when it answers true, calls AddAlarm with an alarm code and a
// message, then writes its own record:
//
//   if (log.IsValidToSendAlarm()) {
//     log.AddAlarm("PARSE_LOG_FAILED_ALARM", "desensitize failed, field {} not found", key);
//   }
//   counted.Errorf("desensitize failed, field {} not found", key);
//
// Named, ALWith and ALWithOptions keep the callbacks; With and WithOptions
// (inherited) give a plain Logger without them; WithAlarm gives a new alarm
// logger over the same logger with other callbacks.
//
// Immutable; share it between any number of threads. The callbacks must be
// safe for concurrent calls.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "basis/logp/global.h"
#include "basis/logp/logger.h"

namespace logp {

// Records an alarm of a code with a finished message.
using AddAlarmFunc = std::function<void(std::string_view alarm_code, std::string_view message)>;
// Whether another alarm may be taken now.
using IsValidToSendAlarmFunc = std::function<bool()>;

// The two alarm callbacks and the calls through them, shared by AlarmLogger
// and CountLogger. Without callbacks, AddAlarm does nothing and
// IsValidToSendAlarm is false.
class AlarmCallbacks {
 public:
  AlarmCallbacks() = default;
  AlarmCallbacks(AddAlarmFunc add_alarm, IsValidToSendAlarmFunc is_valid_to_send_alarm)
      : add_alarm_(std::move(add_alarm)), is_valid_to_send_alarm_(std::move(is_valid_to_send_alarm)) {}

  // Records an alarm (nothing when no callback is bound).
  void AddAlarm(std::string_view alarm_code, std::string_view message) const {
    if (add_alarm_) add_alarm_(alarm_code, message);
  }
  template <class... Args>
  requires(sizeof...(Args) > 0) void AddAlarm(std::string_view alarm_code, fmt::format_string<Args...> f,
                                              Args&&... args) const {
    if (add_alarm_) add_alarm_(alarm_code, fmt::format(f, std::forward<Args>(args)...));
  }
  // Whether an alarm may be sent now (false when no callback is bound).
  bool IsValidToSendAlarm() const { return is_valid_to_send_alarm_ && is_valid_to_send_alarm_(); }

  const AddAlarmFunc& add_alarm_func() const { return add_alarm_; }
  const IsValidToSendAlarmFunc& is_valid_to_send_alarm_func() const { return is_valid_to_send_alarm_; }

 private:
  AddAlarmFunc add_alarm_;
  IsValidToSendAlarmFunc is_valid_to_send_alarm_;
};

class AlarmLogger : public Logger, public AlarmCallbacks {
 public:
  // Discards records; AddAlarm does nothing and IsValidToSendAlarm is false.
  AlarmLogger() = default;
  AlarmLogger(Logger logger, AddAlarmFunc add_alarm, IsValidToSendAlarmFunc is_valid_to_send_alarm)
      : Logger(std::move(logger)), AlarmCallbacks(std::move(add_alarm), std::move(is_valid_to_send_alarm)) {}
  AlarmLogger(Logger logger, AlarmCallbacks callbacks)
      : Logger(std::move(logger)), AlarmCallbacks(std::move(callbacks)) {}

  AlarmLogger Named(std::string_view child) const { return AlarmLogger(Logger::Named(child), *this); }
  template <class... KV>
  AlarmLogger ALWith(const KV&... kv) const {
    return AlarmLogger(Logger::With(kv...), *this);
  }
  template <class... Opts>
  AlarmLogger ALWithOptions(const Opts&... opts) const {
    return AlarmLogger(Logger::WithOptions(opts...), *this);
  }
  // The logger without the callbacks.
  const Logger& GetOriLogger() const { return *this; }
};

// An alarm logger over NewLogger(name, opts...).
template <class... Opts>
AlarmLogger NewAlarmLogger(AddAlarmFunc add_alarm, IsValidToSendAlarmFunc is_valid_to_send_alarm, std::string_view name,
                           const Opts&... opts) {
  return AlarmLogger(NewLogger(name, opts...), std::move(add_alarm), std::move(is_valid_to_send_alarm));
}

}  // namespace logp
