// The target pages: what the agent's local HTTP interface answers under
// /metric/, read from the target registry on every request.
//
//   /ready                     "OK", or 425 while scrape configurations load
//   /targets                   the active targets as plain text, or HTML when
//                              the client accepts "text/html"
//   /api/v1/targets            the targets as JSON, by form value `state`
//   /target_response           the current response of the target `id`
//   /service-discovery         every discovered target as HTML
//
// each also under /prometheus/. The searches of a request (form values
// `endpoint_search`, a regular expression the endpoint must contain, and
// `label_search`, a series selector the target labels must match) and the
// switches `show_only_unhealthy` and `show_original_labels` narrow what the
// pages show.
//
// A Pages object borrows the registries of its options (a TargetRegistry's
// parts), which must outlive it. Each request runs on its own task; Serve and the page operations keep
// no state between requests and are safe from any number of tasks at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/errors.h"
#include "kit/timer.h"
#include "lib/metrichttpserver/request.h"
#include "lib/pagewriter/pagewriter.h"
#include "lib/promscrape/targetstatus.h"

namespace promscrape {

// What one request asks the pages to show.
struct RequestFilter {
  bool showOriginalLabels = false;
  bool showOnlyUnhealthy = false;
  std::string endpointSearch;
  std::string labelSearch;
  // Restricts the query to one configured job; no request sets it.
  std::string originalJobName;
};

// Reads the filter from the request's form values.
RequestFilter GetRequestFilter(const metrichttpserver::Request& r);

// The targets of one job that a page shows.
struct JobTargetsStatuses {
  std::string jobName;
  // Counted over the whole job, before any filter.
  int64_t upCount = 0;
  int64_t targetsTotal = 0;
  std::vector<TargetStatus> targetsStatus;
};

// The result of one status query.
struct TargetsStatusResult {
  bool hasOriginalLabels = true;
  // Jobs with targets to show, sorted by name.
  std::vector<JobTargetsStatuses> jobTargetsStatuses;
  // Every kept dropped target, sorted by address; searches do not apply.
  std::vector<DroppedTarget> droppedTargets;
  // Configured jobs without targets, sorted; empty under a search.
  std::vector<std::string> emptyJobs;
  // Why the searches failed.
  kit::Error err;
};

struct PageOptions {
  TargetStatusMap* targets = nullptr;
  DroppedTargets* dropped = nullptr;
  const std::atomic<int32_t>* pending_config_count = nullptr;
  // Wall time for "12.345s ago".
  kit::Clock* clock = nullptr;
  Flags flags;
};

// The pages of `registry` (which must outlive them) on the system clock
// with the current flag values.
PageOptions PageOptionsOf(TargetRegistry& registry);

class Pages {
 public:
  explicit Pages(PageOptions options);

  // Answers a request whose path lies under /metric (the prefix included).
  void Serve(const metrichttpserver::Request& r, metrichttpserver::ResponseWriter& w) const;

  void WriteHumanReadableTargetsStatus(metrichttpserver::ResponseWriter& w, const metrichttpserver::Request& r) const;
  void WriteServiceDiscovery(metrichttpserver::ResponseWriter& w, const metrichttpserver::Request& r) const;
  // The JSON body for `state` ("active", "dropped", or "any" when empty).
  void WriteAPIV1Targets(pagewriter::Output& out, std::string_view state) const;
  kit::Error WriteTargetResponse(metrichttpserver::ResponseWriter& w, const metrichttpserver::Request& r) const;

  TargetsStatusResult GetTargetsStatusByJob(const RequestFilter& filter) const;

  // The page writers.
  void StreamTargetsResponsePlain(pagewriter::Writer& w, const TargetsStatusResult& tsr,
                                  const RequestFilter& filter) const;
  void StreamTargetsResponseHTML(pagewriter::Writer& w, const TargetsStatusResult& tsr,
                                 const RequestFilter& filter) const;
  void StreamServiceDiscoveryResponse(pagewriter::Writer& w, const TargetsStatusResult& tsr,
                                      const RequestFilter& filter) const;

 private:
  void WriteActiveTargetsJSON(pagewriter::Output& out) const;
  void WriteDroppedTargetsJSON(pagewriter::Output& out) const;
  void StreamPage(pagewriter::Writer& w, const TargetsStatusResult& tsr, const RequestFilter& filter,
                  std::string_view title, std::string_view tab) const;
  void StreamScrapeTargets(pagewriter::Writer& w, const TargetsStatusResult& tsr) const;
  void StreamScrapeJobTargets(pagewriter::Writer& w, size_t index, const JobTargetsStatuses& js, bool show_debug) const;
  void StreamDiscoveredTargets(pagewriter::Writer& w, const TargetsStatusResult& tsr) const;
  int64_t NowMs() const;

  PageOptions o_;
};

}  // namespace promscrape
