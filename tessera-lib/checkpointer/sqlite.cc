/*
 * Wraps one SQLite connection and its prepared statements and turns SQLite's result codes into kit
 * errors. DB::Open makes the connection, and DB::Prepare hands out statements that carry its
 * pointer, so that a failed bind or step can fetch the message from there. A caller binds, steps
 * or executes, and resets before the next round. DatabaseURI turns a file path into the form that
 * Open takes.
 */
#include "checkpointer/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

namespace checkpointer {

namespace {

kit::Error SqliteError(sqlite3* db, int rc) {
  // The connection's message is the more precise one when it belongs to rc.
  const char* msg = db != nullptr && sqlite3_extended_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The low byte of an extended code is its primary code, so the kind can be compared with the
  // plain constants: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff gives 5 (SQLITE_BUSY).
  return kit::Error::WithKind(rc & 0xff, msg != nullptr ? msg : sqlite3_errstr(rc));
}

}  // namespace

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Stmt::Stmt(Stmt&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), db_(std::exchange(o.db_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

kit::Error Stmt::Fail(int rc) const { return SqliteError(db_, rc); }

kit::Error Stmt::Bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return rc == SQLITE_OK ? kit::Error() : Fail(rc);
}

kit::Error Stmt::BindStatic(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  return rc == SQLITE_OK ? kit::Error() : Fail(rc);
}

kit::Error Stmt::Bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  return rc == SQLITE_OK ? kit::Error() : Fail(rc);
}

kit::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The code is read back from the connection so that SqliteError finds it matching and uses the
  // connection's own message.
  return Fail(sqlite3_extended_errcode(db_));
}

kit::Error Stmt::Exec() {
  kit::Error err;
  for (;;) {
    kit::Result<bool> row = Step();
    if (!row) {
      err = row.error();
      break;
    }
    if (!*row) break;
  }
  // Reached after a failure too, so that the statement does not stay active and hold its locks.
  Reset();
  return err;
}

void Stmt::Reset() { sqlite3_reset(stmt_); }

void Stmt::ClearBindings() { sqlite3_clear_bindings(stmt_); }

std::optional<std::string_view> Stmt::ColumnText(int col) {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return std::nullopt;
  // The length is asked for after the text: sqlite3_column_text may convert the value, and the
  // count must be that of the UTF-8 form.
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

int64_t Stmt::ColumnInt(int col) { return sqlite3_column_int64(stmt_, col); }

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }

DB::~DB() {
  // Unlike sqlite3_close in Close, this accepts leftover statements and puts off the release until
  // the last one is finalized.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

kit::Result<std::unique_ptr<DB>> DB::Open(const std::string& uri, const std::string& vfs, int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  int rc = sqlite3_open_v2(uri.c_str(), &raw, flags, vfs.empty() ? nullptr : vfs.c_str());
  if (rc != SQLITE_OK) {
    // The message belongs to the connection, so it is read before the close. raw is null when
    // SQLite had no memory for the handle.
    kit::Error err = SqliteError(raw, rc);
    sqlite3_close_v2(raw);
    return err;
  }
  sqlite3_extended_result_codes(raw, 1);
  std::unique_ptr<DB> db(new DB(raw));
  rc = sqlite3_busy_timeout(raw, busy_timeout_ms);
  if (rc != SQLITE_OK) return SqliteError(raw, rc);
  return db;
}

kit::Result<Stmt> DB::Prepare(std::string_view sql) {
  if (db_ == nullptr) return kit::Error::New("sql: database is closed");
  sqlite3_stmt* s = nullptr;
  // With a null tail argument, text after the first statement is ignored. Empty or comment-only
  // SQL succeeds with a null handle, which gives a Stmt that tests false.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    if (s != nullptr) sqlite3_finalize(s);
    return SqliteError(db_, sqlite3_extended_errcode(db_));
  }
  return Stmt(s, db_);
}

kit::Error DB::ExecOnce(std::string_view sql) {
  kit::Result<Stmt> s = Prepare(sql);
  if (!s) return s.error();
  return s->Exec();
}

int64_t DB::Changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

bool DB::AutoCommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }

kit::Error DB::Close() {
  if (db_ == nullptr) return {};
  // Refuses with SQLITE_BUSY while statements exist, so db_ is cleared only after success.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return SqliteError(db_, rc);
  db_ = nullptr;
  return {};
}

std::string DatabaseURI(filepath::Flavor flavor, std::string_view path) {
  std::string p(path);
  if (flavor == filepath::Flavor::kWindows) {
    for (char& c : p) {
      if (c == '\\') c = '/';
    }
  }
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  std::string out = "file://";
  out.reserve(out.size() + p.size());
  for (unsigned char c : p) {
    // Unreserved characters, sub-delimiters, ':', '@' and '/' may stand as
    // they are in a URI path; everything else is escaped.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace checkpointer
