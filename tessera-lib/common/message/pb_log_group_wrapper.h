// A log group under construction or in transit: the records of one file that
// a harvester packs together, with the counters and times the pipeline
// flushes and batches by, and the re-packing of a group that grew past the
// configured limits.
//
// Dependencies come in as arguments: a group is made with a GroupSetup (its
// configuration section, clock and the host's source address); nothing here
// reads process globals.
//
// Ownership: a group wrapper is always held through std::shared_ptr (make one
// with NewLogGroupWrapper). The group holds its records by shared pointer,
// never by copy: a record stored inline in its PbLogWrapper keeps that
// wrapper alive for as long as the group refers to it. The groups made by
// Split share their records with the split group, and every group made from
// one tag list shares that list's tags.
//
// Thread safety: none. A group is touched by one task at a time: its
// harvester while it is filled, then (read only) the event loop and one
// output worker. It must not be changed once it has been produced.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/message/pb_log_wrapper.h"
#include "common/proto/log.h"
#include "kit/duration.h"
#include "kit/timer.h"

namespace logp {
class Logger;
}

namespace message {

// The configuration section of log groups and lists: the room reserved for
// records, the limits groups and lists are kept within, and what a split
// does with a record above the record limit.
struct GroupConfig {
  // The most room a group's list of records grows to before it holds that
  // many (`input.log.flush_num`); a capacity only, not a limit.
  int64_t FlushNum = common::BuiltInDefaults().Input.Log.FlushNum;
  // Most records in a group (`max_log_num_for_log_group`).
  int64_t MaxLogNum = common::BuiltInDefaults().MaxLogNumForLogGroup;
  // Most PayloadLogSize of a group (`max_pb_log_group_size`).
  int64_t MaxGroupSize = common::BuiltInDefaults().MaxPbLogGroupSize;
  // Most encoded size of one record (`max_pb_log_size`); larger records are
  // cut or dropped by ReservePolicy.
  int64_t MaxLogSize = common::BuiltInDefaults().MaxPbLogSize;
  // `reserve_log_policy`: "abandon", "reserveForward", anything else keeps
  // all pieces.
  std::string ReservePolicy = common::BuiltInDefaults().ReserveLogPolicy;
  // Most encoded size of a list (`max_pb_log_group_list_size`).
  int64_t MaxListSize = common::BuiltInDefaults().MaxPbLogGroupListSize;

  // The section's settings as `config` holds them.
  static GroupConfig From(const common::Config& config);
};

// What every log group of an input is made with: its configuration, the
// clock its first-append time is read from, and the host's source address
// (empty when source reporting is switched off). Groups share one setup
// through std::shared_ptr, and so do the pieces they are split into. The
// clock must outlive every group made with the setup.
class GroupSetup {
 public:
  GroupSetup(GroupConfig config, kit::Clock& clock, std::string source_ip)
      : config_(std::move(config)), clock_(&clock), source_ip_(std::move(source_ip)) {}

  const GroupConfig& Config() const { return config_; }
  kit::Clock& Clock() const { return *clock_; }
  const std::string& SourceIP() const { return source_ip_; }

 private:
  GroupConfig config_;
  kit::Clock* clock_;
  std::string source_ip_;
};

class PbLogGroupListWrapper;

class PbLogGroupWrapper {
 public:
  // No group: every append does nothing and Split returns no pieces. Make
  // groups with NewLogGroupWrapper.
  PbLogGroupWrapper() = default;
  PbLogGroupWrapper(const PbLogGroupWrapper&) = delete;
  PbLogGroupWrapper& operator=(const PbLogGroupWrapper&) = delete;

  // The group; null only for a default-constructed wrapper. Records go in
  // through the Append calls only, which keep the counters below.
  const proto::LogGroup* PbLogGroup() const { return group_.get(); }
  // Records appended.
  int64_t Num() const { return num_; }
  // Sum of the appended record wrappers' Size.
  int64_t Size() const { return size_; }
  // The memory the group holds with its records (HeldSize of each, and its
  // own list of them with the room it keeps): what the memory quota counts
  // for it from its first record until it is sent.
  int64_t HeldSize() const;
  // Gives back the room for records that none took, unless it is only a
  // few places (kKeptRoom): a group waiting for more records, or about to be
  // handed on, holds little more than its records.
  void ReleaseRoom();
  // The room of the first record, and the most free room ReleaseRoom keeps.
  static constexpr size_t kFirstRoom = 4;
  static constexpr size_t kKeptRoom = 4;
  // The group's encoded size without records when it was made, plus the sum
  // of the appended records' sizes. It leaves out the tag byte and length
  // prefix of each record, so the true encoded size of the group is larger
  // by 1 + varint length per record; limits are tested on it without
  // encoding anything.
  int64_t PayloadLogSize() const { return payload_log_size_; }
  // The group's exact encoded size (proto::LogGroup::Size), kept up to date
  // as records are appended (each measured once, while it is still in the
  // cache), so that lists are packed and encoded without measuring their
  // groups again. Relies on records not changing once appended.
  int64_t EncodedSize() const { return encoded_size_; }
  // Smallest and largest record Time (milliseconds); 0 means none yet.
  int64_t EarliestTimeOfLog() const { return earliest_time_of_log_; }
  int64_t LatestTimeOfLog() const { return latest_time_of_log_; }
  // When the first record was appended, on the setup's clock (steady time);
  // the zero time before that.
  kit::TimePoint FirstLogAppendTime() const { return first_log_append_time_; }
  // The rule's shard hash key; empty when the rule has none. The log input
  // sets it when it makes the group.
  const std::string& HashKey() const { return hash_key_; }
  void SetHashKey(std::string hash_key) { hash_key_ = std::move(hash_key); }
  // The rule's configuration id.
  const std::string& RuleID() const { return rule_id_; }

