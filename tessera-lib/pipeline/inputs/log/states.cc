/*
 * Keeps one entry per file id, and funnels every write through one exclusive-lock path that dates
 * the state with the current wall time. A write that changes finished, offset, package sequence,
 * head length or checksum also advances two counters, which is how a StateStamp notices the change
 * without taking the lock. Lookups share the lock and hand out copies, or a view inside a
 * callback. The start decision reads such a copy first and hashes the file head with the lock
 * released, so file reading does not hold up the harvesters' stores. One keeper task runs Cleanup
 * and Check in turn from two tickers until Stop or the destructor closes its channel.
 */
#include "pipeline/inputs/log/states.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "pipeline/inputs/log/fatal.h"
#include "kit/duration.h"
#include "monitor/metric/file_metrics.h"
#include "basis/metric/metric_list.h"

namespace loginput {
namespace {

// A stored state newer than the incoming one by less than this is compared
// with it before it is replaced.
constexpr auto kDuplicateCheckWindow = std::chrono::minutes(3);

// The text "0" counts as absent just as the empty text does.
bool NoChecksum(const std::string& c) { return c.empty() || c == kEmptyChecksum; }

// The fields the table reads, of either form of a state.
const std::string& IdOf(const file::State& s) { return s.Id; }
const std::string& IdOf(const file::PackedState& s) { return s.Id(); }

// The values that StoreLocked and CheckLocked compare, taken alike from both forms of a state. The
// checksum is a view, so a Moved must not outlive the state it was taken from.
struct Moved {
  bool finished;
  int64_t offset;
  int64_t package_seq;
  int64_t len;
  std::string_view checksum;
  bool is_truncate;
};
Moved MovedOf(const file::State& s) { return {s.Finished, s.Offset, s.PackageSeq, s.Len, s.CheckSum, s.IsTruncate}; }
Moved MovedOf(const file::PackedState& s) {
  return {s.Finished(), s.Offset(), s.PackageSeq(), s.Len(), s.CheckSum(), s.IsTruncate()};
}
std::chrono::system_clock::time_point StampOf(const file::State& s) { return s.Timestamp.ToSys(); }
std::chrono::system_clock::time_point StampOf(const file::PackedState& s) { return s.Timestamp().ToSys(); }

}  // namespace

// By the time clock_ and logger_ are set, `opts` has been moved from, so both read opts_. That
// works because opts_ is declared before them and is therefore initialised first.
States::States(StatesOptions opts) : opts_(std::move(opts)), clock_(*opts_.Clock), logger_(opts_.Logger) {}

// Ends a keeper that was started but not stopped, since Run uses the members about to be
// destroyed. After Stop, closed_ is set and the task already joined.
States::~States() {
  if (task_ && !closed_.load()) {
    done_.Close();
    task_.Join();
  }
}

// Needs mu_ held exclusively. The timestamp `s` carries is replaced by now. Storing offset 150
// over 100 ends the entry's stamps; storing 150 again with the other compared fields equal only
// refreshes the date and leaves the stamps current.
template <class S>
void States::StoreLocked(const S& s) {
  const typeconv::Time now = typeconv::Time::FromSys(clock_.WallNow());
  auto it = state_map_.find(std::string_view(IdOf(s)));
  if (it == state_map_.end()) {
    Entry e;
    // Nothing is bumped here, because looking up an absent id yields an empty stamp. An id that
    // was erased and comes back gets a new cell, so stamps of its earlier life stay stale.
    e.cell = std::make_shared<std::atomic<uint64_t>>(0);
    e.state = file::PackedState(s);
    e.state.SetTimestamp(now);
    state_map_.insert(std::move(e));
    return;
  }
  const Entry& e = *it;
  const Moved m = MovedOf(s);
  if (e.state.Finished() != m.finished || e.state.Offset() != m.offset || e.state.PackageSeq() != m.package_seq ||
      e.state.Len() != m.len || e.state.CheckSum() != m.checksum) {
    // The comparison must come before Keep, which overwrites the old values it needs.
    BumpLocked(e);
  }
  e.Keep(s, now);
}

// The entry's cell is advanced before the table's count. Current() reads them the other way round,
// so a reader that sees the new table count also sees the new cell value. With the order swapped,
// it could notice a change in the table and still take this entry for unchanged.
void States::BumpLocked(const Entry& e) {
  e.cell->fetch_add(1, std::memory_order_release);
  changes_->fetch_add(1, std::memory_order_release);
}

// The bump comes first because it needs the entry. Stamps share ownership of the cell, so they can
// still read it after the entry is gone.
void States::EraseLocked(Table::iterator it) {
  BumpLocked(*it);
  state_map_.erase(it);
}

void States::Update(const file::State& s) { Store(s, false); }

// Only reports; the caller stores the state regardless. Differing checksums or lengths mean
// another file head, so offsets are not compared then. For an incoming state dated 12:10 the
// stored one must be dated after 12:07: one from 12:08 is compared, one from 12:06 is not.
template <class S>
void States::CheckLocked(const S& n) {
  auto it = state_map_.find(std::string_view(IdOf(n)));
  if (it == state_map_.end()) return;
  const file::PackedState& s = it->state;
  const Moved m = MovedOf(n);
  if (s.CheckSum() == m.checksum && s.Len() == m.len && s.Timestamp().ToSys() > StampOf(n) - kDuplicateCheckWindow) {
    // A lower offset is accepted when the incoming state is marked as a truncation. An equal
    // offset is reported only if neither state is finished, since finishing a file or resuming it
    // can repeat the offset.
    if ((m.offset < s.Offset() && !m.is_truncate) || (m.offset == s.Offset() && !s.Finished() && !m.finished)) {
      metric::InputStateOffsetAbnormal.Add(1);
      logger_.Errorf("[Offset]find abnormal file state: {}, old file state is: {}", n.String(), s.String());
    }
    // The exemption is read from the stored state and covers the package sequence only; the offset
    // check above still applies.
    if (!s.SkipCheckFirstLoadState() &&
        (m.package_seq < s.PackageSeq() || (m.package_seq == s.PackageSeq() && !s.Finished() && !m.finished))) {
      metric::InputStatePackageSeqAbnormal.Add(1);
      logger_.Errorf("[PackageSeq]find abnormal file state: {}, old file state is: {}", n.String(), s.String());
    }
  }
}

void States::UpdateWithCheck(const file::State& n) { Store(n, true); }

void States::UpdateFunc(const file::State& s) { Store(s, opts_.Log.StateDuplicateCheck); }

void States::Update(const file::PackedState& s) { Store(s, false); }

void States::UpdateWithCheck(const file::PackedState& n) { Store(n, true); }

void States::UpdateFunc(const file::PackedState& s) { Store(s, opts_.Log.StateDuplicateCheck); }

template <class S>
void States::Store(const S& s, bool check) {
  // Check and store share one lock hold, so no other writer can replace the state between the
  // comparison and the store.
  std::unique_lock lock(mu_);
  if (check) CheckLocked(s);
  StoreLocked(s);
}

void States::Rewind(const std::string& id, const file::State* committed) {
  std::unique_lock lock(mu_);
  auto it = state_map_.find(std::string_view(id));
  if (it == state_map_.end()) return;
  const file::PackedState& s = it->state;
  if (!s.Finished()) {
    logger_.Errorf("rewind file state: {} fail: a harvester still reads the file", s.String());
    return;
  }
  if (committed == nullptr) {
    logger_.Warnf("rewind file state: {}: nothing of it was committed, read it as a new file", s.String());
    EraseLocked(it);
    return;
  }
  // With 500 stored, a committed offset of 300 moves the state back to 300, while 500 or 600
  // leaves it alone.
  if (committed->Offset >= s.Offset()) return;
  logger_.Warnf("rewind file state: {} to committed offset: {}", s.String(), committed->Offset);
  // Works on an unpacked copy, which keeps the head length, checksum and finished mark.
  // StoreLocked then still finds the old offset in the entry, sees the difference and ends the
  // stamps.
  file::State back = it->Full();
  back.Offset = committed->Offset;
  back.PackageSeq = committed->PackageSeq;
  StoreLocked(std::move(back));
}

file::State States::FindPrevious(const std::string& id, StateStamp* stamp) const {
  std::optional<file::State> s = FindPreviousV2(id, stamp);
  return s ? std::move(*s) : file::State{};
}

std::optional<file::State> States::FindPreviousV2(const std::string& id, StateStamp* stamp) const {
  std::optional<file::State> s;
  // The unpacking happens inside the callback, under the shared lock, so the result stays valid
  // once the lock is released.
  ReadPrevious(id, stamp, [&](const file::PackedState& p) { s = p.Unpack(); });
  return s;
}

// Runs under the same lock hold as the read of the state, so the stamp describes exactly the state
// the caller sees.
void States::StampLocked(Table::const_iterator it, StateStamp* stamp) const {
  if (!stamp) return;
  if (it == state_map_.end()) {
    *stamp = StateStamp();
    // Clears a stamp the caller reuses, which would otherwise go on watching an earlier id.
    return;
  }
  // Both change only under the write lock.
  stamp->cell_ = it->cell;
  stamp->seen_ = it->cell->load(std::memory_order_relaxed);
  stamp->table_ = changes_;
  stamp->table_seen_ = changes_->load(std::memory_order_relaxed);
}

size_t States::Count() const {
  std::shared_lock lock(mu_);
  return state_map_.size();
}

std::string States::String() const {
  std::shared_lock lock(mu_);
  std::string out;
  for (const Entry& e : state_map_) {
    out += e.state.String();
    out += '\n';
  }
  return out;
}

kit::Error States::LoadStates(const StateLoader& load) {
  const kit::TimePoint start = clock_.Now();
  const auto wall_now = clock_.WallNow();
  const kit::Duration inactive = opts_.Checkpointer.CleanInactive;
  kit::Error err = load([&](file::State s) {
    // Age is judged by the stored date, against one moment taken before the load. With a limit of
    // 72 hours, a state 73 hours old is skipped and one exactly 72 hours old enters.
    if (wall_now - s.Timestamp.ToSys() > inactive) {
      logger_.Debugf("skip file state: {} because it is older than: {}", s.String(), kit::FormatDuration(inactive));
      return;
    }
    // Left unfinished, a loaded state would be refused by Rewind and only reported, not removed,
    // by Cleanup. Storing it also dates it now, so its TTL runs from the load.
    s.Finished = true;
    UpdateFunc(std::move(s));
  });
  // States handed over before the failure stay in the table.
  if (err) {
    err = kit::Errorf("load file states from checkpointer fail: {}", err);
  } else {
    logger_.Infof("load {} file states from checkpointer", Count());
    logger_.Debugf("load file states are: {}", String());
  }
  const kit::Duration took = clock_.Now() - start;
  if (took > opts_.Log.LoadStatesTimeout) {
    metric::LoadFileStatesTookMoreThan30Seconds.Add(1);
    logger_.Warnf("load {} file states from checkpointer took: {}, exceeded: {}", Count(), kit::FormatDuration(took),
                  kit::FormatDuration(opts_.Log.LoadStatesTimeout));
  }
  logger_.Debugf("load {} file states from checkpointer took: {}", Count(), kit::FormatDuration(took));
  return err;
}

int64_t States::Cleanup() {
  std::unique_lock lock(mu_);
  const auto now = clock_.WallNow();
  const size_t before = state_map_.size();
  // One pass: removes the finished states `expired` selects, reports the
  // unfinished ones.
  auto pass = [&](auto expired, bool log_deletion) {
    for (auto it = state_map_.begin(); it != state_map_.end();) {
      const file::PackedState& s = it->state;
      if (!expired(s)) {
        ++it;
        continue;
      }
      if (s.Finished()) {
        if (log_deletion) {
          logger_.Debugf("cleanup file state: {} because it is older than: {}", s.String(),
                         kit::FormatDuration(s.TTL()));
        }
        // The iterator moves on before the erase, which invalidates only the erased element's
        // iterator.
        EraseLocked(it++);
      } else {
        metric::StateShouldBeCleanupButNotFinished.Add(1);
        logger_.Errorf("file state: {} should be cleanup, but it is not finished", s.String());
        ++it;
      }
    }
  };
  auto age = [&](const file::PackedState& s) { return now - s.Timestamp().ToSys(); };
  // A TTL of zero expires at once, a negative one never, and a positive one once the age exceeds
  // it: with 60s, an age of 60s stays and 61s goes.
  pass([&](const file::PackedState& s) { return s.TTL().count() == 0 || (s.TTL().count() > 0 && age(s) > s.TTL()); },
       true);
  const int64_t limit = opts_.Checkpointer.LimitThreshold;
  if (static_cast<int64_t>(state_map_.size()) > limit) {
    logger_.Errorf("checkpoint exceed limit: {} > {}", state_map_.size(), limit);
    if (opts_.Checkpointer.CleanWhenLimited) {
      // Every state carries clean_inactive as its TTL, so testing against
      // it again would shed nothing: an oversized table sheds finished
      // states by the shorter bound the checkpoint store uses as well.
      const kit::Duration bound = opts_.Checkpointer.CleanLimitedInactive;
      // Negative TTLs remain exempt here. The pass does not stop at the limit: with a limit of
      // 1000 and 1200 entries, 700 finished ones past the bound all go, leaving 500.
      pass([&](const file::PackedState& s) { return s.TTL().count() == 0 || (s.TTL().count() > 0 && age(s) > bound); },
           false);
    }
  }
  return static_cast<int64_t>(before) - static_cast<int64_t>(state_map_.size());
}

// The FileMetrics callback runs while the shared lock is held, so it must not call a method that
// writes the table.
void States::Check() {
  std::shared_lock lock(mu_);
  const auto now = clock_.WallNow();
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  for (const Entry& e : state_map_) {
    const file::PackedState& s = e.state;
    if (s.Finished() || now - s.Timestamp().ToSys() <= opts_.Log.StateTimeThreshold) continue;
    std::shared_ptr<metric::FileMetrics> m = opts_.FileMetrics ? opts_.FileMetrics(s.UniqueID()) : nullptr;
    if (m) {
      // LastReadTimestamp is in milliseconds since the epoch. A recent read clears a file whose
      // state is old; without metrics, the state's age alone decides.
      auto since = std::chrono::milliseconds(now_ms - m->LastReadTimestamp.load(std::memory_order_relaxed));
      if (since < opts_.Log.LastReadTimestampThreshold) continue;
    }
    std::string text = fmt::format("file state: {} is suspect", s.String());
    if (opts_.Log.StateHandlePolicy == "panic") {
      FatalStop(opts_.Fatal, text);
      continue;
    }
    metric::StateIsSuspect.Add(1);
    logger_.Error(text);
  }
}

void States::Start() {
  task_ = kit::Go("input/log/states", [this] { Run(); });
}

void States::Stop() {
  // The exchange lets exactly one caller close the channel and join, and tells the destructor that
  // this is done.
  if (closed_.exchange(true)) {
    FatalStop(opts_.Fatal, "states already stopped");
    return;
  }
  done_.Close();
  if (task_) task_.Join();
}

void States::Run() {
  const common::Log& l = opts_.Log;
  const common::Checkpointer& c = opts_.Checkpointer;
  logger_.Info("states started");
  logger_.Infof("states state_check_frequency is: {}", kit::FormatDuration(l.StateCheckFrequency));
  logger_.Infof("states state_time_threshold is: {}", kit::FormatDuration(l.StateTimeThreshold));
  logger_.Infof("states state_handle_policy is: {}", l.StateHandlePolicy);
  logger_.Infof("states clean_frequency is: {}", kit::FormatDuration(c.CleanFrequency));
  logger_.Infof("states clean_inactive is: {}", kit::FormatDuration(c.CleanInactive));
  kit::Ticker check = kit::NewTicker(l.StateCheckFrequency, clock_);
  kit::Ticker clean = kit::NewTicker(c.CleanFrequency, clock_);
  // A tick met while the input is paused is dropped; the next tick comes
  // one period later.
  bool done = false;
  while (!done) {
    // Both tickers are served by this one task, so Cleanup and Check do not overlap, and a long
    // pass delays the reaction to done_ until it returns.
    kit::Select(kit::RecvCase(done_, [&] { done = true; }),
                kit::RecvCase(clean.C(),
                              [&] {
                                if (Paused()) return;
                                int64_t n = Cleanup();
                                if (n > 0) logger_.Infof("cleanup {} file states", n);
                              }),
                kit::RecvCase(check.C(), [&] {
                  if (Paused()) return;
                  Check();
                }));
  }
  check.Stop();
  clean.Stop();
  logger_.Info("states stopped");
}

// The head is read through ReadPath, while the log names the file by Source.
kit::Result<HeadChecksum> States::Checksum(const file::State& n, int64_t count, Head& head) {
  kit::Result<HeadChecksum> c = head.Checksum(n.ReadPath, count);
  if (!c) logger_.Errorf("checksum file: {} fail: {}", n.Source, c.error());
  return c;
}

// IsNew together with Existed means that the id is known but its head differs.
kit::Result<FileDecision> States::HandleNewFileState(file::State* n, Head& head) {
  std::optional<file::State> s = FindPreviousV2(n->Id);
  kit::Result<bool> is_new = s ? HandleExist(n, *s, head) : HandleNotExist(n, head);
  if (!is_new) return is_new.error();
  return FileDecision{*is_new, s.has_value()};
}

kit::Result<bool> States::HandleNotExist(file::State* n, Head& head) {
  if (!opts_.Log.DisableChecksum) {
    kit::Result<HeadChecksum> c = Checksum(*n, opts_.Log.CheckSumBytes, head);
    if (!c) return c.error();
    n->Len = c->Len;
    n->CheckSum = std::move(c->CheckSum);
  }
  return true;
}

kit::Result<bool> States::HandleExist(file::State* n, const file::State& stored, Head& head) {
  // Without checksums the id alone decides, so a known id is taken as the same file.
  if (opts_.Log.DisableChecksum) return false;
  file::State s = stored;
  if (s.Len == 0 && !NoChecksum(s.CheckSum)) {
    metric::LenIsZeroButChecksumIsNotEmpty.Add(1);
    logger_.Errorf("len is zero but checksum is: {}", s.CheckSum);
  } else if (s.Len > 0 && NoChecksum(s.CheckSum)) {
    metric::LenIsNotZeroButChecksumIsEmpty.Add(1);
    logger_.Errorf("len is: {} but checksum is empty", s.Len);
  }
  // A stored checksum over no bytes can never be compared (no head read
  // gives 0 bytes): it is recomputed like a missing one, rather than
  // blocking the file until the state expires.
  if (!s.CheckSum.empty() && s.Len > 0) {
    // Hashes as many bytes as the stored checksum covers, so a file that has grown still matches.
    // With 20 bytes stored and 500 in the file now, the first 20 are compared; a result over only
    // 10 bytes differs in length and makes the file new.
    kit::Result<HeadChecksum> c = Checksum(*n, s.Len, head);
    if (!c) return c.error();
    bool is_new = c->Len != s.Len || c->CheckSum != s.CheckSum;
    n->Len = c->Len;
    n->CheckSum = std::move(c->CheckSum);
    // The new file's head was hashed only over the old state's length. If that falls below
    // CheckSumValidLen, it is hashed again over CheckSumBytes, so that the file is not known by a
    // few bytes; the verdict itself stays.
    if (is_new && n->Len < opts_.Log.CheckSumValidLen) {
      metric::RecheckChecksum.Add(1);
      logger_.Infof("old state checksum len is too short and file {} is a new file, re checksum", n->Source);
      c = Checksum(*n, opts_.Log.CheckSumBytes, head);
      if (!c) return c.error();
      n->Len = c->Len;
      n->CheckSum = std::move(c->CheckSum);
    }
    return is_new;
  }
  // With nothing to compare, the id is trusted and the file counts as known. The fresh checksum
  // also goes into the stored state, so the next decision has something to compare if the head had
  // any bytes.
  kit::Result<HeadChecksum> c = Checksum(*n, opts_.Log.CheckSumBytes, head);
  if (!c) return c.error();
  s.Len = c->Len;
  s.CheckSum = c->CheckSum;
  UpdateFunc(std::move(s));
  n->Len = c->Len;
  n->CheckSum = std::move(c->CheckSum);
  return false;
}

}  // namespace loginput
