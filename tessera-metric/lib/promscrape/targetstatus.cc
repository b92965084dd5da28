/*
 * Stores the live and the dropped scrape targets and hands them to the pages, together with the
 * flags those pages read. Each registry guards its data with its own mutex and returns copies, so
 * a caller sorts and renders without holding a lock. Live targets are keyed by the address of
 * their scrape work but looked up from outside by an id made from the address of their original
 * labels. Init registers flags and counters and publishes the flag pointers last; before that,
 * CurrentFlags returns the defaults.
 */
#include "lib/promscrape/targetstatus.h"

#include <fmt/format.h>

#include <algorithm>

#include "kit/forever.h"
#include "lib/counters/counters.h"
#include "lib/flagutil/flagutil.h"
#include "lib/logger/logger.h"

namespace promscrape {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The values behind the flags the pages read, set by Init.
struct FlagRefs {
  // The three pointers refer to values held by the flag set. CurrentFlags dereferences them
  // unchecked, so all must be set before the struct is published.
  const bool* drop_original_labels = nullptr;
  const int64_t* max_dropped_targets = nullptr;
  const std::string* cluster_member_url_template = nullptr;
};
// Null until Init has finished. The release store there pairs with the acquire load in
// CurrentFlags, so a reader that sees the pointer also sees the fields behind it.
std::atomic<const FlagRefs*> flag_refs{nullptr};

// Just three of the returned references are kept, for the flags the pages need; the others are
// registered here without being read in these functions.
void RegisterFlags(kit::FlagSet& fs, FlagRefs* refs) {
  flagutil::NewBytes(fs, "promscrape.maxResponseHeadersSize", 4096,
                     "The maximum size of http response headers from scrape targets");
  fs.Bool("promscrape.disableCompression", false,
          "Whether to disable sending 'Accept-Encoding: gzip' request headers to all the scrape targets");
  fs.Bool("promscrape.disableKeepAlive", false,
          "Whether to disable HTTP keep-alive connections when scraping all the targets");
  fs.Bool("promscrape.streamParse", false, "Whether to enable stream parsing for metrics obtained from scrape targets");
  fs.Bool("promscrape.noStaleMarkers", false,
          "Whether to disable sending stale markers for metrics when a scrape target disappears");
  fs.Int("promscrape.seriesLimitPerTarget", 0,
         "Optional limit on the number of unique time series a single scrape target can expose (0: no limit)");
  fs.Bool("promscrape.config.strictParse", true,
          "Whether to deny unsupported fields in -promscrape.config. Set to false in order to silently skip "
          "unsupported fields");
  fs.Bool("promscrape.config.dryRun", false,
          "Checks -promscrape.config file for errors and unsupported fields and then exits. Returns non-zero exit "
          "code on parsing errors and emits these errors to stderr");
  refs->drop_original_labels =
      &fs.Bool("promscrape.dropOriginalLabels", false,
               "Whether to drop original labels for scrape targets at the target pages. This may reduce memory "
               "usage when original labels for big number of scrape targets are big");
  fs.Int("promscrape.cluster.membersCount", 1,
         "The number of members in a cluster of scrapers. Each member must have a unique "
         "-promscrape.cluster.memberNum in the range 0 ... promscrape.cluster.membersCount-1");
  fs.String("promscrape.cluster.memberNum", "0",
            "The number of this member in the cluster of scrapers, in the range 0 ... "
            "promscrape.cluster.membersCount-1. A pod name ending in a dash and the number is accepted as well");
  fs.String("promscrape.cluster.memberLabel", "",
            "If non-empty, then the label with this name and the -promscrape.cluster.memberNum value is added to "
            "all the scraped series");
  refs->cluster_member_url_template =
      &fs.String("promscrape.cluster.memberURLTemplate", "",
                 "An optional template for the URL of the target pages of a cluster member; every %d is replaced "
                 "by the member number");
  fs.Int("promscrape.cluster.replicationFactor", 1,
         "The number of members in the cluster of scrapers that scrape each target");
  fs.String("promscrape.cluster.name", "", "Optional name of the cluster of scrapers");
  flagutil::NewBytes(fs, "promscrape.maxScrapeSize", 16 * 1024 * 1024,
                     "The maximum size of scrape response in bytes to process from scrape targets");
  fs.DurationFlag("promscrape.configCheckInterval", seconds(0),
                  "Interval for checking for changes in -promscrape.config file (0: never)");
  fs.Bool("promscrape.suppressDuplicateScrapeTargetErrors", false,
          "Whether to suppress 'duplicate scrape target' errors");
  fs.String("promscrape.config", "", "Optional path or URL of the scrape configuration file");
  fs.DurationFlag("promscrape.fileSDCheckInterval", minutes(1),
                  "Interval for checking for changes in 'file_sd_config'");
  fs.Bool("promscrape.suppressScrapeErrors", false, "Whether to suppress scrape errors logging");
  fs.DurationFlag("promscrape.suppressScrapeErrorsDelay", seconds(0),
                  "The delay for suppressing repeated scrape errors logging per each scrape target");
  flagutil::NewBytes(fs, "promscrape.minResponseSizeForStreamParse", 1000000,
                     "The minimum target response size for automatic switching to stream parsing mode");
  refs->max_dropped_targets = &fs.Int("promscrape.maxDroppedTargets", 10000,
                                      "The maximum number of dropped targets to show at the discovered-targets page");
}

// Creates the metrics under their full names, labels included, before anything is counted, so they
// exist in their sets from the start.
void RegisterCounters(counters::Set& def, counters::Set& own) {
  for (const char* name : {
           "lumo_promscrape_max_scrape_size_exceeded_errors_total",
           "lumo_promscrape_scrapes_timed_out_total",
           "lumo_promscrape_scrapes_total{status_code=\"200\"}",
           "lumo_promscrape_scrape_requests_total",
           "lumo_promscrape_scrapes_skipped_by_sample_limit_total",
           "lumo_promscrape_scrapes_failed_total",
           "lumo_promscrape_stale_samples_created_total",
       }) {
    def.GetOrCreateCounter(name);
  }
  for (const char* name : {
           "lumo_promscrape_scrape_duration_seconds",
           "lumo_promscrape_scrape_response_size_bytes",
           "lumo_promscrape_scraped_samples",
           "lumo_promscrape_push_data_duration_seconds",
       }) {
    def.GetOrCreateHistogram(name);
  }
  own.GetOrCreateCounter("lumo_promscrape_config_reloads_total");
  own.GetOrCreateCounter("lumo_promscrape_config_reloads_errors_total");
  own.NewGauge("lumo_promscrape_config_last_reload_successful", [] { return 0.0; });
  own.GetOrCreateCounter("lumo_promscrape_config_last_reload_success_timestamp_seconds");
}

// Null labels give an empty address, which sorts before all others.
std::string AddressOf(const promutils::Labels* labels) {
  return labels == nullptr ? std::string() : labels->Get("__address__");
}

// Computes each key once and sorts by plain string order. The sort is not stable, so elements with
// equal keys may end up in either order.
template <class T, class Key>
void SortBy(std::vector<T>& v, Key key) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(v.size());
  // Moving t into the argument list is only a cast: the key string is complete before the pair
  // takes over t's contents, whichever argument is evaluated first.
  for (T& t : v) keyed.emplace_back(key(t), std::move(t));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::move(keyed[i].second);
}

}  // namespace

