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

Scanner::Scanner(Input* input) : input_(input), match_cache_(&input->match_pool()) {}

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
  seen_.clear();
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
  seen_.clear();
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
    if (const model::RuleContext* alarms = input_->agent_alarms()) {
      alarms->AddAlarm("SCAN_TOO_LONG_ALARM", "current scan takes: {}, exceeded: {}", kit::FormatDuration(took),
                       kit::FormatDuration(limit));
    }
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
  FileNotices* const notices = first_scan || logger.IsDebug() ? nullptr : input_->notices();
  const kit::TimePoint now = input_->clock().Now();
  int64_t scanned = 0;
  bool stop = false;
  for (size_t i = 0; i < paths_.size() && !stop; ++i) {
    if (closed_.load(std::memory_order_acquire)) return;
    const std::string& pattern = paths_[i];
    Seen* seen = notices != nullptr ? &seen_[pattern] : nullptr;
    if (seen != nullptr && Quiet(*seen, now)) {
      // A walk would meet the same names with the same facts.
      if (AtHarvesterLimit(l.HarvesterLimit)) {
        // It would stop at the first of them.
        if (seen->Visited == 0) continue;
        logger.Error("harvester exceed limit, stop current scan");
        break;
      }
      if (seen->Examined && scanned + seen->Visited <= l.ScanFilesLimit) {
        const QuietPass pass = DecideQuiet(*seen);
        if (pass == QuietPass::kStop) break;
        if (pass == QuietPass::kDone) {
          scanned += seen->Visited;
          continue;
        }
      }
    }
    // The walk: what it reads is watched from before it reads it, or the
    // next pass walks again.
    Seen next;
    next.At = now;
    next.Watched = true;
    next.Examined = true;
    // The files go into the entries of the last walk, whose names keep
    // their room: a walk over thousands of files makes no string and no
    // list of them anew.
    size_t files = 0;
    if (seen != nullptr) {
      for (WatchedDir& d : seen->Dirs) d.Generation = d.Watch->Generation();
      next.Files = std::move(seen->Files);
    }
    const auto remember = [&](const std::string& name, const file::SysInfo& sys, const Match* match) {
      if (files < next.Files.size()) {
        Seen::File& f = next.Files[files];
        f.Name.assign(name);
        f.Sys = sys;
        f.Matched = match;
      } else {
        next.Files.push_back(Seen::File{name, sys, match});
      }
      ++files;
    };
    GlobReads reads;
    const auto halt = [&] {
      stop = true;
      next.Examined = false;
      return false;
    };
    kit::Error err = GlobEach(
        pattern,
        [&](const GlobEntry& e) {
          const std::string& name = e.Path;
          ++next.Visited;
          if (closed_.load(std::memory_order_acquire)) return halt();
          logger.Debugf("scan file: {}", name);
          if (AtHarvesterLimit(l.HarvesterLimit)) {
            logger.Error("harvester exceed limit, stop current scan");
            return halt();
          }
          if (++scanned > l.ScanFilesLimit) {
            metric::ScannedFilesExceeded500000.Add(1);
            if (const model::RuleContext* alarms = input_->agent_alarms()) {
              alarms->AddAlarm("SCAN_FILE_LIMIT_ALARM", "current scanned files exceeded: {}, stop current scan",
                               l.ScanFilesLimit);
            }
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
          if (st && st->IsRegular()) {
            if (seen != nullptr) remember(name, file::SysInfoOf(*st), match);
          } else {
            next.Examined = false;
          }
          if (st && !first_scan && st->IsRegular() && input_->SkipUnchanged(*match, file::SysInfoOf(*st), name)) {
            return true;
          }
          FileInfoPtr fi = NewFileInfoFrom(logger, name, file::LstatInfo(st, name, std::string(e.Name)), fopts);
          if (!fi) return true;
          fi->FirstScan = first_scan;
          input_->HandleMatchFileInfo(*match, std::move(fi));
          return true;
        },
        *fopts.Env, seen != nullptr ? &reads : nullptr);
    if (err) logger.Errorf("glob({}) fail: {}", pattern, err);
    if (seen == nullptr) continue;
    next.Files.resize(files);
    next.Watched = !err && reads.Complete;
    for (std::string& dir : reads.Dirs) {
      auto watched =
          std::find_if(seen->Dirs.begin(), seen->Dirs.end(), [&](const WatchedDir& d) { return d.Name == dir; });
      // A watch of a directory that went away, or whose name now stands for
      // another directory (made again, or moved in), reports nothing about
      // the directory listed: it gives way to a watch of that one.
      if (watched != seen->Dirs.end() && !watched->Watch->Lost() && !watched->Watch->Replaced()) {
        next.Dirs.push_back(std::move(*watched));
        continue;
      }
      // Watched only now, after it was read: trusted from the next walk on.
      next.Watched = false;
      if (std::unique_ptr<FileNotices::DirWatch> w = notices->WatchDir(dir)) {
        const uint64_t generation = w->Generation();
        next.Dirs.push_back(WatchedDir{std::move(dir), std::move(w), generation});
      }
    }
    *seen = std::move(next);
  }
}

