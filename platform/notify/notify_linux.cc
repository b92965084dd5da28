// The change-notification facility on Linux: inotify.
//
// One inotify descriptor holds every registration; a task polls it together
// with an eventfd that Close uses to wake it, turns the kernel's records into
// Events and sends them on, giving up a send only when Close asks it
// to end. The kernel ends a registration by itself when the directory is
// deleted or its file system unmounted (IN_DELETE_SELF, then IN_IGNORED);
// the task forgets the registration at the first of the two and reports the
// directory as gone, once. IN_IGNORED after our own Remove finds nothing
// left to forget and says nothing.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/tasks.h"
#include "platform/notify/notify.h"
#include "platform/osenv/error.h"

namespace notify {
namespace {

constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY | IN_ATTRIB | IN_DELETE |
                              IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// Room for many records at once; one record is at most
// sizeof(inotify_event) + NAME_MAX + 1 bytes.
constexpr size_t kLongestRecord = sizeof(inotify_event) + NAME_MAX + 1;
constexpr size_t kReadBufferSize = 64 * 1024;
// Events waiting for the watcher before the reading task holds back; the
// kernel queues further ones meanwhile.
constexpr size_t kEventQueue = 1024;

class InotifyNotifier final : public DirNotifier {
 public:
  InotifyNotifier(int fd, int wake_fd, Handlers handlers) : fd_(fd), wake_fd_(wake_fd), handlers_(std::move(handlers)) {
    task_ = kit::Go("input.log/watcher/inotify", [this] { Run(); });
  }

  ~InotifyNotifier() override {
    // A notifier left open by its owner has no one to report a failure to.
    if (!closed_) (void)Close();
  }

  kit::Error Add(const std::string& dir) override {
    std::lock_guard<std::mutex> lock(mu_);
    int wd = inotify_add_watch(fd_, dir.c_str(), kDirMask);
    if (wd < 0) return osenv::PathErrno("inotify_add_watch", dir, errno);
    // Adding a directory again (or another name of it) gives the same
    // descriptor; the newest name is the one events carry.
    auto old = paths_.find(wd);
    if (old != paths_.end() && old->second != dir) wds_.erase(old->second);
    paths_[wd] = dir;
    wds_[dir] = wd;
    return {};
  }

  kit::Error Remove(const std::string& dir) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = wds_.find(dir);
    if (it == wds_.end()) return kit::Errorf("can't remove non-existent inotify watch for: {}", dir);
    const int wd = it->second;
    wds_.erase(it);
    paths_.erase(wd);
    // The kernel may have ended the registration already; that is no
    // failure of ours.
    if (inotify_rm_watch(fd_, wd) != 0 && errno != EINVAL) {
      return osenv::PathErrno("inotify_rm_watch", dir, errno);
    }
    return {};
  }

  bool Watching(const std::string& dir) override {
    std::lock_guard<std::mutex> lock(mu_);
    return wds_.count(dir) != 0;
  }

  kit::RecvChan<Event> Events() override { return events_; }
  kit::RecvChan<kit::Error> Errors() override { return errors_; }

  kit::Error Close() override {
    closed_ = true;
    uint64_t one = 1;
    kit::Error err;
    if (write(wake_fd_, &one, sizeof one) < 0) err = osenv::Errno(errno);
    stop_.Close();
    task_.Join();
    if (close(fd_) != 0 && !err) err = osenv::Errno(errno);
    close(wake_fd_);
    return err;
  }

