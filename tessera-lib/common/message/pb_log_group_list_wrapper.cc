#include "common/message/pb_log_group_list_wrapper.h"

#include <fmt/format.h>

#include <utility>

#include "common/config.h"
#include "common/proto/wire.h"

namespace message {

namespace {

// Bytes one group takes inside a list: its field tag, length and body.
int64_t GroupFieldLen(const proto::LogGroup* g) { return proto::wire::DelimitedLen(g ? g->Size() : 0); }

}  // namespace

PbLogGroupListWrapper::PbLogGroupListWrapper() : PbLogGroupList(std::make_shared<proto::LogGroupList>()) {}

std::shared_ptr<PbLogGroupListWrapper> NewPbLogGroupListWrapper(size_t n) {
  auto l = std::make_shared<PbLogGroupListWrapper>();
  l->PbLogGroupList->LogGroups.reserve(n);
  l->isEmpty_ = true;
  return l;
}

void PbLogGroupListWrapper::AppendLogGroup(const std::shared_ptr<PbLogGroupWrapper>& g) {
  if (!g) return;
  PbLogGroupList->LogGroups.push_back(g->PbLogGroup);
  Num += g->Num;
  Size += g->Size;
  if (EarliestTimeOfLog == 0 || EarliestTimeOfLog > g->EarliestTimeOfLog) EarliestTimeOfLog = g->EarliestTimeOfLog;
  if (LatestTimeOfLog == 0 || LatestTimeOfLog < g->LatestTimeOfLog) LatestTimeOfLog = g->LatestTimeOfLog;
  if (FirstLogAppendTime == TimePoint{} || FirstLogAppendTime > g->FirstLogAppendTime) {
    FirstLogAppendTime = g->FirstLogAppendTime;
  }
  isEmpty_ = false;
}

int64_t PbLogGroupListWrapper::EncodedSize() {
  const auto& groups = PbLogGroupList->LogGroups;
  if (sized_groups_ > groups.size()) {
    // The list was shortened behind our back: measure it again.
    encoded_size_ = 0;
    sized_groups_ = 0;
  }
  for (; sized_groups_ < groups.size(); ++sized_groups_) encoded_size_ += GroupFieldLen(groups[sized_groups_].get());
  return encoded_size_;
}

bool PbLogGroupListWrapper::AppendLogGroupMoreThanSize(const std::shared_ptr<PbLogGroupWrapper>& g,
                                                       int64_t max_list_size) {
  if (!g) return false;
  const int64_t size = EncodedSize() + GroupFieldLen(g->PbLogGroup.get());
  if (size > max_list_size) return true;
  AppendLogGroup(g);
  encoded_size_ = size;
  sized_groups_ = PbLogGroupList->LogGroups.size();
  return false;
}

bool PbLogGroupListWrapper::AppendLogGroupMoreThanSize(const std::shared_ptr<PbLogGroupWrapper>& g) {
  return AppendLogGroupMoreThanSize(g, common::GlobalConfig.MaxPbLogGroupListSize);
}

std::vector<std::shared_ptr<PbLogGroupListWrapper>> PbLogGroupListWrapper::Split() const {
  std::vector<std::shared_ptr<PbLogGroupListWrapper>> lists;
  for (const std::shared_ptr<proto::LogGroup>& g : PbLogGroupList->LogGroups) {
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
      l->PbLogGroupList->LogGroups.push_back(std::move(one));
      l->AlreadySplitOnce = true;
      lists.push_back(std::move(l));
    }
  }
  return lists;
}

std::pair<bool, std::vector<std::shared_ptr<PbLogGroupListWrapper>>> PbLogGroupListWrapper::CheckAndSplit(
    const Batch& batch, int64_t max_list_size) const {
  if (OriginalLength <= max_list_size) return {false, {}};
  return {true, splitPbLogGroupList(batch, max_list_size)};
}

std::pair<bool, std::vector<std::shared_ptr<PbLogGroupListWrapper>>> PbLogGroupListWrapper::CheckAndSplit(
    const Batch& batch) const {
  return CheckAndSplit(batch, common::GlobalConfig.MaxPbLogGroupListSize);
}

std::string PbLogGroupListWrapper::String() const {
  return fmt::format("{{PbLogGroupList: {}, Num: {}, Size: {}, EarliestTimeOfLog: {}, LatestTimeOfLog: {}}}",
                     PbLogGroupList->String(), Num, Size, EarliestTimeOfLog, LatestTimeOfLog);
}

std::vector<std::shared_ptr<PbLogGroupListWrapper>> splitPbLogGroupList(const Batch& batch, int64_t max_list_size) {
  std::vector<std::shared_ptr<PbLogGroupListWrapper>> lists;
  auto current = std::make_shared<PbLogGroupListWrapper>();
  for (const std::shared_ptr<PbLogGroupWrapper>& g : batch.PbLogGroupWrapperList) {
    if (!g) continue;
    if (!current->AppendLogGroupMoreThanSize(g, max_list_size)) continue;
    if (!current->PbLogGroupList->LogGroups.empty()) {
      lists.push_back(std::move(current));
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
  if (!current->PbLogGroupList->LogGroups.empty()) lists.push_back(std::move(current));
  return lists;
}

std::vector<std::shared_ptr<PbLogGroupListWrapper>> splitPbLogGroupList(const Batch& batch) {
  return splitPbLogGroupList(batch, common::GlobalConfig.MaxPbLogGroupListSize);
}

std::string String(const PbLogGroupListWrapper* l) { return l ? l->String() : "nil"; }

}  // namespace message
