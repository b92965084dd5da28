#include "checkpointer/checkpointer.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "basis/filepath/filepath.h"
#include "basis/logp/global.h"
#include "basis/metric/metric_list.h"
#include "checkpointer/rebuild.h"
#include "checkpointer/schema.h"
#include "typeconv/time.h"
#include "kit/duration.h"
#include "kit/tasks.h"

namespace checkpointer {

std::string DBTimeText(const typeconv::Time& t) {
  // RFC 3339 with a blank for the "T" and "+00:00" for "Z": the text sorts
  // in time order for times of one zone offset, which is what the clean-up's
  // comparisons rely on.
  std::string s = t.FormatRFC3339Nano();
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  if (!s.empty() && s.back() == 'Z') {
    s.pop_back();
    s += "+00:00";
  }
  return s;
}

Checkpointer::Checkpointer(Options opts, std::string path)
    : opts_(std::move(opts)),
      path_(std::move(path)),
      clock_(*opts_.clock),
      logger_(opts_.logger ? *opts_.logger : logp::NewLogger("checkpointer")),
      flush_fail_log_(logp::AlarmLogger(logger_, nullptr, nullptr), logp::CommonTriggerValue.load()),
      row_fail_log_(logp::AlarmLogger(logger_, nullptr, nullptr), logp::CommonTriggerValue.load()) {
  items_.reserve(100);
}

Checkpointer::~Checkpointer() { Stop(); }

kit::Result<std::unique_ptr<Checkpointer>> Checkpointer::Open(Options opts) {
  std::string dir = opts.data_dir;
  if (kit::Result<std::string> abs = filepath::HostAbs(dir); abs) dir = *abs;
  std::string path = filepath::Join(filepath::kHostFlavor, {dir, kDatabaseFileName});
  auto fail = [&](const kit::Error& cause) {
    return kit::Errorf("init default checkpointer with path: {} fail: {}", path, cause);
  };
  // A ticker cannot run with such a period; refuse it here rather than stop
  // the process when the flusher starts.
  const common::Checkpointer& c = opts.config;
  if (c.CommitFrequency <= kit::Duration::zero()) {
    return fail(
        kit::Errorf("checkpointer.commit_frequency must be positive, got {}", kit::FormatDuration(c.CommitFrequency)));
  }
  if (c.CleanFrequency <= kit::Duration::zero()) {
    return fail(
        kit::Errorf("checkpointer.clean_frequency must be positive, got {}", kit::FormatDuration(c.CleanFrequency)));
  }
  opts.data_dir = dir;
  std::unique_ptr<Checkpointer> cp(new Checkpointer(std::move(opts), path));
  cp->logger_.Infof("checkpoint path is: {}", path);
  if (kit::Error err = cp->ResumeRebuild()) return fail(err);
  kit::Result<std::unique_ptr<DB>> db =
      DB::Open(DatabaseURI(filepath::kHostFlavor, path), cp->opts_.vfs, kBusyTimeoutMs);
  if (!db) return fail(db.error());
  cp->db_ = std::move(*db);
  if (kit::Error err = cp->Setup()) {
    cp->Stop();
    return fail(err);
  }
  return cp;
}

kit::Error Checkpointer::Setup() {
  {
    std::lock_guard<std::mutex> lock(db_mu_);
    if (kit::Error err = SetupConnection()) return err;
  }
  kit::Result<std::shared_ptr<const file::StateIdentifier>> id = file::NewStateIdentifier(opts_.config.StateIdentifier);
  if (!id) return id.error();
  identifier_ = *id;
  if (!opts_.config.DisableMigrate) {
    std::string old_dir = opts_.config.Path.empty()
                              ? filepath::Join(filepath::kHostFlavor, {opts_.data_dir, "registry", "oldagent"})
                              : filepath::Join(filepath::kHostFlavor, {opts_.config.Path, "oldagent"});
    if (kit::Error err = MigrateOldagentCheckpoint(old_dir)) {
      return kit::Errorf("migrate oldagent checkpoint fail: {}", err);
    }
  }
  return {};
}

kit::Error Checkpointer::SetupConnection() {
  // Write-ahead logging, and a sync only at checkpoints of the log: a
  // crash of the process loses nothing committed, a power cut at most the
  // last commits.
  kit::Result<Stmt> mode = db_->Prepare("PRAGMA journal_mode=WAL;");
  if (!mode) return mode.error();
  kit::Result<bool> row = mode->Step();
  if (!row) return row.error();
  std::optional<std::string_view> got = *row ? mode->ColumnText(0) : std::nullopt;
  if (!got || *got != "wal") {
    return kit::Errorf("set journal mode WAL fail: journal mode is {}", got ? *got : "unknown");
  }
  mode->Reset();
  if (kit::Error err = db_->ExecOnce("PRAGMA synchronous=NORMAL;")) return err;
  if (kit::Error err = db_->ExecOnce(fmt::format("PRAGMA cache_size=-{};", opts_.cache_kib))) return err;
  if (kit::Error err = CreateTable()) return err;
  if (kit::Error err = CreateJournalTable()) return err;
  if (kit::Error err = Prepare()) return err;
  return {};
}

kit::Result<bool> Checkpointer::TableExists(std::string_view table) {
  kit::Result<Stmt> q = db_->Prepare("SELECT name FROM sqlite_master WHERE type='table' AND name=?;");
  if (!q) return kit::Errorf("query table `{}` fail: {}", table, q.error().Message());
  (void)q->Bind(1, table);
  kit::Result<bool> present = q->Step();
  if (!present) return kit::Errorf("query table `{}` fail: {}", table, present.error().Message());
  return *present;
}

kit::Error Checkpointer::CreateTable() {
  kit::Result<bool> present = TableExists(kLogTable);
  if (!present) return present.error();
  if (*present) {
    logger_.Debugf("table `{}` already exists", kLogTable);
    return CheckColumn();
  }
  logger_.Infof("table `{}` not exists, starting create table...", kLogTable);
  if (kit::Error err = db_->ExecOnce(CreateLogTableSql())) {
    logger_.Errorf("create table `{}` fail: {}", kLogTable, err);
    return err;
  }
  logger_.Infof("create table `{}` successfully", kLogTable);
  return {};
}

kit::Error Checkpointer::CreateJournalTable() {
  kit::Result<bool> present = TableExists(kJournalTable);
  if (!present) return present.error();
  if (*present) {
    logger_.Debugf("table `{}` already exists", kJournalTable);
    return {};
  }
  logger_.Infof("table `{}` not exists, starting create table...", kJournalTable);
  if (kit::Error err = db_->ExecOnce(CreateJournalTableSql())) {
    return kit::Errorf("create table `{}` fail: {}", kJournalTable, err.Message());
  }
  logger_.Infof("create table `{}` successfully", kJournalTable);
  return {};
}

kit::Error Checkpointer::CheckColumn() {
  constexpr std::string_view kColumn = "deleted";
  kit::Result<Stmt> q = db_->Prepare(Sql("PRAGMA table_info({})", kLogTable));
  if (!q) return kit::Errorf("pragma table `{}` fail: {}", kLogTable, q.error().Message());
  bool found = false;
  for (;;) {
    kit::Result<bool> row = q->Step();
    if (!row) {
      logger_.Errorf("scan table `{}` fail: {}", kLogTable, row.error());
      return row.error();
    }
    if (!*row) break;
    // Columns: cid, name, type, notnull, dflt_value, pk.
    if (q->ColumnText(1) == kColumn) found = true;
  }
  q->Reset();
  if (found) {
    logger_.Debugf("column `{}` already exists", kColumn);
    return {};
  }
  logger_.Infof("column `{}` not exists, starting add column...", kColumn);
  if (kit::Error err = db_->ExecOnce(Sql("ALTER TABLE {} ADD COLUMN deleted INTEGER DEFAULT 0 NOT NULL;", kLogTable))) {
    logger_.Errorf("add column `{}` fail: {}", kColumn, err);
    return err;
  }
  logger_.Infof("add column `{}` successfully", kColumn);
  return {};
}

kit::Error Checkpointer::Prepare() {
  struct {
    Stmt* stmt;
    std::string sql;
  } all[] = {
      {&begin_, "BEGIN;"},
      {&commit_, "COMMIT;"},
      {&rollback_, "ROLLBACK;"},
      {&upsert_, Sql("INSERT INTO {} (key, value, create_time, modify_time) VALUES (?, ?, ?, ?) ON CONFLICT(key) "
                     "DO UPDATE SET value = excluded.value, modify_time = excluded.modify_time, deleted = 0;",
                     kLogTable)},
      {&select_, Sql("SELECT key, value FROM {} where deleted != 1;", kLogTable)},
      {&select_key_, Sql("SELECT value FROM {} where key = ? AND deleted != 1;", kLogTable)},
      {&clean_live_, Sql("DELETE FROM {} WHERE modify_time < ? AND deleted = 0;", kLogTable)},
      {&clean_deleted_, Sql("DELETE FROM {} WHERE modify_time < ? AND deleted = 1;", kLogTable)},
      {&count_live_, Sql("SELECT COUNT(*) FROM {} where deleted != 1;", kLogTable)},
      {&clean_limited_, Sql("DELETE FROM {} WHERE modify_time < ?;", kLogTable)},
      {&clean_journal_, Sql("DELETE FROM {} WHERE modify_time < ?;", kJournalTable)},
  };
  for (auto& s : all) {
    kit::Result<Stmt> st = db_->Prepare(s.sql);
    if (!st) return kit::Errorf("prepare statement {} fail: {}", s.sql, st.error());
    *s.stmt = std::move(*st);
  }
  return {};
}

void Checkpointer::Start() {
  logger_.Infof("starting default checkpointer...");
  flusher_ = kit::Go("checkpointer/flusher", [this] { Run(); });
  logger_.Infof("default checkpointer started");
}

void Checkpointer::Stop() {
  std::call_once(stop_once_, [this] {
    logger_.Infof("stopping default checkpointer...");
    done_.Close();
    if (flusher_) flusher_.Join();
    if (db_) {
      std::lock_guard<std::mutex> lock(db_mu_);
      CloseStatements();
      if (kit::Error err = db_->Close()) logger_.Errorf("stop default checkpointer fail: {}", err);
    }
    logger_.Infof("default checkpointer stopped");
  });
}

void Checkpointer::CloseStatements() {
  for (Stmt* s : {&begin_, &commit_, &rollback_, &upsert_, &select_, &select_key_, &clean_live_, &clean_deleted_,
                  &count_live_, &clean_limited_, &clean_journal_}) {
    *s = Stmt();
  }
}

namespace {

// What a pending state keeps until its flush, packed: all but the path
// opened, which is never stored, so that a pending state of every file
// acknowledged within a commit period holds no copy of it (and a committed
// state answered from memory reads as one from its row). The file's
// information stays shared, for the duplicate check's report.
file::PackedState PendingCopy(const file::State& st) {
  file::State p = st;
  p.ReadPath.clear();
  return file::PackedState(std::move(p));
}

// Stores `st` in place of a pending state of the same file, in the room the
// pending one already has: a file read slowly is committed again and again,
// and this makes no copy of the State and allocates nothing.
void Repack(file::PackedState& pending, const file::State& st) {
  pending.Assign(st);
  pending.ClearReadPath();
}

// A state to write, from either kind of map.
const file::State& AsState(const file::State& s) { return s; }
file::State AsState(const file::PackedState& s) { return s.Unpack(); }

}  // namespace

kit::Error Checkpointer::Commit(const StateMap& states) {
  std::lock_guard<std::mutex> lock(pending_mu_);
  if (opts_.config.DuplicateCheck) {
    CommitMemoryWithCheck(states);
  } else {
    for (const auto& [key, st] : states) {
      auto it = pending_.find(key);
      if (it == pending_.end()) {
        pending_.emplace(key, PendingCopy(st));
      } else {
        Repack(it->second, st);
      }
    }
  }
  return {};
}

void Checkpointer::CommitMemoryWithCheck(const StateMap& states) {
  for (const auto& [key, n] : states) {
    auto it = pending_.find(key);
    if (it == pending_.end()) {
      pending_.emplace(key, PendingCopy(n));
      continue;
    }
    const file::PackedState& o = it->second;
    if (n.CheckSum == o.CheckSum() && n.Len == o.Len()) {
      bool unfinished = !n.Finished && !o.Finished();
      if (n.Offset <= o.Offset() && !n.IsTruncate && (n.Offset < o.Offset() || unfinished)) {
        metric::CheckpointStateOffsetAbnormal.Add(1);
        logger_.Errorf("[Offset]find abnormal file state: {}, old file state is: {}", n.String(), o.String());
      }
      if (n.PackageSeq < o.PackageSeq() || (n.PackageSeq == o.PackageSeq() && unfinished)) {
        metric::CheckpointStatePackageSeqAbnormal.Add(1);
        logger_.Errorf("[PackageSeq]find abnormal file state: {}, old file state is: {}", n.String(), o.String());
      }
    }
    Repack(it->second, n);
  }
}

size_t Checkpointer::PendingCount() const {
  std::lock_guard<std::mutex> lock(pending_mu_);
  return pending_.size();
}

kit::Result<StateMap> Checkpointer::Committed(const std::vector<std::string>& ids) {
  // The read waits on the disk: off the pool on a pooled task.
  return kit::Blocking([&]() -> kit::Result<StateMap> {
    // A flush in progress has taken its states from the pending map and not
    // stored them yet.
    std::lock_guard<std::mutex> flush_lock(flush_mu_);
    StateMap out;
    std::vector<const std::string*> stored;
    {
      std::lock_guard<std::mutex> lock(pending_mu_);
      for (const std::string& id : ids) {
        if (auto it = pending_.find(id); it != pending_.end()) {
          out.insert_or_assign(id, it->second.Unpack());
        } else {
          stored.push_back(&id);
        }
      }
    }
    std::lock_guard<std::mutex> lock(db_mu_);
    if (db_->closed()) return kit::Error::New("sql: database is closed");
    for (const std::string* id : stored) {
      select_key_.ClearBindings();
      kit::Error err = select_key_.Bind(1, *id);
      kit::Result<bool> row = false;
      if (!err) row = select_key_.Step();
      if (!err && !row.ok()) err = row.error();
      if (!err && *row) {
        std::optional<std::string_view> value = select_key_.ColumnText(0);
        file::State st;
        if (value && file::DecodeStateJSON(*value, &st).ok()) out.insert_or_assign(*id, std::move(st));
      }
      select_key_.Reset();
      if (err) logger_.Errorf("read file state: {} fail: {}", *id, err);
    }
    return out;
  });
}

kit::Error Checkpointer::Flush() {
  // The write waits on the disk: off the pool on a pooled task.
  return kit::Blocking([this]() -> kit::Error {
    std::lock_guard<std::mutex> flush_lock(flush_mu_);
    PendingMap batch;
    {
      // Take the pending states and write them without the lock, so that
      // acknowledgers do not wait for the disk.
      std::lock_guard<std::mutex> lock(pending_mu_);
      batch.swap(pending_);
    }
    kit::Error err = WriteRows(batch, /*durable=*/false);
    if (!err) return {};
    std::lock_guard<std::mutex> lock(pending_mu_);
    // States committed meanwhile are newer than those of the failed write.
    for (auto& [key, st] : batch) pending_.try_emplace(key, std::move(st));
    return kit::Errorf("write {} file states fail, keep them for the next flush: {}", batch.size(), err);
  });
}

namespace {

// Whether SQLite refuses a write for the row itself (a damaged page on its
// way, a constraint, a value too big), so that other rows may still go in;
// any other failure (a full disk, an I/O error, a lock) fails them all.
bool RowOwnFailure(const kit::Error& err) {
  switch (err.Kind()) {
    case SQLITE_CORRUPT:
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
      return true;
    default:
      return false;
  }
}

}  // namespace

kit::Error Checkpointer::CommitDB(const StateMap& states, bool durable) { return WriteRows(states, durable); }

template <class Map>
kit::Error Checkpointer::WriteRows(const Map& states, bool durable) {
  std::lock_guard<std::mutex> lock(db_mu_);
  if (db_->closed()) return kit::Error::New("sql: database is closed");
  std::string now = DBTimeText(typeconv::Time::FromSys(clock_.WallNow()));
  // The rows this write skips: a damaged page fails the same rows at every
  // flush, so they make one line, and only now and then.
  struct Skipped {
    const logp::CountLogger& log;
    int64_t rows = 0;
    std::string first;
    void Add(std::string why) {
      if (rows++ == 0) first = std::move(why);
    }
    ~Skipped() {
      if (rows == 1) log.Errorf(first);
      if (rows > 1) log.Errorf("{} (and {} more rows of this write, skipped)", first, rows - 1);
    }
  } skipped{row_fail_log_, 0, {}};
  items_.clear();
  for (const auto& [key, stored] : states) {
    const file::State& st = AsState(stored);
    kit::Result<std::string> js = file::EncodeStateJSON(st);
    if (!js) {
      metric::CheckpointMarshalFileStateFail.Add(1);
      skipped.Add(fmt::format("marshal file state: {} fail: {}", st.String(), js.error()));
      continue;
    }
    items_.push_back(Item{&key, std::move(*js)});
  }
  struct Clear {
    std::vector<Item>& items;
    Stmt& upsert;
    ~Clear() {
      upsert.ClearBindings();  // it held the items' texts without a copy
      items.clear();
    }
  } clear{items_, upsert_};

  if (durable) {
    // This write must reach the disk before anything that depends on it.
    if (kit::Error err = db_->ExecOnce("PRAGMA synchronous=FULL;")) return err;
  }
  struct RestoreSync {
    DB* db;
    bool on;
    ~RestoreSync() {
      if (on) (void)db->ExecOnce("PRAGMA synchronous=NORMAL;");
    }
  } restore{db_.get(), durable};

  // Ranges of items_ still to write, each in a transaction of its own; a
  // range is split where a skipped row took its transaction down.
  std::vector<char> failed(items_.size(), 0);
  std::vector<std::pair<size_t, size_t>> ranges{{0, items_.size()}};
  constexpr int kMaxCommitSkips = 8;
  int commit_skips = 0;
  while (!ranges.empty()) {
    auto [from, to] = ranges.back();
    ranges.pop_back();
    if (kit::Error err = begin_.Exec()) return err;
    std::optional<size_t> lost_at;
    for (size_t i = from; i < to; ++i) {
      if (failed[i] != 0) continue;
      const Item& it = items_[i];
      // The texts outlive the statement's run: bound without a copy.
      (void)upsert_.BindStatic(1, *it.key);
      (void)upsert_.BindStatic(2, it.value);
      (void)upsert_.BindStatic(3, now);
      (void)upsert_.BindStatic(4, now);
      kit::Error err = upsert_.Exec();
      if (!err) continue;
      metric::CheckpointInsertFileStateFail.Add(1);
      skipped.Add(fmt::format("insert file state: {{Key:{} Value:{} CreateTime:{} ModifyTime:{}}} fail: {}", *it.key,
                              it.value, now, now, err));
      if (!RowOwnFailure(err)) {
        // Every other row would fail the same way: the whole write is
        // given up, and its states stay pending.
        if (!db_->AutoCommit()) (void)rollback_.Exec();
        return err;
      }
      failed[i] = 1;
      if (db_->AutoCommit()) {
        lost_at = i;
        break;
      }
    }
    if (lost_at) {
      // SQLite rolled the transaction back by itself: the rows of the range
      // before the skipped one are written again, then the rest.
      if (*lost_at + 1 < to) ranges.emplace_back(*lost_at + 1, to);
      if (from < *lost_at) ranges.emplace_back(from, *lost_at);
      continue;
    }
    if (kit::Error err = commit_.Exec()) {
      if (!db_->AutoCommit()) (void)rollback_.Exec();
      if (!RowOwnFailure(err)) return err;
      // A row of the range damaged the transaction without failing its
      // own statement: the range is written in halves, down to that row.
      std::vector<size_t> left;
      for (size_t i = from; i < to && left.size() < 2; ++i) {
        if (failed[i] == 0) left.push_back(i);
      }
      // Each such row costs about two writes of the range; past a few of
      // them the damage is not of single rows, and the write is given up.
      if (left.empty() || commit_skips == kMaxCommitSkips) return err;
      if (left.size() == 1) {
        ++commit_skips;
        failed[left[0]] = 1;
        metric::CheckpointInsertFileStateFail.Add(1);
        skipped.Add(fmt::format("commit file state: {} fail: {}", *items_[left[0]].key, err));
        continue;
      }
      size_t mid = from + (to - from) / 2;
      ranges.emplace_back(mid, to);
      ranges.emplace_back(from, mid);
    }
  }
  return {};
}

kit::Error Checkpointer::Load(const std::function<void(file::State)>& fn) {
  std::unordered_map<std::string, file::State> kept;
  // Keys whose value did not decode: a second read past damaged pages
  // must neither hand them on nor count them again.
  std::unordered_set<std::string> undecodable;
  auto take = [&](std::optional<std::string_view> key, std::optional<std::string_view> value) {
    if (!key || !value) {
      metric::CheckpointRowsScanFail.Add(1);
      logger_.Errorf("rows scan fail: {}", !key ? "key is NULL" : "value is NULL");
      return;
    }
    if (kept.count(std::string(*key)) != 0 || undecodable.count(std::string(*key)) != 0) return;
    file::State st;
    if (kit::Error err = file::DecodeStateJSON(*value, &st)) {
      metric::CheckpointUnmarshalFileStateFail.Add(1);
      logger_.Errorf("unmarshal file state: {} fail: {}", *value, err);
      undecodable.emplace(*key);
      return;
    }
    kept.emplace(std::string(*key), std::move(st));
  };
  {
    std::lock_guard<std::mutex> lock(db_mu_);
    if (db_->closed()) return kit::Error::New("sql: database is closed");
    kit::Error read_err;
    for (;;) {
      kit::Result<bool> row = select_.Step();
      if (!row) {
        read_err = row.error();
        break;
      }
      if (!*row) break;
      take(select_.ColumnText(0), select_.ColumnText(1));
    }
    select_.Reset();
    if (read_err) {
      // A damaged page ends the plain scan; the rows beyond it are still
      // there. Not starting is no answer: the next start meets the same page.
      metric::CheckpointRowsScanFail.Add(1);
      logger_.Errorf("rows scan fail: {}", read_err);
    } else if (kit::Error err = ReadKeyIndex()) {
      // Every row read, but the writes of the keys on a damaged page of the
      // key index would fail at every flush.
      read_err = err;
      metric::CheckpointRowsScanFail.Add(1);
      logger_.Errorf("read the key index of table `{}` fail: {}", kLogTable, err);
    }
    if (read_err) {
      std::unique_ptr<StoreCopy> copy = StartRebuild();
      LoadPastDamage(take, copy.get());
      if (copy) PutRebuildInPlace(std::move(copy));
    }
  }
  const std::string& name = opts_.config.StateIdentifier;
  for (auto& [key, st] : kept) {
    if (st.StateIdentifier != name) {
      auto [id, id_name] = identifier_->GenerateID(st);
      if (id != key && kept.count(id) != 0) continue;  // the state stored under that id wins
      st.Id = std::move(id);
      st.StateIdentifier = std::move(id_name);
    }
    st.Finished = true;
    st.TTL = opts_.config.CleanInactive;
    fn(st);
  }
  return {};
}

kit::Error Checkpointer::ReadKeyIndex() {
  kit::Result<Stmt> index = db_->Prepare(Sql("SELECT rowid FROM {0} INDEXED BY sqlite_autoindex_{0}_1;", kLogTable));
  if (!index) return {};  // a table of another writer's making, without it
  for (;;) {
    kit::Result<bool> r = index->Step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

void Checkpointer::LoadPastDamage(const RowSink& take, StoreCopy* copy) {
  // Rows are read in rowid order; where a read fails, the next readable
  // rowid is searched for by seeking (a seek descends the tree's interior
  // pages and fails only where it lands on a damaged page), and the walk
  // goes on from there. Then the key index names every row it knows, and
  // each one the walk did not reach is read on its own: that finds rows
  // beside the damage which the search jumped over.
  auto prepare = [&](std::string_view sql) -> std::optional<Stmt> {
    kit::Result<Stmt> st = db_->Prepare(sql);
    if (!st) {
      logger_.Errorf("prepare statement {} fail: {}", sql, st.error());
      return std::nullopt;
    }
    return std::move(*st);
  };
  constexpr std::string_view kColumns = "rowid, key, value, deleted, create_time, modify_time";
  std::optional<Stmt> walk =
      prepare(fmt::format("SELECT {} FROM {} WHERE rowid >= ? ORDER BY rowid;", kColumns, kLogTable));
  std::optional<Stmt> seek =
      prepare(fmt::format("SELECT {} FROM {} WHERE rowid >= ? ORDER BY rowid LIMIT 1;", kColumns, kLogTable));
  std::optional<Stmt> index = prepare(Sql("SELECT rowid FROM {0} INDEXED BY sqlite_autoindex_{0}_1;", kLogTable));
  std::optional<Stmt> one = prepare(fmt::format("SELECT {} FROM {} WHERE rowid = ?;", kColumns, kLogTable));
  if (!walk || !seek || !one) return;

  std::unordered_set<int64_t> reached;
  uint64_t failed_reads = 0;
  kit::Error first_err;
  auto note_failure = [&](const kit::Error& err) {
    ++failed_reads;
    metric::CheckpointRowsScanFail.Add(1);
    if (!first_err) first_err = err;
  };
  // Reads the statement's current row: rowid, key, value, deleted,
  // create_time, modify_time.
  auto row_of = [&](Stmt& st) {
    if (!reached.insert(st.ColumnInt(0)).second) return;
    if (copy != nullptr) {
      copy->AddLog(st.ColumnText(1), st.ColumnText(2), st.ColumnText(4), st.ColumnText(5), st.ColumnInt(3));
    }
    if (st.ColumnInt(3) != 1) take(st.ColumnText(1), st.ColumnText(2));
  };
  // Whether the first row at or after `at` (if any) can be read.
  auto readable_from = [&](int64_t at) {
    (void)seek->Bind(1, at);
    kit::Result<bool> r = seek->Step();
    seek->Reset();
    return r.ok();
  };
  // The smallest rowid above `bad` from which a seek reads, given that one
  // at `bad` does not; none when every seek up to the largest rowid fails.
  auto next_readable = [&](int64_t bad) -> std::optional<int64_t> {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t good = 0;
    for (int64_t step = 1;; step = step > kMax / 2 ? kMax : step * 2) {
      if (bad > kMax - step) {
        if (bad == kMax || !readable_from(kMax)) return std::nullopt;
        good = kMax;
        break;
      }
      if (readable_from(bad + step)) {
        good = bad + step;
        break;
      }
      bad += step;
    }
    while (good - bad > 1) {
      int64_t mid = bad + (good - bad) / 2;
      if (readable_from(mid)) {
        good = mid;
      } else {
        bad = mid;
      }
    }
    return good;
  };

  int64_t from = std::numeric_limits<int64_t>::min();
  for (;;) {
    (void)walk->Bind(1, from);
    std::optional<int64_t> last;
    kit::Error err;
    for (;;) {
      kit::Result<bool> r = walk->Step();
      if (!r) {
        err = r.error();
        break;
      }
      if (!*r) break;
      last = walk->ColumnInt(0);
      row_of(*walk);
    }
    walk->Reset();
    if (!err) break;
    note_failure(err);
    // The damage lies after the last row read, or at `from` itself.
    std::optional<int64_t> next = next_readable(last ? *last : from);
    if (!next) break;
    from = *next;
  }

  if (index) {
    std::vector<int64_t> missed;
    for (;;) {
      kit::Result<bool> r = index->Step();
      if (!r) {
        note_failure(r.error());
        break;
      }
      if (!*r) break;
      if (reached.count(index->ColumnInt(0)) == 0) missed.push_back(index->ColumnInt(0));
    }
    index->Reset();
    for (int64_t rowid : missed) {
      (void)one->Bind(1, rowid);
      kit::Result<bool> r = one->Step();
      if (!r) {
        note_failure(r.error());
      } else if (*r) {
        row_of(*one);
      }
      one->Reset();
    }
  }
  logger_.Errorf("load table `{}` past damaged pages: {} rows read, {} reads failed, first failure: {}", kLogTable,
                 reached.size(), failed_reads, first_err);
}

kit::Error Checkpointer::CleanBefore(Stmt& stmt, kit::Duration age) {
  typeconv::Time bound = typeconv::Time::FromSys(clock_.WallNow()).Add(-age);
  (void)stmt.Bind(1, DBTimeText(bound));
  return stmt.Exec();
}

kit::Error Checkpointer::Clean() {
  const common::Checkpointer& c = opts_.config;
  std::lock_guard<std::mutex> lock(db_mu_);
  if (db_->closed()) return kit::Error::New("sql: database is closed");
  if (kit::Error err = CleanBefore(clean_live_, c.CleanInactive)) return err;
  if (kit::Error err = CleanBefore(clean_deleted_, c.CleanDeletedInactive)) return err;

  kit::Result<bool> row = count_live_.Step();
  if (!row) {
    count_live_.Reset();
    return row.error();
  }
  int64_t count = *row ? count_live_.ColumnInt(0) : 0;
  count_live_.Reset();
  int64_t limit = opts_.limit_threshold ? opts_.limit_threshold() : c.LimitThreshold;
  if (count > limit) {
    logger_.Errorf("checkpoint exceed limit: {} > {}", count, limit);
    if (c.CleanWhenLimited) {
      // Live rows count against the limit, so they are what must go: every
      // row, live or marked deleted, that no flush rewrote for the period.
      if (kit::Error err = CleanBefore(clean_limited_, c.CleanLimitedInactive)) return err;
      logger_.Infof("checkpoint clean {} rows not modified for {}", db_->Changes(),
                    kit::FormatDuration(c.CleanLimitedInactive));
    }
  }
  return CleanBefore(clean_journal_, c.CleanInactive);
}

void Checkpointer::NoteFlusherRun() {
  std::lock_guard<std::mutex> lock(runs_mu_);
  ++flusher_runs_;
  runs_cv_.notify_all();
}

uint64_t Checkpointer::FlusherRuns() const {
  std::lock_guard<std::mutex> lock(runs_mu_);
  return flusher_runs_;
}

bool Checkpointer::AwaitFlusherRuns(uint64_t n, kit::Duration timeout) const {
  std::unique_lock<std::mutex> lock(runs_mu_);
  return runs_cv_.wait_for(lock, timeout, [&] { return flusher_runs_ >= n; });
}

void Checkpointer::Run() {
  const common::Checkpointer& c = opts_.config;
  logger_.Infof("checkpointer clean_frequency is: {}", kit::FormatDuration(c.CleanFrequency));
  kit::Ticker clean = kit::NewTicker(c.CleanFrequency, clock_);
  logger_.Infof("checkpointer commit_frequency is: {}", kit::FormatDuration(c.CommitFrequency));
  kit::Ticker commit = kit::NewTicker(c.CommitFrequency, clock_);
  bool done = false;
  while (!done) {
    kit::Select(kit::RecvCase(done_, [&] { done = true; }),
                kit::RecvCase(commit.C(),
                              [&] {
                                if (kit::Error err = Flush()) {
                                  flush_fail_log_.Errorf("commit cached file states fail: {}", err);
                                }
                                NoteFlusherRun();
                              }),
                kit::RecvCase(clean.C(), [&] {
                  if (kit::Error err = Clean()) logger_.Errorf("clean inactive file states fail: {}", err);
                  NoteFlusherRun();
                }));
  }
  if (kit::Error err = Flush()) logger_.Errorf("commit cached file states fail: {}", err);
  clean.Stop();
  commit.Stop();
  NoteFlusherRun();
}

}  // namespace checkpointer