std::string ScrapeWork::Job() const { return Labels == nullptr ? std::string() : Labels->Get("job"); }

kit::Result<std::string> LiveScrapeWork::GetTargetResponse() const {
  bytesutil::ByteBuffer bb;
  // On an error, bytes already written to the buffer are discarded with it.
  if (kit::Error err = ReadData(bb)) return err;
  return std::string(bb.B.begin(), bb.B.end());
}

std::string TargetStatus::GetDurationFromLastScrape(int64_t now_ms) const {
  // Zero is the value of a target not yet scraped. Otherwise 12345 ms give "12.345s ago"; a scrape
  // time later than now_ms would give a negative age.
  if (scrapeTime <= 0) return "never scraped";
  return fmt::format("{:.3f}s ago", static_cast<double>(now_ms - scrapeTime) / 1000);
}

std::string TargetStatus::GetSizeFromLastScrape() const {
  // Decided by the size alone, whatever the scrape time says. 1536 bytes give "1.500KiB".
  if (scrapeResponseSize <= 0) return "never scraped";
  return fmt::format("{:.3f}KiB", static_cast<double>(scrapeResponseSize) / 1024);
}

// The pointer is borrowed and stays valid only while something still owns the configuration. There
// are no null checks here, because Register refuses a status without its scrape work or
// configuration.
const promutils::Labels* TargetStatus::OriginalLabels() const { return sw->Config->OriginalLabels.get(); }

std::string GetLabelsID(const promutils::Labels* original_labels) {
  // Pads to 16 lower-case hex digits, so address 0x7f12 becomes 0000000000007f12. The id
  // identifies a target only while its labels object lives, and targets with null labels share the
  // all-zero id.
  return fmt::format("{:016x}", reinterpret_cast<uintptr_t>(original_labels));
}

