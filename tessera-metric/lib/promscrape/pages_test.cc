/*
 * Exercises the target pages in process, with no server or network: a request is built by hand,
 * served into a buffer, and its status, headers and body are compared. The fixture owns the two
 * target registries, the clock and the pending counter, and lends them by pointer to a new Pages
 * object for each request, so whatever a test registers first is what its next request shows.
 * Plain text and JSON are compared mostly as whole bodies. HTML is checked by fragments and by an
 * external well-formedness checker.
 */
#include "lib/promscrape/pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "lib/metrichttpserver/metrichttpserver.h"
#include "lib/promscrape/targets_test_util.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"
#include "tessera_source_dir.h"
#include "typeconv/time.h"

namespace promscrape {
namespace {

using metrichttpserver::BufferedResponse;
using metrichttpserver::Request;
using testing::HasSubstr;
using testing::Not;

// Milliseconds since the epoch, on a whole second. Subtracting 12345 gives 1699999987655, so the
// expected timestamp has the fraction .655.
constexpr int64_t kNowMs = 1'700'000'000'000;

// Pages over a registry of the test's own, at a fixed wall time.
class PagesTest : public testing::Test {
 protected:
  // Nothing in the fixture advances the clock, so a scrape at kNowMs - 12345 is shown as exactly
  // "12.345s ago" in every run.
  PagesTest() : clock_(kit::TimePoint(), kit::WallTime(std::chrono::milliseconds(kNowMs))) {}

  // The options hold addresses of fixture members, so the returned object must not outlive the
  // test. Flags are taken by value, which lets two requests in one test run under different flags
  // over the same targets.
  Pages NewPages(Flags flags = Flags()) {
    PageOptions o;
    o.targets = &targets_;
    o.dropped = &dropped_;
    o.pending_config_count = &pending_;
    o.clock = &clock_;
    o.flags = std::move(flags);
    return Pages(o);
  }

  // The answer to GET <path> with form values in the query.
  BufferedResponse Get(const std::string& path, http::Values query = {}, std::string accept = "",
                       Flags flags = Flags()) {
    // Form values go straight into the parsed query while the request URI stays the bare path, so
    // tests write values such as "a b&c" unescaped.
    Request r;
    r.method = "GET";
    r.path = path;
    r.request_uri = path;
    r.remote_addr = "127.0.0.1:1";
    r.query = std::move(query);
    // The header decides the form of /metric/targets: plain text without it, HTML with
    // "text/html". The service-discovery page is HTML either way, so some tests leave it out
    // there.
    if (!accept.empty()) r.header.Add("Accept", accept);
    BufferedResponse w;
    NewPages(std::move(flags)).Serve(r, w);
    return w;
  }

  // Two jobs: "node" with one target up and one down (scraped, failed),
  // "api" with one target never scraped and without target labels; the
  // configured jobs also name "idle" and "zzz", which have no targets.
  void FillTwoJobs() {
    // h2 is registered before h1, yet the expected pages list h1 first, so an order taken from
    // registration would fail the tests.
    TargetStatus up = NewTestTarget("node", "http://h2:9100/metrics", TestLabels{{"job", "node"}, {"instance", "h2"}},
                                    TestLabels{{"__address__", "h2:9100"}, {"job", "node"}}, true);
    // The numbers are picked to show unit conversion: 12345 ms prints as 12.345s, a duration of
    // 1500 ms becomes 1.5 in the JSON, and 1536 bytes are 1536 / 1024 = 1.500KiB.
    up.scrapeTime = kNowMs - 12345;
    up.scrapeDuration = 1500;
    up.scrapeResponseSize = 1536;
    up.samplesScraped = 42;
    up.scrapesTotal = 10;
    TargetStatus down = NewTestTarget("node", "http://h1:9100/metrics", TestLabels{{"job", "node"}, {"instance", "h1"}},
                                      TestLabels{{"__address__", "h1:9100"}}, false);
    // No response size is set here, so the plain page says "never scraped" for the size although
    // the last scrape was 1.000s ago. Each field is judged on its own.
    down.scrapeTime = kNowMs - 1000;
    down.scrapesTotal = 10;
    down.scrapesFailed = 3;
    down.err = kit::Error::New("connection refused");
    targets_.Register(up);
    targets_.Register(down);
    // The absent target labels stay a null pointer, which the pages must show as an empty set. The
    // heading still reads "api" because it comes from the configured job name, while the JSON
    // scrapePool is empty because it comes from the job label.
    targets_.Register(
        NewTestTarget("api", "http://api:80/m", std::nullopt, TestLabels{{"__address__", "api:80"}}, true));
    // Unsorted and with "idle" twice: the pages are expected to list each job without targets
    // once, in name order, after the jobs that have targets.
    targets_.SetJobNames({"zzz", "node", "idle", "api", "idle"});
  }

