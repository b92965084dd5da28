#include "pipeline/inputs/log/notices.h"

#include <algorithm>
#include <utility>

namespace loginput {

kit::Result<std::shared_ptr<FileNotices>> NewFileNotices(FileNoticesOptions opts) {
  if (!opts.ReportsEveryChange) opts.ReportsEveryChange = notify::ReportsEveryChange;
  std::shared_ptr<FileNotices> n(new FileNotices(std::move(opts)));
  // Reports are handled on the facility's task as they are read: no task
  // of our own, and no hand-over per report.
  FileNotices* raw = n.get();
  notify::Handlers h{[raw](const notify::Event& ev) { raw->Dispatch(ev); },
                     [raw](const kit::Error& err) { raw->Overflowed(err); }, [raw] { raw->Gathered(); },
                     n->opts_.Gather};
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

void FileNotices::NameIndex::Grow() {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<size_t>(8, 2 * slots_.size())));
  used_ = 0;
  for (const Slot& slot : old) {
    if (slot.sub != nullptr) Add(slot.hash, slot.sub);
  }
}

void FileNotices::NameIndex::Add(size_t hash, const Subscription* s) {
  if (2 * (used_ + 1) > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].sub != nullptr) i = (i + 1) & mask;
  slots_[i] = Slot{hash, s};
  ++used_;
}

bool FileNotices::NameIndex::Remove(size_t hash, const Subscription* s) {
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].sub != s) {
    if (slots_[i].sub == nullptr) return false;
    i = (i + 1) & mask;
  }
  // The entries after the freed slot, up to the next free one, move back
  // into it where their probe from their own slot passes it: every entry
  // stays reachable from its hash's slot without a free slot between.
  for (size_t j = (i + 1) & mask; slots_[j].sub != nullptr; j = (j + 1) & mask) {
    const size_t home = slots_[j].hash & mask;
    if (((j - home) & mask) >= ((j - i) & mask)) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = Slot{};
  --used_;
  return true;
}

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
  std::unique_ptr<Subscription> s(
      new Subscription(shared_from_this(), &dirs_.find(dir)->first, path.substr(slash + 1), std::move(woken)));
  d->names.Add(NameHash{}(s->name_), s.get());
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
  auto it = dirs_.find(*s->dir_);
  if (it == dirs_.end()) return;
  if (s->gathered_ != 0) gathered_.erase(std::find(gathered_.begin(), gathered_.end(), s));
  if (!it->second.names.Remove(NameHash{}(s->name_), s)) return;
  // The directory's last use may end its registration.
  Release(it->first);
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
    gone->second.state->generation.fetch_add(1, std::memory_order_acq_rel);
    gone->second.names.ForAll([this](const Subscription* s) { Gather(s, true); });
    return;
  }
  const size_t slash = ev.Name.rfind('/');
  if (slash == std::string::npos) return;
  const std::string_view dir = slash == 0 ? std::string_view("/") : std::string_view(ev.Name).substr(0, slash);
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) return;
  Dir& d = it->second;
  if (ev.Moved) {
    // A rename: a file read under one name may now go by another, whose
    // notices its reader would miss. Every file of the directory is told;
    // its reader finds whether its file still goes by its name.
    d.state->generation.fetch_add(1, std::memory_order_acq_rel);
    d.names.ForAll([this](const Subscription* s) { Gather(s, true); });
    return;
  }
  const std::string_view name = std::string_view(ev.Name).substr(slash + 1);
  bool followed = false;
  const bool renamed = ev.Created || ev.Removed;
  d.names.ForName(NameHash{}(name), name, [&](const Subscription* s) {
    followed = true;
    Gather(s, renamed);
  });
  // A write to a followed file changes nothing a listing shows but its size
  // and times, which its readers take care of; anything else moves the
  // directory's generation.
  if (!followed || ev.Created || ev.Removed || ev.Attributes || !ev.Written) {
    d.state->generation.fetch_add(1, std::memory_order_acq_rel);
  }
}

void FileNotices::Gather(const Subscription* s, bool renamed) {
  if (s->gathered_ == 0) {
    gathered_.push_back(s);
    // Its counts are touched when the gathering ends: fetched meanwhile.
    __builtin_prefetch(s->counts_.get(), 1);
  }
  s->gathered_ |= Subscription::kGathered | (renamed ? Subscription::kRenamed : 0);
}

void FileNotices::Gathered() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Subscription* s : gathered_) {
    const bool renamed = (s->gathered_ & Subscription::kRenamed) != 0;
    s->gathered_ = 0;
    s->Tell(renamed);
  }
  gathered_.clear();
}

void FileNotices::TellAll(const std::string* dir) {
  for (auto& [path, d] : dirs_) {
    if (dir != nullptr && path != *dir) continue;
    d.state->generation.fetch_add(1, std::memory_order_acq_rel);
    d.names.ForAll([](const Subscription* s) { s->Tell(true); });
  }
}

}  // namespace loginput
