#include "pipeline/inputs/log/scanner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iterator>

#include <algorithm>
#include <numeric>
#include <utility>

#include "basis/metric/metric_list.h"
#include "common/file/file.h"
#include "kit/duration.h"
#include "pipeline/inputs/log/glob.h"
#include "pipeline/inputs/log/input.h"

namespace loginput {
namespace {

// "map[a:1 b:2]", as the counts are shown in the warning.
std::string FormatCounts(const std::map<std::string, int64_t>& m) {
  std::string out = "map[";
  for (const auto& [k, v] : m) {
    if (out.size() > 4) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}:{}", k, v);
  }
  out += ']';
  return out;
}

// Entry types that lstat would show as a directory or a file without a
// size, and so never a candidate.
bool IsNeverRegular(const std::optional<osenv::FileType>& type) {
  using osenv::FileType;
  return type && (*type == FileType::kDirectory || *type == FileType::kFifo || *type == FileType::kSocket ||
                  *type == FileType::kCharDevice || *type == FileType::kBlockDevice);
}

}  // namespace

Scanner::Scanner(Input* input) : input_(input) {}

Scanner::~Scanner() {
  if (!closed_.exchange(true) && task_) {
    done_.Close();
    task_.Join();
  }
}

void Scanner::AddConfigs(const inputs::ConfigMap& configs) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [hash, config] : configs) {
    for (const std::string& p : config->TargetPaths) ++all_paths_[p];
  }
  match_cache_.Clear();
  new_paths_.clear();
  for (const auto& [hash, config] : configs) new_paths_[config->InputID()] = Path{config->TargetPaths, config};
  ScanOnceLocked(true);
}

void Scanner::DeleteConfigs(const inputs::ConfigMap& configs) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [hash, config] : configs) {
    for (const std::string& p : config->TargetPaths) {
      auto it = all_paths_.find(p);
      if (it == all_paths_.end()) {
        metric::TargetPathNotExist.Add(1);
        input_->logger().Warnf("target_path: {} not exist in all_paths: {}", p, FormatCounts(all_paths_));
        continue;
      }
      if (--it->second <= 0) all_paths_.erase(it);
    }
  }
  match_cache_.Clear();
}

std::map<std::string, int64_t> Scanner::AllPaths() {
  std::lock_guard<std::mutex> lock(mu_);
  return all_paths_;
}

void Scanner::StartScanner() {
  task_ = kit::Go("input/log/scanner", [this] { Run(); });
}

void Scanner::StopScanner() {
  if (closed_.exchange(true)) {
    input_->FatalStop("scanner already stopped");
    return;
  }
  done_.Close();
  if (task_) task_.Join();
}

void Scanner::Run() {
  const common::Log& l = input_->config().Input.Log;
  const logp::Logger& logger = input_->logger();
  logger.Info("scanner started");
  logger.Infof("scanner scan_frequency is: {}", kit::FormatDuration(l.ScanFrequency));
  logger.Infof("scanner effective scan_files_limit is: {}", l.ScanFilesLimit);
  // One-shot: the next pass starts scan_frequency after this one ended.
  kit::Timer timer = kit::NewTimer(l.ScanFrequency, input_->clock());
  bool done = false;
  while (!done) {
    kit::Select(kit::RecvCase(done_, [&] { done = true; }), kit::RecvCase(timer.C(), [&] {
                  if (!input_->Paused()) ScanOnce();
                  timer.Reset(l.ScanFrequency);
                }));
  }
  timer.Stop();
  logger.Info("scanner stopped");
}

void Scanner::ScanOnce() {
  std::lock_guard<std::mutex> lock(mu_);
  ScanOnceLocked(false);
}