  // A key already in use would replace the earlier entry, so each call in a test needs its own
  // key. The limit of 100 is far above what the tests register, so nothing is left out here. The
  // members are the shard numbers shown on the discovered page.
  void AddDropped(uint64_t key, TestLabels original, std::string reason, std::vector<int> members = {}) {
    dropped_.Register(key,
                      DroppedTarget{std::make_shared<const promutils::Labels>(promutils::Labels{std::move(original)}),
                                    nullptr, std::move(reason), std::move(members)},
                      100);
  }

  kit::FakeClock clock_;
  TargetStatusMap targets_;
  DroppedTargets dropped_;
  // Zero lets the ready page answer 200; a positive count turns the answer into 425 with the count
  // in the text.
  std::atomic<int32_t> pending_{0};
};

// Covers the routing as well as the empty output: a doubled slash and the /metric/prometheus
// prefix reach the same page. The path with a trailing slash also gives 200 and an empty body, so
// only its missing content type tells it from the real page.
TEST_F(PagesTest, EmptyRegistry) {
  struct Case {
    std::string path;
    http::Values query;
    int status;
    std::string content_type, body;
  } cases[] = {
      {"/metric/ready", {}, 200, "text/plain; charset=utf-8", "OK"},
      {"/metric/targets", {}, 200, "text/plain; charset=utf-8", ""},
      {"/metric//targets", {}, 200, "text/plain; charset=utf-8", ""},
      {"/metric/prometheus/targets", {}, 200, "text/plain; charset=utf-8", ""},
      {"/metric/targets/", {}, 200, "", ""},
      {"/metric/api/v1/targets",
       {},
       200,
       "application/json",
       R"({"status":"success","data":{"activeTargets":[],"droppedTargets":[]}})"},
      {"/metric/target_response", {{"id", {"0123"}}}, 400, "text/plain; charset=utf-8", "*"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    BufferedResponse w = Get(k.path, k.query);
    EXPECT_EQ(w.status(), k.status);
    EXPECT_EQ(w.sent_header().Get("Content-Type"), k.content_type);
    // A "*" marks a body that is not compared in the table; the only such case, the unknown id, is
    // checked after the loop.
    if (k.body != "*") {
      EXPECT_EQ(w.body(), k.body);
    }
  }
  // The start of the error text is left open. Its end is fixed, and the newline search proves that
  // the whole message is one line.
  BufferedResponse missing = Get("/metric/target_response", {{"id", {"0123"}}});
  EXPECT_THAT(missing.body(), testing::EndsWith("; cannot find target for id=0123\n"));
  EXPECT_EQ(missing.body().find('\n'), missing.body().size() - 1);

  // The page reads the counter through its pointer, so this change shows in the next request.
  pending_ = 2;
  BufferedResponse waiting = Get("/metric/ready");
  EXPECT_EQ(waiting.status(), 425);
  EXPECT_EQ(waiting.body(), "waiting for scrapes to init, left: 2\n");
}

TEST_F(PagesTest, PlainPage) {
  FillTwoJobs();
  // "1" counts as true for this switch. The whole body is compared, so this also pins the job
  // order, the order within a job and the texts for values that were never set.
  BufferedResponse w = Get("/metric/targets", {{"show_original_labels", {"1"}}});
  EXPECT_EQ(w.body(),
            "job=api (1/1 up)\n"
            "\tstate=up, endpoint=http://api:80/m, labels={}, originalLabels={__address__=\"api:80\"}, "
            "scrapes_total=0, scrapes_failed=0, last_scrape=never scraped, scrape_duration=0ms, "
            "scrape_response_size=never scraped, samples_scraped=0, error=\n"
            "job=node (1/2 up)\n"
            "\tstate=down, endpoint=http://h1:9100/metrics, labels={job=\"node\",instance=\"h1\"}, "
            "originalLabels={__address__=\"h1:9100\"}, scrapes_total=10, scrapes_failed=3, last_scrape=1.000s ago, "
            "scrape_duration=0ms, scrape_response_size=never scraped, samples_scraped=0, error=connection refused\n"
            "\tstate=up, endpoint=http://h2:9100/metrics, labels={job=\"node\",instance=\"h2\"}, "
            "originalLabels={__address__=\"h2:9100\",job=\"node\"}, scrapes_total=10, scrapes_failed=0, "
            "last_scrape=12.345s ago, scrape_duration=1500ms, scrape_response_size=1.500KiB, samples_scraped=42, "
            "error=\n"
            "job=idle (0/0 up)\n"
            "job=zzz (0/0 up)\n");
  EXPECT_THAT(Get("/metric/targets").body(), Not(HasSubstr("originalLabels=")));
}

// What the request filter leaves on the plain page: the unhealthy switch
// keeps whole-job counts, a search drops the empty jobs, a failed search
// leaves its error text alone.
TEST_F(PagesTest, RequestFilters) {
  FillTwoJobs();
  // The cases pin how values are read. "yes" leaves all 3 targets while "TRUE" leaves only the
  // failed h1. Spaces around " h2 " are ignored, and an absent label matches the empty string, so
  // {instance=""} finds the api target, which has no labels. Two searches together must both
  // match.
  struct Case {
    std::string name;
    http::Values query;
    std::vector<std::string> want_lines;  // the lines that are not target lines
    size_t targets;
  } cases[] = {
      {"yes is not true",
       {{"show_only_unhealthy", {"yes"}}},
       {"job=api (1/1 up)", "job=node (1/2 up)", "job=idle (0/0 up)", "job=zzz (0/0 up)"},
       3},
      {"TRUE is true",
       {{"show_only_unhealthy", {"TRUE"}}},
       {"job=api (1/1 up)", "job=node (1/2 up)", "job=idle (0/0 up)", "job=zzz (0/0 up)"},
       1},
      {"endpoint search keeps whole-job counts", {{"endpoint_search", {" h2 "}}}, {"job=node (1/2 up)"}, 1},
      {"endpoint search is unanchored", {{"endpoint_search", {"9100/met"}}}, {"job=node (1/2 up)"}, 2},
      {"endpoint search without match", {{"endpoint_search", {"nowhere"}}}, {}, 0},
      {"label search", {{"label_search", {R"({instance=~"h1|api"})"}}}, {"job=node (1/2 up)"}, 1},
      {"label search of an absent label", {{"label_search", {R"({instance=""})"}}}, {"job=api (1/1 up)"}, 1},
      {"both searches", {{"label_search", {"{job=\"node\"}"}}, {"endpoint_search", {"h2"}}}, {"job=node (1/2 up)"}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string body = Get("/metric/targets", k.query).body();
    std::vector<std::string> jobs;
    size_t targets = 0;
    // Splits the page at newlines and relies on each line ending in one, as the plain page's lines
    // do. An empty body skips the loop and leaves both results empty.
    for (size_t at = 0; at < body.size();) {
      const size_t end = body.find('\n', at);
      std::string line = body.substr(at, end - at);
      at = end + 1;
      // On the plain page a leading tab marks a target; other lines are job headings.
      if (line.starts_with("\t")) {
        ++targets;
      } else {
        jobs.push_back(line);
      }
    }
    EXPECT_EQ(jobs, k.want_lines);
    EXPECT_EQ(targets, k.targets);
  }

  // Compared with equality, so neither job lines nor a closing newline may follow the error text.
  EXPECT_EQ(Get("/metric/targets", {{"endpoint_search", {"("}}}).body(),
            "cannot parse (: error parsing regexp: missing ): (");
  // Only the prefix of the parser's message is fixed, along with the fact that it stays on one
  // line.
  std::string bad_label = Get("/metric/targets", {{"label_search", {"{a="}}}).body();
  EXPECT_TRUE(bad_label.starts_with("cannot parse {a=: ")) << bad_label;
  EXPECT_EQ(bad_label.find('\n'), std::string::npos) << bad_label;
}

TEST_F(PagesTest, JSONByState) {
  FillTwoJobs();
  // The reason and key must not reach the JSON: the expected entry holds nothing but the
  // discovered labels.
  AddDropped(1, {{"__address__", "d:1"}, {"job", "gone"}}, "relabel drop");
  const std::string dropped = R"([{"discoveredLabels":{"__address__":"d:1","job":"gone"}}])";
  // A scrape time of zero is written as the Unix epoch in local time. Building the string with the
  // same formatter keeps the test independent of the machine's time zone.
  const std::string epoch = typeconv::Time::Unix(0, 0, typeconv::Zone::Local()).FormatRFC3339Nano();  // never scraped
  // Integer division gives 1699999987 seconds; the remaining 655 ms are passed as 655000000
  // nanoseconds.
  const std::string h2_time =
      typeconv::Time::Unix((kNowMs - 12345) / 1000, 655'000'000, typeconv::Zone::Local()).FormatRFC3339Nano();
  // The active list is flat, not grouped by job, and runs api, h1, h2. Durations are in seconds
  // here, so 1500 ms is written as 1.5.
  const std::string active =
      R"([{"discoveredLabels":{"__address__":"api:80"},"labels":{},"scrapePool":"","scrapeUrl":"http://api:80/m",)"
      R"("lastError":"","lastScrape":")" +
      epoch +
      R"(","lastScrapeDuration":0,"lastSamplesScraped":0,"health":"up"},)"
      R"({"discoveredLabels":{"__address__":"h1:9100"},"labels":{"job":"node","instance":"h1"},"scrapePool":"node",)"
      R"("scrapeUrl":"http://h1:9100/metrics","lastError":"connection refused","lastScrape":")" +
      typeconv::Time::Unix((kNowMs - 1000) / 1000, 0, typeconv::Zone::Local()).FormatRFC3339Nano() +
      R"(","lastScrapeDuration":0,"lastSamplesScraped":0,"health":"down"},)"
      R"({"discoveredLabels":{"__address__":"h2:9100","job":"node"},"labels":{"job":"node","instance":"h2"},)"
      R"("scrapePool":"node","scrapeUrl":"http://h2:9100/metrics","lastError":"","lastScrape":")" +
      h2_time + R"(","lastScrapeDuration":1.5,"lastSamplesScraped":42,"health":"up"}])";
  // Makes sure the expected string itself carries the fraction; otherwise a formatter that lost it
  // would go unnoticed on both sides of the comparison.
  EXPECT_THAT(h2_time, HasSubstr(".655"));
  auto body = [](const std::string& a, const std::string& d) {
    return R"({"status":"success","data":{"activeTargets":)" + a + R"(,"droppedTargets":)" + d + "}}";
  };
  struct Case {
    // An empty state means the same as "any". The match is case-sensitive, so "Active" selects
    // nothing, just as "none" does, and the answer is still a success with two empty lists.
    std::string state, want;
  } cases[] = {
      {"", body(active, dropped)},      {"any", body(active, dropped)}, {"active", body(active, "[]")},
      {"dropped", body("[]", dropped)}, {"Active", body("[]", "[]")},   {"none", body("[]", "[]")},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Get("/metric/api/v1/targets", {{"state", {k.state}}}).body(), k.want) << k.state;
  }
}

