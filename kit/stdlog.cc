/*
 * Formats each message with a local-time stamp and writes it to standard error, unless a
 * process-wide atomic flag is off.
 */
#include "kit/stdlog.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace kit {

namespace {

std::atomic<bool> g_enabled{true};

}  // namespace

void SetStdLogEnabled(bool on) { g_enabled.store(on); }
bool StdLogEnabled() { return g_enabled.load(); }

void StdLogPrint(std::string_view text) {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  fmt::memory_buffer out;
  out.append(stamp, stamp + n);
  out.append(text);
  // The empty check comes first because back() on an empty view is undefined; empty text still
  // yields a stamped line.
  if (text.empty() || text.back() != '\n') out.push_back('\n');
  ssize_t w = ::write(STDERR_FILENO, out.data(), out.size());
  (void)w;
}

}  // namespace kit
