// The plain-text targets page and the JSON body of the targets API.

#include <charconv>
#include <cmath>

#include "lib/promscrape/pages.h"
#include "typeconv/time.h"

namespace promscrape {
namespace {

// One small write per item; write errors are not reported (the caller's
// answer is then incomplete).
class JSONOut {
 public:
  explicit JSONOut(pagewriter::Output& out) : out_(out) {}
  // Nothing is held back between calls, so several JSONOut objects on the same output can take
  // turns and the text still comes out in call order.
  void W(std::string_view s) { (void)out_.Write(s); }
  // Adds the quotes and escapes; text passed to W instead must already be valid JSON.
  void J(std::string_view s) { W(pagewriter::JSONString(s)); }

  // {"name":"value",...} in list order; "{}" for an absent list.
  void Labels(const promutils::Labels* labels) {
    // The object is built in memory first and goes out as a single write.
    std::string b = "{";
    if (labels != nullptr) {
      for (size_t i = 0; i < labels->Labels.size(); ++i) {
        if (i > 0) b.push_back(',');
        pagewriter::AppendJSONString(&b, labels->Labels[i].Name);
        b.push_back(':');
        pagewriter::AppendJSONString(&b, labels->Labels[i].Value);
      }
    }
    b.push_back('}');
    W(b);
  }

