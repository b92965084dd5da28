// Change notices of the files the harvesters read, and of the directories
// the scanner lists.
//
// A harvester idle at the end of its file asks again only when it is told
// the file changed, instead of reading it once per back-off period: 10,000
// idle files then cost no wake-ups at all. FileNotices registers the
// directory of every subscribed file with the platform's notification
// facility (platform/notify, one registration per directory however many
// files in it are subscribed) and passes each report on to the
// subscriptions of the file named in it; a rename in the directory is
// passed on to all of its subscriptions, since the file a subscriber reads
// may have been the one renamed. The reports of one gathering tell each
// subscription once, however many of them named its file (a rename among
// them counts for the one notice). Where a report may have been lost
// (the facility's queue overflowed, the directory went away) every
// subscription of the directory, or all of them, is told.
//
// The scanner watches the directories its patterns list (WatchDir): a
// directory whose generation did not move since its last listing, and whose
// name still stands for it (DirWatch::Replaced), holds the same entries
// with the same facts (but for the sizes and times of files that
// subscribers read), so the listing need not be repeated. A name that
// stands for another directory than the one registered by it is taken over
// by the next subscription or watch of that name.
//
// Only directories on file systems that report every change (local disks,
// memory file systems; see notify::ReportsEveryChange) are registered: a
// network file system does not report writes made on other hosts, so a
// file there gets no subscription and its harvester keeps its back-off.
// Writes through a shared memory mapping are not reported either; the
// harvester's long check period (kNoticedIdleCheck) bounds what they wait.
//
//   auto n = NewFileNotices({.Logger = logger, .Env = &env});
//   std::unique_ptr<FileNotices::Subscription> s = (*n)->Subscribe(path, [&] { wake(); });
//   if (s) seen = s->Changes()->load();        // moves on when path changes
//   s.reset();                                 // no more notices
//   (*n)->Stop();
//
// Thread safety: Subscribe and a subscription's destruction are safe from
// any task; Stop is called once. A subscription keeps the FileNotices it
// came from alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "basis/logp/logger.h"
#include "kit/result.h"
#include "platform/osenv/env.h"
#include "platform/notify/notify.h"

namespace loginput {

struct FileNoticesOptions {
  logp::Logger Logger;
  // Makes the notification facility with the given handlers; unset:
  // notify::NewDirNotifier.
  std::function<kit::Result<std::unique_ptr<notify::DirNotifier>>(notify::Handlers)> NewNotifier;
  // Whether the file system of a directory reports every change; unset:
  // notify::ReportsEveryChange.
  std::function<bool(const std::string&)> ReportsEveryChange;
  // The most directories registered at once; files of further directories
  // get no subscription.
  int64_t MaxDirs = 1000;
  // How long reports gather before they are handled together (a notice
  // comes that much later, and a burst of writes costs one wake-up).
  kit::Duration Gather = std::chrono::milliseconds(50);
  // Examines directories (their identity, so that two names of one
  // directory share its registration); required.
  osenv::Env* Env = nullptr;
};

class FileNotices : public std::enable_shared_from_this<FileNotices> {
 public:
  // Notices of one file, until destroyed.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Moves on at every notice (the file may have changed): a reader takes
    // the notices by the count it has seen, and is woken by `woken`
    // (Subscribe), so that a subscription keeps no queue of its own. Shared,
    // so that another task may hold it past the subscription: a reader that
    // took it before looking at the file and finds it unchanged afterwards
    // knows the file is as it saw it.
    std::shared_ptr<const std::atomic<uint64_t>> Changes() const { return {counts_, &counts_->changes}; }
    // Moves on at every notice that may mean the path names another file
    // than before, or none: an entry of the directory renamed, one made or
    // removed under the file's name, the directory gone, reports lost.
    // Writes and attribute changes of the file do not move it. Taken before
    // the path is examined, like Changes.
    std::shared_ptr<const std::atomic<uint64_t>> Renames() const { return {counts_, &counts_->renames}; }

