// The checkpoint store: the read state of every collected file, kept in
// <data>/tessera.db so that a restarted agent resumes where the log service
// last acknowledged.
//
//   Commit   acknowledgers hand over states; they only go into memory.
//   Flush    the flusher task writes the pending states every
//            `checkpointer.commit_frequency`, and once more at Stop.
//   Clean    the flusher deletes old rows every `checkpointer.clean_frequency`
//            (by age, and by age again when the row limit is exceeded).
//   Load     the log input reads every stored state once when it starts.
// At its first open on a host the store imports the registry an older
// collector left behind (migrate.cc); a marker file makes that happen once.
//
// Database: table `log` (key, value = the file-state JSON, create_time,
// modify_time, deleted) and table `journal_log`; write-ahead logging and
// synchronous NORMAL, set by PRAGMA on the store's one connection.
//
// A flush that fails keeps its states: they stay pending, a state committed
// meanwhile for the same key wins, and the next flush tries again. A row
// that cannot be written on its own (a damaged page, a constraint) is
// skipped and costs no other row of its flush; the errors of one flush are
// logged as one line, and only now and then.
//
// A damaged store heals at the load that meets the damage: every row that
// can still be read is copied into a fresh store, built beside it under a
// temporary name and flushed to disk, which then takes the place of the
// damaged file; the damaged file (closed first, which folds its -wal file
// into it; -wal and -shm files that remain go along) is kept for inspection
// as tessera.db.damaged-<UTC time> and named in the log. Flushes wait while
// that runs. A kill at any moment of it leaves the damaged store (loaded
// past its damage and rebuilt again at the next start) or the fresh one.
//
// Thread safety: Commit, Load, Flush and Clean are safe from any thread;
// the one database connection is used under its mutex. Start and Stop are
// called by the agent's start-up and shut-down; Stop runs once, and a
// concurrent caller waits until it has finished.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/logp/count_logger.h"
#include "basis/logp/logger.h"
#include "platform/osenv/env.h"
#include "typeconv/time.h"
#include "checkpointer/sqlite.h"
#include "checkpointer/store.h"
#include "common/config.h"
#include "common/file/identifier.h"
#include "common/file/state.h"
#include "kit/chan.h"
#include "kit/duration.h"
#include "kit/result.h"
#include "kit/tasks.h"
#include "kit/timer.h"

namespace checkpointer {

class StoreCopy;

inline constexpr std::string_view kDatabaseFileName = "tessera.db";
inline constexpr std::string_view kMigrateFileName = "tessera.migrate";

struct Options {
  // Directory of tessera.db and of the import's marker; made absolute.
  std::string data_dir;
  // The section `checkpointer`.
  common::Checkpointer config;
  // Drives the flusher's tickers and gives the row times. Must outlive the
  // store.
  kit::Clock* clock = &kit::SystemClock();
  // The logger "checkpointer" of the root logger when unset.
  std::optional<logp::Logger> logger;
  // SQLite VFS to open the database with; empty for the default one.
  std::string vfs;
  // The file seam for the store's files outside SQLite: the import's marker
  // and the old registry it reads, and the moves of a rebuild (the removal
  // of what a killed one left, the renames aside and into place). Must
  // outlive the store; required.
  osenv::Env* env = nullptr;
  // Most KiB of SQLite's page cache. A flush rewrites every changed row in
  // one transaction; with SQLite's default of 2 MiB a flush of 100,000
  // states spills pages and reads them back many times over. The cache
  // grows only as far as the database does.
  int64_t cache_kib = 32768;
  // Reads the row limit at each clean-up; unset: config.LimitThreshold.
  // The agent's store reads the section it was opened with, where the
  // resource limits may scale it after the store has opened.
  std::function<int64_t()> limit_threshold;
};

class Checkpointer final : public Store {
 public:
  // Opens or creates the database, sets up the tables, makes the state
  // identifier of `checkpointer.state_identifier` and runs the one-time
  // import unless `checkpointer.disable_migrate`. Refuses a commit or
  // clean frequency of zero or less. Every error reads
  // "init default checkpointer with path: <db path> fail: <cause>".
  static kit::Result<std::unique_ptr<Checkpointer>> Open(Options opts);

