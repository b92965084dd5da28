// The log input's file state table: the read state of every file identity
// the input knows, seeded from the checkpoint store, written by the start
// decisions and the harvesters, expired by the state keeper task and
// watched for states that stopped moving.
//
// Beside the table sits the first half of every start decision: whether a
// candidate file is a file the table knows (same identity, same head) or a
// new one (HandleNewFileState).
//
//   loginput::States states(opts);
//   if (auto err = states.LoadStates(checkpointer::Load)) ...;
//   states.Start();                    // the state keeper
//   states.UpdateFunc(harvester_state);
//   states.Stop();
//
// Thread safety: every method is safe from any thread; one reader/writer
// lock guards the table. Start and Stop are called once each, by the
// input's start and stop; a second Stop is a fatal stop ("states already
// stopped"). HandleNewFileState uses the caller's Head, which the caller
// serialises.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "basis/logp/logger.h"
#include "common/config.h"
#include "common/file/state.h"
#include "kit/chan.h"
#include "kit/errors.h"
#include "kit/result.h"
#include "kit/tasks.h"
#include "kit/timer.h"
#include "monitor/metric/file_metrics.h"
#include "pipeline/inputs/log/head.h"

namespace loginput {

// What States depends on besides its settings.
struct StatesOptions {
  // The section `input.log`.
  common::Log Log;
  // The section `checkpointer` (clean frequency, clean_inactive, limits).
  common::Checkpointer Checkpointer;
  // Dates stored states and drives the keeper's tickers. Must outlive the
  // table.
  kit::Clock* Clock = &kit::SystemClock();
  // The input's logger.
  logp::Logger Logger;
  // Whether the input is changing its configurations; the keeper skips its
  // ticks meanwhile. Unset: never paused.
  std::function<bool()> Paused;
  // The file metrics under a state's unique id (Check); unset: no file has
  // any.
  std::function<std::shared_ptr<metric::FileMetrics>(const std::string&)> FileMetrics;
  // The fatal stop of the "panic" state policy and of a second Stop; unset:
  // agentexit::Fatal.
  std::function<void(std::string_view)> Fatal;
};

// Whether a candidate is a new file, and whether its id was in the table.
struct FileDecision {
  bool IsNew = false;
  bool Existed = false;
};

// A mark of one id's stored state as it was read: Current() holds while that
// state stays as it was in the fields a start decision depends on (finished
// or not, offset, package sequence, head length and checksum), and is false
// for good once one of them changes or the state leaves the table. Asking
// costs no lookup, so a decision may be remembered and trusted until then.
// An empty stamp is never current. Safe to read from any thread.
class StateStamp {
 public:
  StateStamp() = default;
  bool Current() const {
    if (!cell_) return false;
    // No state of the table changed since: the one cell need not be read.
    if (table_->load(std::memory_order_acquire) == table_seen_) return true;
    return cell_->load(std::memory_order_acquire) == seen_;
  }

 private:
  friend class States;
  std::shared_ptr<const std::atomic<uint64_t>> cell_;
  std::shared_ptr<const std::atomic<uint64_t>> table_;
  uint64_t seen_ = 0;
  uint64_t table_seen_ = 0;
};

// Reads every stored state through `fn` (the checkpoint store's Load).
using StateLoader = std::function<kit::Error(const std::function<void(file::State)>&)>;

class States {
 public:
  explicit States(StatesOptions opts);
  ~States();
  States(const States&) = delete;
  States& operator=(const States&) = delete;

  // Seeds the table: every stored state not older than
  // `checkpointer.clean_inactive` enters it finished, through UpdateFunc.
  // A load error: "load file states from checkpointer fail: <cause>".
  kit::Error LoadStates(const StateLoader& load);

  // Stores `s` under its Id, stamped now. A state stored again takes the
  // place of the one kept, in the room it has (a harvester stores its state
  // at every group it produces).
  void Update(const file::State& s);
  // Like Update, after reporting (never refusing) a state that moves
  // backwards against the stored one of the same file head.
  void UpdateWithCheck(const file::State& s);
  // UpdateWithCheck with `input.log.state_duplicate_check`, else Update:
  // what the start decisions and harvesters call.
  void UpdateFunc(const file::State& s);
  // The same for a packed state (a harvester's own): the entry holds the
  // path `s` holds instead of a copy.
  void Update(const file::PackedState& s);
  void UpdateWithCheck(const file::PackedState& s);
  void UpdateFunc(const file::PackedState& s);

  // Sets the stored state of a file whose unsent data was dropped back to
  // `committed`, its committed state, so that the next start decision
  // reads the dropped data again. Without a committed state (none of its
  // data was ever committed) the stored state goes and the file is decided
  // as a new one. A state a harvester still writes (not finished) and one
  // not past the committed offset are kept.
  void Rewind(const std::string& id, const file::State* committed);

