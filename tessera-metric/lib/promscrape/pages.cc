/*
 * Answers the HTTP pages about scrape targets. Serve picks a page by path; the targets and service
 * discovery pages read a RequestFilter from the form, build a TargetsStatusResult from the
 * registry, and pass both to a renderer. A search that cannot be parsed does not fail the request
 * but travels in the result's err field. The options hold pointers into the target registry, so
 * the registry has to outlive the Pages object.
 */
#include "lib/promscrape/pages.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "kit/flags.h"
#include "lib/logger/logger.h"
#include "lib/metrichttpserver/metrichttpserver.h"
#include "lib/promrelabel/if_expression.h"

namespace promscrape {
namespace {

using metrichttpserver::Request;
using metrichttpserver::ResponseWriter;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kTextHTML = "text/html; charset=utf-8";

// Text that ParseBool does not accept counts as false, so a malformed flag does not fail the
// request.
bool FormBool(const Request& r, const std::string& key) { return kit::ParseBool(r.FormValue(key)).value_or(false); }

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t from = s.find_first_not_of(kSpace);
  // Text of nothing but space becomes empty, which the filters below take as no search at all.
  if (from == std::string_view::npos) return std::string();
  return std::string(s.substr(from, s.find_last_not_of(kSpace) - from + 1));
}

// Keeps the shown targets that `keep` accepts; a job left with none goes.
template <class Keep>
std::vector<JobTargetsStatuses> KeepTargets(std::vector<JobTargetsStatuses> jobs, Keep keep) {
  std::vector<JobTargetsStatuses> out;
  for (JobTargetsStatuses& js : jobs) {
    // Only the list of shown targets shrinks. targetsTotal and upCount were set before and go on
    // describing the whole job.
    std::erase_if(js.targetsStatus, [&keep](const TargetStatus& ts) { return !keep(ts); });
    if (!js.targetsStatus.empty()) out.push_back(std::move(js));
  }
  return out;
}

kit::Result<std::vector<JobTargetsStatuses>> FilterTargetsByEndpoint(std::vector<JobTargetsStatuses> jobs,
                                                                     std::string_view search) {
  // Without a search the jobs pass through untouched, including a job whose list is already empty,
  // for example one with all its targets up when only unhealthy ones are shown. KeepTargets would
  // remove it.
  if (search.empty()) return jobs;
  RE2::Options opts;
  // The pattern comes from the request, so a bad one is reported in the returned error rather than
  // logged by RE2.
  opts.set_log_errors(false);
  RE2 re(search, opts);
  if (!re.ok()) {
    return kit::Errorf("cannot parse {}: {}", search, kit::Error::New("error parsing regexp: " + re.error()));
  }
  // The match is not anchored: "node" finds any URL that contains it.
  return KeepTargets(std::move(jobs),
                     [&re](const TargetStatus& ts) { return RE2::PartialMatch(ts.sw->Config->ScrapeURL, re); });
}

kit::Result<std::vector<JobTargetsStatuses>> FilterTargetsByLabels(std::vector<JobTargetsStatuses> jobs,
                                                                   std::string_view search) {
  if (search.empty()) return jobs;
  promrelabel::IfExpression ie;
  if (kit::Error err = ie.Parse(search)) return kit::Errorf("cannot parse {}: {}", search, err);
  return KeepTargets(std::move(jobs), [&ie](const TargetStatus& ts) {
    const promutils::Labels* labels = ts.sw->Config->Labels.get();
    // A target without labels is matched as an empty list, so it can still satisfy an expression
    // that accepts missing labels.
    return ie.Match(labels == nullptr ? promrelabel::Labels() : promrelabel::Labels(labels->Labels));
  });
}

std::vector<std::string> GetEmptyJobs(const std::vector<JobTargetsStatuses>& jobs,
                                      const std::vector<std::string>& names) {
  // The set leaves the names sorted and without duplicates. What remains are the configured jobs
  // that have no entry in jobs.
  std::set<std::string> left(names.begin(), names.end());
  for (const JobTargetsStatuses& js : jobs) left.erase(js.jobName);
  return std::vector<std::string>(left.begin(), left.end());
}

// The jobs whose shown targets match both searches (a job left with none
// is removed), or the first search's error and no jobs.
kit::Result<std::vector<JobTargetsStatuses>> FilterTargets(std::vector<JobTargetsStatuses> jobs,
                                                           std::string_view endpoint_search,
                                                           std::string_view label_search) {
  auto by_endpoint = FilterTargetsByEndpoint(std::move(jobs), endpoint_search);
  if (!by_endpoint) return by_endpoint.error();
  return FilterTargetsByLabels(std::move(*by_endpoint), label_search);
}

// "//" becomes "/" throughout, in one pass as a plain replacement does.
std::string CollapseSlashes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  // Each pair becomes one slash and the output is not looked at again, so "///" turns into "//"
  // rather than "/".
  for (size_t i = 0; i < path.size(); ++i) {
    out.push_back(path[i]);
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/') ++i;
  }
  return out;
}

}  // namespace

