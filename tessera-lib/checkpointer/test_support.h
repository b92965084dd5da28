// Helpers for the checkpoint store's tests: a logger that keeps its lines,
// a direct connection to a store's database, and a SQLite VFS whose writes
// fail on demand (a full disk). Scratch directories are
// testsupport::TempDir.
//
// Test code only.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "basis/logp/core.h"
#include "basis/logp/logger.h"
#include "basis/logp/captured_log_test_util.h"
#include "checkpointer/checkpointer.h"
#include "checkpointer/sqlite.h"

namespace checkpointer::testing {

// Where the tests' fake clocks start: 2024-05-06 10:00:00 UTC.
inline const kit::WallTime kWallStart = kit::WallTime(std::chrono::seconds(1714989600));

// A logger named "checkpointer" that keeps every line, debug included.
struct CapturedLog : logp::MemoryLogger {
  CapturedLog() : MemoryLogger("checkpointer") {}
};

// A second connection to a store's database, for checks and for rows that
// only another writer could have made.
class Peek {
 public:
  explicit Peek(const std::string& db_path) {
    kit::Result<std::unique_ptr<DB>> db = DB::Open(DatabaseURI(filepath::kHostFlavor, db_path), "", 5000);
    if (!db) {
      ADD_FAILURE() << db.error().Message();
      return;
    }
    db_ = std::move(*db);
  }
  // Runs a statement with text parameters; every row's columns as text
  // ("NULL" for SQL NULL).
  std::vector<std::vector<std::string>> Query(std::string_view sql, const std::vector<std::string>& args = {}) {
    std::vector<std::vector<std::string>> rows;
    kit::Result<Stmt> st = db_->Prepare(sql);
    if (!st) {
      ADD_FAILURE() << sql << ": " << st.error().Message();
      return rows;
    }
    for (size_t i = 0; i < args.size(); ++i) (void)st->Bind(static_cast<int>(i + 1), args[i]);
    int cols = -1;
    for (;;) {
      kit::Result<bool> row = st->Step();
      if (!row) {
        ADD_FAILURE() << sql << ": " << row.error().Message();
        break;
      }
      if (!*row) break;
      if (cols < 0) cols = st->ColumnCount();
      std::vector<std::string> r;
      for (int c = 0; c < cols; ++c) {
        std::optional<std::string_view> t = st->ColumnText(c);
        r.emplace_back(t ? std::string(*t) : "NULL");
      }
      rows.push_back(std::move(r));
    }
    return rows;
  }
  // The single value of a one-row, one-column query.
  std::string Value(std::string_view sql, const std::vector<std::string>& args = {}) {
    auto rows = Query(sql, args);
    return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "<" + std::to_string(rows.size()) + " rows>";
  }

 private:
  std::unique_ptr<DB> db_;
};

// A VFS over the default one whose writes fail with SQLITE_FULL while
// FailWrites() is on: what SQLite sees on a full disk.
class FullDiskVfs {
 public:
  static constexpr const char* kName = "checkpointer-full-disk";

  // Registers the VFS once (not as the default).
  static void Register() {
    static bool done = [] {
      Real() = sqlite3_vfs_find(nullptr);
      static sqlite3_vfs vfs = *Real();
      vfs.zName = kName;
      vfs.szOsFile = static_cast<int>(sizeof(File)) + Real()->szOsFile;
      vfs.pAppData = nullptr;
      vfs.xOpen = &Open;
      sqlite3_vfs_register(&vfs, 0);
      return true;
    }();
    (void)done;
  }
  static std::atomic<bool>& FailWrites() {
    static std::atomic<bool> on{false};
    return on;
  }
  static std::atomic<int>& FailedWrites() {
    static std::atomic<int> n{0};
    return n;
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };
  static sqlite3_vfs*& Real() {
    static sqlite3_vfs* real = nullptr;
    return real;
  }
  static sqlite3_file* R(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    File* ff = reinterpret_cast<File*>(f);
    ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
    ff->base.pMethods = nullptr;
    int rc = Real()->xOpen(Real(), name, ff->real, flags, out);
    if (ff->real->pMethods != nullptr) ff->base.pMethods = Methods(ff->real->pMethods);
    return rc;
  }

  static const sqlite3_io_methods* Methods(const sqlite3_io_methods* real) {
    static sqlite3_io_methods m = [real] {
      sqlite3_io_methods x = *real;
      x.xClose = [](sqlite3_file* f) {
        int rc = R(f)->pMethods->xClose(R(f));
        f->pMethods = nullptr;
        return rc;
      };
      x.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
        return R(f)->pMethods->xRead(R(f), p, n, off);
      };
      x.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
        if (FailWrites().load()) {
          FailedWrites().fetch_add(1);
          return SQLITE_FULL;
        }
        return R(f)->pMethods->xWrite(R(f), p, n, off);
      };
      x.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return R(f)->pMethods->xTruncate(R(f), size); };
      x.xSync = [](sqlite3_file* f, int flags) { return R(f)->pMethods->xSync(R(f), flags); };
      x.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return R(f)->pMethods->xFileSize(R(f), size); };
      x.xLock = [](sqlite3_file* f, int l) { return R(f)->pMethods->xLock(R(f), l); };
      x.xUnlock = [](sqlite3_file* f, int l) { return R(f)->pMethods->xUnlock(R(f), l); };
      x.xCheckReservedLock = [](sqlite3_file* f, int* out) { return R(f)->pMethods->xCheckReservedLock(R(f), out); };
      x.xFileControl = [](sqlite3_file* f, int op, void* arg) { return R(f)->pMethods->xFileControl(R(f), op, arg); };
      x.xSectorSize = [](sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); };
      x.xDeviceCharacteristics = [](sqlite3_file* f) { return R(f)->pMethods->xDeviceCharacteristics(R(f)); };
      x.xShmMap = [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
        return R(f)->pMethods->xShmMap(R(f), pg, sz, ext, p);
      };
      x.xShmLock = [](sqlite3_file* f, int off, int n, int flags) {
        return R(f)->pMethods->xShmLock(R(f), off, n, flags);
      };
      x.xShmBarrier = [](sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); };
      x.xShmUnmap = [](sqlite3_file* f, int del) { return R(f)->pMethods->xShmUnmap(R(f), del); };
      x.xFetch = [](sqlite3_file* f, sqlite3_int64 off, int n, void** p) {
        return R(f)->pMethods->xFetch(R(f), off, n, p);
      };
      x.xUnfetch = [](sqlite3_file* f, sqlite3_int64 off, void* p) { return R(f)->pMethods->xUnfetch(R(f), off, p); };
      return x;
    }();
    return &m;
  }
};

}  // namespace checkpointer::testing
