// The registry of Kubernetes group watchers and its cleaner.
//
// A group watcher that had no API watchers (subscribed or waiting) and no
// start in flight in two cleaner passes in a row is stopped (its cancel
// runs) and removed: 7 s to 14 s after it became idle. In this agent the
// registry stays empty; the cleaner runs for the life of the process.
//
// Locks: the registry's mutex, then one watcher's mutex at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kit/timer.h"

namespace kubernetes {

struct URLWatcher {
  size_t apiws = 0;          // subscribed API watchers
  size_t apiws_pending = 0;  // API watchers waiting to subscribe
};

struct GroupWatcher {
  std::atomic<int32_t> apiWatcherInflightStartCalls{0};
  std::mutex mu;
  std::map<std::string, URLWatcher> m;  // guarded by mu
  std::function<void()> cancel;
  bool noAPIWatchers = false;  // guarded by mu
};

class GroupWatchers {
 public:
  void Add(const std::string& key, std::shared_ptr<GroupWatcher> gw);
  // One cleaner pass.
  void Clean();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<GroupWatcher>> m_;
};

// The process's registry.
GroupWatchers& Default();

// Registers the gauge and starts the cleaner on `clock` (every 7 s). The
// first call wins.
void Init(kit::Clock& clock);

}  // namespace kubernetes
