#include "common/data/qcm_metadata_cache.h"

#include <fmt/format.h>

#include "basis/logp/global.h"
#include "common/config.h"
#include "common/util/http_get.h"
#include "kit/chan.h"
#include "kit/tasks.h"

namespace data {

namespace {

constexpr const char* kLoggerName = "qcm-metadata-cache";

// Metadata values are short texts; anything much larger is not an answer of
// the metadata service.
constexpr size_t kMaxValueBytes = 1 << 20;

}  // namespace

QcmMetadataCache::QcmMetadataCache(QcmMetadataOptions opts)
    : opts_(std::move(opts)), logger_(logp::NewLogger(kLoggerName)) {}

kit::Result<std::string> QcmMetadataCache::GetQcmMetadata(const std::string& key) const {
  const logp::Logger& log = logger_;
  util::HttpGetRequest req;
  // Keys may hold "/" (nested metadata paths) but nothing that would leave
  // the path: no query, no fragment, no raw blanks.
  req.url = opts_.base_url + "latest/" + util::EscapePath(key, /*keep_slash=*/true);
  req.timeout = opts_.timeout;
  req.max_body = kMaxValueBytes;
  auto resp = util::HttpGet(req);
  if (!resp) {
    log.Errorf("Failed to get QCM metadata from {}, error: {}", key, resp.error());
    return resp.error();
  }
  if (resp->status != 200) {
    log.Errorf("Failed to get QCM metadata from {}, status code: {}", key, resp->status);
    return kit::Errorf("failed to get QCM metadata from {}, status code: {}", key, resp->status);
  }
  if (resp->body_error) {
    log.Errorf("Failed to read QCM metadata from {}, error: {}", key, resp->body_error);
    return resp->body_error;
  }
  return std::move(resp->body);
}

void QcmMetadataCache::RefreshCache() {
  const logp::Logger& log = logger_;
  for (const auto& key : opts_.keys) {
    auto value = GetQcmMetadata(key);
    if (!value) {
      log.Errorf("Failed to get QCM metadata from {}, error: {}", key, value.error());
      continue;
    }
    std::unique_lock lock(lock_);
    cache_[key] = std::move(*value);
  }
}

void QcmMetadataCache::Start(std::stop_token stop) {
  kit::Duration interval = opts_.interval;
  if (interval <= kit::Duration(0)) {
    logger_.Warnf("qcm_meta.interval must be positive, got {}; refreshing every {}", kit::FormatDuration(interval),
                  kit::FormatDuration(std::chrono::minutes(1)));
    interval = std::chrono::minutes(1);
  }
  kit::Clock& clock = *opts_.clock;
  // Closed once a stop is requested, so that the wait below can end on it.
  kit::Chan<kit::Unit> stopped = kit::MakeChan<kit::Unit>(0);
  std::stop_callback close_on_stop(stop, [stopped] { stopped.Close(); });
  RefreshCache();
  // Ticks keep their phase from the first refresh: a slow refresh delays
  // the next one, it does not shift the ones after it.
  kit::TimePoint next = clock.Now() + interval;
  kit::Timer tick = kit::NewTimer(interval, clock);
  for (;;) {
    kit::Select(kit::RecvCase(tick.C()), kit::RecvCase(stopped));
    if (stop.stop_requested()) {
      tick.Stop();
      return;
    }
    RefreshCache();
    kit::TimePoint now = clock.Now();
    next += interval;
    // Ticks missed while a refresh ran are dropped, not caught up.
    while (next <= now) next += interval;
    tick.Reset(next - now);
  }
}

std::string QcmMetadataCache::Get(const std::string& key) const {
  std::shared_lock lock(lock_);
  auto it = cache_.find(key);
  return it == cache_.end() ? std::string() : it->second;
}

std::string QcmMetadataCache::String() const {
  std::shared_lock lock(lock_);
  std::string out;
  for (const auto& [k, v] : cache_) fmt::format_to(std::back_inserter(out), "{}: {}\n", k, v);
  return out;
}

QcmMetadataOptions OptionsOf(const common::QcmMeta& section) {
  QcmMetadataOptions opts;
  opts.keys = section.QcmMetaKey;
  opts.interval = section.Interval;
  return opts;
}

kit::Task StartRefresh(std::shared_ptr<QcmMetadataCache> cache) {
  return kit::Go("qcm-metadata-cache", [cache = std::move(cache)](std::stop_token stop) { cache->Start(stop); });
}

}  // namespace data