   private:
    friend class FileNotices;
    Subscription(std::shared_ptr<FileNotices> owner, const std::string* dir, std::string name,
                 std::function<void()> woken)
        : owner_(std::move(owner)), dir_(dir), name_(std::move(name)), woken_(std::move(woken)) {}
    void Tell(bool renamed) const {
      if (renamed) counts_->renames.fetch_add(1, std::memory_order_acq_rel);
      counts_->changes.fetch_add(1, std::memory_order_acq_rel);
      if (woken_) woken_();
    }

    const std::shared_ptr<FileNotices> owner_;
    // The name of the directory's entry, kept by the owner's table (guarded
    // by its mu_) while the subscription lives: every idle file has a
    // subscription, so it holds no copy of it.
    const std::string* const dir_;
    // The file's name in the directory, which settles a match of the
    // directory's index (NameIndex).
    const std::string name_;
    const std::function<void()> woken_;
    // What the reports of the gathering being handled asked to tell
    // (kGathered, with kRenamed); guarded by the owner's mu_.
    static constexpr uint8_t kGathered = 1, kRenamed = 2;
    mutable uint8_t gathered_ = 0;
    // Both counts in one allocation (every idle file has a subscription).
    struct Counts {
      std::atomic<uint64_t> changes{0};
      std::atomic<uint64_t> renames{0};
    };
    const std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  };

  // The changes of one directory as a generation, until destroyed.
  class DirWatch {
   public:
    ~DirWatch();
    DirWatch(const DirWatch&) = delete;
    DirWatch& operator=(const DirWatch&) = delete;

    // Moves on whenever something in the directory changes (an entry made,
    // written, renamed, removed or given other attributes) or reports about
    // it may have been lost; a write to a file with subscriptions excepted,
    // since their readers read it (a reader that ends no longer subscribes,
    // so later writes move it). A reader that took it before looking at the
    // directory and finds it unchanged afterwards knows the directory is as
    // it saw it, but for the sizes and times of files read by subscribers.
    uint64_t Generation() const { return state_->generation.load(std::memory_order_acquire); }
    // The directory itself went away: the watch reports nothing more.
    bool Lost() const { return state_->lost.load(std::memory_order_acquire); }
    // Whether the name the watch was asked for no longer stands for the
    // directory watched: removed, or moved away and another one made or
    // moved in under the name. Such a change may report nothing: a removed
    // directory lives on, unlisted, while a file opened under it is open
    // (its end is reported when that file is closed), and a directory moved
    // away is still watched where it went. Asks the file system (one lstat
    // of the name).
    bool Replaced() const;

   private:
    friend class FileNotices;
    struct State {
      explicit State(std::pair<uint64_t, uint64_t> dir_id) : id(dir_id) {}
      // The identity (device, inode) of the directory registered.
      const std::pair<uint64_t, uint64_t> id;
      std::atomic<uint64_t> generation{0};
      std::atomic<bool> lost{false};
    };
    DirWatch(std::shared_ptr<FileNotices> owner, std::string dir, std::string name, std::shared_ptr<const State> state)
        : owner_(std::move(owner)), dir_(std::move(dir)), name_(std::move(name)), state_(std::move(state)) {}

    const std::shared_ptr<FileNotices> owner_;
    // The name the directory is registered by, and the name asked for
    // (another name of the same directory, perhaps).
    const std::string dir_;
    const std::string name_;
    const std::shared_ptr<const State> state_;
  };

  ~FileNotices();
  FileNotices(const FileNotices&) = delete;
  FileNotices& operator=(const FileNotices&) = delete;

  // Notices of the file at `path` (an absolute path); null when they cannot
  // be had (its directory's file system does not report every change, the
  // directory limit, a failed registration, stopped). `woken`, when set, is
  // called after each notice moved Changes(), on the facility's task with
  // its lock held (it must be short, and must not subscribe or end a
  // subscription): a reader that waits without a task of its own starts one
  // from there.
  std::unique_ptr<Subscription> Subscribe(const std::string& path, std::function<void()> woken = {});
  // The changes of directory `dir`; null when they cannot be had (as for
  // Subscribe).
  std::unique_ptr<DirWatch> WatchDir(const std::string& dir);

