/*
 * Keeps named counters, float counters, histograms and gauges in four maps behind one mutex. The
 * mutex guards the maps, not the numbers: callers keep the reference from a GetOrCreate call and
 * update its atomics without locking.
 */
#include "lib/counters/counters.h"

#include <algorithm>

#include "kit/forever.h"

namespace counters {

void FloatCounter::Add(double d) {
  double cur = v_.load(std::memory_order_relaxed);
  // A failed exchange reloads `cur` with the present value, so the sum is computed again and no
  // concurrent addition is lost.
  while (!v_.compare_exchange_weak(cur, cur + d, std::memory_order_relaxed)) {
  }
}

void Histogram::Update(double v) {
  // Count and sum are two separate atomic updates, so a concurrent reader may see the new count
  // with the old sum.
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_.Add(v);
}

Counter& Set::GetOrCreateCounter(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = counters_.find(name);
  // The lock covers both lookup and insertion, so two threads asking for a new name get the same
  // object. The string is built only when the name is new.
  if (it == counters_.end()) it = counters_.emplace(std::string(name), std::make_unique<Counter>()).first;
  return *it->second;
}

FloatCounter& Set::GetOrCreateFloatCounter(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = floats_.find(name);
  if (it == floats_.end()) it = floats_.emplace(std::string(name), std::make_unique<FloatCounter>()).first;
  return *it->second;
}

Histogram& Set::GetOrCreateHistogram(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = histograms_.find(name);
  if (it == histograms_.end()) it = histograms_.emplace(std::string(name), std::make_unique<Histogram>()).first;
  return *it->second;
}

void Set::NewGauge(std::string_view name, std::function<double()> read) {
  std::lock_guard lock(mu_);
  gauges_.emplace(std::string(name), std::move(read));
}

std::optional<double> Set::Value(std::string_view name) const {
  std::function<double()> read;
  {
    std::lock_guard lock(mu_);
    // The maps do not exclude each other's names: if a counter and a gauge share one, the counter
    // is returned here, and Names lists the name twice.
    if (auto it = counters_.find(name); it != counters_.end()) return static_cast<double>(it->second->Get());
    if (auto it = floats_.find(name); it != floats_.end()) return it->second->Get();
    if (auto it = histograms_.find(name); it != histograms_.end()) return static_cast<double>(it->second->Count());
    auto it = gauges_.find(name);
    if (it == gauges_.end()) return std::nullopt;
    read = it->second;
  }
  // Outside the lock: a gauge's callback may take locks of its own.
  return read();
}

std::vector<std::string> Set::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [n, c] : counters_) out.push_back(n);
  for (const auto& [n, c] : floats_) out.push_back(n);
  for (const auto& [n, h] : histograms_) out.push_back(n);
  for (const auto& [n, g] : gauges_) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

Set& Default() {
  static kit::Forever<Set> set;
  return set.value;
}

}  // namespace counters
