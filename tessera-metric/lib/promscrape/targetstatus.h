// What is known about scrape targets: the registry of active targets with
// their last scrape, the store of targets that relabelling dropped, and the
// count of scrape configurations still loading, together a TargetRegistry
// owned by whoever runs a scrape loop and handed to the target pages.
//
// The agent runs no scrape loop: its registry stays empty and the count
// stays 0; the registering side below exists for the library's users and
// tests. Every read takes its one lock only while it copies and returns
// copies; the two locks are never held together. All methods are safe from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/errors.h"
#include "lib/promscrape/scrapework.h"

namespace promscrape {

// The status of one active target, copied by value into every snapshot.
struct TargetStatus {
  // Never null (with its Config) in a registered status.
  std::shared_ptr<const LiveScrapeWork> sw;
  bool up = false;
  // Start of the last scrape in Unix milliseconds; 0 when never scraped.
  int64_t scrapeTime = 0;
  int64_t scrapeDuration = 0;  // milliseconds
  int64_t scrapeResponseSize = 0;
  int64_t samplesScraped = 0;
  int64_t scrapesTotal = 0;
  int64_t scrapesFailed = 0;
  kit::Error err;

  // "never scraped", or the seconds since the last scrape as "12.345s ago".
  std::string GetDurationFromLastScrape(int64_t now_ms) const;
  // "never scraped", or the last response's size as "1.500KiB".
  std::string GetSizeFromLastScrape() const;
  // The target's original labels; null when absent.
  const promutils::Labels* OriginalLabels() const;
};

// Why a target was dropped, as its registering side says it.
using TargetDropReason = std::string;

struct DroppedTarget {
  std::shared_ptr<const promutils::Labels> originalLabels;
  std::shared_ptr<const promrelabel::ParsedConfigs> relabelConfigs;
  TargetDropReason dropReason;
  // The cluster members at which the target does exist; empty when unknown.
  std::vector<int> clusterMemberNums;
};

// The id of a target: the address of its original-label list as 16
// lower-case hexadecimal digits. Stable while the target lives.
std::string GetLabelsID(const promutils::Labels* original_labels);

// Sorts by the first "__address__" original label, byte-wise ("" without
// one); the order of equal keys is not fixed.
void SortByAddress(std::vector<TargetStatus>& ts);
void SortByAddress(std::vector<DroppedTarget>& ts);

// The statuses of one query grouped by the scrape job's name, and the
// configured job names (which may name jobs without targets).
struct TargetsByJob {
  std::map<std::string, std::vector<TargetStatus>> jobs;
  std::vector<std::string> job_names;
};

class TargetStatusMap {
 public:
  // Registering side: adds or replaces the status of `st.sw` (a status
  // without its scrape work is a program fault); removes a
  // target; replaces the configured job names.
  void Register(TargetStatus st);
  void Unregister(const LiveScrapeWork* sw);
  void SetJobNames(std::vector<std::string> names);

  // Every status, sorted by address.
  std::vector<TargetStatus> GetActiveTargetStatuses() const;
  // The target whose id equals `id` exactly (16 lower-case hex digits).
  std::shared_ptr<const LiveScrapeWork> GetScrapeWorkByTargetID(std::string_view id) const;
  // The statuses grouped by job, only those of `original_job_name` unless
  // it is empty.
  TargetsByJob GetByJob(std::string_view original_job_name) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<const LiveScrapeWork*, TargetStatus> m_;
  std::vector<std::string> job_names_;
};

class DroppedTargets {
 public:
  // Registering side: counts one more dropped target and keeps it under
  // `key` while fewer than `max_kept` others are kept (a known key is
  // always replaced).
  void Register(uint64_t key, DroppedTarget t, size_t max_kept);

  // Every kept target, sorted by address.
  std::vector<DroppedTarget> GetTargetsList() const;
  // Every dropped target counted, kept or not.
  int64_t GetTotalTargets() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, DroppedTarget> m_;
  int64_t total_ = 0;
};

// What a scrape loop registers its targets in and the target pages read.
// Its owner keeps it for as long as a loop or the pages use it.
struct TargetRegistry {
  TargetStatusMap targets;
  DroppedTargets dropped;
  // Scrape configurations still loading.
  std::atomic<int32_t> pending_config_count{0};
};

// The flags that the pages read.
struct Flags {
  bool dropOriginalLabels = false;
  int64_t maxDroppedTargets = 10000;
  std::string clusterMemberURLTemplate;
};
// Their current values (the defaults before Init).
Flags CurrentFlags();

// Registers the package's flags on the library's flag set and its counters.
// Called by startup::Init.
void Init();

}  // namespace promscrape
