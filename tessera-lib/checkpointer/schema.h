// The tables of tessera.db, shared by the store (checkpointer.cc) and the
// fresh copy it builds of a damaged store (rebuild.cc).
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace checkpointer {

inline constexpr std::string_view kLogTable = "log";
inline constexpr std::string_view kJournalTable = "journal_log";
// How long a statement waits for a lock another connection holds.
inline constexpr int kBusyTimeoutMs = 5000;

// The statement of a format whose "{}" is the table name.
inline std::string Sql(std::string_view f, std::string_view table) { return fmt::format(fmt::runtime(f), table); }

inline std::string CreateLogTableSql() {
  return Sql(
      "CREATE TABLE {} (key TEXT PRIMARY KEY, value JSON NOT NULL, create_time DATETIME NOT NULL, modify_time "
      "DATETIME NOT NULL, deleted INTEGER NOT NULL DEFAULT 0);",
      kLogTable);
}

inline std::string CreateJournalTableSql() {
  return Sql(
      "CREATE TABLE {} (key TEXT PRIMARY KEY, cursor TEXT NOT NULL, create_time DATETIME NOT NULL, modify_time "
      "DATETIME NOT NULL);",
      kJournalTable);
}

}  // namespace checkpointer
