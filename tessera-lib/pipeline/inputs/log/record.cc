/*
 * Turns one message at a time into a log record with its fields, timestamp and size, and counts
 * the outcome in the file's metrics. Both ProcessLog overloads lead to Build, which fills the
 * event, runs the console and then the global processors, and has PostAdditionalKVs add the last
 * fields and settle the time. A null result means the message gave no record: it was empty,
 * filtered, or failed in a processor. The builder works in one event_ reused from record to record
 * and sizes each field list by the record before, so calls on one builder must not overlap.
 */
#include "pipeline/inputs/log/record.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "basis/metric/metric_list.h"

namespace loginput {
namespace {

int64_t UnixNano(kit::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

constexpr int64_t kNanosPerMilli = 1000000;

// One empty instance lives until the program ends, so a reference to it stays valid for whoever
// holds it.
const common::Autodiscover& NoAutodiscover() {
  static const common::Autodiscover none;
  return none;
}

}  // namespace

// The initializers read opts_ because the parameter has been moved from by then, so opts_ must be
// declared ahead of the other two members. Config is dereferenced unchecked and must be set.
RecordBuilder::RecordBuilder(RecordOptions opts)
    : opts_(std::move(opts)),
      config_(*opts_.Config),
      autodiscover_(opts_.Autodiscover != nullptr ? *opts_.Autodiscover : NoAutodiscover()) {
  // Set ahead of ExpectedCap(), which adds it to its sum.
  global_num_ = opts_.GlobalProcessorsNum;
  expected_capacity_ = ExpectedCap();
  // Lent text can be passed on uncopied only if no processor runs and no raw copy is wanted. The
  // key for unmatched logs needs no check here, as it is used only after a console processor
  // error.
  takes_lent_text_ = !opts_.ConsoleProcessors && !opts_.GlobalProcessors && !config_.UserDefineRule.EnableRawLog;
}

// A first estimate for reserving the field list; Build replaces it with the real count once a
// record is finished. Being off costs a reallocation or some spare room, not correctness.
int RecordBuilder::ExpectedCap() const {
  const model::UserDefineRule& u = config_.UserDefineRule;
  int n = static_cast<int>(config_.HandledFields.size());
  if (u.EnableRawLog) ++n;
  n += static_cast<int>(opts_.PathFields.size());
  n += 2;
  if (u.EnableHostname) ++n;
  if (u.EnableHostGroupLabel && !opts_.JoinedLabel.empty()) ++n;
  if (config_.HandledEnableLogFileVersion) ++n;
  if (config_.HandledEnableLogOffset) n += 2;
  n += processors::Num(opts_.ConsoleProcessors);
  n += global_num_;
  return n;
}

void RecordBuilder::AppendFixedFields(proto::Log* log) const {
  for (const util::Pair& p : config_.HandledFields) log->Contents.push_back(proto::LogContent{p.Key, p.Value});
  for (const util::Pair& p : opts_.PathFields) log->Contents.push_back(proto::LogContent{p.Key, p.Value});
}

void RecordBuilder::NewEvent(kit::WallTime time, proto::LogContent content) {
  auto w = pool_.NewInline(0, std::move(content), &replaced_text_);
  // The list is made for the expected field count, unless the last record
  // had its content alone: then the list of one that holds the content
  // already fits, and reserving would only move it.
  if (last_field_count_ != 1) w->PbLog()->Contents.reserve(static_cast<size_t>(std::max(expected_capacity_, 1)));
  event_.PbLogWrapper = std::move(w);
  // Both times start as the read time, so a record whose time no processor sets keeps it.
  event_.LogTimestamp = event_.ReadTimestamp = UnixNano(time);
  event_.StrptimeEnableNanoSecond = false;
  // The event is reused: a result left from the previous record would be counted again for this
  // one.
  event_.Strptime.clear();
}

std::shared_ptr<message::PbLogWrapper> RecordBuilder::ProcessLog(kit::WallTime time, std::string content, int64_t bytes,
                                                                 std::string_view stream, RecordPosition state) {
  if (content.empty()) return nullptr;
  const model::ExtractRule& x = config_.ExtractRule;
  // The raw text is kept beside the record only where a later step needs it
  // after the processors may have changed "__content__".
  std::string raw;
  if (config_.UserDefineRule.EnableRawLog || (x.UnMatchUpLoadSwitch && !x.UnMatchLogKey.empty())) raw = content;
  // Taken before the content is moved into Build, which could no longer measure it.
  const int64_t length = static_cast<int64_t>(content.size());
  return Build(time, proto::LogContent{std::string(kContentKey), std::move(content)}, length, raw, bytes, stream,
               state);
}

std::shared_ptr<message::PbLogWrapper> RecordBuilder::ProcessLog(kit::WallTime time, proto::LentText text,
                                                                 int64_t bytes, std::string_view stream,
                                                                 RecordPosition state) {
  // Falls back to an owned copy, which processors may change and from which the raw text can be
  // kept.
  if (!takes_lent_text_) return ProcessLog(time, std::string(text.view()), bytes, stream, state);
  if (text.size() == 0) return nullptr;
  const int64_t length = static_cast<int64_t>(text.size());
  proto::LogContent content{std::string(kContentKey), std::string()};
  content.Lent = std::move(text);
  return Build(time, std::move(content), length, std::string(), bytes, stream, state);
}

std::shared_ptr<message::PbLogWrapper> RecordBuilder::Build(kit::WallTime time, proto::LogContent content,
                                                            int64_t length, const std::string& raw, int64_t bytes,
                                                            std::string_view stream, RecordPosition state) {
  const model::ExtractRule& x = config_.ExtractRule;
  NewEvent(time, std::move(content));
  // Added ahead of the processors, so they see these fields too.
  AppendFixedFields(event_.PbLogWrapper->PbLog());

  // Processors.
  metric::FileMetrics* m = opts_.FileMetrics.get();
  // The size metrics count the length of the content as it came in; bytes serves only for the
  // offsets.
  metric::AddByOwner(m->TotalSize, length);
  metric::AddByOwner(m->TotalCount, 1);
  if (opts_.ConsoleProcessors) {
    processors::RunResult r = opts_.ConsoleProcessors->Run(&event_);
    if (r.Err) {
      metric::AddByOwner(m->ParseFailSize, length);
      metric::AddByOwner(m->ParseFailCount, 1);
      // Without both the switch and a key, a message that failed to parse is dropped, though
      // already counted as failed.
      if (!x.UnMatchUpLoadSwitch || x.UnMatchLogKey.empty()) return nullptr;
      proto::Log* log = event_.PbLogWrapper->PbLog();
      // Whatever the failed processors left is discarded: the record becomes the raw text under
      // the unmatched key, and the fixed fields, cleared with the rest, are added again.
      log->Contents.clear();
      log->Time = 0;
      log->OptionalTimeNs.reset();
      log->Contents.push_back(proto::LogContent{x.UnMatchLogKey, raw});
      AppendFixedFields(log);
      event_.LogTimestamp = event_.ReadTimestamp;
    } else if (r.Event == nullptr) {
      metric::AddByOwner(m->FilterSize, length);
      metric::AddByOwner(m->FilterCount, 1);
      return nullptr;
    } else {
      if (event_.Strptime == message::kStrptimeFail) {
        event_.LogTimestamp = event_.ReadTimestamp;
        metric::AddByOwner(m->FormatTimeFailSize, length);
        metric::AddByOwner(m->FormatTimeFailCount, 1);
      } else if (event_.Strptime == message::kStrptimeSuccess) {
        metric::AddByOwner(m->FormatTimeSuccessSize, length);
        metric::AddByOwner(m->FormatTimeSuccessCount, 1);
      }
      metric::AddByOwner(m->ParseSuccessSize, length);
      metric::AddByOwner(m->ParseSuccessCount, 1);
    }
  }
  if (opts_.GlobalProcessors) {
    processors::RunResult g = opts_.GlobalProcessors(&event_);
    // A record dropped here stays in the total and parse counts above; no filter metric moves.
    if (g.Err || g.Event == nullptr) return nullptr;
  }

  PostAdditionalKVs(time, stream, raw, bytes, state);
  const int fields = static_cast<int>(event_.PbLogWrapper->PbLog()->Contents.size());
  // Rounded up to a multiple of five for the next record's reserve: 7 fields give 10, and 10 stay
  // 10.
  expected_capacity_ = (fields + 4) / 5 * 5;
  last_field_count_ = fields;
  return std::move(event_.PbLogWrapper);
}

void RecordBuilder::PostAdditionalKVs(kit::WallTime read_time, std::string_view stream, const std::string& raw,
                                      int64_t bytes, RecordPosition state) {
  proto::Log* log = event_.PbLogWrapper->PbLog();
  const model::UserDefineRule& u = config_.UserDefineRule;
  if (!stream.empty()) {
    const auto& drop = config_.ContainerRule.KubernetesRule.DropFixMeta;
    auto it = drop.find(std::string(kContainerSourceKey));
    // An entry in the map drops the field only if its value is true; either setting is enough.
    bool dropped = (it != drop.end() && it->second) || (autodiscover_.Drop && autodiscover_.Drop->ContainerSource);
    if (!dropped) {
      const std::string& rename = autodiscover_.Rename.ContainerSource;
      log->Contents.push_back(
          proto::LogContent{rename.empty() ? std::string(kContainerSourceKey) : rename, std::string(stream)});
    }
  }
  if (u.EnableRawLog) log->Contents.push_back(proto::LogContent{u.RawLogKey, raw});
  if (u.EnableHostname) log->Contents.push_back(proto::LogContent{u.HostnameKey, opts_.Hostname});
  if (u.EnableHostGroupLabel && !opts_.JoinedLabel.empty()) {
    log->Contents.push_back(proto::LogContent{u.HostGroupLabelKey, opts_.JoinedLabel});
  }
  if (config_.HandledEnableLogFileVersion) {
    log->Contents.push_back(
        proto::LogContent{config_.HandledLogFileVersionKey, std::to_string(state.LogFileVersionTimeMs)});
  }
  if (config_.HandledEnableLogOffset) {
    // Offset is the position after the message: with Offset 500 and bytes 120 the start is 380 and
    // the end 500.
    log->Contents.push_back(proto::LogContent{config_.HandledLogStartOffsetKey, std::to_string(state.Offset - bytes)});
    log->Contents.push_back(proto::LogContent{config_.HandledLogEndOffsetKey, std::to_string(state.Offset)});
  }

  // Time. The message was read just now: its read time stands for now.
  const int64_t now = UnixNano(read_time);
  // Text for the alarms: the raw copy if one was kept, otherwise the first field as the processors
  // left it.
  auto content_text = [&]() -> std::string {
    if (!raw.empty()) return raw;
    return log->Contents.empty() ? std::string() : std::string(log->Contents.front().Text());
  };
  if (event_.LogTimestamp < 0) {
    metric::LogTimestampLessThanZero.Add(1);
    std::string text = fmt::format("log timestamp: {} less than 0, log is: {}", event_.LogTimestamp, content_text());
    opts_.Logger.AddAlarm("OUTDATED_LOG_ALARM", text);
    opts_.Logger.Error(text);
    event_.LogTimestamp = now;
  } else if (now - event_.LogTimestamp >
             std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.OutdatedTimeThreshold).count()) {
    opts_.Logger.AddAlarm("OUTDATED_LOG_ALARM",
                          fmt::format("log timestamp: {} outdated, log is: {}", event_.LogTimestamp, content_text()));
  }
  log->Time = event_.LogTimestamp / kNanosPerMilli;
  if (event_.StrptimeEnableNanoSecond && event_.Strptime == message::kStrptimeSuccess) {
    // Time holds whole milliseconds and this the nanoseconds left over: 1700000000123456789 splits
    // into 1700000000123 and 456789. The remainder stays below a million, so it fits 32 bits.
    log->OptionalTimeNs = proto::Log_TimeNs{static_cast<uint32_t>(event_.LogTimestamp % kNanosPerMilli)};
  }
  // Measured last, since a field or time set afterwards would be missing from the size.
  event_.PbLogWrapper->Size = log->Size();
}

}  // namespace loginput