  ~Checkpointer() override;
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Starts the flusher task. Once, after Open.
  void Start();
  // Ends the flusher, waits for its final flush and closes the database.
  // Runs once; a concurrent call waits for it, later calls return at once.
  void Stop();

  // Copies the states into the pending map, the newer state of a key
  // replacing the older one. With `checkpointer.duplicate_check`, a state
  // that moves backwards against the pending one of its key is reported
  // (counted and logged), never refused. Returns no error; after Stop the
  // states stay in memory and are never written.
  kit::Error Commit(const StateMap& states) override;

  // Calls `fn` on the caller's thread once per stored live state that
  // decodes, re-identified when it was stored by another identifier, as
  // finished with TTL `checkpointer.clean_inactive`. Rows that cannot be
  // read or decoded are counted, logged and skipped: a damaged page of the
  // database costs the rows on it, not the others, and no error (every
  // failed read counts once in "checkpoint_rows_scan_fail"). A load that
  // finds damage (in table `log` or its key index) rebuilds the store from
  // the rows it read (top of this file). The only error is that of a
  // closed store: "sql: database is closed".
  kit::Error Load(const std::function<void(file::State)>& fn);

  // The committed state of each of `ids` that has one: the state pending
  // for the next flush, else the stored live row (a row that does not
  // decode counts as none). For the log input, which reads again from
  // there the files whose unsent data a stopping pipeline dropped. The only
  // error is that of a closed store.
  kit::Result<StateMap> Committed(const std::vector<std::string>& ids);

  // Writes every pending state in one transaction. On failure the states
  // stay pending (a newer commit of a key wins) and the error says how many
  // were kept.
  kit::Error Flush();
  // Deletes old rows: live rows after `clean_inactive`, rows marked deleted
  // after `clean_deleted_inactive`, and when there are more live rows than
  // `limit_threshold` and `clean_when_limited` is on, every row not written
  // for `clean_limited_inactive`; then old journal rows.
  kit::Error Clean();

  // Path of tessera.db.
  const std::string& Path() const { return path_; }
  // The identifier made from `checkpointer.state_identifier`.
  const std::shared_ptr<const file::StateIdentifier>& Identifier() const { return identifier_; }
  // Pending states (for the status page and tests).
  size_t PendingCount() const;
  // Flushes finished by the flusher task (successful or not), and a wait
  // until at least n have finished, at most `timeout` of real time: lets
  // tests that drive a fake clock know that a tick has been handled.
  uint64_t FlusherRuns() const;
  bool AwaitFlusherRuns(uint64_t n, kit::Duration timeout) const;

  // The row writer, also used by the import: writes `states` in one
  // transaction with one time for all of them. Rows whose state cannot be
  // encoded, and rows the database refuses on their own, are counted,
  // logged and skipped; when such a row makes SQLite roll the transaction
  // back, the rows before it are written again in a transaction of their
  // own and the write goes on after it. Any other failure (a full disk, an
  // I/O error) gives the whole write up and is returned.
  kit::Error CommitDB(const StateMap& states, bool durable = false);

 private:
  // The states waiting for the next flush, packed: one for each file
  // acknowledged within a commit period.
  using PendingMap = std::map<std::string, file::PackedState>;
  // CommitDB's writer, for a map of states or of packed states.
  template <class Map>
  kit::Error WriteRows(const Map& states, bool durable);

  explicit Checkpointer(Options opts, std::string path);

