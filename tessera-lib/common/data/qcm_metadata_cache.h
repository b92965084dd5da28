// The instance-metadata cache.
//
// When the agent runs on a compute instance of the cloud platform, a few
// configured facts about that instance (instance id, region, zone, ...) are
// read from the platform's instance-metadata service and added to records.
// QcmMetadataCache keeps the last value fetched for each configured key; one
// refresh task writes it, any number of readers read it.
//
// Thread safety: Get and String may be called from any thread at any time,
// also while Start runs. Start runs on one task only.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "basis/logp/logger.h"
#include "common/config.h"
#include "kit/duration.h"
#include "kit/result.h"
#include "kit/tasks.h"
#include "kit/timer.h"

namespace data {

// The metadata service: plain HTTP on the platform's link-local address.
inline constexpr const char* kQcmMetadataBaseURL = "http://169.254.169.254/";

struct QcmMetadataOptions {
  std::vector<std::string> keys;                     // fetched in this order
  kit::Duration interval = std::chrono::minutes(1);  // time between refreshes
  std::string base_url = kQcmMetadataBaseURL;        // the value of key k is at base + "latest/" + k
  kit::Duration timeout = std::chrono::seconds(5);   // whole request
  kit::Clock* clock = &kit::SystemClock();           // times the refreshes; must outlive Start
};

class QcmMetadataCache {
 public:
  // Takes its logger from the logging set-up current at construction.
  explicit QcmMetadataCache(QcmMetadataOptions opts);

  QcmMetadataCache(const QcmMetadataCache&) = delete;
  QcmMetadataCache& operator=(const QcmMetadataCache&) = delete;

  // One refresh at once, then one refresh at every tick of the interval,
  // until `stop` is requested (StartRefresh: the task's stop).
  // An interval of zero or below is taken as the default minute.
  void Start(std::stop_token stop);

  // One pass over the configured keys: each fetched value replaces the
  // key's previous one; a failed fetch is logged and leaves it in place.
  void RefreshCache();

  // The value of `key`; empty when it has none.
  std::string Get(const std::string& key) const;

  // One line "key: value\n" per entry.
  std::string String() const;

  // The value of one key from the service, or the failure (already logged).
  kit::Result<std::string> GetQcmMetadata(const std::string& key) const;

 private:
  const QcmMetadataOptions opts_;
  const logp::Logger logger_;  // "qcm-metadata-cache"
  mutable std::shared_mutex lock_;
  std::map<std::string, std::string> cache_;  // guarded by lock_
};

// The options of the agent's `qcm_meta` section: its keys and interval.
QcmMetadataOptions OptionsOf(const common::QcmMeta& section);

// Starts the refresh task ("qcm-metadata-cache") of `cache` (Start), which
// holds its own reference to it: the cache lives while the task runs. The
// task runs until the returned handle is asked to stop or, at the latest,
// until the process's exit step (kit::Shutdown). The agent makes its cache
// with OptionsOf and starts it when `qcm_meta.enable` is on; without that
// the cache stays empty and is still served.
kit::Task StartRefresh(std::shared_ptr<QcmMetadataCache> cache);

}  // namespace data
