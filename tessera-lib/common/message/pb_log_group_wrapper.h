// A log group under construction or in transit: the records of one file that
// a harvester packs together, with the counters and times the pipeline
// flushes and batches by, and the re-packing of a group that grew past the
// configured limits.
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
#include <vector>

#include "common/message/pb_log_wrapper.h"
#include "common/proto/log.h"
#include "kit/duration.h"

namespace logp {
class Logger;
}

namespace message {

// The limits a group is kept within by AppendLogMoreThanSize and Split.
struct GroupLimits {
  // Most records in a group (`max_log_num_for_log_group`).
  int64_t MaxLogNum = 10000;
  // Most PayloadLogSize of a group (`max_pb_log_group_size`).
  int64_t MaxGroupSize = 9437184;
  // Most encoded size of one record (`max_pb_log_size`); larger records are
  // cut or dropped by ReservePolicy.
  int64_t MaxLogSize = 8912896;
  // `reserve_log_policy`: "abandon", "reserveForward", anything else keeps
  // all pieces.
  std::string ReservePolicy = std::string(kReserveLogPolicyReserveAll);

  // The four settings of common::GlobalConfig.
  static GroupLimits FromGlobalConfig();
};

class PbLogGroupWrapper {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  PbLogGroupWrapper() = default;
  PbLogGroupWrapper(const PbLogGroupWrapper&) = delete;
  PbLogGroupWrapper& operator=(const PbLogGroupWrapper&) = delete;

  // The group; never null in a wrapper made by NewLogGroupWrapper.
  std::shared_ptr<proto::LogGroup> PbLogGroup;
  // Records appended.
  int64_t Num = 0;
  // Sum of the appended record wrappers' Size.
  int64_t Size = 0;
  // The group's encoded size without records when it was made, plus the sum
  // of the appended records' sizes. It leaves out the tag byte and length
  // prefix of each record, so the true encoded size of the group is larger
  // by 1 + varint length per record; limits are tested on it without
  // encoding anything.
  int64_t PayloadLogSize = 0;
  // Smallest and largest record Time (milliseconds); 0 means none yet.
  int64_t EarliestTimeOfLog = 0;
  int64_t LatestTimeOfLog = 0;
  // When the first record was appended; the zero time before that.
  TimePoint FirstLogAppendTime{};
  // The rule's shard hash key; empty when the rule has none.
  std::string HashKey;
  // The rule's configuration id.
  std::string RuleID;

  // Appends w's record without any limit. Nothing for a null w.
  void AppendLog(const std::shared_ptr<PbLogWrapper>& w);
  // The same with an explicit clock reading for FirstLogAppendTime.
  void AppendLog(const std::shared_ptr<PbLogWrapper>& w, TimePoint now);

  // Appends w's record when the group then stays within `max_num` records
  // and `max_size` bytes of PayloadLogSize (exactly equal still fits) and
  // answers false. Answers true ("full") and changes nothing otherwise.
  // False and nothing for a null w.
  bool AppendLogMoreThanSize(const std::shared_ptr<PbLogWrapper>& w, int64_t max_num, int64_t max_size);
  // The same with `max_log_num_for_log_group` and `max_pb_log_group_size`.
  bool AppendLogMoreThanSize(const std::shared_ptr<PbLogWrapper>& w);

  // Whether the harvester should hand the group on: it holds records and
  // either Num reached `flush_num`, Size reached `flush_size`, or its first
  // record was appended at least `flush_timeout` before `now`. A limit of 0
  // or less disables that test.
  bool ShouldFlush(int64_t flush_num, int64_t flush_size, kit::Duration flush_timeout, TimePoint now) const;

  // The group's records re-packed, in order, into new groups within
  // `limits`. Each piece has this group's file name, context flow, tags
  // (the same tag objects), rule id and shard hash key, and the host's
  // current source IP. A record above limits.MaxLogSize is handled by the
  // reserve policy (see SplitLogByReservePolicy); `log` receives its
  // warnings. A single part too large for even an empty group is put alone
  // into a group of its own rather than dropped. This group is not changed;
  // the result is empty when every record was abandoned.
  std::vector<std::shared_ptr<PbLogGroupWrapper>> Split(const logp::Logger& log, const GroupLimits& limits) const;
  // The same within the limits of common::GlobalConfig.
  std::vector<std::shared_ptr<PbLogGroupWrapper>> Split(const logp::Logger& log) const;

  // Sets the group's ContextFlow; nothing when there is no group.
  void SetContextFlow(std::string context_flow);

  // "{PbLogGroup: <compact text>, Num: n, Size: n, EarliestTimeOfLog: n,
  // LatestTimeOfLog: n}".
  std::string String() const;
};

// A new empty group with room for `input.log.flush_num` records, Source the
// host's source IP, and the given file name, context flow, tags (the list's
// tag objects are shared, not copied) and rule id. PayloadLogSize is the
// encoded size of that empty group.
std::shared_ptr<PbLogGroupWrapper> NewLogGroupWrapper(std::string file_name, std::string context_flow,
                                                      std::vector<std::shared_ptr<proto::LogTag>> tags,
                                                      std::string rule_id);

// "nil" for a null wrapper, else its String().
std::string String(const PbLogGroupWrapper* g);

}  // namespace message
