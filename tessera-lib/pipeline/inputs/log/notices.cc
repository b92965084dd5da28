#include "pipeline/inputs/log/notices.h"

#include <utility>

namespace loginput {

kit::Result<std::shared_ptr<FileNotices>> NewFileNotices(FileNoticesOptions opts) {
  if (!opts.ReportsEveryChange) opts.ReportsEveryChange = notify::ReportsEveryChange;
  std::shared_ptr<FileNotices> n(new FileNotices(std::move(opts)));
  // Reports are handled on the facility's task as they are read: no task
  // of our own, and no hand-over per report.
  FileNotices* raw = n.get();
  notify::Handlers h{[raw](const notify::Event& ev) { raw->Dispatch(ev); },
                     [raw](const kit::Error& err) { raw->Overflowed(err); }, n->opts_.Gather};
  kit::Result<std::unique_ptr<notify::DirNotifier>> notifier =
      n->opts_.NewNotifier ? n->opts_.NewNotifier(std::move(h)) : notify::NewDirNotifier(std::move(h));
  if (!notifier.ok()) return notifier.error();
  n->notifier_ = std::move(*notifier);
  return n;
}

FileNotices::FileNotices(FileNoticesOptions opts) : opts_(std::move(opts)) {}

FileNotices::~FileNotices() { Stop(); }

void FileNotices::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (!notifier_) return;
  if (kit::Error err = notifier_->Close()) opts_.Logger.Errorf("close file notices fail: {}", err);
}

FileNotices::Subscription::~Subscription() { owner_->Unsubscribe(this); }

FileNotices::DirWatch::~DirWatch() {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  owner_->Release(dir_);
}

bool FileNotices::DirWatch::Replaced() const {
  kit::Result<osenv::FileInfo> info = owner_->opts_.Env->Lstat(name_);
  return !info.ok() || !info->IsDir() || std::pair<uint64_t, uint64_t>{info->dev, info->ino} != state_->id;
}

FileNotices::Dir* FileNotices::Register(const std::string& dir, std::string* key) {
  if (stopped_) return nullptr;
  // The facility knows a directory by one name at a time: another name of a
  // registered one shares its registration.
  kit::Result<osenv::FileInfo> info = opts_.Env->Lstat(dir);
  if (!info.ok() || !info->IsDir()) return nullptr;
  const std::pair<uint64_t, uint64_t> id{info->dev, info->ino};
  auto named = names_.find(id);
  if (named != names_.end()) {
    Dir& d = dirs_.at(named->second);
    if (!notifier_->Watching(named->second)) {
      // Registered once, then removed from the disk and made again: a
      // fresh generation, since the lost one reports nothing more.
      if (kit::Error err = notifier_->Add(named->second)) return nullptr;
      d.state = std::make_shared<DirWatch::State>(id);
    }
    *key = named->second;
    return &d;
  }
  if (auto by_name = dirs_.find(dir); by_name != dirs_.end()) {
    // The name now stands for another directory than the registered one.
    // The registered one may live on, still registered, without a name:
    // removed while a file opened under it is open (its end is reported
    // once that file is closed), or moved away. The name is taken over at
    // once: the old registration ends as if its directory were gone (its
    // watches lost, its subscribers told, their files no longer go by
    // their names), and the name is registered for the directory it names.
    Dir& d = by_name->second;
    if (notifier_->Watching(dir)) {
      if (kit::Error err = notifier_->Remove(dir)) {
        opts_.Logger.Debugf("unwatch replaced dir: {} of file notices fail: {}", dir, err);
        return nullptr;
      }
      d.state->lost.store(true, std::memory_order_release);
      TellAll(&by_name->first);
    }
    if (kit::Error err = notifier_->Add(dir)) return nullptr;
    names_.erase(d.id);
    d.id = id;
    names_[id] = dir;
    d.state = std::make_shared<DirWatch::State>(id);
    *key = dir;
    return &d;
  }
  if (static_cast<int64_t>(dirs_.size()) >= opts_.MaxDirs || !opts_.ReportsEveryChange(dir)) return nullptr;
  if (kit::Error err = notifier_->Add(dir)) {
    opts_.Logger.Debugf("watch dir: {} for file notices fail: {}", dir, err);
    return nullptr;
  }
  Dir& d = dirs_[dir];
  d.id = id;
  d.state = std::make_shared<DirWatch::State>(id);
  names_[id] = dir;
  *key = dir;
  return &d;
}

