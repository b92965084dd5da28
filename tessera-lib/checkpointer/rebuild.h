// The fresh copy of a damaged checkpoint store: a new database with both
// tables, into which a load past damaged pages writes every row it can
// still read. The store then puts it in the damaged file's place
// (Checkpointer::PutRebuildInPlace, rebuild.cc).
//
// The copy is written in one transaction with a rollback journal and full
// synchronisation, so that once Finish has returned the file on disk is
// whole; a kill before that leaves a file that is never used (the next
// rebuild removes it).
//
// Not thread-safe: the store uses it under its database mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "checkpointer/sqlite.h"
#include "kit/errors.h"
#include "kit/result.h"
#include "platform/osenv/env.h"

namespace checkpointer {

class StoreCopy {
 public:
  // An empty database with both tables at `path`, opened with the SQLite
  // VFS `vfs` (empty: the default one). What an earlier build left at
  // `path` (the file and its rollback journal) is removed first.
  static kit::Result<std::unique_ptr<StoreCopy>> Create(osenv::Env& env, const std::string& path,
                                                        const std::string& vfs);
  ~StoreCopy();
  StoreCopy(const StoreCopy&) = delete;
  StoreCopy& operator=(const StoreCopy&) = delete;

  // Adds a row of table `log` or `journal_log` as it was read. A row with a
  // NULL column or a key added before is left out and counted in
  // skipped(); a row the copy fails to write makes write_error() tell why.
  void AddLog(std::optional<std::string_view> key, std::optional<std::string_view> value,
              std::optional<std::string_view> create_time, std::optional<std::string_view> modify_time,
              int64_t deleted);
  void AddJournal(std::optional<std::string_view> key, std::optional<std::string_view> cursor,
                  std::optional<std::string_view> create_time, std::optional<std::string_view> modify_time);

  // Commits every row and closes the database: the file is then whole on
  // disk. Once only.
  kit::Error Finish();

  const std::string& path() const { return path_; }
  int64_t log_rows() const { return log_rows_; }
  int64_t skipped() const { return skipped_; }
  // Why the first left-out row was left out; empty when none was.
  const kit::Error& first_skip() const { return first_skip_; }
  // The first failed write of a row: the copy lacks a row that was read,
  // and must not take the store's place.
  const kit::Error& write_error() const { return write_error_; }

 private:
  StoreCopy(std::string path, std::unique_ptr<DB> db) : path_(std::move(path)), db_(std::move(db)) {}
  void Add(Stmt& insert, int64_t* added, std::initializer_list<std::optional<std::string_view>> texts,
           std::optional<int64_t> last);
  void Skip(kit::Error why);

  const std::string path_;
  std::unique_ptr<DB> db_;
  Stmt log_, journal_;
  int64_t log_rows_ = 0;
  int64_t journal_rows_ = 0;
  int64_t skipped_ = 0;
  kit::Error first_skip_;
  kit::Error write_error_;
};

}  // namespace checkpointer
