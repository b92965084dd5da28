// Record building: how a harvester turns each message of its reader chain
// into one protobuf log record.
//
// A record gets, in this order: "__content__" with the message's text, the
// rule's fixed fields, the fields taken from the file path, whatever the
// rule's own processor chain and then the global chain make of it, and the
// additional keys the rule switches on (container stream, raw content, host
// name, host group label, file version, start and end offsets). Its time is
// the parsed time when a time-parsing processor succeeded, else the read
// time; a negative time is replaced by now, and an outdated one is kept with
// the alarm "OUTDATED_LOG_ALARM".
//
// A RecordBuilder belongs to one harvester and runs on its task only: it
// reuses one event for every message and makes the records in its own
// record pool. The configuration, the file metrics and the rule's own chain
// are borrowed and must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "basis/logp/alarm_logger.h"
#include "common/config.h"
#include "common/file/state.h"
#include "common/message/event.h"
#include "common/message/log.h"
#include "common/message/pb_log_wrapper.h"
#include "common/message/record_pool.h"
#include "common/model/pipeline_config.h"
#include "common/util/pair.h"
#include "kit/timer.h"
#include "monitor/metric/file_metrics.h"
#include "pipeline/processors/processors.h"

namespace loginput {

// The key of a message's text in its record.
inline constexpr std::string_view kContentKey = "__content__";
// The key of the container stream, unless renamed.
inline constexpr std::string_view kContainerSourceKey = "__container_source__";

struct RecordOptions {
  // The harvester's configuration.
  const model::PipelineConfig* Config = nullptr;
  // Fields taken from the console path, in order.
  util::PairList PathFields;
  std::shared_ptr<metric::FileMetrics> FileMetrics;
  // The rule's own chain; null when it has none.
  processors::Processors* ConsoleProcessors = nullptr;
  // Runs the global chain on an event (unset: there is none, and events
  // pass unchanged), and the chain's field count.
  std::function<processors::RunResult(message::Event*)> GlobalProcessors;
  int GlobalProcessorsNum = 0;
  // Host values.
  std::string Hostname;
  std::string JoinedLabel;
  // `autodiscover` (borrowed, as the configuration) and
  // `monitor.outdated_time_threshold`.
  const common::Autodiscover* Autodiscover = nullptr;
  kit::Duration OutdatedTimeThreshold = common::BuiltInDefaults().Monitor.OutdatedTImeThreshold;
  logp::AlarmLogger Logger;
};

// What a record carries of its file's state: the read offset past its
// message and the file's version time, from either form of the state.
struct RecordPosition {
  RecordPosition(const file::State& s)  // NOLINT: implicit
      : Offset(s.Offset), LogFileVersionTimeMs(s.LogFileVersionTimeMs) {}
  RecordPosition(const file::PackedState& s)  // NOLINT: implicit
      : Offset(s.Offset()), LogFileVersionTimeMs(s.LogFileVersionTimeMs()) {}
  int64_t Offset = 0;
  int64_t LogFileVersionTimeMs = 0;
};

class RecordBuilder {
 public:
  explicit RecordBuilder(RecordOptions opts);
  RecordBuilder(const RecordBuilder&) = delete;
  RecordBuilder& operator=(const RecordBuilder&) = delete;

  // The record of one message read at `time` (its text moves into the
  // record), with `state` already advanced past the message; null when the
  // message yields none (empty, dropped or failed by a chain).
  std::shared_ptr<message::PbLogWrapper> ProcessLog(kit::WallTime time, std::string content, int64_t bytes,
                                                    std::string_view stream, RecordPosition state);
  // The same for a text lent by the line reader: the record keeps the loan
  // where TakesLentText(), else owns a copy.
  std::shared_ptr<message::PbLogWrapper> ProcessLog(kit::WallTime time, proto::LentText text, int64_t bytes,
                                                    std::string_view stream, RecordPosition state);
  // Whether records keep the message's text as it was read (no processor
  // chain, no raw copy), so that it can stay lent.
  bool TakesLentText() const { return takes_lent_text_; }

  // The field count the next record's list is made for: the last record's
  // count raised to the next multiple of 5, before the first record an
  // estimate from the rule's settings.
  int ExpectedCapacity() const { return expected_capacity_; }

  // Gives back the memory kept for the records to come (before an idle
  // wait).
  void TrimPool() { pool_.Trim(); }
  // The input met its end: the records that follow come one at a time.
  void Pause() { pool_.Pause(); }
  // The text of the record whose memory the last record reused (empty when
  // none), for the line reader to copy its next line into.
  std::string TakeReplacedText() { return std::move(replaced_text_); }

 private:
  int ExpectedCap() const;
  void NewEvent(kit::WallTime time, proto::LogContent content);
  std::shared_ptr<message::PbLogWrapper> Build(kit::WallTime time, proto::LogContent content, int64_t length,
                                               const std::string& raw, int64_t bytes, std::string_view stream,
                                               RecordPosition state);
  void AppendFixedFields(proto::Log* log) const;
  bool ProcessEvent(const std::string& raw);
  void PostAdditionalKVs(kit::WallTime read_time, std::string_view stream, const std::string& raw, int64_t bytes,
                         RecordPosition state);

  const RecordOptions opts_;
  const model::PipelineConfig& config_;
  const common::Autodiscover& autodiscover_;
  int global_num_ = 0;
  int expected_capacity_ = 0;
  int last_field_count_ = 0;  // 0 before the first record
  bool takes_lent_text_ = false;
  // Where records are made; declared before the event that may hold one.
  message::RecordPool pool_;
  std::string replaced_text_;
  message::Event event_;
};

}  // namespace loginput
