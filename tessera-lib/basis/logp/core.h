// Cores: the part of the logging facility that decides and writes.
//
// A Logger hands each record it may write to its Core. The core says which
// outputs take the record (Check) and writes it (Write). Cores are combined:
// an output core encodes records into lines for a sink (standard output, a
// rotating file, memory), a selective core limits debug records to chosen
// logger names, and a multi core fans records out to several cores.
//
// Cores are immutable after construction except for their sinks' state and
// are shared between loggers through std::shared_ptr; Check, Write and Sync
// may be called from any number of threads. With returns a new core.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "basis/logp/field.h"
#include "basis/logp/level.h"
#include "kit/errors.h"

namespace logp {

// One record as the cores see it.
struct Entry {
  RecordLevel level = RecordLevel::kInfo;
  TimePoint time;
  std::string_view logger_name;
  bool has_caller = false;
  std::source_location caller;
  std::string_view message;
};

class Core;

// The cores that took a record, filled by Core::Check. Holds borrowed
// pointers that stay valid while the logger that asked is alive.
class CheckedCores {
 public:
  void Add(Core* c) {
    if (n_ < kInline) {
      inline_[n_++] = c;
    } else {
      more_.push_back(c);
    }
  }
  bool empty() const { return n_ == 0; }
  template <class F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < n_; ++i) f(inline_[i]);
    for (Core* c : more_) f(c);
  }

 private:
  static constexpr size_t kInline = 4;
  Core* inline_[kInline] = {};
  size_t n_ = 0;
  std::vector<Core*> more_;
};

class Core {
 public:
  virtual ~Core() = default;
  // Whether records of this level may be taken at all.
  virtual bool Enabled(RecordLevel level) const = 0;
  // Adds the cores that take this record (its message not yet built).
  virtual void Check(const Entry& entry, CheckedCores& out) = 0;
  // A core whose records all carry these fields (after any it has already).
  virtual std::shared_ptr<Core> With(std::span<const Field> fields) const = 0;
  // Writes one record that this core took in Check.
  virtual kit::Error Write(const Entry& entry, std::span<const Field> fields) = 0;
  // Flushes the outputs.
  virtual kit::Error Sync() = 0;
};

// The destination of encoded lines. Each Write is one whole record; a sink
// must keep concurrent writes from interleaving.
class WriteSyncer {
 public:
  virtual ~WriteSyncer() = default;
  virtual kit::Error Write(std::string_view line) = 0;
  virtual kit::Error Sync() = 0;
};

// Standard output, written under one mutex for the whole process.
std::shared_ptr<WriteSyncer> StdoutSink();

// Keeps every line in memory (for tests of components that log).
class MemorySink final : public WriteSyncer {
 public:
  kit::Error Write(std::string_view line) override;
  kit::Error Sync() override { return {}; }
  // Everything written so far.
  std::string Contents() const;
  // The lines written so far, without their line feeds.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// A core that takes nothing.
std::shared_ptr<Core> NewNopCore();

// A core that takes records of `min_level` and above and writes each as one
// line (see EncodeLine) to `sink`.
std::shared_ptr<Core> NewOutputCore(std::shared_ptr<WriteSyncer> sink, RecordLevel min_level);

// Wraps `core` so that DEBUG records are taken only from loggers whose full
// name is in `selectors`, or from every logger when the set holds "*".
// Records of other levels pass as the wrapped core decides.
std::shared_ptr<Core> NewSelectiveCore(std::set<std::string> selectors, std::shared_ptr<Core> core);

// Fans every record out to each of `cores`.
std::shared_ptr<Core> NewMultiCore(std::vector<std::shared_ptr<Core>> cores);

// Encodes one record as its line: time, level, [name] (left out for an
// unnamed logger), caller (dir/file:line, left out when the record has
// none), message, and when there are fields, one JSON object of the
// pre-encoded context fields `context_json` ("k": v pairs without braces)
// followed by `fields`; tab-separated, ending in a line feed.
void EncodeLine(fmt::memory_buffer& out, const Entry& entry, std::string_view context_json,
                std::span<const Field> fields);

// The last directory and the file name of a source path.
std::string_view ShortCaller(std::string_view file);

}  // namespace logp