  // Appends w's record without any limit. Nothing for a null w.
  void AppendLog(const std::shared_ptr<PbLogWrapper>& w);
  // The same for a wrapper the caller gives up: saves a reference count
  // round trip per record on the harvester's path.
  void AppendLog(std::shared_ptr<PbLogWrapper>&& w);
  // The same for a finished record whose Size its builder measured last
  // (the log input's record builder): the group does not measure it again.
  // A Size that is not the record's encoded size would corrupt the lengths
  // the output encodes by; wrappers of any other origin go through AppendLog.
  void AppendBuiltLog(std::shared_ptr<PbLogWrapper>&& w);

  // Appends w's record when the group then stays within `max_num` records
  // and `max_size` bytes of PayloadLogSize (exactly equal still fits) and
  // answers false. Answers true ("full") and changes nothing otherwise.
  // False and nothing for a null w.
  bool AppendLogMoreThanSize(const std::shared_ptr<PbLogWrapper>& w, int64_t max_num, int64_t max_size);
  // The same within the setup's MaxLogNum and MaxGroupSize.
  bool AppendLogMoreThanSize(const std::shared_ptr<PbLogWrapper>& w);

  // Whether the harvester should hand the group on: it holds records and
  // either Num reached `flush_num`, Size reached `flush_size`, or its first
  // record was appended at least `flush_timeout` ago on the setup's clock. A
  // limit of 0 or less disables that test.
  bool ShouldFlush(int64_t flush_num, int64_t flush_size, kit::Duration flush_timeout) const;

  // The group's records re-packed, in order, into new groups within
  // `limits`. Each piece is made with this group's setup and has its file
  // name, context flow, tags (the same tag objects) and rule id, and the
  // setup's source address; the shard hash key is not carried over. A
  // record above limits.MaxLogSize is handled by the reserve policy (see
  // SplitLogByReservePolicy); `log` receives its warnings. A single part too
  // large for even an empty group is put alone into a group of its own
  // rather than dropped. This group is not changed; the result is empty
  // when every record was abandoned.
  std::vector<std::shared_ptr<PbLogGroupWrapper>> Split(const logp::Logger& log, const GroupConfig& limits) const;
  // The same within the setup's configuration.
  std::vector<std::shared_ptr<PbLogGroupWrapper>> Split(const logp::Logger& log) const;

  // Sets the group's ContextFlow; nothing when there is no group.
  void SetContextFlow(std::string context_flow);

  // "{PbLogGroup: <compact text>, Num: n, Size: n, EarliestTimeOfLog: n,
  // LatestTimeOfLog: n}".
  std::string String() const;

 private:
  friend class PbLogGroupListWrapper;
  friend std::shared_ptr<PbLogGroupWrapper> NewLogGroupWrapper(std::shared_ptr<const GroupSetup> setup,
                                                               std::string file_name, std::string context_flow,
                                                               std::vector<std::shared_ptr<proto::LogTag>> tags,
                                                               std::string rule_id);
  friend std::shared_ptr<PbLogGroupWrapper> NewCountedGroupForTest(int64_t num, int64_t size, std::string hash_key);

  // Counts the record just appended, whose wrapper gave `size` and whose
  // encoded size is `encoded`.
  void Count(const proto::Log& record, int64_t size, int64_t encoded);
  // Appends the record of a wrapper given up; `measured`: its Size is the
  // record's encoded size.
  void Take(std::shared_ptr<PbLogWrapper>&& w, bool measured);
  // Grows a full list of records: doubling from kFirstRoom, to no more
  // than FlushNum while it holds fewer.
  void MakeRoom();

  std::shared_ptr<proto::LogGroup> group_;
  std::shared_ptr<const GroupSetup> setup_;
  int64_t num_ = 0;
  int64_t size_ = 0;
  int64_t held_size_ = 0;  // of the records
  int64_t payload_log_size_ = 0;
  int64_t encoded_size_ = 0;
  int64_t earliest_time_of_log_ = 0;
  int64_t latest_time_of_log_ = 0;
  kit::TimePoint first_log_append_time_{};
  std::string hash_key_;
  std::string rule_id_;
};

// Tests of the stages that move groups (buffers, batches) without looking
// inside them: a group without records that reports `num` records of `size`
// bytes, holding `size` bytes. Never used by the agent itself.
std::shared_ptr<PbLogGroupWrapper> NewCountedGroupForTest(int64_t num, int64_t size, std::string hash_key = "");

// A new empty group made with `setup`: no room for records until the first
// (it grows as they come, up to FlushNum before it holds that many), Source its source address, and the given file
// name, context flow, tags (the list's tag objects are shared, not copied) and rule id. PayloadLogSize is the encoded
// size of that empty group. `setup` must not be null.
std::shared_ptr<PbLogGroupWrapper> NewLogGroupWrapper(std::shared_ptr<const GroupSetup> setup, std::string file_name,
                                                      std::string context_flow,
                                                      std::vector<std::shared_ptr<proto::LogTag>> tags,
                                                      std::string rule_id);

// "nil" for a null wrapper, else its String().
std::string String(const PbLogGroupWrapper* g);

}  // namespace message
