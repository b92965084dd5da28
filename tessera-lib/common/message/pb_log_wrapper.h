// One record under construction, with its encoded size, and the cutting of
// a record too large for one request into records that each fit.
//
// A PbLogWrapper is always held through std::shared_ptr (make one with New
// or NewInline, or take one from a RecordPool): events and log groups refer
// to it, and a record stored inline lives inside its wrapper. Groups take
// the record through ShareRecord or TakePbLog, which for an inline record
// keep the whole wrapper alive, so a wrapper can never be freed while a
// group still sends its record.
//
// The record is either made separately (New, SetPbLog) or stored inside the
// wrapper (NewInline, RecordPool): the log input builds each line's record
// inline in a wrapper of its harvester's pool (record_pool.h), so a line
// costs no allocation for wrapper and record.
//
// Thread safety: none. A wrapper belongs to the harvester task that made it
// until its record is handed to a group; after that it is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/proto/log.h"

namespace logp {
class Logger;
}

namespace message {

// Values of the `reserve_log_policy` setting: what a group split does with
// a record above `max_pb_log_size`. Any other text acts as "reserveAll".
inline constexpr std::string_view kReserveLogPolicyAbandon = "abandon";
inline constexpr std::string_view kReserveLogPolicyReserveForward = "reserveForward";
inline constexpr std::string_view kReserveLogPolicyReserveAll = "reserveAll";

class PbLogWrapper : public std::enable_shared_from_this<PbLogWrapper> {
  struct Token {};

 public:
  // A wrapper of `log` (null: a new empty record made separately) with the
  // given Size.
  static std::shared_ptr<PbLogWrapper> New(std::shared_ptr<proto::Log> log = nullptr, int64_t size = 0);
  // A wrapper whose record is stored inside it, with the given time and
  // `first` as its first content. Size is 0 until the caller sets it.
  static std::shared_ptr<PbLogWrapper> NewInline(int64_t time, proto::LogContent first);

  explicit PbLogWrapper(Token) {}
  PbLogWrapper(const PbLogWrapper&) = delete;
  PbLogWrapper& operator=(const PbLogWrapper&) = delete;

  // The record; never null.
  proto::Log* PbLog() const { return pb_log_; }
  // The record for a log group. For an inline record the pointer shares
  // ownership of this wrapper. Only for wrappers made by New or NewInline.
  std::shared_ptr<proto::Log> SharedPbLog();
  // The same taken from the pointer that holds w (any wrapper, also one of a
  // RecordPool): for an inline record it shares w's ownership.
  static std::shared_ptr<proto::Log> ShareRecord(const std::shared_ptr<PbLogWrapper>& w);
  // The same taken from a wrapper the caller gives up (w is null after).
  static std::shared_ptr<proto::Log> TakePbLog(std::shared_ptr<PbLogWrapper>&& w);
  // Makes `log` (null: a new empty record) the record, stored separately.
  void SetPbLog(std::shared_ptr<proto::Log> log);

  // The record's encoded size as proto::Log::Size returns it (without the
  // tag and length that precede it inside a group). Whoever builds or edits
  // the record keeps it up to date.
  int64_t Size = 0;

  // Whether the record is the inline one and holds at least one content.
  bool UsesInlineStorage() const;

  // "{PbLog: <compact text>, Size: <n>}".
  std::string String() const;

  // Records equal as messages and the same Size.
  bool Equal(const PbLogWrapper& other) const;

  // The record cut into pieces of at most `max_pb_log_size` bytes each,
  // keeping all pieces. Every piece is a new, separately made record with
  // the source's Time, no TimeNs, copies of the source's contents in their
  // order and Size set. A content larger than the limit on its own, or too
  // large to fit even into an empty piece, is left out and counted in
  // "abandon_log_content_cnt". The source is not changed.
  std::vector<std::shared_ptr<PbLogWrapper>> SplitPbLogForReserve(int64_t max_pb_log_size) const;
  // The same split keeping only the first piece; the contents after it are
  // dropped and counted once in "abandon_log_content_cnt".
  std::vector<std::shared_ptr<PbLogWrapper>> SplitPbLogForReserveForwardPart(int64_t max_pb_log_size) const;

  // Appends `content` to the record when the record then stays within
  // `limit` bytes (setting Size to the new size) and answers false; answers
  // true ("does not fit") and leaves record and Size unchanged otherwise.
  bool AppendContentMoreThanSize(const proto::LogContent& content, int64_t limit);

  // The split above, keeping all pieces or only the first.
  std::vector<std::shared_ptr<PbLogWrapper>> SplitLogWrapper(bool first_piece_only, int64_t limit) const;

 private:
  friend class RecordPool;
  PbLogWrapper() = default;
  // Makes the wrapper a new inline record with the given time and `first`
  // as its only content, keeping the memory of the content list. The text
  // of the record's former first content goes to *replaced when given.
  void Reuse(int64_t time, proto::LogContent&& first, std::string* replaced);
  // Frees what the record holds: an empty inline record.
  void Forget();
  // Lets go of the shares of lent memory the record's contents hold (their
  // lent values turn empty): a slot kept for reuse keeps no read memory
  // alive.
  void ReleaseLent();
  // Asks the cache for what Reuse writes, one level of the record at a
  // time, each level found through the one before: 0 the wrapper, 1 its
  // content list, 2 the text of its first content. A slot comes back from
  // the senders long after its last use, so its memory is rarely cached.
  void PrefetchForReuse(int level) const;

  proto::Log* pb_log_ = &inline_pb_log_;
  proto::Log inline_pb_log_;
  std::shared_ptr<proto::Log> separate_;  // owns the record when not inline
};

// "nil" for a null wrapper, else its String().
std::string String(const PbLogWrapper* w);
// False for a null wrapper.
bool UsesInlineStorage(const PbLogWrapper* w);

// The parts one record of a group becomes when a group is split, by the
// reserve policy: the record itself in a new wrapper when its encoded size
// is within `max_pb_log_size`; otherwise "split_log_cnt" grows and, by
// `policy` compared exactly, "abandon" drops the record (counting
// "abandon_log_cnt" and logging a warning through `log`), "reserveForward"
// keeps the first piece of its split, and any other text keeps all pieces.
std::vector<std::shared_ptr<PbLogWrapper>> SplitLogByReservePolicy(const std::shared_ptr<proto::Log>& record,
                                                                   std::string_view policy, const logp::Logger& log,
                                                                   int64_t max_pb_log_size);

// The memory a record holds while it is in flight, as the memory quota
// counts it: its wrapper, its content list and the texts of its contents as
// allocated (what a reused text has room for, not only its length), and its
// place in a group. The record's encoded size leaves out most of that.
int64_t HeldSize(const proto::Log& record);

}  // namespace message
