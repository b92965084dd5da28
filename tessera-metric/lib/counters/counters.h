// The library's own set of counters, float counters, histograms and gauges, apart from
// the agent's metrics: every package of the library registers its counters
// here by full name ("lumo_..." with labels in braces where it has any).
//
// A counter, float counter or histogram is created on first use and lives as long as
// the set; the returned references stay valid. A gauge is a callback that
// computes its value when read. Nothing exports the set; Value reads one
// entry, for callers that report it and for tests.
//
// All methods are safe from any thread; counter updates are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace counters {

class Counter {
 public:
  void Inc() { n_.fetch_add(1, std::memory_order_relaxed); }
  void Add(uint64_t d) { n_.fetch_add(d, std::memory_order_relaxed); }
  uint64_t Get() const { return n_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> n_{0};
};

class FloatCounter {
 public:
  void Add(double d);
  double Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Observations of one quantity: their count and sum.
class Histogram {
 public:
  void Update(double v);
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double Sum() const { return sum_.Get(); }

 private:
  std::atomic<uint64_t> count_{0};
  FloatCounter sum_;
};

class Set {
 public:
  Counter& GetOrCreateCounter(std::string_view name);
  FloatCounter& GetOrCreateFloatCounter(std::string_view name);
  Histogram& GetOrCreateHistogram(std::string_view name);
  // Registers a gauge; a second gauge of the same name replaces nothing and
  // is ignored.
  void NewGauge(std::string_view name, std::function<double()> read);

  // The current value of the named entry (a histogram's count), or nothing
  // when there is none.
  std::optional<double> Value(std::string_view name) const;
  // Every name, sorted.
  std::vector<std::string> Names() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> counters_;
  std::map<std::string, std::unique_ptr<FloatCounter>, std::less<>> floats_;
  std::map<std::string, std::unique_ptr<Histogram>, std::less<>> histograms_;
  std::map<std::string, std::function<double()>, std::less<>> gauges_;
};

// The process-wide set of the library.
Set& Default();

}  // namespace counters