RequestFilter GetRequestFilter(const Request& r) {
  RequestFilter f;
  f.showOriginalLabels = FormBool(r, "show_original_labels");
  f.showOnlyUnhealthy = FormBool(r, "show_only_unhealthy");
  f.endpointSearch = TrimSpace(r.FormValue("endpoint_search"));
  f.labelSearch = TrimSpace(r.FormValue("label_search"));
  return f;
}

// Takes addresses of the registry's members, not copies, so pages show its current content on each
// request. The flags are taken once, when this is called.
PageOptions PageOptionsOf(TargetRegistry& registry) {
  PageOptions o;
  o.targets = &registry.targets;
  o.dropped = &registry.dropped;
  o.pending_config_count = &registry.pending_config_count;
  o.clock = &kit::SystemClock();
  o.flags = CurrentFlags();
  return o;
}

Pages::Pages(PageOptions options) : o_(std::move(options)) {}

int64_t Pages::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(o_.clock->WallNow().time_since_epoch()).count();
}

TargetsStatusResult Pages::GetTargetsStatusByJob(const RequestFilter& filter) const {
  TargetsByJob by_job = o_.targets->GetByJob(filter.originalJobName);
  std::vector<JobTargetsStatuses> jobs;
  jobs.reserve(by_job.jobs.size());
  for (auto& [name, statuses] : by_job.jobs) {  // std::map: sorted by name
    // Sorts by URL within each job, so the listing does not depend on the order in which the
    // registry returns the targets.
    std::sort(statuses.begin(), statuses.end(), [](const TargetStatus& a, const TargetStatus& b) {
      return a.sw->Config->ScrapeURL < b.sw->Config->ScrapeURL;
    });
    JobTargetsStatuses js;
    js.jobName = name;
    // Both counts are taken before healthy targets are hidden: a job with 5 targets, 3 of them up,
    // reports 5 and 3 while listing the other 2.
    js.targetsTotal = static_cast<int64_t>(statuses.size());
    js.upCount = std::count_if(statuses.begin(), statuses.end(), [](const TargetStatus& ts) { return ts.up; });
    if (filter.showOnlyUnhealthy) {
      std::erase_if(statuses, [](const TargetStatus& ts) { return ts.up; });
    }
    js.targetsStatus = std::move(statuses);
    jobs.push_back(std::move(js));
  }
  TargetsStatusResult tsr;
  // Has to run before the searches, which take jobs over by move and remove those with no match;
  // such jobs would otherwise be reported as empty.
  tsr.emptyJobs = GetEmptyJobs(jobs, by_job.job_names);
  auto filtered = FilterTargets(std::move(jobs), filter.endpointSearch, filter.labelSearch);
  if (filtered) {
    tsr.jobTargetsStatuses = std::move(*filtered);
  } else {
    // The job list stays empty in this case, and the rest of the result is still filled in.
    tsr.err = filtered.error();
  }
  // While a search is active, jobs without targets are left out, as there is nothing in them that
  // could match.
  if (!filter.endpointSearch.empty() || !filter.labelSearch.empty()) tsr.emptyJobs.clear();
  tsr.droppedTargets = o_.dropped->GetTargetsList();
  tsr.hasOriginalLabels = !o_.flags.dropOriginalLabels;
  return tsr;
}

