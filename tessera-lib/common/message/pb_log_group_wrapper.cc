#include "common/message/pb_log_group_wrapper.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/config.h"
#include "common/proto/wire.h"

namespace message {

GroupConfig GroupConfig::From(const common::Config& c) {
  return GroupConfig{c.Input.Log.FlushNum, c.MaxLogNumForLogGroup, c.MaxPbLogGroupSize,
                     c.MaxPbLogSize,       c.ReserveLogPolicy,     c.MaxPbLogGroupListSize};
}

std::shared_ptr<PbLogGroupWrapper> NewLogGroupWrapper(std::shared_ptr<const GroupSetup> setup, std::string file_name,
                                                      std::string context_flow,
                                                      std::vector<std::shared_ptr<proto::LogTag>> tags,
                                                      std::string rule_id) {
  // No room yet: it comes with the first record (Take).
  auto group = std::make_shared<proto::LogGroup>();
  group->Source = setup->SourceIP();
  group->FileName = std::move(file_name);
  group->ContextFlow = std::move(context_flow);
  group->LogTags = std::move(tags);

  auto w = std::make_shared<PbLogGroupWrapper>();
  w->payload_log_size_ = group->Size();
  w->encoded_size_ = w->payload_log_size_;
  w->group_ = std::move(group);
  w->setup_ = std::move(setup);
  w->rule_id_ = std::move(rule_id);
  return w;
}

void PbLogGroupWrapper::Count(const proto::Log& record, int64_t size, int64_t encoded) {
  const int64_t time = record.Time;
  ++num_;
  size_ += size;
  held_size_ += message::HeldSize(record);
  payload_log_size_ += size;
  encoded_size_ += proto::wire::DelimitedLen(static_cast<uint64_t>(encoded));
  if (earliest_time_of_log_ == 0 || earliest_time_of_log_ > time) earliest_time_of_log_ = time;
  if (latest_time_of_log_ == 0 || latest_time_of_log_ < time) latest_time_of_log_ = time;
  // The clock is read once per group, not per record.
  if (num_ == 1) first_log_append_time_ = setup_->Clock().Now();
}

void PbLogGroupWrapper::AppendLog(const std::shared_ptr<PbLogWrapper>& w) {
  if (!w || !group_) return;
  MakeRoom();
  group_->Logs.push_back(PbLogWrapper::ShareRecord(w));
  const proto::Log& record = *group_->Logs.back();
  Count(record, w->Size, record.Size());
}

void PbLogGroupWrapper::AppendLog(std::shared_ptr<PbLogWrapper>&& w) { Take(std::move(w), false); }

void PbLogGroupWrapper::AppendBuiltLog(std::shared_ptr<PbLogWrapper>&& w) { Take(std::move(w), true); }

void PbLogGroupWrapper::MakeRoom() {
  std::vector<std::shared_ptr<proto::Log>>& logs = group_->Logs;
  if (logs.size() < logs.capacity()) return;
  // Doubling from a few records, and no further than FlushNum while the
  // group holds fewer: a file read in bulk fills its groups with a handful
  // of moves of the list, a file written slowly holds a group of a record
  // or two in one small list, and the room of a full group is FlushNum.
  const size_t flush_num = setup_ ? static_cast<size_t>(std::max<int64_t>(setup_->Config().FlushNum, 0)) : 0;
  size_t room = std::max(logs.capacity() * 2, kFirstRoom);
  if (logs.size() < flush_num) room = std::min(room, flush_num);
  logs.reserve(room);
}

void PbLogGroupWrapper::Take(std::shared_ptr<PbLogWrapper>&& w, bool measured) {
  if (!w || !group_) return;
  const int64_t size = w->Size;
  MakeRoom();
  group_->Logs.push_back(PbLogWrapper::TakePbLog(std::move(w)));
  const proto::Log& record = *group_->Logs.back();
  Count(record, size, measured ? size : record.Size());
}

bool PbLogGroupWrapper::AppendLogMoreThanSize(const std::shared_ptr<PbLogWrapper>& w, int64_t max_num,
                                              int64_t max_size) {
  if (!w) return false;
  if (num_ + 1 > max_num) return true;
  if (w->Size + payload_log_size_ > max_size) return true;
  AppendLog(w);
  return false;
}

bool PbLogGroupWrapper::AppendLogMoreThanSize(const std::shared_ptr<PbLogWrapper>& w) {
  if (!setup_) return false;
  return AppendLogMoreThanSize(w, setup_->Config().MaxLogNum, setup_->Config().MaxGroupSize);
}

int64_t PbLogGroupWrapper::HeldSize() const {
  if (!group_) return held_size_;
  return held_size_ + static_cast<int64_t>(group_->Logs.capacity() * sizeof(std::shared_ptr<proto::Log>));
}

void PbLogGroupWrapper::ReleaseRoom() {
  if (!group_) return;
  std::vector<std::shared_ptr<proto::Log>>& logs = group_->Logs;
  // A few free places stay: the next record of a file written slowly goes
  // into its group without a new list, and the list of the group handed on
  // is not made again for what it saves.
  if (logs.capacity() - logs.size() > kKeptRoom) logs.shrink_to_fit();
}

bool PbLogGroupWrapper::ShouldFlush(int64_t flush_num, int64_t flush_size, kit::Duration flush_timeout) const {
  if (num_ <= 0) return false;
  if (flush_num > 0 && num_ >= flush_num) return true;
  if (flush_size > 0 && size_ >= flush_size) return true;
  return flush_timeout > kit::Duration::zero() && setup_->Clock().Now() - first_log_append_time_ >= flush_timeout;
}

std::vector<std::shared_ptr<PbLogGroupWrapper>> PbLogGroupWrapper::Split(const logp::Logger& log,
                                                                         const GroupConfig& limits) const {
  std::vector<std::shared_ptr<PbLogGroupWrapper>> pieces;
  if (!group_) return pieces;
  const proto::LogGroup& src = *group_;
  auto new_piece = [&] {
    // A piece starts without the group's shard hash key: the output sends
    // split pieces to the topic without a key.
    return NewLogGroupWrapper(setup_, src.FileName, src.ContextFlow, src.LogTags, rule_id_);
  };

  auto piece = new_piece();
  for (const std::shared_ptr<proto::Log>& record : src.Logs) {
    if (!record) continue;
    for (const std::shared_ptr<PbLogWrapper>& part :
         SplitLogByReservePolicy(record, limits.ReservePolicy, log, limits.MaxLogSize)) {
      if (!piece->AppendLogMoreThanSize(part, limits.MaxLogNum, limits.MaxGroupSize)) continue;
      if (piece->num_ > 0) {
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
  if (piece->num_ > 0) pieces.push_back(std::move(piece));
  return pieces;
}

std::vector<std::shared_ptr<PbLogGroupWrapper>> PbLogGroupWrapper::Split(const logp::Logger& log) const {
  if (!setup_) return {};
  return Split(log, setup_->Config());
}

void PbLogGroupWrapper::SetContextFlow(std::string context_flow) {
  if (!group_) return;
  auto field_len = [](const std::string& s) -> int64_t { return s.empty() ? 0 : proto::wire::DelimitedLen(s.size()); };
  encoded_size_ += field_len(context_flow) - field_len(group_->ContextFlow);
  group_->ContextFlow = std::move(context_flow);
}

std::string PbLogGroupWrapper::String() const {
  return fmt::format("{{PbLogGroup: {}, Num: {}, Size: {}, EarliestTimeOfLog: {}, LatestTimeOfLog: {}}}",
                     group_ ? group_->String() : std::string("nil"), num_, size_, earliest_time_of_log_,
                     latest_time_of_log_);
}

std::string String(const PbLogGroupWrapper* g) { return g ? g->String() : "nil"; }

std::shared_ptr<PbLogGroupWrapper> NewCountedGroupForTest(int64_t num, int64_t size, std::string hash_key) {
  auto g = std::make_shared<PbLogGroupWrapper>();
  g->num_ = num;
  g->size_ = size;
  g->held_size_ = size;
  g->hash_key_ = std::move(hash_key);
  return g;
}

}  // namespace message