Scanner::QuietPass Scanner::DecideQuiet(Seen& seen) {
  const logp::Logger& logger = input_->logger();
  const int64_t limit = input_->config().Input.Log.HarvesterLimit;
  const FileInfoOptions& fopts = input_->fileinfo_options();
  // Read first: whatever moves while the files are looked at is seen by the
  // next pass.
  const uint64_t inputs = input_->DecisionInputs();
  // The same files with the same facts and the same decision inputs.
  if (seen.Skipped && seen.SkippedAt == inputs) return QuietPass::kDone;
  bool all = true, partly = false;
  for (Seen::File& f : seen.Files) {
    if (closed_.load(std::memory_order_acquire)) return QuietPass::kStop;
    const std::string& name = f.Name;
    file::SysInfo& sys = f.Sys;
    // Kept with the file: no lookup of the cache per file and pass.
    const Match& match = *f.Matched;
    // Writes to a file that running harvesters follow move no generation:
    // what the walk saw of it holds for their configurations, but one that
    // left it to no harvester, or whose harvester ended since, looks at the
    // file as it is now.
    const bool part = PartlyLeftToHarvesters(match);
    partly = partly || part;
    if (!part && input_->SkipUnchanged(match, sys, name)) continue;
    const kit::Result<osenv::FileInfo> st = fopts.Env->Lstat(name);
    if (!st || !st->IsRegular()) return QuietPass::kWalk;
    sys = file::SysInfoOf(*st);
    if (input_->SkipUnchanged(match, sys, name)) continue;
    all = false;
    if (AtHarvesterLimit(limit)) {
      logger.Error("harvester exceed limit, stop current scan");
      return QuietPass::kStop;
    }
    FileInfoPtr fi = NewFileInfoFrom(logger, name, file::LstatInfo(st, name, name.substr(name.rfind('/') + 1)), fopts);
    if (fi) input_->HandleMatchFileInfo(match, std::move(fi));
  }
  if (all) {
    // Facts of a file only partly left to harvesters may move unseen.
    seen.Skipped = !partly;
    seen.SkippedAt = inputs;
  }
  return QuietPass::kDone;
}

bool Scanner::AtHarvesterLimit(int64_t limit) { return limit > 0 && metric::TesseraHarvesterNum.Load() >= limit; }

bool Scanner::PartlyLeftToHarvesters(const Match& m) {
  const auto running = [](const UnchangedFile& u) { return u.Running; };
  return std::any_of(m.Unchanged.begin(), m.Unchanged.end(), running) &&
         !std::all_of(m.Unchanged.begin(), m.Unchanged.end(), running);
}

bool Scanner::Quiet(const Seen& seen, kit::TimePoint now) {
  if (!seen.Watched || now - seen.At >= kFullScanPeriod) return false;
  // A directory removed, or moved away, and another made under its name may
  // move neither the generation nor the loss of the old one's watch.
  return std::all_of(seen.Dirs.begin(), seen.Dirs.end(), [](const WatchedDir& d) {
    return !d.Watch->Lost() && d.Watch->Generation() == d.Generation && !d.Watch->Replaced();
  });
}

}  // namespace loginput
