// A log-group list: the groups of one put_logs request with their summed
// counters, and the two ways a list is cut: a batch packed into lists that
// each stay within `max_pb_log_group_list_size` encoded bytes, and a list the
// service refused as too large split into lists of one record each.
//
// Ownership: list wrappers are held through std::shared_ptr. A list shares
// its groups with the batch it was made from, and the lists made by Split
// share the records and tags of the split list; nothing is copied on the way
// to the encoder. BodyBytes only views the request body: the buffer belongs
// to whoever encoded it (the output, which gives it back to the pool after
// the send) and must outlive every use of BodyBytes.
//
// Thread safety: none. A list wrapper belongs to one output worker for one
// series of put_logs attempts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/message/pb_log_group_wrapper.h"
#include "common/message/pipeline_request.h"
#include "common/proto/log.h"
#include "kit/timer.h"

namespace message {

class PbLogGroupListWrapper {
 public:
  // An empty list; counts as not empty (IsEmpty false), as the lists made
  // by the splits do.
  PbLogGroupListWrapper();
  PbLogGroupListWrapper(const PbLogGroupListWrapper&) = delete;
  PbLogGroupListWrapper& operator=(const PbLogGroupListWrapper&) = delete;

  // The list, for encoding; never null. Groups go in through the Append
  // calls only, which keep the counters below.
  const proto::LogGroupList* PbLogGroupList() const { return list_.get(); }
  // Sums of the appended groups' Num and Size.
  int64_t Num() const { return num_; }
  int64_t Size() const { return size_; }
  // Sum of the appended groups' HeldSize: the memory quota the list gives
  // back once it is sent.
  int64_t HeldSize() const { return held_size_; }
  // Smallest and largest record time of the appended groups (0: none yet).
  int64_t EarliestTimeOfLog() const { return earliest_time_of_log_; }
  int64_t LatestTimeOfLog() const { return latest_time_of_log_; }
  // The earliest first-append time of the appended groups.
  kit::TimePoint FirstLogAppendTime() const { return first_log_append_time_; }
  // The compressed request body (a view, see above) and the list's
  // uncompressed encoded length, set together by the output.
  std::span<const uint8_t> BodyBytes() const { return body_bytes_; }
  int64_t OriginalLength() const { return original_length_; }
  void SetBody(std::span<const uint8_t> body, int64_t original_length) {
    body_bytes_ = body;
    original_length_ = original_length;
  }
  // The encoded size of each group of the list, in order, as the group
  // wrappers kept them; for util::MarshalCompressBuf.
  std::span<const int64_t> GroupSizes() const { return group_sizes_; }
  // Made by Split (one record); a refused list so marked is not split again.
  bool AlreadySplitOnce() const { return already_split_once_; }

  // Appends g's group without limit and merges its counters; clears the
  // empty mark. Nothing for a null g.
  void AppendLogGroup(const std::shared_ptr<PbLogGroupWrapper>& g);

  // Appends g as AppendLogGroup does when the list's exact encoded size then
  // stays within `max_list_size` and answers false; answers true ("does not
  // fit") and changes nothing otherwise. False and nothing for a null g.
  //
  // The encoded size is kept as a running sum of the groups' EncodedSize,
  // so packing n groups costs time linear in n rather than re-measuring the
  // whole list per append. This relies on groups not changing once they
  // are in a list.
  bool AppendLogGroupMoreThanSize(const std::shared_ptr<PbLogGroupWrapper>& g, int64_t max_list_size);

  // Whether the list still counts as empty (made by NewPbLogGroupListWrapper
  // and no group appended yet).
  bool IsEmpty() const { return is_empty_; }

  // One list per record, in order: a group holding only that record with
  // its group's Source, FileName, ContextFlow and the same tag objects, in a
  // list of its own, marked AlreadySplitOnce, all counters zero.
  std::vector<std::shared_ptr<PbLogGroupListWrapper>> Split() const;

  // When OriginalLength exceeds `max_list_size`: the batch packed into
  // lists within it (SplitPbLogGroupList); otherwise nothing.
  std::optional<std::vector<std::shared_ptr<PbLogGroupListWrapper>>> CheckAndSplit(const Batch& batch,
                                                                                   int64_t max_list_size) const;

  // "{PbLogGroupList: <compact text>, Num: n, Size: n, EarliestTimeOfLog: n,
  // LatestTimeOfLog: n}".
  std::string String() const;

 private:
  friend std::shared_ptr<PbLogGroupListWrapper> NewPbLogGroupListWrapper(size_t n);
  friend std::vector<std::shared_ptr<PbLogGroupListWrapper>> SplitPbLogGroupList(const Batch& batch,
                                                                                 int64_t max_list_size);

  std::shared_ptr<proto::LogGroupList> list_;
  int64_t num_ = 0;
  int64_t size_ = 0;
  int64_t held_size_ = 0;
  int64_t earliest_time_of_log_ = 0;
  int64_t latest_time_of_log_ = 0;
  kit::TimePoint first_log_append_time_{};
  std::span<const uint8_t> body_bytes_;
  int64_t original_length_ = 0;
  bool already_split_once_ = false;
  bool is_empty_ = false;
  // Encoded size of each group (group_sizes_) and of the whole list.
  std::vector<int64_t> group_sizes_;
  int64_t encoded_size_ = 0;
};

// A list wrapper around an empty list with room for n groups; it counts as
// empty until a group is appended.
std::shared_ptr<PbLogGroupListWrapper> NewPbLogGroupListWrapper(size_t n);

// The batch's groups, in order, packed into lists: a group joins the current
// list unless that would take the list's encoded size above `max_list_size`
// (`max_pb_log_group_list_size`), in which case a new list begins with it.
// Null entries are skipped. A group above the limit on its own travels in a
// list of its own (the service's refusal then splits it per record) rather
// than being lost. Every list holds at least one group; none is marked
// AlreadySplitOnce.
std::vector<std::shared_ptr<PbLogGroupListWrapper>> SplitPbLogGroupList(const Batch& batch, int64_t max_list_size);

// "nil" for a null wrapper, else its String().
std::string String(const PbLogGroupListWrapper* l);

}  // namespace message
