/*
 * Holds group watchers by key and drops the idle ones. Init starts one task that calls Clean on
 * the shared registry at every tick, and a gauge reads that registry's size. Clean uses a flag
 * stored in the watcher to carry idleness from one pass to the next.
 */
#include "lib/kubernetes/kubernetes.h"

#include <stop_token>
#include <vector>

#include "kit/chan.h"
#include "kit/forever.h"
#include "kit/tasks.h"
#include "lib/counters/counters.h"

namespace kubernetes {

void GroupWatchers::Add(const std::string& key, std::shared_ptr<GroupWatcher> gw) {
  std::lock_guard lock(mu_);
  m_[key] = std::move(gw);
}

void GroupWatchers::Clean() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    for (auto it = m_.begin(); it != m_.end();) {
      GroupWatcher& gw = *it->second;
      std::lock_guard wlock(gw.mu);
      size_t n = 0;
      for (const auto& [url, uw] : gw.m) n += uw.apiws + uw.apiws_pending;
      // A start in flight counts as use, since its API watcher may not be in the map yet.
      const bool idle = n == 0 && gw.apiWatcherInflightStartCalls.load() == 0;
      // noAPIWatchers still holds the previous pass's result here, so a watcher found idle for the
      // first time is only marked.
      if (idle && gw.noAPIWatchers) {
        if (gw.cancel) stops.push_back(gw.cancel);
        it = m_.erase(it);
        continue;
      }
      gw.noAPIWatchers = idle;
      ++it;
    }
  }
  // Outside the locks: stopping a watcher may wait for its work.
  for (auto& stop : stops) stop();
}

size_t GroupWatchers::size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

GroupWatchers& Default() {
  static kit::Forever<GroupWatchers> gws;
  return gws.value;
}

void Init(kit::Clock& clock) {
  static std::once_flag once;
  std::call_once(once, [&clock] {
    counters::Default().NewGauge("lumo_promscrape_discovery_kubernetes_group_watchers",
                                 [] { return static_cast<double>(Default().size()); });
    kit::Ticker tick = kit::NewTicker(std::chrono::seconds(7), clock);
    kit::Go("metric/group_watchers_cleaner", [tick](std::stop_token stop) {
      kit::Chan<kit::Unit> stopped = kit::MakeChan<kit::Unit>(0);
      // Closing the channel wakes a Select that would otherwise sleep until the next tick.
      std::stop_callback close_on_stop(stop, [stopped] { stopped.Close(); });
      while (!stop.stop_requested()) {
        kit::Select(kit::RecvCase(tick.C(), [] { Default().Clean(); }), kit::RecvCase(stopped));
      }
      tick.Stop();
    });
  });
}

}  // namespace kubernetes
