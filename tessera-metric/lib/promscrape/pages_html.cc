// The HTML pages: the active targets grouped by job, and every discovered
// target (active and dropped) grouped by job. Both share one frame, filter
// form and tabs.

#include <map>

#include "lib/htmlcomponents/htmlcomponents.h"
#include "lib/promscrape/pages.h"
#include "platform/http/query.h"

namespace promscrape {
namespace {

using pagewriter::Writer;

constexpr std::string_view kRegexpHelpURL = "https://github.com/google/re2/wiki/Syntax";

// One row of the discovered-targets page.
struct TargetLabels {
  // Stays false for a dropped target too, so the page also looks at `labels` to tell a target that
  // is down from one that was dropped.
  bool up = false;
  // Borrowed, as is `labels`: the rows own neither, so the query result they were built from must
  // stay alive and unchanged while they are written.
  const promutils::Labels* originalLabels = nullptr;
  const promutils::Labels* labels = nullptr;  // null for a dropped target
  // Filled from the dropped target; left empty for an active one, where the page does not read it.
  TargetDropReason dropReason;
  // Cluster members at which a dropped target exists; when empty, the page leaves out the "exists
  // at" note.
  std::vector<int> clusterMemberNums;
};

// One job of the discovered-targets page.
struct TargetLabelsByJob {
  std::string jobName;
  std::vector<TargetLabels> targets;
  // Counts active rows whether they are up or down. Together with `droppedTargets` it equals the
  // number of rows, because each push in GetTargetLabelsByJob raises exactly one of the two.
  int64_t activeTargets = 0;
  int64_t droppedTargets = 0;
};

// The jobs of the discovered-targets page, sorted by name: the shown active
// targets first, then the dropped ones. The rows point into `tsr`.
std::vector<TargetLabelsByJob> GetTargetLabelsByJob(const TargetsStatusResult& tsr) {
  // The ordered map merges active and dropped targets of the same job into one group and also
  // yields the order by name.
  std::map<std::string, TargetLabelsByJob> m;
  for (const JobTargetsStatuses& js : tsr.jobTargetsStatuses) {
    for (const TargetStatus& ts : js.targetsStatus) {
      // The group is created inside the inner loop, so a job whose target list is empty adds no
      // section here.
      TargetLabelsByJob& g = m[js.jobName];
      g.jobName = js.jobName;
      g.activeTargets++;
      g.targets.push_back(
          TargetLabels{ts.up, ts.sw->Config->OriginalLabels.get(), ts.sw->Config->Labels.get(), {}, {}});
    }
  }
  for (const DroppedTarget& dt : tsr.droppedTargets) {
    // Dropped targets carry no job name of their own, so it is taken from the original labels.
    // Targets without those labels share the group with the empty name, which sorts first.
    const std::string job = dt.originalLabels ? dt.originalLabels->Get("job") : std::string();
    TargetLabelsByJob& g = m[job];
    g.jobName = job;
    g.droppedTargets++;
    g.targets.push_back(TargetLabels{false, dt.originalLabels.get(), nullptr, dt.dropReason, dt.clusterMemberNums});
  }
  std::vector<TargetLabelsByJob> out;
  out.reserve(m.size());
  // Moves the groups out and leaves the map with hollow values; that is fine because the map is
  // not read again.
  for (auto& [name, g] : m) out.push_back(std::move(g));
  return out;
}

const char* TrueFalse(bool b) { return b ? "true" : "false"; }

// The filter as a URL query, escaped: the unhealthy switch and both
// searches, with `overrides` on top; never show_original_labels.
void StreamQueryArgs(Writer& w, const RequestFilter& filter, const http::Values& overrides) {
  http::Values args = {
      {"show_only_unhealthy", {TrueFalse(filter.showOnlyUnhealthy)}},
      {"endpoint_search", {filter.endpointSearch}},
      {"label_search", {filter.labelSearch}},
  };
  // An override replaces the whole value list of its key. With the filter at
  // show_only_unhealthy=true, the "All" button passes "false" and the query carries "false" alone,
  // with both searches kept.
  for (const auto& [k, v] : overrides) args[k] = v;
  w.E(http::EncodeQuery(args));
}

// {name="value", ...} with each value a JSON string, all escaped.
void StreamFormatLabels(Writer& w, const promutils::Labels* labels) {
  // The braces are written even without labels, so a null list and an empty one both show as "{}".
  w.W("{");
  if (labels != nullptr) {
    for (size_t i = 0; i < labels->Labels.size(); ++i) {
      if (i > 0) w.W(", ");
      w.E(labels->Labels[i].Name);
      w.W("=");
      w.EJ(labels->Labels[i].Value);
    }
  }
  w.W("}");
}

// Writes the button row and the search panel. The All and Unhealthy buttons reload the page
// through a relative "?..." link, which keeps the current path, so the same form works on both
// pages and under either URL prefix. The remaining buttons change the display style in the browser
// and send no request.
void StreamFiltersForm(Writer& w, const RequestFilter& filter) {
  w.W("<div class=\"row g-3 align-items-center mb-3\">\n"
      "<div class=\"col-auto\">\n<button type=\"button\" class=\"btn ");
  // The colours mark the current choice: All is green while every state is shown, Unhealthy is red
  // while the restriction is on, and the other button is grey.
  w.W(filter.showOnlyUnhealthy ? "btn-success" : "btn-secondary");
  w.W("\" id=\"all-btn\" onclick=\"location.href='?");
  StreamQueryArgs(w, filter, {{"show_only_unhealthy", {"false"}}});
  w.W("'\">All</button>\n</div>\n"
      "<div class=\"col-auto\">\n<button type=\"button\" class=\"btn ");
  w.W(filter.showOnlyUnhealthy ? "btn-secondary" : "btn-danger");
  w.W("\" id=\"unhealthy-btn\" onclick=\"location.href='?");
  StreamQueryArgs(w, filter, {{"show_only_unhealthy", {"true"}}});
  w.W("'\">Unhealthy</button>\n</div>\n"
      "<div class=\"col-auto\">\n<button type=\"button\" class=\"btn btn-primary\" "
      "onclick=\"document.querySelectorAll('.scrape-job').forEach(el => { el.style.display = 'none'; })\">"
      "Collapse all</button>\n</div>\n"
      "<div class=\"col-auto\">\n<button type=\"button\" class=\"btn btn-secondary\" "
      "onclick=\"document.querySelectorAll('.scrape-job').forEach(el => { el.style.display = 'block'; })\">"
      "Expand all</button>\n</div>\n"
      "<div class=\"col-auto\">\n<button type=\"button\" class=\"btn btn-success\" "
      "onclick=\"document.getElementById('filters').style.display = 'block'\">Filter targets</button>\n</div>\n"
      "</div>\n");
  // The panel starts open when either search is in use, so an active search is visible. Otherwise
  // it is hidden until "Filter targets" sets the display of the element with id "filters", which
  // must keep that id.
  const bool searching = !filter.endpointSearch.empty() || !filter.labelSearch.empty();
  w.W(searching ? "<div id=\"filters\">\n" : "<div id=\"filters\" style=\"display: none\">\n");
  w.W("<form class=\"form-horizontal\">\n"
      "<div class=\"form-group mb-3\">\n"
      "<label for=\"endpoint_search\" class=\"col-sm-10 control-label\">Endpoint filter (<a target=\"_blank\" "
      "href=\"");
  w.E(kRegexpHelpURL);
  w.W("\">Regexp</a> is accepted)</label>\n"
      "<div class=\"col-sm-10\">\n"
      "<input type=\"text\" id=\"endpoint_search\" name=\"endpoint_search\" class=\"form-control\" "
      "placeholder=\"For example, 127.0.0.1\" value=\"");
  // The search text goes back into the input so it can be edited and sent again. It comes from the
  // request, so it must be escaped to stay inside the quoted attribute.
  w.E(filter.endpointSearch);
  w.W("\">\n</div>\n</div>\n"
      "<div class=\"form-group mb-3\">\n"
      "<label for=\"label_search\" class=\"col-sm-10 control-label\">Labels filter (<a href=\"#label_search_help\">"
      "Arbitrary time series selectors</a> are accepted)</label>\n"
      "<div class=\"col-sm-10\">\n"
      "<input type=\"text\" id=\"label_search\" name=\"label_search\" class=\"form-control\" "
      "placeholder=\"For example, {instance=~'.+:9100'}\" value=\"");
  w.E(filter.labelSearch);
  w.W("\">\n"
      "<div id=\"label_search_help\" class=\"form-text\">A selector is an optional metric name and label "
      "filters in braces: name=\"value\", name!=\"value\", name=~\"regexp\" and name!~\"regexp\", separated by "
      "commas; \"or\" between groups of filters matches either group.</div>\n"
      "</div>\n</div>\n"
      "<input type=\"hidden\" name=\"show_only_unhealthy\" value=\"");
  // A form submitted by GET replaces the query string with its own fields. Without these two
  // hidden inputs, submitting a search would lose the unhealthy and original-labels switches.
  w.W(TrueFalse(filter.showOnlyUnhealthy));
  w.W("\">\n<input type=\"hidden\" name=\"show_original_labels\" value=\"");
  w.W(TrueFalse(filter.showOriginalLabels));
  // "Clear target filters" goes to a bare "?", which drops the whole query: both searches and also
  // the two switches.
  w.W("\">\n"
      "<button type=\"submit\" class=\"btn btn-success mb-3\">Submit</button>\n"
      "<button type=\"button\" class=\"btn btn-danger mb-3\" onclick=\"location.href='?'\">"
      "Clear target filters</button>\n"
      "</form>\n"
      "</div>\n");
}

// The buttons find their section by the element id "scrape-job-<index>", which StreamJobHeading
// writes with the same index. The caller must therefore give every section on a page a different
// index.
void StreamShowHideScrapeJobButtons(Writer& w, size_t index) {
  w.W("<button type=\"button\" class=\"btn btn-primary btn-sm me-1\" "
      "onclick=\"document.getElementById('scrape-job-");
  w.D(static_cast<int64_t>(index));
  w.W("').style.display = 'none'\">collapse</button>\n"
      "<button type=\"button\" class=\"btn btn-secondary btn-sm me-1\" "
      "onclick=\"document.getElementById('scrape-job-");
  w.D(static_cast<int64_t>(index));
  w.W("').style.display = 'block'\">expand</button>\n");
}

// The heading of a job section and the opening of its table block.
void StreamJobHeading(Writer& w, size_t index, std::string_view job, int64_t n, int64_t total, std::string_view what) {
  // Leaves three div elements open: the row, the column and the collapsible block. The caller
  // writes the table up to and including its opening tbody, then the rows, and then calls
  // StreamJobEnd.
  w.W("<div class=\"row mb-4\">\n<div class=\"col-12\">\n<h4>");
  w.E(job);
  w.W(" (");
  // With n=3, total=5 and what=" up" the heading reads "(3/5 up)"; `what` brings its own leading
  // space.
  w.D(n);
  w.W("/");
  w.D(total);
  w.W(what);
  w.W(")\n");
  StreamShowHideScrapeJobButtons(w, index);
  w.W("</h4>\n<div id=\"scrape-job-");
  w.D(static_cast<int64_t>(index));
  // The class "scrape-job" is what "Collapse all" and "Expand all" select by, so it must match the
  // selector in StreamFiltersForm.
  w.W("\" class=\"scrape-job table-responsive\">\n");
}

// Closes what the caller opened (tbody and table) and then the three div elements left open by
// StreamJobHeading. A change to the nesting on one side needs the same change on the other.
void StreamJobEnd(Writer& w) { w.W("</tbody>\n</table>\n</div>\n</div>\n</div>\n"); }

void StreamTargetsTabs(Writer& w, const RequestFilter& filter, std::string_view tab) {
  // `name` is compared with the tab value StreamPage receives, so the strings must agree with
  // those passed by its callers. The links are relative and end in "?" so that the query can
  // follow directly.
  struct Tab {
    std::string_view name, link, label;
  } tabs[] = {
      {"scrapeTargets", "targets?", "Active targets"},
      {"discoveredTargets", "service-discovery?", "Discovered targets"},
  };
  w.W("<ul class=\"nav nav-tabs\" role=\"tablist\">\n");
  for (const Tab& t : tabs) {
    w.W("<li class=\"nav-item\" role=\"presentation\">\n<button class=\"nav-link");
    if (t.name == tab) w.W(" active");
    w.W("\" type=\"button\" role=\"tab\" onclick=\"location.href='");
    w.W(t.link);
    // No overrides: switching tabs keeps the unhealthy switch and the searches as they are.
    StreamQueryArgs(w, filter, {});
    w.W("'\">");
    w.W(t.label);
    w.W("</button>\n</li>\n");
  }
  w.W("</ul>\n");
}

}  // namespace

// The tab name does two jobs in StreamPage: it marks the highlighted tab and selects the body to
// write.
void Pages::StreamTargetsResponseHTML(Writer& w, const TargetsStatusResult& tsr, const RequestFilter& filter) const {
  StreamPage(w, tsr, filter, "Active Targets", "scrapeTargets");
}

void Pages::StreamServiceDiscoveryResponse(Writer& w, const TargetsStatusResult& tsr,
                                           const RequestFilter& filter) const {
  StreamPage(w, tsr, filter, "Discovered Targets", "discoveredTargets");
}

void Pages::StreamPage(Writer& w, const TargetsStatusResult& tsr, const RequestFilter& filter, std::string_view title,
                       std::string_view tab) const {
  w.W("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n");
  htmlcomponents::StreamCommonHeader(w);
  w.W("<title>");
  // Written without escaping, which suits the fixed titles passed by the two callers; a title
  // built from input would need E instead.
  w.W(title);
  w.W("</title>\n</head>\n<body>\n");
  htmlcomponents::StreamNavbar(w);
  w.W("<div class=\"container-fluid\">\n");
  // A failed search does not end the page. The notice comes first and the form still follows with
  // the entered text, so the search can be corrected in place.
  if (tsr.err) htmlcomponents::StreamErrorNotification(w, tsr.err);
  w.W("<div class=\"row\">\n<main class=\"col-12\">\n<h1>");
  w.W(title);
  w.W("</h1>\n<hr>\n");
  StreamFiltersForm(w, filter);
  w.W("<hr>\n");
  StreamTargetsTabs(w, filter, tab);
  w.W("<div class=\"tab-content\">\n<div class=\"tab-pane active\" role=\"tabpanel\">\n");
  // Any other tab value falls through to the discovered targets, so a third tab would need its own
  // branch here.
  if (tab == "scrapeTargets") {
    StreamScrapeTargets(w, tsr);
  } else {
    StreamDiscoveredTargets(w, tsr);
  }
  w.W("</div>\n</div>\n</main>\n</div>\n</div>\n</body>\n</html>\n");
}

void Pages::StreamScrapeTargets(Writer& w, const TargetsStatusResult& tsr) const {
  // One counter runs through both loops so that element ids stay unique. With two jobs and one
  // empty job the sections get 0, 1 and 2.
  size_t index = 0;
  for (const JobTargetsStatuses& js : tsr.jobTargetsStatuses) {
    StreamScrapeJobTargets(w, index++, js, tsr.hasOriginalLabels);
  }
  for (const std::string& job : tsr.emptyJobs) {
    // An empty job is shown through a temporary with zero counts: its heading reads "(0/0 up)"
    // above a table without rows.
    StreamScrapeJobTargets(w, index++, JobTargetsStatuses{job, 0, 0, {}}, tsr.hasOriginalLabels);
  }
}

void Pages::StreamScrapeJobTargets(Writer& w, size_t index, const JobTargetsStatuses& js, bool show_debug) const {
  StreamJobHeading(w, index, js.jobName, js.upCount, js.targetsTotal, " up");
  // The order here must match the order of the cells written for each row below. A debug-only
  // column is skipped in the header under the same condition that skips its cell, otherwise the
  // columns would shift.
  struct Column {
    const char* header;
    const char* title;
    bool debug_only;
  } columns[] = {
      {"Endpoint", nullptr, false},
      {"State", nullptr, false},
      {"Labels", "target labels", false},
      {"Debug relabeling", "debug relabeling", true},
      {"Scrapes", "total scrapes", false},
      {"Errors", "total scrape errors", false},
      {"Last Scrape", "the time of the last scrape", false},
      {"Duration", "the duration of the last scrape", false},
      {"Last Scrape Size", "the size of the last scrape", false},
      {"Samples", "the number of metrics scraped during the last scrape", false},
      {"Last error", "error from the last scrape (if any)", false},
  };
  w.W("<table class=\"table table-striped table-hover table-bordered table-sm\">\n<thead>\n<tr>\n");
  for (const Column& c : columns) {
    if (c.debug_only && !show_debug) continue;
    w.W("<th scope=\"col\"");
    if (c.title != nullptr) {
      w.W(" title=\"");
      w.W(c.title);
      w.W("\"");
    }
    w.W(">");
    w.W(c.header);
    w.W("</th>\n");
  }
  w.W("</tr>\n</thead>\n<tbody>\n");
  // Read once per job table, so the ages of all its rows are measured from the same moment.
  const int64_t now = NowMs();
  for (const TargetStatus& ts : js.targetsStatus) {
    const ScrapeWork& cfg = *ts.sw->Config;
    // Derived from the original labels, not the final ones. It is the `id` of the debug links and
    // also part of the element id that reveals the original labels.
    const std::string id = GetLabelsID(cfg.OriginalLabels.get());
    w.W(ts.up ? "<tr>\n" : "<tr class=\"alert alert-danger\" role=\"alert\">\n");
    w.W("<td class=\"endpoint\"><a href=\"");
    // The URL appears both as the link and as its text, escaped in both places because a query
    // string may contain "&".
    w.E(cfg.ScrapeURL);
    w.W("\" target=\"_blank\">");
    w.E(cfg.ScrapeURL);
    w.W("</a>");
    if (show_debug) {
      w.W(" (<a href=\"target_response?id=");
      w.W(id);
      w.W("\" target=\"_blank\" title=\"click to fetch target response on behalf of the scraper\">response</a>)");
    }
    w.W("</td>\n<td>");
    w.W(ts.up ? "<span class=\"badge bg-success\">UP</span>" : "<span class=\"badge bg-danger\">DOWN</span>");
    w.W("</td>\n<td class=\"labels\">\n");
    if (show_debug) {
      // Clicking the labels reveals the hidden block below through its id, so both must be built
      // from the same `id`. The click sets "block" and does not toggle, so a second click leaves
      // the block open.
      w.W("<div title=\"click to show original labels\" onclick=\"document.getElementById('original-labels-");
      w.W(id);
      w.W("').style.display = 'block'\">");
      StreamFormatLabels(w, cfg.Labels.get());
      w.W("</div>\n<div style=\"display: none\" id=\"original-labels-");
      w.W(id);
      w.W("\">");
      StreamFormatLabels(w, cfg.OriginalLabels.get());
      w.W("</div>\n");
    } else {
      w.W("<div>");
      StreamFormatLabels(w, cfg.Labels.get());
      w.W("</div>\n");
    }
    w.W("</td>\n");
    if (show_debug) {
      w.W("<td><a href=\"target-relabel-debug?id=");
      w.W(id);
      w.W("\" target=\"_blank\">target</a> <a href=\"metric-relabel-debug?id=");
      w.W(id);
      w.W("\" target=\"_blank\">metrics</a></td>\n");
    }
    w.W("<td>");
    w.D(ts.scrapesTotal);
    w.W("</td>\n<td>");
    w.D(ts.scrapesFailed);
    w.W("</td>\n<td>");
    w.E(ts.GetDurationFromLastScrape(now));
    w.W("</td>\n<td>");
    w.D(ts.scrapeDuration);
    w.W("ms</td>\n<td>");
    w.E(ts.GetSizeFromLastScrape());
    w.W("</td>\n<td>");
    w.D(ts.samplesScraped);
    w.W("</td>\n<td>");
    // The cell stays empty without an error. The message is escaped because it is free text, not
    // markup.
    if (ts.err) w.E(ts.err.Message());
    w.W("</td>\n</tr>\n");
  }
  StreamJobEnd(w);
}

void Pages::StreamDiscoveredTargets(Writer& w, const TargetsStatusResult& tsr) const {
  // Both the discovered labels and the debug links of this page come from the original labels, so
  // without them there is nothing to list and the notice replaces the tables.
  if (!tsr.hasOriginalLabels) {
    w.W("<div class=\"alert alert-warning\" role=\"alert\">\nDiscovered targets are unavailable when "
        "<strong>-promscrape.dropOriginalLabels</strong> command-line flag is set\n</div>\n");
    return;
  }
  // The total is read from the registry now, not from `tsr`. The warning needs a strict excess:
  // with a limit of 1000, a total of 1000 shows none, while 1001 shows it and suggests at least
  // 1001.
  if (const int64_t total = o_.dropped->GetTotalTargets(); o_.flags.maxDroppedTargets < total) {
    w.W("<div class=\"alert alert-warning\" role=\"alert\">\nDropped targets' list below is incomplete, because the "
        "number of dropped targets exceeds <strong>-promscrape.maxDroppedTargets=");
    w.D(o_.flags.maxDroppedTargets);
    w.W("</strong>.<br>\nIf you want to see the full list of dropped targets, then increase "
        "<strong>-promscrape.maxDroppedTargets</strong> command-line flag value to at least <strong>");
    w.D(total);
    w.W("</strong>.<br>\nNote that this may increase memory usage.\n</div>\n");
  }
  size_t index = 0;
  for (const TargetLabelsByJob& g : GetTargetLabelsByJob(tsr)) {
    // "Active" here includes targets that are down, and counts only the active targets in `tsr`.
    // Three active and two dropped targets give "(3/5 active)".
    StreamJobHeading(w, index++, g.jobName, g.activeTargets, g.activeTargets + g.droppedTargets, " active");
    w.W("<table class=\"table table-striped table-hover table-bordered table-sm\">\n<thead>\n<tr>\n"
        "<th scope=\"col\" style=\"width: 5%\">Status</th>\n"
        "<th scope=\"col\" style=\"width: 60%\">Discovered Labels</th>\n"
        "<th scope=\"col\" style=\"width: 30%\">Target Labels</th>\n"
        "<th scope=\"col\" style=\"width: 5%\">Debug relabeling</th>\n"
        "</tr>\n</thead>\n<tbody>\n");
    for (const TargetLabels& t : g.targets) {
      // Separates down from dropped when `up` is false: a row with target labels is DOWN and red,
      // a row without them is DROPPED and yellow. Dropped rows have null labels, so this relies on
      // Len giving 0 for null.
      const bool has_labels = promutils::Len(t.labels) > 0;
      if (t.up) {
        w.W("<tr>\n");
      } else {
        w.W(has_labels ? "<tr class=\"alert alert-danger\" role=\"alert\">\n"
                       : "<tr class=\"alert alert-warning\" role=\"alert\">\n");
      }
      w.W("<td>");
      if (t.up) {
        w.W("<span class=\"badge bg-success\">UP</span>");
      } else if (has_labels) {
        w.W("<span class=\"badge bg-danger\">DOWN</span>");
      } else {
        w.W("<span class=\"badge bg-warning\">DROPPED (");
        w.E(t.dropReason);
        w.W(")</span>");
        if (!t.clusterMemberNums.empty()) {
          std::string nums;
          // The separator goes before every number but the first, so members 0 and 2 give "0, 2"
          // for the tooltip.
          for (int n : t.clusterMemberNums) nums += (nums.empty() ? "" : ", ") + std::to_string(n);
          w.W("<br>\n<span title=\"The target exists at the cluster members with -promscrape.cluster.memberNum "
              "values: ");
          w.W(nums);
          w.W("\">exists at ");
          for (size_t i = 0; i < t.clusterMemberNums.size(); ++i) {
            const int n = t.clusterMemberNums[i];
            if (i > 0) w.W(", ");
            // Without a URL template there is nothing to link to, so the member is named as plain
            // text, such as "shard-2".
            if (o_.flags.clusterMemberURLTemplate.empty()) {
              w.W("shard-");
              w.D(n);
              continue;
            }
            std::string url = o_.flags.clusterMemberURLTemplate;
            for (size_t at = url.find("%d"); at != std::string::npos; at = url.find("%d", at)) {
              url.replace(at, 2, std::to_string(n));
              at += std::to_string(n).size();
            }
            w.W("<a href=\"");
            w.E(url);
            w.W("\" target=\"_blank\">shard-");
            w.D(n);
            w.W("</a>");
          }
          w.W("</span>");
        }
      }
      w.W("</td>\n<td class=\"labels\">");
      StreamFormatLabels(w, t.originalLabels);
      w.W("</td>\n<td class=\"labels\">");
      StreamFormatLabels(w, t.labels);
      w.W("</td>\n<td><a href=\"target-relabel-debug?id=");
      // Uses the original labels as on the active page, so the debug link also works from a
      // dropped row, which has no target labels.
      w.W(GetLabelsID(t.originalLabels));
      w.W("\" target=\"_blank\">debug</a></td>\n</tr>\n");
    }
    StreamJobEnd(w);
  }
}

}  // namespace promscrape
