// A thin layer over SQLite's C API for the checkpoint store.
//
// Only prepared statements exist here: every value travels as a bound
// parameter, never inside SQL text. A DB is one connection; SQLite's shared
// cache is not used (with write-ahead logging it answers "locked" where the
// busy time-out does not wait), so concurrent users share the connection
// behind their own lock instead.
//
// Ownership: a Stmt belongs to the DB that prepared it and must be
// finalized (destroyed) before the DB is closed. The types have no locks:
// the owner of a DB keeps one mutex beside it and its statements, and holds
// it for every use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "basis/filepath/filepath.h"
#include "kit/errors.h"
#include "kit/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace checkpointer {

class DB;

// One prepared statement. Move-only; finalized on destruction.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters count from 1. The text is copied by SQLite.
  kit::Error Bind(int index, std::string_view text);
  kit::Error Bind(int index, int64_t value);
  // Binds without a copy: the text must stay valid and unchanged until the
  // statement is reset or bound anew.
  kit::Error BindStatic(int index, std::string_view text);

  // Runs one step: true when a row is ready, false when the statement is
  // done. The error carries SQLite's message.
  kit::Result<bool> Step();
  // Runs the statement to its end, ignoring any rows, then resets it (the
  // bindings stay).
  kit::Error Exec();
  // Makes the statement ready to run again; the bindings stay.
  void Reset();
  // Sets every parameter to NULL.
  void ClearBindings();

  // Columns count from 0. Text is nullopt for SQL NULL; the view is valid
  // until the next Step or Reset.
  std::optional<std::string_view> ColumnText(int col);
  int64_t ColumnInt(int col);
  int ColumnCount() const;

  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class DB;
  Stmt(sqlite3_stmt* s, sqlite3* db) : stmt_(s), db_(db) {}
  kit::Error Fail(int rc) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens (creating when absent) the database named by a "file:" URI, with
  // the SQLite VFS `vfs` (empty: the default one), and sets the busy
  // time-out.
  static kit::Result<std::unique_ptr<DB>> Open(const std::string& uri, const std::string& vfs, int busy_timeout_ms);

  // Prepares one statement of `sql`.
  kit::Result<Stmt> Prepare(std::string_view sql);
  // Prepares, runs to its end and finalizes one statement without
  // parameters; for set-up statements that run once.
  kit::Error ExecOnce(std::string_view sql);

  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // Whether no transaction is open (SQLite rolls one back by itself after
  // some failures, such as a full disk).
  bool AutoCommit() const;

  // Closes the connection; the statements must be gone. Later calls do
  // nothing. A failure leaves the connection open.
  kit::Error Close();
  bool closed() const { return db_ == nullptr; }

 private:
  explicit DB(sqlite3* db) : db_(db) {}

  sqlite3* db_ = nullptr;
};

// The "file:" URI of a database path: backslashes (Windows flavour) become
// slashes, a "/" goes in front of a path that does not start with one, and
// characters a URI path cannot carry are percent-escaped. "/data/tessera.db"
// gives "file:///data/tessera.db", "C:\data\tessera.db" (Windows flavour)
// "file:///C:/data/tessera.db".
std::string DatabaseURI(filepath::Flavor flavor, std::string_view path);

}  // namespace checkpointer
