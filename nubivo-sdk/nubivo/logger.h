// The SDK's logger interface and the log-level bit set.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace nubivo {

using LogLevelType = uint64_t;

inline constexpr LogLevelType kLogOff = 0;
inline constexpr LogLevelType kLogDebug = 0x1000;
inline constexpr LogLevelType kLogDebugWithHTTPBody = 0x1002;
inline constexpr LogLevelType kLogDebugWithRequestRetries = 0x1004;
inline constexpr LogLevelType kLogDebugWithRequestErrors = 0x1008;
inline constexpr LogLevelType kLogDebugWithInputAndOutput = 0x1020;
inline constexpr LogLevelType kLogDebugWithOutput = 0x1040;

// The level, 0 when unset.
inline LogLevelType Value(const std::optional<LogLevelType>& l) { return l.value_or(0); }
// Every bit of v is set in the level.
inline bool Matches(const std::optional<LogLevelType>& l, LogLevelType v) { return (Value(l) & v) == v; }
inline bool AtLeast(const std::optional<LogLevelType>& l, LogLevelType v) { return Value(l) >= v; }

class Logger {
 public:
  virtual ~Logger() = default;
  // One log entry of the given values (already in text form).
  virtual void Log(const std::vector<std::string>& values) = 0;
};

// Formats each argument with "{}" and logs them as one entry.
template <class... Args>
void Log(Logger& l, const Args&... args) {
  l.Log(std::vector<std::string>{fmt::format("{}", args)...});
}

// Writes each entry as one line, values separated by blanks, behind a
// local date-and-time prefix ("2006/01/02 15:04:05 "). Safe from several
// threads; `out` must outlive it.
class DefaultLogger final : public Logger {
 public:
  explicit DefaultLogger(std::ostream& out) : out_(&out) {}
  void Log(const std::vector<std::string>& values) override;

 private:
  std::mutex mu_;
  std::ostream* out_;
};

// Keeps every entry in memory, its values joined by blanks: for callers
// that collect the SDK's output themselves, and for tests. Safe from
// several threads.
class MemoryLogger final : public Logger {
 public:
  void Log(const std::vector<std::string>& values) override;
  // The entries so far, in order.
  std::vector<std::string> Entries() const;
  // The entries so far, each followed by a line feed.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;  // guarded by mu_
};

// A DefaultLogger on standard output.
std::shared_ptr<Logger> NewDefaultLogger();

}  // namespace nubivo
