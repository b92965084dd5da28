// Naming of the rotating writer's files.
//
// For the path P (directory and base name) and the extension E, every file
// of the writer is named P-YYYYMMDD.E or P-YYYYMMDD-N.E: the local date on
// which the file was started, then, for the second and later files of one
// day, an index from 1 up (decimal, no leading zero). Files are never renamed;
// a rotation only picks the name of the next file.
//
// Only names of exactly that form belong to the writer. Other files that
// happen to share the base name (P-notes.E, P-20240101-old.E) are never
// chosen as the active file, never counted and never deleted.
//
// Not thread-safe: the owning Rotator serialises every call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/file/trigger.h"
#include "platform/osenv/env.h"
#include "kit/result.h"
#include "kit/timer.h"

namespace basisfile {

// Sort key of one of the writer's files: oldest date first, then index.
struct LogOrder {
  int date = 0;       // YYYYMMDD
  int64_t index = 0;  // 0 for the first file of a day
  friend auto operator<=>(const LogOrder&, const LogOrder&) = default;
};

// The local calendar date of t as eight digits, YYYYMMDD.
std::string LocalDate(kit::WallTime t);

class DateRotator {
 public:
  // `path` is P, `extension` is E without the dot. The active file is the
  // newest existing file of the writer, or today's unindexed name (by the
  // clock's wall time) when none exists (or the directory cannot be
  // listed). `env` must outlive the rotator.
  DateRotator(std::string path, std::string extension, kit::Clock& clock, osenv::Env& env);

  // The path of the file being written (or to be written next).
  const std::string& ActiveFile() const { return current_; }

  // Picks the name of the next file for a file started at `t`: the
  // unindexed name of t's date when the writer has no file of that date,
  // else the highest index of that date plus one.
  kit::Error Rotate(RotateReason reason, kit::WallTime t);

  // The writer's other files, oldest first. A directory that cannot be
  // listed gives an empty list.
  std::vector<std::string> RotatedFiles() const;

  // The sort key of `path` when it is one of the writer's file names.
  std::optional<LogOrder> OrderOf(std::string_view path) const;

 private:
  // Every existing file of the writer, full paths, unordered. A directory
  // that does not exist has no files.
  kit::Result<std::vector<std::string>> ListFiles() const;
  void SortByOrder(std::vector<std::string>& paths) const;

  osenv::Env& env_;
  std::string dir_;          // directory to list ("." when P has none)
  std::string base_prefix_;  // base name of P followed by "-"
  std::string prefix_;       // P followed by "-"
  std::string extension_;    // "." and E
  std::string current_;
};

}  // namespace basisfile
