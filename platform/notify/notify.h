// The operating system's change notifications for directories, under the
// log input's directory watcher.
//
// A DirNotifier registers directories one at a time (a registration covers
// the entries of that one directory, not deeper levels) and reports what
// happens in them as events on a channel: the full name of the entry (the
// registered directory, "/" and the entry name) and whether it was created
// (made or moved in) or written, moved in or out, removed, or given other
// attributes. It also reports a registered directory
// that went away from the disk (removed, or its file system unmounted): the
// registration ends with it, so a directory made again under the same name
// must be registered again. Faults of the facility itself (a lost burst of
// events when its queue overflows) arrive on a second channel; events keep
// coming after them.
//
//   auto n = notify::NewDirNotifier();
//   if (!n.ok()) ...;
//   (*n)->Add("/var/log/app");
//   kit::Select(kit::RecvCase((*n)->Events(), [](notify::Event ev) { ... }), ...);
//   (*n)->Close();
//
// Linux: inotify (notify_linux.cc), read by a task of its own that
// lives from NewDirNotifier to Close.
//
// Thread safety: Add, Remove and Watching are safe from any task; Close is
// called once, after which the channels deliver nothing more.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kit/chan.h"
#include "kit/duration.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace notify {

struct Event {
  // The entry the event is about: registered directory plus entry name, or
  // the registered directory itself for Gone.
  std::string Name;
  bool Created = false;
  bool Written = false;
  // The entry was renamed, into the directory (then also Created) or out
  // of it: a file read under one name may now go by another.
  bool Moved = false;
  // The entry's attributes changed (its times set, its mode, its links).
  bool Attributes = false;
  // The entry was removed from the directory (a file still open lives on
  // without this name).
  bool Removed = false;
  // The registered directory Name was removed from the disk; it is no
  // longer registered.
  bool Gone = false;
};

class DirNotifier {
 public:
  virtual ~DirNotifier() = default;

  // Registers one directory (not a file, not a symbolic link).
  virtual kit::Error Add(const std::string& dir) = 0;
  // Ends the registration of `dir`; a directory not registered fails.
  virtual kit::Error Remove(const std::string& dir) = 0;
  // Whether `dir` is registered now.
  virtual bool Watching(const std::string& dir) = 0;

  virtual kit::RecvChan<Event> Events() = 0;
  virtual kit::RecvChan<kit::Error> Errors() = 0;

  // Ends every registration and the reading task. Called once.
  virtual kit::Error Close() = 0;
};

// Whether the file system holding `dir` reports every change of its files
// (a local disk or memory file system): a network file system does not
// report what other hosts write. False when it cannot be told.
bool ReportsEveryChange(const std::string& dir);

// Where a facility made with handlers delivers instead of its channels:
// all are called on the facility's own task, one call at a time, until
// Close returns. Events then never wait for a reader.
struct Handlers {
  std::function<void(const Event&)> OnEvent;
  std::function<void(const kit::Error&)> OnError;
  // Called after the reports of one gathering were handed to OnEvent (and
  // before the task waits again): a handler may keep what the reports ask
  // for and do it once per gathering here. Unset: nothing.
  std::function<void()> OnGathered;
  // How long the task lets reports gather before it reads them all at
  // once: one wake-up per burst instead of one per report. While reports
  // keep coming the task reads once per Gather (sleeping that long after
  // each read that found some); once a read finds none it waits for the
  // next report and lets the burst gather from there. A report is read at
  // most Gather after it was made. Zero: read at once.
  kit::Duration Gather{};
};

// The platform's facility; fails with "create watcher fail: <cause>". With
// `handlers`, its events and faults go to them and its channels stay empty.
kit::Result<std::unique_ptr<DirNotifier>> NewDirNotifier(Handlers handlers = {});

}  // namespace notify