 private:
  // Borrowed; the output must outlive this object.
  pagewriter::Output& out_;
};

// The shortest decimal that reads back as `v`; exponent form from 1e6 up
// and below 1e-4, as "1e+06".
std::string ShortestNumber(double v) {
  char buf[64];
  const double a = std::fabs(v);
  // Zero is excluded so that it prints as "0" and not in exponent form. The absolute value makes
  // negative numbers follow the same limits: 0.0001 and 1.234 stay fixed, 1000000 becomes "1e+06".
  const auto fmt = a != 0 && (a >= 1e6 || a < 1e-4) ? std::chars_format::scientific : std::chars_format::fixed;
  // The shortest form has at most 17 significant digits, and the fixed form is limited to sizes
  // below 1e6, so 64 bytes suffice and `ec` is not checked.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, end);
}

// Unix milliseconds as RFC 3339 in the local zone.
std::string LocalRFC3339(int64_t ms) {
  // Splits into seconds and nanoseconds: 1700000000123 gives 1700000000 s and 123000000 ns.
  return typeconv::Time::Unix(ms / 1000, (ms % 1000) * 1000000, typeconv::Zone::Local()).FormatRFC3339Nano();
}

}  // namespace

void Pages::StreamTargetsResponsePlain(pagewriter::Writer& w, const TargetsStatusResult& tsr,
                                       const RequestFilter& filter) const {
  // On a failed search the message is the whole answer, with no job lines after it.
  if (tsr.err) {
    w.W(tsr.err.Message());
    return;
  }
  // Read once, so the ages in all jobs refer to the same moment.
  const int64_t now = NowMs();
  for (const JobTargetsStatuses& js : tsr.jobTargetsStatuses) {
    w.W("job=");
    w.W(js.jobName);
    w.W(" (");
    // The counts cover the whole job, so "(3/5 up)" may be followed by fewer than five lines when
    // a filter is in use.
    w.D(js.upCount);
    w.W("/");
    w.D(js.targetsTotal);
    w.W(" up)\n");
    for (const TargetStatus& ts : js.targetsStatus) {
      const ScrapeWork& cfg = *ts.sw->Config;
      w.W("\tstate=");
      w.W(ts.up ? "up" : "down");
      w.W(", endpoint=");
      w.W(cfg.ScrapeURL);
      w.W(", labels=");
      w.W(promutils::String(cfg.Labels.get()));
      if (filter.showOriginalLabels) {
        w.W(", originalLabels=");
        w.W(promutils::String(cfg.OriginalLabels.get()));
      }
      w.W(", scrapes_total=");
      w.D(ts.scrapesTotal);
      w.W(", scrapes_failed=");
      w.D(ts.scrapesFailed);
      w.W(", last_scrape=");
      w.W(ts.GetDurationFromLastScrape(now));
      w.W(", scrape_duration=");
      w.D(ts.scrapeDuration);
      w.W("ms, scrape_response_size=");
      w.W(ts.GetSizeFromLastScrape());
      w.W(", samples_scraped=");
      w.D(ts.samplesScraped);
      w.W(", error=");
      // The last field of the line; it is left empty after "error=" when the target has no error.
      if (ts.err) w.W(ts.err.Message());
      w.W("\n");
    }
  }
  for (const std::string& job : tsr.emptyJobs) {
    w.W("job=");
    w.W(job);
    w.W(" (0/0 up)\n");
  }
}

void Pages::WriteAPIV1Targets(pagewriter::Output& out, std::string_view state) const {
  // Both arrays are present in every answer. "active" leaves the dropped list as "[]" and
  // "dropped" the active one; an unknown state matches neither test and gives two empty lists.
  if (state.empty()) state = "any";
  JSONOut j(out);
  j.W(R"({"status":"success","data":{"activeTargets":)");
  if (state == "active" || state == "any") {
    WriteActiveTargetsJSON(out);
  } else {
    j.W("[]");
  }
  j.W(R"(,"droppedTargets":)");
  if (state == "dropped" || state == "any") {
    WriteDroppedTargetsJSON(out);
  } else {
    j.W("[]");
  }
  j.W("}}");
}

void Pages::WriteActiveTargetsJSON(pagewriter::Output& out) const {
  JSONOut j(out);
  j.W("[");
  bool first = true;
  // Reads the registry directly, so the searches and switches of a request do not narrow this
  // list.
  for (const TargetStatus& ts : o_.targets->GetActiveTargetStatuses()) {
    const ScrapeWork& cfg = *ts.sw->Config;
    // The comma goes before every object but the first, which keeps the array valid for zero, one
    // or more targets.
    j.W(first ? R"({"discoveredLabels":)" : R"(,{"discoveredLabels":)");
    first = false;
    j.Labels(cfg.OriginalLabels.get());
    j.W(R"(,"labels":)");
    j.Labels(cfg.Labels.get());
    j.W(R"(,"scrapePool":)");
    j.J(cfg.Job());
    j.W(R"(,"scrapeUrl":)");
    j.J(cfg.ScrapeURL);
    j.W(R"(,"lastError":)");
    j.J(ts.err ? ts.err.Message() : std::string());
    j.W(R"(,"lastScrape":")");
    // The quotes are part of the surrounding literals, and an RFC 3339 time has no character that
    // JSON must escape, so W is enough.
    j.W(LocalRFC3339(ts.scrapeTime));
    j.W(R"(","lastScrapeDuration":)");
    // The duration is held in milliseconds and written in seconds: 1234 becomes 1.234.
    j.W(ShortestNumber(static_cast<double>(ts.scrapeDuration) / 1000));
    j.W(R"(,"lastSamplesScraped":)");
    j.W(std::to_string(ts.samplesScraped));
    j.W(R"(,"health":)");
    j.W(ts.up ? R"("up"})" : R"("down"})");
  }
  j.W("]");
}

void Pages::WriteDroppedTargetsJSON(pagewriter::Output& out) const {
  JSONOut j(out);
  j.W("[");
  bool first = true;
  for (const DroppedTarget& dt : o_.dropped->GetTargetsList()) {
    j.W(first ? R"({"discoveredLabels":)" : R"(,{"discoveredLabels":)");
    first = false;
    // The discovered labels are the sole field of a dropped entry; the drop reason and cluster
    // members appear on the HTML page but not here.
    j.Labels(dt.originalLabels.get());
    j.W("}");
  }
  j.W("]");
}

}  // namespace promscrape
