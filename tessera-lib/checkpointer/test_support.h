// Helpers for the checkpoint store's tests: a logger that keeps its lines,
// a direct connection to a store's database, and a SQLite VFS whose writes
// fail on demand (a full disk). Scratch directories are
// testsupport::TempDir.
//
// Test code only.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "basis/logp/core.h"
#include "basis/logp/logger.h"
#include "basis/logp/captured_log_test_util.h"
#include "checkpointer/checkpointer.h"
#include "checkpointer/sqlite.h"
#include "testsupport/temp_dir.h"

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

// Overwrites pages of table `log` of a closed store in `db_path`: the leaf
// pages named by their place in rowid order (-1: the last one), and with
// `index_root` the key index's root page too. `keys` are the stored keys
// in rowid order (the order they were first written in); a key's page is
// where the JSON text of its row begins. Returns the keys whose rows were
// on a page overwritten, and the number of leaf pages in *leaf_count.
inline std::set<std::string> DamageLogPages(const std::string& db_path, const std::vector<std::string>& keys,
                                            const std::vector<int>& leaves, bool index_root = false,
                                            size_t* leaf_count = nullptr) {
  constexpr size_t kPage = 4096;
  std::string bytes = testsupport::ReadFileText(db_path);
  std::map<std::string, size_t> page_of;
  std::vector<size_t> order;  // leaf pages in rowid order
  for (const std::string& key : keys) {
    size_t at = bytes.find("{\"id\":\"" + key + "\",");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no row of " << key << " in " << db_path;
      continue;
    }
    page_of[key] = at / kPage;
    if (std::find(order.begin(), order.end(), at / kPage) == order.end()) order.push_back(at / kPage);
  }
  if (leaf_count != nullptr) *leaf_count = order.size();
  std::set<size_t> damaged;
  for (int leaf : leaves) {
    size_t i = leaf < 0 ? order.size() + leaf : static_cast<size_t>(leaf);
    if (i >= order.size()) {
      ADD_FAILURE() << "no leaf " << leaf << " of " << order.size();
      continue;
    }
    damaged.insert(order[i]);
  }
  if (index_root) damaged.insert(2);  // pages: schema, the table's root, the key index's root
  int fd = ::open(db_path.c_str(), O_WRONLY);
  if (fd < 0) ADD_FAILURE() << "open " << db_path;
  const std::string junk(kPage, '\x5a');
  for (size_t page : damaged) {
    if (::pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(page * kPage)) != static_cast<ssize_t>(kPage)) {
      ADD_FAILURE() << "overwrite page " << page << " of " << db_path;
    }
  }
  ::close(fd);
  std::set<std::string> lost;
  for (const auto& [key, page] : page_of) {
    if (damaged.count(page) != 0) lost.insert(key);
  }
  return lost;
}

// The names in `dir` that start with `prefix`, sorted.
inline std::vector<std::string> NamesStartingWith(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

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
