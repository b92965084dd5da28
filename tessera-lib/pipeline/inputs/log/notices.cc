#include "pipeline/inputs/log/notices.h"

#include <utility>

namespace loginput {

kit::Result<std::shared_ptr<FileNotices>> NewFileNotices(FileNoticesOptions opts) {
  kit::Result<std::unique_ptr<notify::DirNotifier>> notifier =
      opts.NewNotifier ? opts.NewNotifier() : notify::NewDirNotifier();
  if (!notifier.ok()) return notifier.error();
  if (!opts.ReportsEveryChange) opts.ReportsEveryChange = notify::ReportsEveryChange;
  std::shared_ptr<FileNotices> n(new FileNotices(std::move(opts), std::move(*notifier)));
  n->task_ = kit::Go("input.log/notices", [raw = n.get()] { raw->Run(); });
  return n;
}

FileNotices::FileNotices(FileNoticesOptions opts, std::unique_ptr<notify::DirNotifier> notifier)
    : opts_(std::move(opts)), notifier_(std::move(notifier)) {}

FileNotices::~FileNotices() { Stop(); }

void FileNotices::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  done_.Close();
  if (task_) task_.Join();
  if (kit::Error err = notifier_->Close()) opts_.Logger.Errorf("close file notices fail: {}", err);
}

FileNotices::Subscription::~Subscription() { owner_->Unsubscribe(this); }

std::unique_ptr<FileNotices::Subscription> FileNotices::Subscribe(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return nullptr;
  std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return nullptr;
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) {
    if (static_cast<int64_t>(dirs_.size()) >= opts_.MaxDirs || !opts_.ReportsEveryChange(dir)) return nullptr;
    if (kit::Error err = notifier_->Add(dir)) {
      opts_.Logger.Debugf("watch dir: {} for file notices fail: {}", dir, err);
      return nullptr;
    }
    it = dirs_.emplace(dir, Dir{}).first;
  } else if (!notifier_->Watching(dir)) {
    // Registered once, then removed from the disk and made again.
    if (kit::Error err = notifier_->Add(dir)) return nullptr;
  }
  std::unique_ptr<Subscription> s(new Subscription(shared_from_this(), it->first, std::move(name)));
  it->second.names[s->name_].insert(s.get());
  ++it->second.count;
  return s;
}

void FileNotices::Unsubscribe(const Subscription* s) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = dirs_.find(s->dir_);
  if (it == dirs_.end()) return;
  Dir& d = it->second;
  auto names = d.names.find(s->name_);
  if (names == d.names.end() || names->second.erase(s) == 0) return;
  if (names->second.empty()) d.names.erase(names);
  if (--d.count > 0) return;
  // The last subscription of the directory: its registration goes (one
  // that ended with the directory needs no undoing).
  if (!stopped_ && notifier_->Watching(it->first)) {
    if (kit::Error err = notifier_->Remove(it->first)) {
      opts_.Logger.Debugf("unwatch dir: {} of file notices fail: {}", it->first, err);
    }
  }
  dirs_.erase(it);
}

size_t FileNotices::DirCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return dirs_.size();
}

void FileNotices::Run() {
  const kit::RecvChan<notify::Event> events = notifier_->Events();
  const kit::RecvChan<kit::Error> errors = notifier_->Errors();
  bool done = false;
  while (!done) {
    kit::Select(kit::RecvCase(done_, [&] { done = true; }),
                kit::RecvCase(events,
                              [&](notify::Event ev, bool ok) {
                                if (ok) Dispatch(ev);
                              }),
                kit::RecvCase(errors, [&](kit::Error err, bool ok) {
                  if (!ok) return;
                  // Reports may be lost: every file is told, and reads.
                  opts_.Logger.Warnf("file notices: {}", err);
                  std::lock_guard<std::mutex> lock(mu_);
                  TellAll(nullptr);
                }));
  }
}

void FileNotices::Dispatch(const notify::Event& ev) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ev.Gone) {
    // The directory went away and with it its registration: its files are
    // told (a harvester finds its file gone), and the next subscription
    // there registers it afresh.
    if (dirs_.count(ev.Name) != 0) TellAll(&ev.Name);
    return;
  }
  const size_t slash = ev.Name.rfind('/');
  if (slash == std::string::npos) return;
  const std::string_view dir = slash == 0 ? std::string_view("/") : std::string_view(ev.Name).substr(0, slash);
  auto it = dirs_.find(std::string(dir));
  if (it == dirs_.end()) return;
  if (ev.Moved) {
    // A rename: a file read under one name may now go by another, whose
    // notices its reader would miss. Every file of the directory is told;
    // its reader finds whether its file still goes by its name.
    TellAll(&it->first);
    return;
  }
  auto names = it->second.names.find(ev.Name.substr(slash + 1));
  if (names == it->second.names.end()) return;
  for (const Subscription* s : names->second) s->Tell();
}

void FileNotices::TellAll(const std::string* dir) {
  for (auto& [path, d] : dirs_) {
    if (dir != nullptr && path != *dir) continue;
    for (auto& [name, subs] : d.names) {
      for (const Subscription* s : subs) s->Tell();
    }
  }
}

}  // namespace loginput
