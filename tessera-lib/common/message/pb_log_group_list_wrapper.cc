/*
 * Packs log groups into lists bounded by encoded size, and breaks a list into lists of one record.
 * AppendLogGroup merges a group's counters into the list; the size-checked append calls it once
 * the group is known to fit. SplitPbLogGroupList drives that check over a batch and starts a new
 * list whenever a group does not fit. Split bypasses these calls and fills in only the encoded
 * sizes and the split mark.
 */
#include "common/message/pb_log_group_list_wrapper.h"

#include <fmt/format.h>

#include <utility>

#include "common/proto/wire.h"

namespace message {

PbLogGroupListWrapper::PbLogGroupListWrapper() : list_(std::make_shared<proto::LogGroupList>()) {}

std::shared_ptr<PbLogGroupListWrapper> NewPbLogGroupListWrapper(size_t n) {
  auto l = std::make_shared<PbLogGroupListWrapper>();
  l->list_->LogGroups.reserve(n);
  l->group_sizes_.reserve(n);
  l->is_empty_ = true;
  return l;
}

void PbLogGroupListWrapper::AppendLogGroup(const std::shared_ptr<PbLogGroupWrapper>& g) {
  if (!g) return;
  list_->LogGroups.push_back(g->group_);
  group_sizes_.push_back(g->EncodedSize());
  // The fit check in AppendLogGroupMoreThanSize adds the same term, so the two must change
  // together.
  encoded_size_ += proto::wire::DelimitedLen(static_cast<uint64_t>(g->EncodedSize()));
  num_ += g->Num();
  size_ += g->Size();
  held_size_ += g->HeldSize();
  // 0 means no time yet, so the first group sets it; groups with earliest times 30, 10, 20 leave
  // 30, 10, 10 in turn.
  if (earliest_time_of_log_ == 0 || earliest_time_of_log_ > g->EarliestTimeOfLog()) {
    earliest_time_of_log_ = g->EarliestTimeOfLog();
  }
  if (latest_time_of_log_ == 0 || latest_time_of_log_ < g->LatestTimeOfLog()) {
    latest_time_of_log_ = g->LatestTimeOfLog();
  }
  if (first_log_append_time_ == kit::TimePoint{} || first_log_append_time_ > g->FirstLogAppendTime()) {
    first_log_append_time_ = g->FirstLogAppendTime();
  }
  is_empty_ = false;
}

bool PbLogGroupListWrapper::AppendLogGroupMoreThanSize(const std::shared_ptr<PbLogGroupWrapper>& g,
                                                       int64_t max_list_size) {
  if (!g) return false;
  // Reaching the limit exactly still fits: with a limit of 100 and 60 used, a group adding 40 goes
  // in and one adding 41 does not.
  if (encoded_size_ + proto::wire::DelimitedLen(static_cast<uint64_t>(g->EncodedSize())) > max_list_size) return true;
  AppendLogGroup(g);
  return false;
}

std::vector<std::shared_ptr<PbLogGroupListWrapper>> PbLogGroupListWrapper::Split() const {
  std::vector<std::shared_ptr<PbLogGroupListWrapper>> lists;
  for (const std::shared_ptr<proto::LogGroup>& g : list_->LogGroups) {
    if (!g) continue;
    for (const std::shared_ptr<proto::Log>& record : g->Logs) {
      if (!record) continue;
      auto one = std::make_shared<proto::LogGroup>();
      one->Logs.push_back(record);
      one->Source = g->Source;
      one->LogTags = g->LogTags;
      one->FileName = g->FileName;
      one->ContextFlow = g->ContextFlow;
      auto l = std::make_shared<PbLogGroupListWrapper>();
      // Measured before the move below, which leaves `one` null.
      const int64_t size = one->Size();
      l->list_->LogGroups.push_back(std::move(one));
      l->group_sizes_.push_back(size);
      l->encoded_size_ = proto::wire::DelimitedLen(static_cast<uint64_t>(size));
      l->already_split_once_ = true;
      lists.push_back(std::move(l));
    }
  }
  return lists;
}

std::optional<std::vector<std::shared_ptr<PbLogGroupListWrapper>>> PbLogGroupListWrapper::CheckAndSplit(
    const Batch& batch, int64_t max_list_size) const {
  // The length is 0 until SetBody is called. Only the length comes from this list; the groups to
  // pack come from `batch`.
  if (original_length_ <= max_list_size) return std::nullopt;
  return SplitPbLogGroupList(batch, max_list_size);
}

std::string PbLogGroupListWrapper::String() const {
  return fmt::format("{{PbLogGroupList: {}, Num: {}, Size: {}, EarliestTimeOfLog: {}, LatestTimeOfLog: {}}}",
                     list_->String(), num_, size_, earliest_time_of_log_, latest_time_of_log_);
}

// With a limit of 100 and groups adding 60, 50, 120 and 30, the result is four lists: 60 is closed
// when 50 does not fit, 50 is closed by 120, 120 travels alone, and 30 is left for the final push.
std::vector<std::shared_ptr<PbLogGroupListWrapper>> SplitPbLogGroupList(const Batch& batch, int64_t max_list_size) {
  std::vector<std::shared_ptr<PbLogGroupListWrapper>> lists;
  auto current = std::make_shared<PbLogGroupListWrapper>();
  for (const std::shared_ptr<PbLogGroupWrapper>& g : batch.PbLogGroupWrapperList) {
    if (!g) continue;
    if (!current->AppendLogGroupMoreThanSize(g, max_list_size)) continue;
    // An empty list is never pushed, and retrying the group would be pointless since it has
    // already failed against an empty list.
    if (!current->list_->LogGroups.empty()) {
      lists.push_back(std::move(current));
      // The move left `current` null, so it needs a new list before the retry.
      current = std::make_shared<PbLogGroupListWrapper>();
      if (!current->AppendLogGroupMoreThanSize(g, max_list_size)) continue;
    }
    // Above the limit on its own. Sent alone, the service refuses it as too
    // large and the output splits it into one list per record; leaving it
    // out would lose its records silently.
    current->AppendLogGroup(g);
    lists.push_back(std::move(current));
    current = std::make_shared<PbLogGroupListWrapper>();
  }
  // Pushes the last, partly filled list; a batch without groups gives no lists.
  if (!current->list_->LogGroups.empty()) lists.push_back(std::move(current));
  return lists;
}

std::string String(const PbLogGroupListWrapper* l) { return l ? l->String() : "nil"; }

}  // namespace message
