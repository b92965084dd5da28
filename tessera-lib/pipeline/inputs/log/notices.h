// Change notices of the files the harvesters read.
//
// A harvester idle at the end of its file asks again only when it is told
// the file changed, instead of reading it once per back-off period: 10,000
// idle files then cost no wake-ups at all. FileNotices registers the
// directory of every subscribed file with the platform's notification
// facility (platform/notify, one registration per directory however many
// files in it are subscribed) and passes each report on to the
// subscriptions of the file named in it; a rename in the directory is
// passed on to all of its subscriptions, since the file a subscriber reads
// may have been the one renamed. Where a report may have been lost
// (the facility's queue overflowed, the directory went away) every
// subscription of the directory, or all of them, is told.
//
// Only directories on file systems that report every change (local disks,
// memory file systems; see notify::ReportsEveryChange) are registered: a
// network file system does not report writes made on other hosts, so a
// file there gets no subscription and its harvester keeps its back-off.
// Writes through a shared memory mapping are not reported either; the
// harvester's long check period (kNoticedIdleCheck) bounds what they wait.
//
//   auto n = NewFileNotices({.Logger = logger});
//   std::unique_ptr<FileNotices::Subscription> s = (*n)->Subscribe(path);
//   if (s) kit::Select(kit::RecvCase(s->C()), ...);   // told when path changes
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
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "basis/logp/logger.h"
#include "kit/chan.h"
#include "kit/result.h"
#include "kit/tasks.h"
#include "platform/notify/notify.h"

namespace loginput {

struct FileNoticesOptions {
  logp::Logger Logger;
  // Makes the notification facility; unset: notify::NewDirNotifier.
  std::function<kit::Result<std::unique_ptr<notify::DirNotifier>>()> NewNotifier;
  // Whether the file system of a directory reports every change; unset:
  // notify::ReportsEveryChange.
  std::function<bool(const std::string&)> ReportsEveryChange;
  // The most directories registered at once; files of further directories
  // get no subscription.
  int64_t MaxDirs = 1000;
};

class FileNotices : public std::enable_shared_from_this<FileNotices> {
 public:
  // Notices of one file, until destroyed.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Receives a unit when the file may have changed since the unit before
    // was taken (at most one waits).
    kit::RecvChan<kit::Unit> C() const { return ch_; }

   private:
    friend class FileNotices;
    Subscription(std::shared_ptr<FileNotices> owner, std::string dir, std::string name)
        : owner_(std::move(owner)), dir_(std::move(dir)), name_(std::move(name)) {}
    void Tell() const { (void)ch_.TrySend(kit::Unit{}); }

    const std::shared_ptr<FileNotices> owner_;
    const std::string dir_;
    const std::string name_;
    kit::Chan<kit::Unit> ch_ = kit::MakeChan<kit::Unit>(1);
  };

  ~FileNotices();
  FileNotices(const FileNotices&) = delete;
  FileNotices& operator=(const FileNotices&) = delete;

  // Notices of the file at `path` (an absolute path); null when they cannot
  // be had (its directory's file system does not report every change, the
  // directory limit, a failed registration, stopped).
  std::unique_ptr<Subscription> Subscribe(const std::string& path);

  // Ends the task and the facility; subscriptions get nothing more, and
  // none is given. Later calls do nothing.
  void Stop();

  // Directories registered now (tests).
  size_t DirCount();

 private:
  friend kit::Result<std::shared_ptr<FileNotices>> NewFileNotices(FileNoticesOptions opts);
  FileNotices(FileNoticesOptions opts, std::unique_ptr<notify::DirNotifier> notifier);

  struct Dir {
    // The subscriptions of each name in the directory.
    std::unordered_map<std::string, std::unordered_set<const Subscription*>> names;
    size_t count = 0;
  };

  void Run();
  void Unsubscribe(const Subscription* s);
  void Dispatch(const notify::Event& ev);
  // Tells every subscription of `dir`, or of every directory when null.
  // mu_ held.
  void TellAll(const std::string* dir);

  const FileNoticesOptions opts_;
  std::unique_ptr<notify::DirNotifier> notifier_;
  kit::Chan<kit::Unit> done_ = kit::MakeChan<kit::Unit>(0);
  kit::Task task_;
  std::mutex mu_;
  bool stopped_ = false;                       // guarded by mu_
  std::unordered_map<std::string, Dir> dirs_;  // guarded by mu_
};

// Starts the facility and its task; fails with the facility's error.
kit::Result<std::shared_ptr<FileNotices>> NewFileNotices(FileNoticesOptions opts);

// How long a harvester waiting for notices of its idle file waits at most
// before it reads the file anyway.
inline constexpr auto kNoticedIdleCheck = std::chrono::seconds(60);

}  // namespace loginput