void Pages::WriteHumanReadableTargetsStatus(ResponseWriter& w, const Request& r) const {
  RequestFilter filter = GetRequestFilter(r);
  TargetsStatusResult tsr = GetTargetsStatusByJob(filter);
  pagewriter::Pooled pw(w);
  if (r.header.Get("Accept").find("text/html") != std::string::npos) {
    w.header().Set("Content-Type", std::string(kTextHTML));
    StreamTargetsResponseHTML(*pw, tsr, filter);
  } else {
    w.header().Set("Content-Type", std::string(kTextPlain));
    StreamTargetsResponsePlain(*pw, tsr, filter);
  }
}

void Pages::WriteServiceDiscovery(ResponseWriter& w, const Request& r) const {
  RequestFilter filter = GetRequestFilter(r);
  TargetsStatusResult tsr = GetTargetsStatusByJob(filter);
  w.header().Set("Content-Type", std::string(kTextHTML));
  pagewriter::Pooled pw(w);
  StreamServiceDiscoveryResponse(*pw, tsr, filter);
}

kit::Error Pages::WriteTargetResponse(ResponseWriter& w, const Request& r) const {
  const std::string id = r.FormValue("id");
  // The shared pointer keeps the target alive during the fetch, even if the registry lets go of it
  // meanwhile.
  std::shared_ptr<const LiveScrapeWork> sw = o_.targets->GetScrapeWorkByTargetID(id);
  if (!sw) return kit::Errorf("cannot find target for id={}", id);
  // Both failures return before w is touched, so Serve can still send an error reply.
  auto data = sw->GetTargetResponse();
  if (!data) return kit::Errorf("cannot fetch response from id={}: {}", id, data.error());
  w.header().Set("Content-Type", std::string(kTextPlain));
  return w.Write(*data);
}

// The path is normalized in order: slashes first, then the /metric prefix, so "//metric//targets"
// ends up as "/targets". A path that matches no page writes nothing to w.
void Pages::Serve(const Request& r, ResponseWriter& w) const {
  std::string path = CollapseSlashes(r.path);
  if (path.starts_with("/metric")) path.erase(0, std::string_view("/metric").size());
  auto is = [&path](std::string_view page) {
    // 11 is the length of "/prometheus", so "/prometheus/targets" serves the same page as
    // "/targets". The /ready check does not go through this and accepts no such prefix.
    return path == page || (path.starts_with("/prometheus") && std::string_view(path).substr(11) == page);
  };
  if (path == "/ready") {
    // Read once, so the test and the number in the message agree even if the counter changes in
    // between.
    const int32_t pending = o_.pending_config_count->load();
    w.header().Set("Content-Type", std::string(kTextPlain));
    if (pending <= 0) {
      (void)w.Write("OK");
    } else {
      // The status is set before the body is written; until the count of pending configs reaches
      // zero the page answers 425, Too Early.
      w.WriteHeader(425);
      (void)w.Write(fmt::format("waiting for scrapes to init, left: {}\n", pending));
    }
  } else if (is("/targets")) {
    WriteHumanReadableTargetsStatus(w, r);
  } else if (is("/api/v1/targets")) {
    w.header().Set("Content-Type", "application/json");
    WriteAPIV1Targets(w, r.FormValue("state"));
  } else if (is("/target_response")) {
    if (kit::Error err = WriteTargetResponse(w, r)) metrichttpserver::Errorf(w, r, "{}", err);
  } else if (is("/service-discovery")) {
    WriteServiceDiscovery(w, r);
  }
}

}  // namespace promscrape
