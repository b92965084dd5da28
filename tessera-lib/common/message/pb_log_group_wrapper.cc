#include "common/message/pb_log_group_wrapper.h"

#include <fmt/format.h>

#include <utility>

#include "common/config.h"
#include "common/host/host.h"

namespace message {

GroupLimits GroupLimits::FromGlobalConfig() {
  const common::Config& c = common::GlobalConfig;
  return GroupLimits{c.MaxLogNumForLogGroup, c.MaxPbLogGroupSize, c.MaxPbLogSize, c.ReserveLogPolicy};
}

std::shared_ptr<PbLogGroupWrapper> NewLogGroupWrapper(std::string file_name, std::string context_flow,
                                                      std::vector<std::shared_ptr<proto::LogTag>> tags,
                                                      std::string rule_id) {
  auto group = std::make_shared<proto::LogGroup>();
  const int64_t room = common::GlobalConfig.Input.Log.FlushNum;
  if (room > 0) group->Logs.reserve(static_cast<size_t>(room));
  group->Source = host::SourceIP;
  group->FileName = std::move(file_name);
  group->ContextFlow = std::move(context_flow);
  group->LogTags = std::move(tags);

  auto w = std::make_shared<PbLogGroupWrapper>();
  w->PayloadLogSize = group->Size();
  w->PbLogGroup = std::move(group);
  w->RuleID = std::move(rule_id);
  return w;
}

void PbLogGroupWrapper::AppendLog(const std::shared_ptr<PbLogWrapper>& w) {
  AppendLog(w, std::chrono::system_clock::now());
}

void PbLogGroupWrapper::AppendLog(const std::shared_ptr<PbLogWrapper>& w, TimePoint now) {
  if (!w || !PbLogGroup) return;
  std::shared_ptr<proto::Log> record = w->SharedPbLog();
  if (!record) return;
  const int64_t time = record->Time;
  PbLogGroup->Logs.push_back(std::move(record));
  ++Num;
  Size += w->Size;
  PayloadLogSize += w->Size;
  if (EarliestTimeOfLog == 0 || EarliestTimeOfLog > time) EarliestTimeOfLog = time;
  if (LatestTimeOfLog == 0 || LatestTimeOfLog < time) LatestTimeOfLog = time;
  if (Num == 1) FirstLogAppendTime = now;
}

bool PbLogGroupWrapper::AppendLogMoreThanSize(const std::shared_ptr<PbLogWrapper>& w, int64_t max_num,
                                              int64_t max_size) {
  if (!w) return false;
  if (Num + 1 > max_num) return true;
  if (w->Size + PayloadLogSize > max_size) return true;
  AppendLog(w);
  return false;
}

bool PbLogGroupWrapper::AppendLogMoreThanSize(const std::shared_ptr<PbLogWrapper>& w) {
  return AppendLogMoreThanSize(w, common::GlobalConfig.MaxLogNumForLogGroup, common::GlobalConfig.MaxPbLogGroupSize);
}

bool PbLogGroupWrapper::ShouldFlush(int64_t flush_num, int64_t flush_size, kit::Duration flush_timeout,
                                    TimePoint now) const {
  if (Num <= 0) return false;
  if (flush_num > 0 && Num >= flush_num) return true;
  if (flush_size > 0 && Size >= flush_size) return true;
  return flush_timeout > kit::Duration::zero() && now - FirstLogAppendTime >= flush_timeout;
}

std::vector<std::shared_ptr<PbLogGroupWrapper>> PbLogGroupWrapper::Split(const logp::Logger& log,
                                                                         const GroupLimits& limits) const {
  std::vector<std::shared_ptr<PbLogGroupWrapper>> pieces;
  if (!PbLogGroup) return pieces;
  const proto::LogGroup& src = *PbLogGroup;
  auto new_piece = [&] {
    // A piece starts without the group's shard hash key: the output sends
    // split pieces to the topic without a key.
    return NewLogGroupWrapper(src.FileName, src.ContextFlow, src.LogTags, RuleID);
  };

  auto piece = new_piece();
  for (const std::shared_ptr<proto::Log>& record : src.Logs) {
    if (!record) continue;
    for (const std::shared_ptr<PbLogWrapper>& part :
         SplitLogByReservePolicy(record, limits.ReservePolicy, log, limits.MaxLogSize)) {
      if (!piece->AppendLogMoreThanSize(part, limits.MaxLogNum, limits.MaxGroupSize)) continue;
      if (piece->Num > 0) {
        pieces.push_back(std::move(piece));
        piece = new_piece();
        if (!piece->AppendLogMoreThanSize(part, limits.MaxLogNum, limits.MaxGroupSize)) continue;
      }
      // Too large for even an empty group (the limits lie within a few bytes
      // of each other, or the record limit is below 1). Dropping it would
      // lose a record the service may well accept, so it goes alone.
      piece->AppendLog(part);
      pieces.push_back(std::move(piece));
      piece = new_piece();
    }
  }
  if (piece->Num > 0) pieces.push_back(std::move(piece));
  return pieces;
}

std::vector<std::shared_ptr<PbLogGroupWrapper>> PbLogGroupWrapper::Split(const logp::Logger& log) const {
  return Split(log, GroupLimits::FromGlobalConfig());
}

void PbLogGroupWrapper::SetContextFlow(std::string context_flow) {
  if (PbLogGroup) PbLogGroup->ContextFlow = std::move(context_flow);
}

std::string PbLogGroupWrapper::String() const {
  return fmt::format("{{PbLogGroup: {}, Num: {}, Size: {}, EarliestTimeOfLog: {}, LatestTimeOfLog: {}}}",
                     PbLogGroup ? PbLogGroup->String() : std::string("nil"), Num, Size, EarliestTimeOfLog,
                     LatestTimeOfLog);
}

std::string String(const PbLogGroupWrapper* g) { return g ? g->String() : "nil"; }

}  // namespace message