 private:
  void Run() {
    std::vector<char> buf(kReadBufferSize);
    // Each report is made in the one event, whose name keeps its room from
    // one report to the next: handlers take it by reference, so a report
    // costs no allocation (one a line for a file written slowly).
    Event scratch;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int gather_ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(handlers_.Gather).count());
    // Whether the last read found reports: files written steadily then
    // cost one sleep and one read per gathering, with no wait for the
    // descriptor between (its first report would end that wait within a
    // few milliseconds, a second sleep and wake-up each time).
    bool found = false;
    for (;;) {
      if (!found) {
        if (poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          if (!Report(osenv::Errno(errno))) return;
          continue;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
      }
      // Lets the burst gather; Close still ends the wait at once (and is
      // looked for between reads that keep finding reports).
      if ((gather_ms > 0 || found) && poll(&fds[1], 1, gather_ms) > 0) return;
      // The tasks the reports of one gathering wake (a file's reader each,
      // by the thousand at a time) wake each pool thread once.
      kit::WakeBatch batch;
      found = false;
      for (;;) {
        ssize_t n = read(fd_, buf.data(), buf.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && !Report(osenv::Errno(errno))) return;
          break;
        }
        found = n > 0;
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if (!Dispatch(*ev, scratch)) return;
        }
        // A read that left room for the longest record took all there
        // was; otherwise more may wait, read at once.
        if (buf.size() - static_cast<size_t>(n) >= kLongestRecord) break;
      }
      if (handlers_.OnGathered) handlers_.OnGathered();
    }
  }

  // Makes the report of `ev` in `out` and hands it on. False when Close
  // asked the task to end.
  bool Dispatch(const inotify_event& ev, Event& out) {
    if (ev.mask & IN_Q_OVERFLOW) return Report(kit::Errorf("inotify event queue overflow, events lost"));
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = paths_.find(ev.wd);
      if (it == paths_.end()) return true;  // after Remove, or gone already
      out.Name.assign(it->second);
      if (ev.mask & (IN_DELETE_SELF | IN_IGNORED)) {
        out.Created = out.Written = out.Moved = out.Attributes = out.Removed = false;
        out.Gone = true;
        wds_.erase(it->second);
        paths_.erase(it);
      } else {
        if (ev.len > 0) out.Name.append("/").append(ev.name);
        out.Gone = false;
        out.Created = (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
        out.Written = (ev.mask & IN_MODIFY) != 0;
        out.Moved = (ev.mask & (IN_MOVED_TO | IN_MOVED_FROM)) != 0;
        out.Attributes = (ev.mask & IN_ATTRIB) != 0;
        out.Removed = (ev.mask & IN_DELETE) != 0;
        if (!out.Created && !out.Written && !out.Moved && !out.Attributes && !out.Removed) return true;
      }
    }
    if (handlers_.OnEvent) {
      handlers_.OnEvent(out);
      return true;
    }
    return Send(events_, out);
  }

  bool Report(kit::Error err) {
    if (handlers_.OnError) {
      handlers_.OnError(err);
      return true;
    }
    return Send(errors_, std::move(err));
  }

  template <class T>
  bool Send(const kit::Chan<T>& ch, T value) {
    bool sent = false;
    kit::Select(kit::SendCaseFrom(ch, value, [&] { sent = true; }), kit::RecvCase(stop_));
    return sent;
  }

  const int fd_;
  const int wake_fd_;
  const Handlers handlers_;
  std::mutex mu_;
  // Guarded by mu_: both directions of the registrations.
  std::unordered_map<int, std::string> paths_;
  std::unordered_map<std::string, int> wds_;
  kit::Chan<Event> events_ = kit::MakeChan<Event>(kEventQueue);
  kit::Chan<kit::Error> errors_ = kit::MakeChan<kit::Error>(16);
  kit::Chan<kit::Unit> stop_ = kit::MakeChan<kit::Unit>(0);
  bool closed_ = false;
  kit::Task task_;
};

}  // namespace

bool ReportsEveryChange(const std::string& dir) {
  struct statfs fs;
  if (statfs(dir.c_str(), &fs) != 0) return false;
  // File systems whose every write passes through this kernel. Network
  // and user-space file systems are written elsewhere too, and an overlay
  // may be written through its layers directly.
  switch (static_cast<uint64_t>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
      return true;
    default:
      return false;
  }
}

kit::Result<std::unique_ptr<DirNotifier>> NewDirNotifier(Handlers handlers) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return kit::Errorf("create watcher fail: {}", osenv::Errno(errno));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    kit::Error err = kit::Errorf("create watcher fail: {}", osenv::Errno(errno));
    close(fd);
    return err;
  }
  return std::unique_ptr<DirNotifier>(std::make_unique<InotifyNotifier>(fd, wake, std::move(handlers)));
}

}  // namespace notify