  kit::Error Setup();
  kit::Result<bool> TableExists(std::string_view table);
  kit::Error CreateTable();
  kit::Error CreateJournalTable();
  kit::Error CheckColumn();
  kit::Error Prepare();
  void CommitMemoryWithCheck(const StateMap& states);
  // Takes one row of table `log` at load; a column is nullopt for NULL.
  using RowSink = std::function<void(std::optional<std::string_view> key, std::optional<std::string_view> value)>;
  // Reads every live row that can still be read after a read of table
  // `log` failed, handing each to `take` (which skips keys it has seen),
  // and every row read, live or not, to `copy` unless it is null. Called
  // with db_mu_ held.
  void LoadPastDamage(const RowSink& take, StoreCopy* copy);
  // Reads the whole key index of table `log`; the error of a damaged page
  // of it. Called with db_mu_ held.
  kit::Error ReadKeyIndex();

  // The rebuild of a damaged store (rebuild.cc), with db_mu_ held: the
  // fresh store to copy the readable rows into (null, logged, when it
  // cannot be made), and its move into the damaged store's place once every
  // row is in it. A rebuild that fails leaves the damaged store in use.
  std::unique_ptr<StoreCopy> StartRebuild();
  void PutRebuildInPlace(std::unique_ptr<StoreCopy> copy);
  // At open, before the database is: a rebuilt store that a kill kept from
  // taking its place is put there, or dropped when the damaged store is
  // still in place.
  kit::Error ResumeRebuild();
  // The connection's settings, tables and statements, with db_mu_ held.
  kit::Error SetupConnection();
  void CloseStatements();
  void Run();
  void NoteFlusherRun();
  kit::Error CleanBefore(Stmt& stmt, kit::Duration age);

  // The one-time import (migrate.cc).
  kit::Error MigrateOldagentCheckpoint(const std::string& old_dir);
  kit::Error Migrate(const std::string& old_dir);

  Options opts_;
  const std::string path_;
  kit::Clock& clock_;
  logp::Logger logger_;
  // Failed periodic flushes: a full disk fails every one of them, and one
  // line in `common_trigger_value` says so often enough.
  logp::CountLogger flush_fail_log_;
  // Rows a write skipped, one call per write that skipped any: a damaged
  // page fails the same rows at every flush.
  logp::CountLogger row_fail_log_;
  std::shared_ptr<const file::StateIdentifier> identifier_;

  // Guards the connection (db_), its statements and items_: every user of
  // the database holds it.
  std::mutex db_mu_;
  std::unique_ptr<DB> db_;
  // Prepared once at open.
  Stmt begin_, commit_, rollback_, upsert_, select_, select_key_, clean_live_, clean_deleted_, count_live_,
      clean_limited_, clean_journal_;
  // Rows of one write, reused.
  struct Item {
    const std::string* key;
    std::string value;
  };
  std::vector<Item> items_;

  mutable std::mutex pending_mu_;
  PendingMap pending_;

  // Serialises flushes, so that a failed flush puts its states back before
  // the next one takes the pending map.
  std::mutex flush_mu_;

  kit::Chan<kit::Unit> done_ = kit::MakeChan<kit::Unit>(0);
  kit::Task flusher_;
  std::once_flag stop_once_;

  mutable std::mutex runs_mu_;
  mutable std::condition_variable runs_cv_;
  uint64_t flusher_runs_ = 0;
};

// The text of a time in the time columns: local date and time, a fraction
// of up to nine digits without trailing zeros when there is one, and the
// zone offset: "2024-05-06 10:15:30.123+08:00".
std::string DBTimeText(const typeconv::Time& t);

// The agent's store, for its start-up, shut-down, fatal hook,
// acknowledgers and log input: opened in `data_dir` of `env` from the
// agent's `checkpointer` section `settings` (which must outlive the store:
// its row limit is read at each clean-up) with the system clock.
kit::Result<std::unique_ptr<Checkpointer>> OpenStore(const std::string& data_dir, osenv::Env& env,
                                                     const common::Checkpointer& settings);

}  // namespace checkpointer