void Scanner::ScanOnceLocked(bool first_scan) {
  kit::Clock& clock = input_->clock();
  const kit::TimePoint start = clock.Now();
  Scan(first_scan);
  paths_.clear();
  input_ids_.clear();
  const kit::Duration took = clock.Now() - start;
  const kit::Duration limit = input_->config().Input.Log.ScanTimeout;
  if (took > limit) {
    metric::ScanFilesTookMoreThan5Seconds.Add(1);
    model::AgentRuleContext()->AddAlarm("SCAN_TOO_LONG_ALARM", "current scan takes: {}, exceeded: {}",
                                        kit::FormatDuration(took), kit::FormatDuration(limit));
    input_->logger().Warnf("current scan takes: {}\uff0cexceeded: {}", kit::FormatDuration(took),
                           kit::FormatDuration(limit));
  }
}

void Scanner::Scan(bool first_scan) {
  const logp::Logger& logger = input_->logger();
  const common::Log& l = input_->config().Input.Log;
  if (first_scan) {
    for (const auto& [id, p] : new_paths_) {
      for (const std::string& pattern : p.Paths) {
        paths_.push_back(pattern);
        input_ids_.push_back(id);
      }
    }
    logger.Debugf("first scan, paths are: {}, input_ids are: {}", FormatList(paths_), FormatList(input_ids_));
    std::vector<size_t> order(paths_.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return paths_[a] < paths_[b]; });
    std::vector<std::string> paths, ids;
    paths.reserve(order.size());
    ids.reserve(order.size());
    for (size_t i : order) {
      paths.push_back(std::move(paths_[i]));
      ids.push_back(std::move(input_ids_[i]));
    }
    // Moving the elements back keeps the lists' storage.
    std::move(paths.begin(), paths.end(), paths_.begin());
    std::move(ids.begin(), ids.end(), input_ids_.begin());
  } else {
    for (const auto& [pattern, count] : all_paths_) paths_.push_back(pattern);  // a sorted map
    logger.Debugf("scan, paths are: {}", FormatList(paths_));
  }

  const FileInfoOptions& fopts = input_->fileinfo_options();
  int64_t scanned = 0;
  bool stop = false;
  for (size_t i = 0; i < paths_.size() && !stop; ++i) {
    if (closed_.load(std::memory_order_acquire)) return;
    const std::string& pattern = paths_[i];
    const auto halt = [&] {
      stop = true;
      return false;
    };
    kit::Error err = GlobEach(
        pattern,
        [&](const GlobEntry& e) {
          const std::string& name = e.Path;
          if (closed_.load(std::memory_order_acquire)) return halt();
          logger.Debugf("scan file: {}", name);
          if (l.HarvesterLimit > 0 && metric::TesseraHarvesterNum.Load() >= l.HarvesterLimit) {
            logger.Error("harvester exceed limit, stop current scan");
            return halt();
          }
          if (++scanned > l.ScanFilesLimit) {
            metric::ScannedFilesExceeded500000.Add(1);
            model::AgentRuleContext()->AddAlarm(
                "SCAN_FILE_LIMIT_ALARM", "current scanned files exceeded: {}, stop current scan", l.ScanFilesLimit);
            logger.Errorf("current scanned files exceeded: {}, stop current scan", l.ScanFilesLimit);
            return halt();
          }
          const Match* match = input_->GetMatchFromCache(match_cache_, name);
          if (!match) return true;
          if (first_scan && !match->ContainInputID(input_ids_[i])) {
            logger.Debugf("skip file: {} as it is not matched self config: {} -> {}", name, input_ids_[i],
                          FormatList(match->InputIDs()));
            return true;
          }
          if (IsNeverRegular(e.Type)) {
            // What lstat would show as well, without asking.
            logger.Debugf("skip file: {} as it is directory or empty file", name);
            return true;
          }
          const kit::Result<osenv::FileInfo> st = e.Lstat();
          if (st && !first_scan && st->IsRegular() && input_->SkipUnchanged(*match, file::SysInfoOf(*st), name)) {
            return true;
          }
          FileInfoPtr fi = NewFileInfoFrom(logger, name, file::LstatInfo(st, name, std::string(e.Name)), fopts);
          if (!fi) return true;
          fi->FirstScan = first_scan;
          input_->HandleMatchFileInfo(*match, std::move(fi));
          return true;
        },
        *fopts.Env);
    if (err) logger.Errorf("glob({}) fail: {}", pattern, err);
  }
}

}  // namespace loginput