  // Ends the facility; subscriptions get nothing more, and
  // none is given. Later calls do nothing.
  void Stop();

  // How long reports gather before they are handled: a notice comes up to
  // that much after the change it tells of.
  kit::Duration Gather() const { return opts_.Gather; }

  // Directories registered now (tests).
  size_t DirCount();

 private:
  friend kit::Result<std::shared_ptr<FileNotices>> NewFileNotices(FileNoticesOptions opts);
  explicit FileNotices(FileNoticesOptions opts);

  // Names are looked up by the views a report carries, without a copy.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename T>
  using ByName = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;
  // The subscriptions of one directory by the hash of their names, a name
  // mostly having one: open addressing (linear probing over a power of two
  // slots, at most half of them used, an entry removed by shifting back
  // the ones after it), each slot the hash and the subscription, whose own
  // name settles a match. A report then finds its file's subscriptions in
  // a slot or two side by side, where a node map walked three or four
  // nodes (bucket, node before, node, node after), each apart in memory
  // and cold after the 50 ms since the last gathering.
  class NameIndex {
   public:
    void Add(size_t hash, const Subscription* s);
    // False when `s` is not in the index.
    bool Remove(size_t hash, const Subscription* s);
    // Calls fn with each subscription of `name` (hashed to `hash`).
    template <typename Fn>
    void ForName(size_t hash, std::string_view name, Fn&& fn) const {
      if (slots_.empty()) return;
      const size_t mask = slots_.size() - 1;
      for (size_t i = hash & mask; slots_[i].sub != nullptr; i = (i + 1) & mask) {
        if (slots_[i].hash == hash && slots_[i].sub->name_ == name) fn(slots_[i].sub);
      }
    }
    template <typename Fn>
    void ForAll(Fn&& fn) const {
      for (const Slot& slot : slots_) {
        if (slot.sub != nullptr) fn(slot.sub);
      }
    }

   private:
    struct Slot {
      size_t hash = 0;
      const Subscription* sub = nullptr;  // null: free
    };
    void Grow();

    std::vector<Slot> slots_;
    size_t used_ = 0;
  };
  struct Dir {
    NameIndex names;
    // Subscriptions and directory watches.
    size_t count = 0;
    std::shared_ptr<DirWatch::State> state;
    std::pair<uint64_t, uint64_t> id;
  };

  // The registered directory `dir` (under the name it was first registered
  // by, in *key), registered first if it is not; null when it cannot be.
  // mu_ held.
  Dir* Register(const std::string& dir, std::string* key);
  // Drops one use of `dir`; the last ends its registration. mu_ held.
  void Release(const std::string& dir);
  void Unsubscribe(const Subscription* s);
  // The facility's handlers, on its task.
  void Dispatch(const notify::Event& ev);
  void Overflowed(const kit::Error& err);
  // Tells each subscription what the reports of the gathering asked for.
  void Gathered();
  // Keeps a notice for `s` until the gathering ends. mu_ held.
  void Gather(const Subscription* s, bool renamed);
  // Tells every subscription of `dir`, or of every directory when null.
  // mu_ held.
  void TellAll(const std::string* dir);

  const FileNoticesOptions opts_;
  // Set once when made; reports on the facility's own task.
  std::unique_ptr<notify::DirNotifier> notifier_;
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
  ByName<Dir> dirs_;      // guarded by mu_
  // The subscriptions with a notice kept (Subscription::gathered_ set);
  // guarded by mu_, its room kept from one gathering to the next.
  std::vector<const Subscription*> gathered_;
  // The registered name of each directory by its identity; guarded by mu_.
  std::map<std::pair<uint64_t, uint64_t>, std::string> names_;
};

// Starts the facility and its task; fails with the facility's error.
kit::Result<std::shared_ptr<FileNotices>> NewFileNotices(FileNoticesOptions opts);

// How long a harvester waiting for notices of its idle file waits at most
// before it reads the file anyway.
inline constexpr auto kNoticedIdleCheck = std::chrono::seconds(60);

}  // namespace loginput
