// The rebuild of a damaged store: the fresh copy (StoreCopy) and its move
// into the damaged file's place.
//
// Files beside tessera.db while it runs:
//   tessera.db.rebuild-tmp   the copy being written; never used, removed by
//                            the next rebuild
//   tessera.db.rebuilt       the copy once it is whole on disk
//   tessera.db.damaged-<t>   the damaged store, with its -wal and -shm
//                            files when it had them
// The steps, each safe to be cut short by a kill: the copy is written and
// renamed to tessera.db.rebuilt; the damaged store is closed, which folds
// its write-ahead log back into it; its -wal and -shm files, then the store
// itself, are renamed aside; tessera.db.rebuilt is renamed to tessera.db.
// A start that finds tessera.db.rebuilt without tessera.db finishes the last
// step (ResumeRebuild); one that finds both drops the copy and meets the
// damage again.
#include "checkpointer/rebuild.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "basis/file/safe_file_rotate.h"
#include "basis/filepath/filepath.h"
#include "checkpointer/checkpointer.h"
#include "checkpointer/schema.h"
#include "platform/osenv/error.h"

namespace checkpointer {

namespace {

constexpr std::string_view kTempSuffix = ".rebuild-tmp";
constexpr std::string_view kReadySuffix = ".rebuilt";
constexpr std::string_view kDamagedInfix = ".damaged-";

// "20240506T100000Z": a time in a file name.
std::string FileStamp(kit::WallTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

bool Missing(const kit::Error& err) { return osenv::ErrnoOf(err) == ENOENT; }

}  // namespace

StoreCopy::~StoreCopy() {
  log_ = Stmt();
  journal_ = Stmt();
}

kit::Result<std::unique_ptr<StoreCopy>> StoreCopy::Create(osenv::Env& env, const std::string& path,
                                                          const std::string& vfs) {
  for (const std::string& p : {path, path + "-journal"}) {
    if (kit::Error err = env.RemoveFile(p); err && !Missing(err)) return err;
  }
  kit::Result<std::unique_ptr<DB>> db = DB::Open(DatabaseURI(filepath::kHostFlavor, path), vfs, kBusyTimeoutMs);
  if (!db) return db.error();
  std::unique_ptr<StoreCopy> copy(new StoreCopy(path, std::move(*db)));
  DB& d = *copy->db_;
  // A rollback journal: the copy is one file, whole once its commit returns.
  for (const std::string& sql : {std::string("PRAGMA journal_mode=DELETE;"), std::string("PRAGMA synchronous=FULL;"),
                                 std::string("BEGIN;"), CreateLogTableSql(), CreateJournalTableSql()}) {
    if (kit::Error err = d.ExecOnce(sql)) return err;
  }
  kit::Result<Stmt> log = d.Prepare(Sql(
      "INSERT OR IGNORE INTO {} (key, value, create_time, modify_time, deleted) VALUES (?, ?, ?, ?, ?);", kLogTable));
  if (!log) return log.error();
  kit::Result<Stmt> journal = d.Prepare(
      Sql("INSERT OR IGNORE INTO {} (key, cursor, create_time, modify_time) VALUES (?, ?, ?, ?);", kJournalTable));
  if (!journal) return journal.error();
  copy->log_ = std::move(*log);
  copy->journal_ = std::move(*journal);
  return copy;
}

void StoreCopy::Skip(kit::Error why) {
  ++skipped_;
  if (!first_skip_) first_skip_ = std::move(why);
}

void StoreCopy::Add(Stmt& insert, int64_t* added, std::initializer_list<std::optional<std::string_view>> texts,
                    std::optional<int64_t> last) {
  int i = 0;
  for (const std::optional<std::string_view>& t : texts) {
    ++i;
    if (!t) return Skip(kit::Errorf("column {} of a row is NULL", i));
    (void)insert.Bind(i, *t);
  }
  if (last) (void)insert.Bind(i + 1, *last);
  kit::Error err = insert.Exec();
  if (err) {
    if (!write_error_) write_error_ = std::move(err);
    return;
  }
  if (db_->Changes() == 0) return Skip(kit::Errorf("key {} read twice", texts.begin()->value_or("")));
  ++*added;
}

void StoreCopy::AddLog(std::optional<std::string_view> key, std::optional<std::string_view> value,
                       std::optional<std::string_view> create_time, std::optional<std::string_view> modify_time,
                       int64_t deleted) {
  Add(log_, &log_rows_, {key, value, create_time, modify_time}, deleted);
}

void StoreCopy::AddJournal(std::optional<std::string_view> key, std::optional<std::string_view> cursor,
                           std::optional<std::string_view> create_time, std::optional<std::string_view> modify_time) {
  Add(journal_, &journal_rows_, {key, cursor, create_time, modify_time}, std::nullopt);
}

kit::Error StoreCopy::Finish() {
  log_ = Stmt();
  journal_ = Stmt();
  if (kit::Error err = db_->ExecOnce("COMMIT;")) return err;
  return db_->Close();
}

std::unique_ptr<StoreCopy> Checkpointer::StartRebuild() {
  const std::string temp = path_ + std::string(kTempSuffix);
  kit::Result<std::unique_ptr<StoreCopy>> copy = StoreCopy::Create(*opts_.env, temp, opts_.vfs);
  if (!copy) {
    logger_.Errorf("rebuild damaged checkpoint store {} fail: create {}: {}; it stays in use as it is", path_, temp,
                   copy.error());
    (void)opts_.env->RemoveFile(temp);
    return nullptr;
  }
  return std::move(*copy);
}

void Checkpointer::PutRebuildInPlace(std::unique_ptr<StoreCopy> copy) {
  osenv::Env& env = *opts_.env;
  const std::string temp = copy->path();
  const std::string ready = path_ + std::string(kReadySuffix);
  auto give_up = [&](std::string_view step, const kit::Error& err) {
    logger_.Errorf("rebuild damaged checkpoint store {} fail: {}: {}; it stays in use as it is", path_, step, err);
  };
  // Back to the damaged store after a failed step that closed it.
  auto reopen = [&]() -> kit::Error {
    kit::Result<std::unique_ptr<DB>> db =
        DB::Open(DatabaseURI(filepath::kHostFlavor, path_), opts_.vfs, kBusyTimeoutMs);
    if (!db) return db.error();
    db_ = std::move(*db);
    if (kit::Error err = SetupConnection()) {
      CloseStatements();
      (void)db_->Close();
      return err;
    }
    return {};
  };
  auto reopen_or_log = [&] {
    if (kit::Error err = reopen()) {
      logger_.Errorf("open checkpoint store {} again fail: {}; no position is written until the agent restarts", path_,
                     err);
    }
  };

  // The journal cursors that can be read go along.
  if (kit::Result<Stmt> q = db_->Prepare(Sql("SELECT key, cursor, create_time, modify_time FROM {};", kJournalTable))) {
    for (;;) {
      kit::Result<bool> row = q->Step();
      if (!row) {
        logger_.Errorf("read table `{}` of a damaged store fail: {}", kJournalTable, row.error());
        break;
      }
      if (!*row) break;
      copy->AddJournal(q->ColumnText(0), q->ColumnText(1), q->ColumnText(2), q->ColumnText(3));
    }
  }
  const int64_t rows = copy->log_rows();
  const int64_t skipped = copy->skipped();
  const kit::Error first_skip = copy->first_skip();
  kit::Error written = copy->write_error();
  if (!written) written = copy->Finish();
  if (kit::Error err = written) {
    copy.reset();
    (void)env.RemoveFile(temp);
    return give_up("write " + temp, err);
  }
  copy.reset();
  if (kit::Error err = env.Rename(temp, ready)) {
    (void)env.RemoveFile(temp);
    return give_up("rename " + temp, err);
  }

  // Closing the last connection folds the write-ahead log into the file,
  // so that the file alone holds the damaged store.
  CloseStatements();
  (void)db_->ExecOnce("PRAGMA wal_checkpoint(TRUNCATE);");
  if (kit::Error err = db_->Close()) {
    (void)env.RemoveFile(ready);
    if (kit::Error again = SetupConnection()) logger_.Errorf("prepare checkpoint statements fail: {}", again);
    return give_up("close", err);
  }
  const std::string wal = path_ + "-wal";
  if (kit::Result<osenv::FileInfo> st = env.Stat(wal); st && st->size > 0) {
    // Never leave the store beside a log that is not its own: keep the
    // damaged one.
    (void)env.RemoveFile(ready);
    reopen_or_log();
    return give_up("close", kit::Errorf("{} was not folded back into the store", wal));
  }

  std::string aside = path_ + std::string(kDamagedInfix) + FileStamp(clock_.WallNow());
  for (int n = 2; env.Stat(aside).ok() && n < 100; ++n) {
    aside = path_ + std::string(kDamagedInfix) + FileStamp(clock_.WallNow()) + "-" + std::to_string(n);
  }
  kit::Error moved;
  for (std::string_view suffix : {"-wal", "-shm"}) {
    const std::string from = path_ + std::string(suffix);
    if (!env.Stat(from).ok()) continue;
    if ((moved = env.Rename(from, aside + std::string(suffix)))) break;
  }
  if (!moved) moved = env.Rename(path_, aside);
  if (moved) {
    (void)env.RemoveFile(ready);
    reopen_or_log();
    return give_up("move it aside", moved);
  }
  if (kit::Error err = basisfile::SafeFileRotate(env, path_, ready)) {
    if (env.Stat(ready).ok()) {
      // The fresh store did not take the place: the damaged one goes back.
      if (kit::Error back = env.Rename(aside, path_)) {
        logger_.Errorf("move damaged checkpoint store {} back fail: {}; the next start puts {} in its place", aside,
                       back, ready);
        return;
      }
      (void)env.RemoveFile(ready);
      reopen_or_log();
      return give_up("put " + ready + " in its place", err);
    }
    // In place; only the flush of the directory failed.
    logger_.Errorf("put rebuilt checkpoint store {} in place: {}", ready, err);
  }
  if (kit::Error err = reopen()) {
    logger_.Errorf("open checkpoint store {} again fail: {}; no position is written until the agent restarts", path_,
                   err);
    return;
  }
  if (skipped > 0) {
    logger_.Errorf("rebuild checkpoint store: {} rows read were left out, first: {}", skipped, first_skip);
  }
  logger_.Warnf(
      "rebuilt checkpoint store {} from the {} rows read past damaged pages; the damaged store is kept for "
      "inspection as {}",
      path_, rows, aside);
}

kit::Error Checkpointer::ResumeRebuild() {
  osenv::Env& env = *opts_.env;
  const std::string ready = path_ + std::string(kReadySuffix);
  if (!env.Stat(ready).ok()) return {};
  kit::Result<osenv::FileInfo> st = env.Stat(path_);
  if (st || !Missing(st.error())) {
    // Cut short before the damaged store was moved aside: it is still in
    // place, and the load meets its damage and rebuilds it again.
    logger_.Infof("drop {}: a rebuild of {} was cut short before it took its place", ready, path_);
    if (kit::Error err = env.RemoveFile(ready); err && !Missing(err)) return err;
    return {};
  }
  if (kit::Error err = basisfile::SafeFileRotate(env, path_, ready)) {
    return kit::Errorf("put rebuilt checkpoint store {} in place fail: {}", ready, err);
  }
  logger_.Warnf("put rebuilt checkpoint store {} in place: a kill cut its rebuild short", path_);
  return {};
}

}  // namespace checkpointer