void SortByAddress(std::vector<TargetStatus>& ts) {
  SortBy(ts, [](const TargetStatus& t) { return AddressOf(t.OriginalLabels()); });
}

void SortByAddress(std::vector<DroppedTarget>& ts) {
  SortBy(ts, [](const DroppedTarget& t) { return AddressOf(t.originalLabels.get()); });
}

void TargetStatusMap::Register(TargetStatus st) {
  if (!st.sw || !st.sw->Config) logger::Panicf("BUG: a target status needs its scrape work and configuration");
  // The key is taken before st is moved from. It cannot dangle inside the map, because the stored
  // status owns the object it points to.
  const LiveScrapeWork* key = st.sw.get();
  std::lock_guard lock(mu_);
  // Registering the same scrape work again replaces its status, which is how an update is made.
  m_.insert_or_assign(key, std::move(st));
}

void TargetStatusMap::Unregister(const LiveScrapeWork* sw) {
  std::lock_guard lock(mu_);
  // An unknown pointer is ignored. Holders of the shared scrape work can go on using it after
  // this.
  m_.erase(sw);
}

void TargetStatusMap::SetJobNames(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  // Replaces the whole list and keeps order and duplicates as given.
  job_names_ = std::move(names);
}

std::vector<TargetStatus> TargetStatusMap::GetActiveTargetStatuses() const {
  std::vector<TargetStatus> out;
  {
    // The lock covers only the copying; the sort below works on the private copy.
    std::lock_guard lock(mu_);
    out.reserve(m_.size());
    for (const auto& [sw, st] : m_) out.push_back(st);
  }
  SortByAddress(out);
  return out;
}

std::shared_ptr<const LiveScrapeWork> TargetStatusMap::GetScrapeWorkByTargetID(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& [sw, st] : m_) {
    // A linear scan that compares text, so the caller must pass the id exactly as GetLabelsID
    // writes it. The returned shared pointer keeps the target alive after the lock is released.
    if (GetLabelsID(st.OriginalLabels()) == id) return st.sw;
  }
  return nullptr;
}

TargetsByJob TargetStatusMap::GetByJob(std::string_view original_job_name) const {
  TargetsByJob out;
  std::lock_guard lock(mu_);
  for (const auto& [sw, st] : m_) {
    const std::string& job = st.sw->Config->jobNameOriginal;
    // An empty name selects all jobs. A job gets an entry only when one of its targets passes this
    // test, so jobs without targets are known only from job_names.
    if (!original_job_name.empty() && job != original_job_name) continue;
    out.jobs[job].push_back(st);
  }
  // Copied under the same lock as the targets, so both belong to one moment. The list is not
  // narrowed by the requested name.
  out.job_names = job_names_;
  return out;
}

void DroppedTargets::Register(uint64_t key, DroppedTarget t, size_t max_kept) {
  std::lock_guard lock(mu_);
  // Counts each call, including repeats of a key and targets that are not kept: two keys with
  // max_kept 1 leave one entry and a total of 2.
  ++total_;
  // A known key is updated even when the map is full; only new keys are subject to the limit.
  if (auto it = m_.find(key); it != m_.end()) {
    it->second = std::move(t);
  } else if (m_.size() < max_kept) {
    m_.emplace(key, std::move(t));
  }
}

std::vector<DroppedTarget> DroppedTargets::GetTargetsList() const {
  std::vector<DroppedTarget> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(m_.size());
    for (const auto& [k, t] : m_) out.push_back(t);
  }
  SortByAddress(out);
  return out;
}

int64_t DroppedTargets::GetTotalTargets() const {
  std::lock_guard lock(mu_);
  return total_;
}

Flags CurrentFlags() {
  Flags f;
  // Copies the current values, so the result does not change under a page that is being rendered.
  if (const FlagRefs* refs = flag_refs.load(std::memory_order_acquire)) {
    f.dropOriginalLabels = *refs->drop_original_labels;
    f.maxDroppedTargets = *refs->max_dropped_targets;
    f.clusterMemberURLTemplate = *refs->cluster_member_url_template;
  }
  return f;
}

void Init() {
  // The published pointer refers to this object, so it has to stay valid for as long as requests
  // may call CurrentFlags.
  static kit::Forever<FlagRefs> refs;
  static kit::Forever<counters::Set> own;
  RegisterFlags(flagutil::CommandLine(), &refs.value);
  RegisterCounters(counters::Default(), own.value);
  // Must stay after RegisterFlags, or a reader could meet null pointers in the struct.
  flag_refs.store(&refs.value, std::memory_order_release);
}

}  // namespace promscrape