void FileNotices::Release(const std::string& dir) {
  auto it = dirs_.find(dir);
  if (it == dirs_.end() || --it->second.count > 0) return;
  // The last use of the directory: its registration goes (one that ended
  // with the directory needs no undoing).
  if (!stopped_ && notifier_->Watching(it->first)) {
    if (kit::Error err = notifier_->Remove(it->first)) {
      opts_.Logger.Debugf("unwatch dir: {} of file notices fail: {}", it->first, err);
    }
  }
  names_.erase(it->second.id);
  dirs_.erase(it);
}

std::unique_ptr<FileNotices::Subscription> FileNotices::Subscribe(const std::string& path,
                                                                  std::function<void()> woken) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return nullptr;
  std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  std::lock_guard<std::mutex> lock(mu_);
  Dir* d = Register(dir, &dir);
  if (d == nullptr) return nullptr;
  std::unique_ptr<Subscription> s(new Subscription(shared_from_this(), dir, path.substr(slash + 1), std::move(woken)));
  d->names.emplace(s->name_, s.get());
  ++d->count;
  return s;
}

std::unique_ptr<FileNotices::DirWatch> FileNotices::WatchDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string key;
  Dir* d = Register(dir, &key);
  if (d == nullptr) return nullptr;
  ++d->count;
  return std::unique_ptr<DirWatch>(new DirWatch(shared_from_this(), std::move(key), dir, d->state));
}

void FileNotices::Unsubscribe(const Subscription* s) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = dirs_.find(s->dir_);
  if (it == dirs_.end()) return;
  Dir& d = it->second;
  for (auto [at, end] = d.names.equal_range(s->name_); at != end; ++at) {
    if (at->second != s) continue;
    d.names.erase(at);
    Release(s->dir_);
    return;
  }
}

size_t FileNotices::DirCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return dirs_.size();
}

void FileNotices::Overflowed(const kit::Error& err) {
  // Reports may be lost: every file is told, and reads.
  opts_.Logger.Warnf("file notices: {}", err);
  std::lock_guard<std::mutex> lock(mu_);
  TellAll(nullptr);
}

void FileNotices::Dispatch(const notify::Event& ev) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ev.Gone) {
    // The directory went away and with it its registration: its files are
    // told (a harvester finds its file gone), its watches lost, and the
    // next use registers it afresh.
    auto gone = dirs_.find(ev.Name);
    if (gone == dirs_.end()) return;
    gone->second.state->lost.store(true, std::memory_order_release);
    TellAll(&ev.Name);
    return;
  }
  const size_t slash = ev.Name.rfind('/');
  if (slash == std::string::npos) return;
  const std::string_view dir = slash == 0 ? std::string_view("/") : std::string_view(ev.Name).substr(0, slash);
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) return;
  if (ev.Moved) {
    // A rename: a file read under one name may now go by another, whose
    // notices its reader would miss. Every file of the directory is told;
    // its reader finds whether its file still goes by its name.
    TellAll(&it->first);
    return;
  }
  const auto [first, end] = it->second.names.equal_range(std::string_view(ev.Name).substr(slash + 1));
  const bool followed = first != end;
  // A write to a followed file changes nothing a listing shows but its size
  // and times, which its readers take care of; anything else moves the
  // directory's generation.
  if (!followed || ev.Created || ev.Removed || ev.Attributes || !ev.Written) {
    it->second.state->generation.fetch_add(1, std::memory_order_acq_rel);
  }
  if (!followed) return;
  const bool renamed = ev.Created || ev.Removed;
  for (auto at = first; at != end; ++at) at->second->Tell(renamed);
}

void FileNotices::TellAll(const std::string* dir) {
  for (auto& [path, d] : dirs_) {
    if (dir != nullptr && path != *dir) continue;
    d.state->generation.fetch_add(1, std::memory_order_acq_rel);
    for (const auto& [name, s] : d.names) s->Tell(true);
  }
}

}  // namespace loginput
