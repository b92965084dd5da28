/*
 * Tests the label appender end to end: Load registers it in a fresh registry and builds it from
 * YAML settings, Run edits requests made in memory, and the resulting labels are compared as name
 * and value pairs. Variables come from a VarsEnv object and metadata from a loopback HTTP server,
 * so the cases choose their own inputs. Together the tests cover label parsing, value lookup,
 * sorting, build errors, the readable form and concurrent use.
 */
#include "pipeline/processors/metric/label_appender/label_appender.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/data/qcm_metadata_cache.h"
#include "kit/errors.h"
#include "pipeline/processors/testing_test_util.h"
#include "pipeline/processors/util/errors.h"
#include "testsupport/http_server.h"
#include "testsupport/vars_env.h"

namespace label_appender {
namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

// The single default sample lets a test see that Run leaves a series' samples in place.
prompbmarshal::TimeSeries Series(const Labels& labels) {
  prompbmarshal::TimeSeries s;
  for (const auto& [name, value] : labels) s.Labels.push_back({name, value});
  s.Samples.push_back({});
  return s;
}

// Keeps the labels in their order, so a comparison checks positions as well as contents.
Labels LabelsOf(const prompbmarshal::TimeSeries& s) {
  Labels out;
  for (const prompbmarshal::Label& l : s.Labels) out.emplace_back(l.Name, l.Value);
  return out;
}

// Built with the variables of `env` and the instance metadata `metadata`
// (null: none).
kit::Result<processors::MetricProcessorPtr> Load(const std::string& settings, osenv::Env& env,
                                                 const data::QcmMetadataCache* metadata = nullptr) {
  processors::Registry registry;
  Register(registry);
  // The registry is gone once Load returns, so the processor built must not need it afterwards.
  return processors::testing::LoadMetricFromYaml(registry, kName, settings, {.env = &env, .metadata = metadata});
}
// Built in an environment without variables.
kit::Result<processors::MetricProcessorPtr> Load(const std::string& settings,
                                                 const data::QcmMetadataCache* metadata = nullptr) {
  testsupport::VarsEnv none;
  // `none` lives only until this call returns, which is enough because the variables are read
  // while the processor is built.
  return Load(settings, none, metadata);
}

// Each case: the processor's settings, the environment while it is built,
// the labels of two series and what they hold after Run.
struct RunCase {
  std::string name;
  std::string settings;
  std::vector<std::pair<const char*, const char*>> env;  // value nullptr: unset
  std::vector<Labels> before;
  std::vector<Labels> after;
};

TEST(ProcessorAppenderTest, AppendsConfiguredLabelsToEverySeries) {
  // The case with skipped entries splits "|a#$#b#$#c||plain|x#$#{{1}}|y=2|" at "|" into seven
  // entries: three are empty, "a#$#b#$#c" has three pieces, "plain" and "y=2" have one each, and
  // only "x#$#{{1}}" becomes a label. In the braces case "a{{b}}c}}" loses all its marks and gives
  // "abc", while the name " n " keeps its spaces.
  const std::vector<RunCase> cases = {
      {"unset variable gives an empty value; literal stands for itself",
       R"({value: "env#$#{{$TESSERA_APPENDER_ENV}}|zone#$#{{zone-a}}"})",
       {{"TESSERA_APPENDER_ENV", nullptr}},
       {{{"job", "api"}}, {}},
       {{{"job", "api"}, {"env", ""}, {"zone", "zone-a"}}, {{"env", ""}, {"zone", "zone-a"}}}},
      {"set variable gives its value",
       R"({value: "env#$#{{$TESSERA_APPENDER_ENV}}"})",
       {{"TESSERA_APPENDER_ENV", "prod"}},
       {{{"job", "api"}}},
       {{{"job", "api"}, {"env", "prod"}}}},
      {"set but empty variable gives an empty value",
       R"({value: "env#$#{{$TESSERA_APPENDER_ENV}}"})",
       {{"TESSERA_APPENDER_ENV", ""}},
       {{}},
       {{{"env", ""}}}},
      {"three pieces, empty entries and entries without a separator are skipped",
       R"({value: "|a#$#b#$#c||plain|x#$#{{1}}|y=2|"})",
       {},
       {{{"job", "api"}}},
       {{{"job", "api"}, {"x", "1"}}}},
      {"only skipped entries add nothing",
       R"({value: "a#$#b#$#c|nothing"})",
       {},
       {{{"job", "api"}}},
       {{{"job", "api"}}}},
      {"braces are removed anywhere in the value; the name stays as written",
       R"({value: " n #$#a{{b}}c}}|#$#{{v}}"})",
       {},
       {{}},
       {{{" n ", "abc"}, {"", "v"}}}},
      {"a value without braces is taken as written", R"({value: "team#$#infra"})", {}, {{}}, {{{"team", "infra"}}}},
      {"a name the series has already is added again",
       R"({value: "env#$#{{prod}}"})",
       {},
       {{{"env", "dev"}, {"job", "api"}}},
       {{{"env", "dev"}, {"job", "api"}, {"env", "prod"}}}},
      {"sort_labels orders every series by name",
       R"({value: "env#$#{{prod}}", sort_labels: true})",
       {},
       {{{"job", "api"}, {"instance", "h:1"}}, {{"zone", "z"}, {"a", "1"}}},
       {{{"env", "prod"}, {"instance", "h:1"}, {"job", "api"}}, {{"a", "1"}, {"env", "prod"}, {"zone", "z"}}}},
      {"sort_labels false keeps the order",
       R"({value: "env#$#{{prod}}", sort_labels: false})",
       {},
       {{{"job", "api"}, {"instance", "h:1"}}},
       {{{"job", "api"}, {"instance", "h:1"}, {"env", "prod"}}}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case keeps the variables of one case out of the next.
    testsupport::VarsEnv env;
    for (const auto& [name, value] : c.env) {
      if (value != nullptr) env.Set(name, value);
    }
    auto p = Load(c.settings, env);
    // Fatal, because the processor is dereferenced below; a failed build ends the whole test,
    // including the cases still to come.
    ASSERT_TRUE(p.ok()) << p.error().Message();
    // The labels were resolved when the processor was built.
    for (const auto& [name, value] : c.env) env.Unset(name);

    prompbmarshal::WriteRequest req;
    for (const Labels& labels : c.before) req.Timeseries.push_back(Series(labels));
    processors::MetricRunResult r = (*p)->Run(&req);
    // The same pointer must come back, since the request is edited in place.
    EXPECT_EQ(r.Request, &req);
    EXPECT_FALSE(r.Err);
    // Fatal, so that the loop below does not index past the end of `req.Timeseries`.
    ASSERT_EQ(req.Timeseries.size(), c.after.size());
    for (size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(LabelsOf(req.Timeseries[i]), c.after[i]) << "series " << i;
      EXPECT_EQ(req.Timeseries[i].Samples.size(), 1u);
    }
  }
}

// An empty request comes back as the same object with no series added, and a null request comes
// back as null without an error, so neither counts as a failure.
TEST(ProcessorAppenderTest, EmptyAndMissingRequests) {
  auto p = Load(R"({value: "env#$#{{prod}}"})");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  prompbmarshal::WriteRequest empty;
  EXPECT_EQ((*p)->Run(&empty).Request, &empty);
  EXPECT_TRUE(empty.Timeseries.empty());
  processors::MetricRunResult none = (*p)->Run(nullptr);
  EXPECT_EQ(none.Request, nullptr);
  EXPECT_FALSE(none.Err);
}

TEST(ProcessorAppenderTest, FactoryErrors) {
  struct Case {
    std::string settings;
    std::string want;  // the whole message, or its start when it ends in "..."
    bool value_empty;  // the error is the shared "value is empty" value
  };
  // A missing and an empty `value` must give the same message. Its start names unpacking, not
  // validating, so the empty value is expected to be reported by Unpack already, ahead of New's
  // own call of Validate.
  const std::vector<Case> cases = {
      {"{}", "fail to unpack the processor_appender configuration: processor_appender value is empty", true},
      {R"({value: ""})", "fail to unpack the processor_appender configuration: processor_appender value is empty",
       true},
      {R"({value: "a#$#{{b}}", sort_labels: maybe})", "fail to unpack the processor_appender configuration: ...",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto p = Load(c.settings);
    ASSERT_FALSE(p.ok());
    const std::string msg = p.error().Message();
    // Cuts the three dots and compares only the start, leaving the wording of the unpack cause
    // open.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - 3))) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    // Checked in both directions: the shared error must still be found through the added message
    // text, and the bad `sort_labels` must not be taken for it.
    EXPECT_EQ(kit::Is(p.error(), procutil::ErrProcessorAppenderValueEmpty), c.value_empty);
  }
}

TEST(ProcessorAppenderTest, StringShowsTheSettingsAsWritten) {
  testsupport::VarsEnv env;
  // This value must not show up in String, which prints "{{$ENV}}" as configured.
  env.Set("ENV", "resolved");
  auto p = Load(R"({value: "env#$#{{$ENV}}"})", env);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->String(), "processor_appender=[fields={false env#$#{{$ENV}}}]");
  auto sorted = Load(R"({value: "a#$#{{b}}|c#$#{{d}}", sort_labels: true})");
  ASSERT_TRUE(sorted.ok()) << sorted.error().Message();
  EXPECT_EQ((*sorted)->String(), "processor_appender=[fields={true a#$#{{b}}|c#$#{{d}}}]");
}

// A literal value is a key of the instance-metadata cache: the cached value
// wins; a key without a value, or no cache at all, leaves the literal.
TEST(ProcessorAppenderTest, LiteralValuesComeFromTheMetadataCache) {
  testsupport::LoopbackServer metadata;
  metadata.server().Get("/latest/placement/zone", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("zone-7", "text/plain");
  });
  metadata.Start();
  data::QcmMetadataOptions opts;
  opts.keys = {"placement/zone", "instance-id"};  // the second is not served
  // The server's path for the first key is "/latest/placement/zone", that is, the key behind
  // "/latest/".
  opts.base_url = metadata.BaseURL() + "/";
  auto cache = std::make_shared<data::QcmMetadataCache>(opts);
  cache->RefreshCache();
  // Makes sure the cache is filled. Otherwise a failed fetch would only show later, as the literal
  // "placement/zone" in the label.
  ASSERT_EQ(cache->Get("placement/zone"), "zone-7");

  const std::string settings = R"({value: "zone#$#{{placement/zone}}|id#$#{{instance-id}}"})";
  // The processor gets a plain pointer, so `cache` keeps ownership and must stay alive while the
  // processor is built.
  auto p = Load(settings, cache.get());
  auto without = Load(settings);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_TRUE(without.ok()) << without.error().Message();

  prompbmarshal::WriteRequest req;
  req.Timeseries.push_back(Series({}));
  (*p)->Run(&req);
  // "placement/zone" is answered with "zone-7"; "instance-id" has no cached value and so stands
  // for itself.
  EXPECT_EQ(LabelsOf(req.Timeseries[0]), (Labels{{"zone", "zone-7"}, {"id", "instance-id"}}));
  prompbmarshal::WriteRequest plain;
  plain.Timeseries.push_back(Series({}));
  (*without)->Run(&plain);
  // Without a cache both values stay as written.
  EXPECT_EQ(LabelsOf(plain.Timeseries[0]), (Labels{{"zone", "placement/zone"}, {"id", "instance-id"}}));
}

// One instance serves several tasks at once, each with its own request.
TEST(ProcessorAppenderTest, ConcurrentRunsOnDifferentRequests) {
  // Sorting is on so that the tasks also reorder labels while they all read the one shared label
  // list.
  auto p = Load(R"({value: "env#$#{{prod}}|zone#$#{{z}}", sort_labels: true})");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  constexpr int kTasks = 4;
  // Sized up front, so the references the tasks hold to its elements stay valid.
  std::vector<prompbmarshal::WriteRequest> reqs(kTasks);
  for (auto& req : reqs) {
    for (int i = 0; i < 200; ++i) req.Timeseries.push_back(Series({{"job", "api"}}));
  }
  std::vector<std::thread> tasks;
  for (auto& req : reqs) tasks.emplace_back([&p, &req] { (*p)->Run(&req); });
  // All tasks must be joined before the requests are read below.
  for (auto& t : tasks) t.join();
  for (const auto& req : reqs) {
    for (const auto& s : req.Timeseries) {
      // "job" between the two added labels shows that each series was sorted after the append;
      // exactly three labels show that it was processed once.
      ASSERT_EQ(LabelsOf(s), (Labels{{"env", "prod"}, {"job", "api"}, {"zone", "z"}}));
    }
  }
}

}  // namespace
}  // namespace label_appender