  // The stored state, or an empty state. With `stamp`, also the stored
  // state's stamp taken with it (an empty stamp when there is none).
  file::State FindPrevious(const std::string& id, StateStamp* stamp = nullptr) const;
  // The stored state, if there is one.
  std::optional<file::State> FindPreviousV2(const std::string& id, StateStamp* stamp = nullptr) const;
  // Calls `fn` with the stored state of `id` as it is kept, packed, under
  // the table's lock (`fn` must not call the table), and answers whether
  // there was one; with `stamp` as FindPreviousV2. For a reader of a few
  // fields, which needs no copy of the State.
  template <class Fn>
  bool ReadPrevious(const std::string& id, StateStamp* stamp, Fn&& fn) const {
    std::shared_lock lock(mu_);
    auto it = state_map_.find(std::string_view(id));
    StampLocked(it, stamp);
    if (it == state_map_.end()) return false;
    fn(static_cast<const file::PackedState&>(it->state));
    return true;
  }

  // Removes finished states whose TTL has passed; returns how many entries
  // went. An unfinished state stays however old, and is reported.
  int64_t Cleanup();
  // Reports unfinished states that stopped moving and whose file has not
  // been read lately ("file state: <s> is suspect").
  void Check();
  size_t Count() const;
  // Counts the changes that ended stamps, across the table.
  uint64_t Changes() const { return changes_->load(std::memory_order_acquire); }
  // String of every state, each followed by a line feed, in no fixed order.
  std::string String() const;

  // Starts and stops the state keeper task (clean-up and check tickers).
  void Start();
  void Stop();

  // Whether the candidate state `n` (identity, Source, ReadPath set) is a
  // new file: compares its head with the stored state of its id and gives
  // `n` the length and checksum it is known by. A head that cannot be read
  // fails the decision: "checksum file: <source> fail: <cause>" is logged
  // and the cause returned.
  kit::Result<FileDecision> HandleNewFileState(file::State* n, Head& head);

 private:
  kit::Result<bool> HandleExist(file::State* n, const file::State& s, Head& head);
  kit::Result<bool> HandleNotExist(file::State* n, Head& head);
  kit::Result<HeadChecksum> Checksum(const file::State& n, int64_t count, Head& head);
  // S: file::State or file::PackedState. Store: under the lock, checked
  // first when `check`.
  template <class S>
  void Store(const S& s, bool check);
  template <class S>
  void StoreLocked(const S& s);
  template <class S>
  void CheckLocked(const S& n);
  bool Paused() const { return opts_.Paused && opts_.Paused(); }
  void Run();

  const StatesOptions opts_;
  kit::Clock& clock_;
  logp::Logger logger_;

  // A stored state and the cell its stamps watch; the cell counts the
  // changes that end a stamp. The table holds one per file, so an entry
  // keeps no second copy of what it can rebuild: it is found by its state's
  // own Id (no key beside it), and the state is packed (file::PackedState).
  // Entries sit in a set and an update replaces the state of an entry with
  // one of the same Id, so the fields are mutable.
  struct Entry {
    mutable file::PackedState state;
    mutable std::shared_ptr<std::atomic<uint64_t>> cell;

    // Stores `s` (of this entry's Id), stamped `now`.
    template <class S>
    void Keep(const S& s, const typeconv::Time& now) const {
      state.Assign(s);
      state.SetTimestamp(now);
    }
    // The state as it was stored.
    file::State Full() const { return state.Unpack(); }
  };
  struct EntryHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
    size_t operator()(const Entry& e) const { return (*this)(e.state.Id()); }
  };
  struct EntryEq {
    using is_transparent = void;
    bool operator()(const Entry& a, const Entry& b) const { return a.state.Id() == b.state.Id(); }
    bool operator()(std::string_view a, const Entry& b) const { return a == b.state.Id(); }
    bool operator()(const Entry& a, std::string_view b) const { return a.state.Id() == b; }
  };
  using Table = std::unordered_set<Entry, EntryHash, EntryEq>;
  void EraseLocked(Table::iterator it);
  // Sets `stamp` (when given) to the stamp of the entry at `it`, or to an
  // empty one at the end; under mu_, shared or not.
  void StampLocked(Table::const_iterator it, StateStamp* stamp) const;
  // Ends the stamps of one entry (and the table's quick answer).
  void BumpLocked(const Entry& e);

  mutable std::shared_mutex mu_;
  Table state_map_;  // guarded by mu_
  // Counts every change that ended a stamp, across the table; written under
  // mu_.
  const std::shared_ptr<std::atomic<uint64_t>> changes_ = std::make_shared<std::atomic<uint64_t>>(0);

  kit::Chan<kit::Unit> done_ = kit::MakeChan<kit::Unit>(0);
  std::atomic<bool> closed_{false};
  kit::Task task_;
};

// The checksum text of no bytes, and the text that counts as "no checksum"
// beside the empty one.
inline constexpr std::string_view kEmptyChecksum = "0";

}  // namespace loginput