TEST_F(PagesTest, JSONEscapesAndNumbers) {
  // The value mixes characters that must be escaped (<, single and double quote, backslash,
  // newline, a control byte) with ones that must pass through: the > in the URL and the UTF-8
  // letters in the second label.
  TargetStatus st =
      NewTestTarget("j", "http://x/<'>", TestLabels{{"v", "a<b'c\"d\\e\n\x1b"}, {"u", "Grüße"}}, std::nullopt, false);
  // 2000000000 ms are 2000000 seconds, large enough for the JSON number to switch to exponent
  // form, 2e+06.
  st.scrapeDuration = 2'000'000'000;
  targets_.Register(st);
  std::string body = Get("/metric/api/v1/targets", {{"state", {"active"}}}).body();
  EXPECT_THAT(body, HasSubstr(R"("labels":{"v":"a\u003cb\u0027c\"d\\e\n\u001b","u":"Grüße"})"));
  // Null original labels become an empty object, not null and not a missing field.
  EXPECT_THAT(body, HasSubstr(R"("discoveredLabels":{},)"));
  EXPECT_THAT(body, HasSubstr(R"("scrapeUrl":"http://x/\u003c\u0027>")"));
  EXPECT_THAT(body, HasSubstr(R"("lastScrapeDuration":2e+06,)"));
}

TEST_F(PagesTest, TargetResponse) {
  TargetStatus ok = NewTestTarget("j", "http://ok", std::nullopt, TestLabels{{"__address__", "ok"}}, true);
  // Replacing the reader copies the live target but shares its configuration, so the original
  // labels, and with them the id, stay the same.
  TargetStatus failing =
      WithReadData(NewTestTarget("j", "http://bad", std::nullopt, TestLabels{{"__address__", "bad"}}, true),
                   [](bytesutil::ByteBuffer&) {
                     return metrichttpserver::NewErrorWithStatusCode(kit::Error::New("target gone"), 502);
                   });
  targets_.Register(ok);
  targets_.Register(failing);
  // An id comes from the address of the labels object. The registered copies share that object
  // with these locals, so the ids computed here are the ones the registry will match.
  const std::string ok_id = GetLabelsID(ok.OriginalLabels());
  const std::string bad_id = GetLabelsID(failing.OriginalLabels());

  BufferedResponse w = Get("/metric/target_response", {{"id", {ok_id}}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body(), "response of http://ok");

  // The status attached to the reader's error becomes the status of the page, and the error's text
  // ends the message after the id. The request also goes through the prefixed path.
  BufferedResponse bad = Get("/metric/prometheus/target_response", {{"id", {bad_id}}});
  EXPECT_EQ(bad.status(), 502);
  EXPECT_THAT(bad.body(), testing::EndsWith("; cannot fetch response from id=" + bad_id + ": target gone\n"));
}

// Runs the python checker over a page; its faults, or "" when well formed.
std::string HTMLFaults(const std::string& page) {
  testsupport::TempDir dir("pages");
  testsupport::WriteFileText(dir / "page.html", page);
  // Needs a python3 at this fixed path and the checker script in the source tree when the test
  // runs.
  testsupport::ChildProcess p(
      {.args = {"/usr/bin/python3",
                std::string(tessera_build::kSourceDir) + "/tessera-metric/lib/promscrape/testdata/check_html.py",
                dir / "page.html"},
       .output_prefix = dir / "check"});
  // No status after 60 seconds is reported as a fault of its own, so a hanging checker fails the
  // test with a text that differs from a malformed page.
  auto status = p.Wait(std::chrono::seconds(60));
  if (!status) return "the checker did not end";
  // Both output streams go into the result, so the failed expectation shows what the checker
  // complained about.
  if (*status != 0) return "status " + std::to_string(*status) + ": " + p.Stdout() + p.Stderr();
  return "";
}

TEST_F(PagesTest, HTMLPagesAreWellFormed) {
  FillTwoJobs();
  AddDropped(1, {{"__address__", "d:1"}, {"job", "node"}}, "dropped by rule", {0, 2});
  AddDropped(2, {{"__address__", "d:2"}}, "no job");
  // These flags bring optional markup into the checked pages: links for shards 0 and 2, and the
  // limit notice, since two dropped targets exceed a limit of 1.
  Flags flags;
  flags.clusterMemberURLTemplate = "http://member-%d/targets";
  flags.maxDroppedTargets = 1;
  for (const std::string path : {"/metric/targets", "/metric/service-discovery"}) {
    // The second query is a broken pattern, so each page is checked both with its normal content
    // and with its error alert.
    for (const http::Values& query : {http::Values{}, http::Values{{"endpoint_search", {"("}}}}) {
      SCOPED_TRACE(path);
      BufferedResponse w = Get(path, query, "text/html", flags);
      EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(HTMLFaults(w.body()), "") << w.body();
    }
  }
}

// With no query and no targets, the filter form is present but hidden, the tab pane is empty, and
// the word "alert" occurs nowhere, neither as a message nor as a row class.
TEST_F(PagesTest, HTMLEmptyRegistry) {
  for (const std::string path : {"/metric/targets", "/metric/service-discovery"}) {
    std::string page = Get(path, {}, "text/html").body();
    EXPECT_THAT(page, HasSubstr(R"(<div id="filters" style="display: none">)"));
    EXPECT_THAT(page, HasSubstr("Active targets</button>"));
    EXPECT_THAT(page, HasSubstr("Discovered targets</button>"));
    EXPECT_THAT(page, HasSubstr("<div class=\"tab-pane active\" role=\"tabpanel\">\n</div>"));
    EXPECT_THAT(page, Not(HasSubstr("alert")));
  }
}

TEST_F(PagesTest, HTMLActiveTargets) {
  FillTwoJobs();
  // Special characters sit in each field that reaches the page. The job name also sorts before
  // "api", because '<' is below 'p', so it takes section number 0.
  targets_.Register(
      NewTestTarget("a<b'c", "http://e/<'>", TestLabels{{"n<'", "v<'\""}}, TestLabels{{"__address__", "e"}}, true));
  std::string page = Get("/metric/targets", {}, "text/html").body();
  EXPECT_THAT(page, HasSubstr("<h4>a&lt;b&#39;c (1/1 up)"));
  EXPECT_THAT(page, HasSubstr(R"(<a href="http://e/&lt;&#39;&gt;" target="_blank">http://e/&lt;&#39;&gt;</a>)"));
  EXPECT_THAT(page, HasSubstr(R"({n&lt;&#39;=&quot;v\u003c\u0027\&quot;&quot;})"));
  EXPECT_THAT(page, HasSubstr(R"({job=&quot;node&quot;, instance=&quot;h1&quot;})"));
  // Down targets are marked; never scraped shows as such.
  EXPECT_THAT(page, HasSubstr("<tr class=\"alert alert-danger\" role=\"alert\">\n<td class=\"endpoint\">"
                              "<a href=\"http://h1:9100/metrics\""));
  EXPECT_THAT(page, HasSubstr("<td>never scraped</td>"));
  EXPECT_THAT(page, HasSubstr("<td>connection refused</td>"));
  // Sections: a<b'c, api, node, then the empty jobs idle and zzz.
  std::vector<std::string> headings;
  // Captures a heading together with the section number in the button that follows it, so the
  // comparison below checks names, counts, order and numbering at once.
  std::regex h4("<h4>([^<]*) \\((\\d+)/(\\d+) up\\)\n<button[^>]*scrape-job-(\\d+)'");
  for (std::sregex_iterator it(page.begin(), page.end(), h4), end; it != end; ++it) {
    headings.push_back((*it)[1].str() + " " + (*it)[2].str() + "/" + (*it)[3].str() + " #" + (*it)[4].str());
  }
  EXPECT_EQ(headings, (std::vector<std::string>{"a&lt;b&#39;c 1/1 #0", "api 1/1 #1", "node 1/2 #2", "idle 0/0 #3",
                                                "zzz 0/0 #4"}));
  EXPECT_THAT(page, HasSubstr("<div id=\"scrape-job-4\" class=\"scrape-job table-responsive\">"));
  // Target ids appear only as 16 lower-case hex digits.
  std::regex ids("(?:\\?id=|original-labels-)([^\"&']*)[\"&']");
  // Counts the ids found, so the test cannot pass merely because the pattern matched nothing.
  size_t seen = 0;
  for (std::sregex_iterator it(page.begin(), page.end(), ids), end; it != end; ++it, ++seen) {
    EXPECT_TRUE(std::regex_match((*it)[1].str(), std::regex("[0-9a-f]{16}"))) << (*it)[1].str();
  }
  EXPECT_GT(seen, 0u);
  // The debug column goes with the original labels.
  EXPECT_THAT(page, HasSubstr("debug relabeling"));
  // The registered targets still have their original labels, so it is the flag alone that takes
  // the response links off the page.
  Flags drop;
  drop.dropOriginalLabels = true;
  std::string plain = Get("/metric/targets", {}, "text/html", drop).body();
  EXPECT_THAT(plain, Not(HasSubstr("Debug relabeling")));
  EXPECT_THAT(plain, Not(HasSubstr("target_response?id=")));
}

TEST_F(PagesTest, HTMLButtonsAndLinks) {
  // The button of the view being shown is grey and the other one is coloured: green for all
  // targets, red for the unhealthy ones.
  struct Case {
    http::Values query;
    std::string all_class, unhealthy_class;
  } cases[] = {
      {{}, "btn-secondary", "btn-danger"},
      {{{"show_only_unhealthy", {"true"}}}, "btn-success", "btn-secondary"},
  };
  for (const Case& k : cases) {
    std::string page = Get("/metric/targets", k.query, "text/html").body();
    EXPECT_THAT(page, HasSubstr("class=\"btn " + k.all_class + "\" id=\"all-btn\""));
    EXPECT_THAT(page, HasSubstr("class=\"btn " + k.unhealthy_class + "\" id=\"unhealthy-btn\""));
  }
  std::string page = Get("/metric/targets",
                         {{"endpoint_search", {"a b&c"}},
                          {"label_search", {"{x=\"<\"}"}},
                          {"show_original_labels", {"true"}},
                          {"show_only_unhealthy", {"1"}}},
                         "text/html")
                         .body();
  // The other parameters are form-encoded in name order ("a b&c" becomes a+b%26c), and the
  // separators are &amp; because they stand in an attribute. The string stops after the last
  // equals sign so that each expectation can add its own true or false.
  const std::string args = "endpoint_search=a+b%26c&amp;label_search=%7Bx%3D%22%3C%22%7D&amp;show_only_unhealthy=";
  EXPECT_THAT(page, HasSubstr("id=\"all-btn\" onclick=\"location.href='?" + args + "false'\""));
  EXPECT_THAT(page, HasSubstr("id=\"unhealthy-btn\" onclick=\"location.href='?" + args + "true'\""));
  // The tab links keep the current choice, and the "1" from the request comes back as "true".
  EXPECT_THAT(page, HasSubstr("location.href='targets?" + args + "true'\">Active targets"));
  EXPECT_THAT(page, HasSubstr("location.href='service-discovery?" + args + "true'\">Discovered targets"));
  // The label switch travels as a hidden form field and must not appear in the links.
  EXPECT_THAT(page, Not(HasSubstr("show_original_labels=")));
  EXPECT_THAT(page, HasSubstr(R"(<input type="hidden" name="show_original_labels" value="true">)"));
  EXPECT_THAT(page, HasSubstr("<div id=\"filters\">"));
  EXPECT_THAT(page, HasSubstr(R"(value="a b&amp;c")"));
  EXPECT_THAT(page, HasSubstr(R"(value="{x=&quot;&lt;&quot;}")"));
}

TEST_F(PagesTest, HTMLErrorAlert) {
  FillTwoJobs();
  AddDropped(1, {{"__address__", "d:1"}}, "r");
  for (const std::string path : {"/metric/targets", "/metric/service-discovery"}) {
    // The open parenthesis makes the pattern invalid, and the < shows that the pattern is
    // HTML-escaped inside the message.
    std::string page = Get(path, {{"endpoint_search", {"(<"}}}, "text/html").body();
    EXPECT_THAT(page, HasSubstr("role=\"alert\">\n<svg"));
    EXPECT_THAT(page, HasSubstr("<div>cannot parse (&lt;: error parsing regexp: "));
    EXPECT_THAT(page, Not(HasSubstr("<h4>node")));
  }
  // The discovered tab still lists the dropped targets.
  EXPECT_THAT(Get("/metric/service-discovery", {{"endpoint_search", {"("}}}).body(), HasSubstr("DROPPED (r)"));
}

TEST_F(PagesTest, HTMLDiscoveredTargets) {
  FillTwoJobs();
  AddDropped(1, {{"__address__", "d:1"}, {"job", "node"}}, "dropped <by> rule", {0, 2});
  AddDropped(2, {{"__address__", "d:2"}}, "no job");
  // No Accept header is sent: this page answers in HTML regardless.
  std::string page = Get("/metric/service-discovery", {{"show_only_unhealthy", {"true"}}}).body();
  // Groups by the dropped target's job label; empty jobs do not appear.
  EXPECT_THAT(page, HasSubstr("<h4> (0/1 active)"));
  // With only unhealthy targets asked for, node keeps h1, which is down, and the dropped d:1. One
  // of these two is active, hence 1/2.
  EXPECT_THAT(page, HasSubstr("<h4>node (1/2 active)"));
  EXPECT_THAT(page, Not(HasSubstr("<h4>api")));  // its only target is up: not shown
  EXPECT_THAT(page, Not(HasSubstr("idle")));
  EXPECT_THAT(page, HasSubstr("<tr class=\"alert alert-danger\" role=\"alert\">\n<td><span class=\"badge "
                              "bg-danger\">DOWN</span></td>"));
  EXPECT_THAT(page, HasSubstr("<tr class=\"alert alert-warning\" role=\"alert\">\n<td><span class=\"badge "
                              "bg-warning\">DROPPED (dropped &lt;by&gt; rule)</span><br>"));
  // Without a URL template the shards are plain names; with one, below, they become links.
  EXPECT_THAT(page, HasSubstr("exists at shard-0, shard-2</span>"));
  EXPECT_THAT(page, HasSubstr("DROPPED (no job)</span></td>"));
  EXPECT_THAT(page, Not(HasSubstr("alert-warning\" role=\"alert\">\nDropped")));

  Flags flags;
  // The template holds %d twice and both must be replaced. Its & must come out as &amp; in the
  // link.
  flags.clusterMemberURLTemplate = "http://m%d/x?n=%d&a";
  flags.maxDroppedTargets = 1;
  std::string linked = Get("/metric/service-discovery", {}, "", flags).body();
  EXPECT_THAT(linked, HasSubstr(R"(exists at <a href="http://m0/x?n=0&amp;a" target="_blank">shard-0</a>, )"
                                R"(<a href="http://m2/x?n=2&amp;a" target="_blank">shard-2</a>)"));
  EXPECT_THAT(linked, HasSubstr("exceeds <strong>-promscrape.maxDroppedTargets=1</strong>."));
  // The suggested limit is the number of dropped targets registered, 2, not the 1 that may be
  // shown.
  EXPECT_THAT(linked, HasSubstr("to at least <strong>2</strong>."));

  // With the original labels dropped, the page shows a notice instead of its sections, although
  // active targets are registered.
  Flags drop;
  drop.dropOriginalLabels = true;
  std::string off = Get("/metric/service-discovery", {}, "", drop).body();
  EXPECT_THAT(off, HasSubstr("Discovered targets are unavailable when <strong>-promscrape.dropOriginalLabels"));
  EXPECT_THAT(off, Not(HasSubstr("<h4>")));
}

}  // namespace
}  // namespace promscrape
