/*
 * Picks the highest-numbered operation file of one kind from a directory, passes it to a callback
 * and provides the helpers that write and time-stamp the answer. Existing result files turn an
 * operation away before the callback runs. The pick leaves no mark of its own, so an operation is
 * picked again on the next call until a result file for it exists.
 */
#include "daemon/daemon/ops.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "basis/file/safe_file_rotate.h"
#include "daemon/daemon/daemon.h"

namespace tesseradaemon {
std::optional<int64_t> ParseOpsNumber(std::string_view text, kit::Error* err) {
  std::string_view digits = text;
  // std::from_chars accepts a minus sign but no plus, so one plus is removed here. The last test
  // below then refuses "+-5", which would otherwise parse as -5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits.data() != text.data() && digits.front() == '-')) {
    *err = kit::Errorf("strconv.ParseInt: parsing {:?}: invalid syntax", text);
    if (ec == std::errc::result_out_of_range)
      *err = kit::Errorf("strconv.ParseInt: parsing {:?}: value out of range", text);
    return std::nullopt;
  }
  return v;
}

bool HandleNewestAgentOpsFile(const logp::Logger& logger, osenv::Env& env, const std::string& dir,
                              std::string_view suffix, const std::function<kit::Error(const OpsFile&)>& handler) {
  auto entries = env.ListDir(dir);
  if (!entries.ok()) {
    logger.Errorf("read_dir agent_ops path: {} fail: {}", dir, entries.error());
    return false;
  }
  std::vector<osenv::DirEntry> sorted = *entries;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  OpsFile op;
  for (const auto& e : sorted) {
    if (e.type == osenv::FileType::kDirectory) continue;
    // The last dot decides the kind: 10.restart.success has the suffix .success and is not taken
    // for an operation.
    size_t dot = e.name.rfind('.');
    if (dot == std::string::npos || std::string_view(e.name).substr(dot) != suffix) continue;
    std::string number = e.name.substr(0, dot);
    kit::Error err;
    auto n = ParseOpsNumber(number, &err);
    if (!n) {
      logger.Errorf("parse version: {} from file: {} fail: {}", number, e.name, err);
      continue;
    }
    // op.n starts at 0, so zero and negative numbers cannot win. Among equal numbers the first
    // name in sorted order stays: 007.restart is kept over 7.restart.
    if (*n > op.n) {
      op.n = *n;
      op.path = dir + "/" + e.name;
    }
  }
  if (op.n == 0) return false;
  // Built from the parsed number, not from the file's name: 007.restart is answered by
  // 7.restart.success.
  op.success = dir + "/" + std::to_string(op.n) + std::string(suffix) + ".success";
  op.fail = dir + "/" + std::to_string(op.n) + std::string(suffix) + ".fail";
  // An answered newest operation ends the search; an older unanswered one is not tried in its
  // place.
  if (env.Lstat(op.success).ok() || env.Lstat(op.fail).ok()) return false;
  // The operation must be a regular file: a link is not followed and a
  // FIFO is not waited on.
  auto file = OpenRegular(op.path, env);
  if (!file.ok()) {
    logger.Errorf("handle agent_ops file: {} fail: {}", op.path, file.error());
    return false;
  }
  if (kit::Error err = handler(op)) {
    logger.Errorf("handle agent_ops file: {} fail: {}", op.path, err);
    return false;
  }
  return true;
}

void WriteOpsResult(const logp::Logger& logger, osenv::Env& env, const std::string& path, const std::string& text,
                    std::string_view what) {
  if (kit::Error err = basisfile::WriteFileAtomic(env, path, text, {.perm = 0644, .temp_path = {}})) {
    logger.Errorf("write {} into {} file: {} fail: {}", text, what, path, err);
  }
}

std::string Rfc3339Local(kit::WallTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first so that the divisions work on a positive number: 19800 gives +05:30,
  // -18000 gives -05:00.
  off = std::labs(off);
  return out + fmt::format("{}{:02}:{:02}", sign, (off / 3600) % 100, (off % 3600) / 60);
}

}  // namespace tesseradaemon
