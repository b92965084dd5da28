#include "httpserver/httpserver.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <shared_mutex>

#include "common/data/heartbeat.h"
#include "common/data/pipeline_configs.h"
#include "common/data/qcm_metadata_cache.h"
#include "common/data/rules.h"
#include "common/model/pipeline_config.h"
#include "kit/tasks.h"
#include "kit/waitgroup.h"
#include "lib/logger/logger.h"
#include "lib/promscrape/targets_test_util.h"
#include "platform/osenv/env.h"
#include "testsupport/http_server.h"

namespace httpserver {
namespace {

std::unique_ptr<HttpServer> Serve(Options o = {}) {
  o.address = "127.0.0.1:0";
  o.env = &osenv::Default();
  auto s = HttpServer::NewHttpServer(o);
  s->Start();
  return s;
}

// A server whose metric pages read the test's own registry.
struct MetricServer {
  MetricServer() {
    Options o;
    o.address = "127.0.0.1:0";
    o.metric_targets = &registry;
    server = HttpServer::NewHttpServer(o);
    server->Start();
  }
  httplib::Client Client() { return httplib::Client("127.0.0.1", server->port()); }

  promscrape::TargetRegistry registry;
  promscrape::TargetStatusMap& targets = registry.targets;
  promscrape::DroppedTargets& dropped = registry.dropped;
  std::atomic<int32_t>& pending = registry.pending_config_count;
  std::unique_ptr<HttpServer> server;
};

TEST(HttpServerTest, ListenAddress) {
  common::Http http;
  EXPECT_EQ(ListenAddress(http, ""), "localhost:62987");
  EXPECT_EQ(ListenAddress(http, "127.0.0.1:9000"), "127.0.0.1:9000");
  http.Enable = false;
  EXPECT_EQ(ListenAddress(http, ""), "");
  EXPECT_EQ(ListenAddress(http, "127.0.0.1:9000"), "127.0.0.1:9000");
}

TEST(HttpServerTest, Routes) {
  auto s = Serve();
  ASSERT_FALSE(s->inert());
  httplib::Client c("127.0.0.1", s->port());
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;  // "*": any
  } cases[] = {
      {"GET", "/health_check", 200, "healthy\n"},
      {"POST", "/health_check", 200, "healthy\n"},
      {"GET", "/current_syslog_status", 200, "{\"configs\":[]}\n"},
      {"GET", "/metric/ready", 200, "OK"},
      {"GET", "/metric//ready", 200, "OK"},
      {"POST", "/metric/ready", 200, "OK"},
      {"GET", "/metric/prometheus/ready", 200, ""},
      {"GET", "/metric//targets", 200, ""},
      {"GET", "/metric/targets/", 200, ""},
      {"GET", "/metric/nothing", 200, ""},
      {"GET", "/metric/api/v1/targets", 200, R"({"status":"success","data":{"activeTargets":[],"droppedTargets":[]}})"},
      {"GET", "/metric/prometheus/api/v1/targets?state=dropped", 200,
       R"({"status":"success","data":{"activeTargets":[],"droppedTargets":[]}})"},
      {"GET", "/nothing", 404, "*"},
      {"GET", "/current_quota", 200, "*"},
      {"GET", "/current_rules", 200, "*"},
      {"GET", "/current_checkpoint", 200, "*"},
      {"GET", "/current_heartbeat_result", 200, "*"},
      {"GET", "/current_metric_status", 200, "*"},
  };
  for (const auto& k : cases) {
    auto res = std::string(k.method) == "GET" ? c.Get(k.path) : c.Post(k.path);
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    if (k.body != "*") {
      EXPECT_EQ(res->body, k.body) << k.path;
    }
  }
  auto index = c.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find("/debug/pprof/threads"), std::string::npos);
  auto threads = c.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  EXPECT_NE(threads->body.find("httpserver/serve"), std::string::npos) << threads->body;
  auto cmdline = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_NE(cmdline->body.find("httpserver_tests"), std::string::npos);
  auto bare = c.Get("/debug/pprof");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(bare->get_header_value("Location"), "/debug/pprof/");
  EXPECT_FALSE(s->Stop());
  EXPECT_FALSE(c.Get("/health_check"));
}

TEST(HttpServerTest, MetricPagesOfTheAgent) {
  auto s = Serve();
  httplib::Client c("127.0.0.1", s->port());
  auto missing = c.Get("/metric/target_response?id=00000000deadbeef");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(missing->body.starts_with("remoteAddr: \"127.0.0.1:")) << missing->body;
  EXPECT_TRUE(missing->body.ends_with("; cannot find target for id=00000000deadbeef\n")) << missing->body;

  auto targets = c.Get("/metric/targets");
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  auto api = c.Get("/metric/api/v1/targets");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->get_header_value("Content-Type"), "application/json");

  for (const char* path : {"/metric/service-discovery", "/metric/prometheus/service-discovery"}) {
    auto sd = c.Get(path);
    ASSERT_TRUE(sd) << path;
    EXPECT_EQ(sd->status, 200);
    EXPECT_EQ(sd->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(sd->body.find(R"(<div id="filters" style="display: none">)"), std::string::npos) << sd->body;
    EXPECT_EQ(sd->body.find("alert-warning"), std::string::npos) << sd->body;
  }
  auto html = c.Get("/metric/targets", {{"Accept", "text/html,application/xhtml+xml"}});
  ASSERT_TRUE(html);
  EXPECT_EQ(html->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(html->body.find("<title>Active Targets</title>"), std::string::npos) << html->body;
}

// Form values of a form body come before those of the query string, and
// the error line shows the posted form after the query.
TEST(HttpServerTest, MetricFormValuesTakeTheBodyFirst) {
  auto s = Serve();
  httplib::Client c("127.0.0.1", s->port());
  auto res = c.Post("/metric/target_response?id=fromquery", "id=frombody&x=a+b", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(res->body.ends_with(
      "requestURI: /metric/target_response?id=fromquery&id=frombody&x=a+b; cannot find target for id=frombody\n"))
      << res->body;
  // A body that is not a form is not read as one.
  auto json = c.Post("/metric/target_response?id=fromquery", "id=frombody", "application/json");
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->body.ends_with("cannot find target for id=fromquery\n")) << json->body;
}

TEST(HttpServerTest, MetricPagesOfATestRegistry) {
  MetricServer m;
  m.targets.Register(promscrape::NewTestTarget("node", "http://h1:9100/metrics",
                                               promscrape::TestLabels{{"job", "node"}},
                                               promscrape::TestLabels{{"__address__", "h1:9100"}}, true));
  httplib::Client c = m.Client();
  auto plain = c.Get("/metric/targets");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->body.starts_with("job=node (1/1 up)\n\tstate=up, endpoint=http://h1:9100/metrics, "))
      << plain->body;

  const std::string id = promscrape::GetLabelsID(m.targets.GetActiveTargetStatuses()[0].OriginalLabels());
  auto response = c.Get(("/metric/target_response?id=" + id).c_str());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "response of http://h1:9100/metrics");

  m.pending = 3;
  auto waiting = c.Get("/metric/ready");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->status, 425);
  EXPECT_EQ(waiting->body, "waiting for scrapes to init, left: 3\n");
}

// A fault the metrics library finds while it serves a page is answered
// with 500; the server goes on serving.
TEST(HttpServerTest, MetricLibraryFaultAnswers500) {
  MetricServer m;
  auto st = promscrape::WithReadData(
      promscrape::NewTestTarget("j", "http://h", std::nullopt, promscrape::TestLabels{{"__address__", "h"}}, true),
      [](bytesutil::ByteBuffer&) -> kit::Error {
        logger::Panicf("BUG: reader in a broken state");
        return {};
      });
  const std::string id = promscrape::GetLabelsID(st.OriginalLabels());
  m.targets.Register(std::move(st));
  httplib::Client c = m.Client();
  auto res = c.Get(("/metric/target_response?id=" + id).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body.find("broken state"), std::string::npos) << res->body;
  auto again = c.Get("/health_check");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// Many clients read every page while the registry changes under them: each
// answer is whole, and the thread checker finds no race.
TEST(HttpServerTest, MetricPagesServedWhileTheRegistryChanges) {
  MetricServer m;
  promscrape::TargetStatus stable = promscrape::NewTestTarget("stable", "http://stable", std::nullopt,
                                                              promscrape::TestLabels{{"__address__", "s"}}, true);
  const std::string stable_id = promscrape::GetLabelsID(stable.OriginalLabels());
  m.targets.Register(stable);

  std::atomic<bool> done{false};
  kit::Task mutator = kit::Go("test/registry-mutator", [&] {
    std::vector<promscrape::TargetStatus> live;
    for (uint64_t i = 0; !done.load(); ++i) {
      const std::string job = "job" + std::to_string(i % 3);
      promscrape::TargetStatus st =
          promscrape::NewTestTarget(job, "http://h" + std::to_string(i), promscrape::TestLabels{{"job", job}},
                                    promscrape::TestLabels{{"__address__", "h" + std::to_string(i)}}, i % 2 == 0);
      st.scrapeTime = 1000 + static_cast<int64_t>(i);
      m.targets.Register(st);
      live.push_back(st);
      if (live.size() > 5) {
        m.targets.Unregister(live.front().sw.get());
        live.erase(live.begin());
      }
      live.back().scrapesTotal++;
      m.targets.Register(live.back());
      m.targets.SetJobNames({job, "idle" + std::to_string(i % 4)});
      m.dropped.Register(i % 7, promscrape::DroppedTarget{nullptr, nullptr, "r" + std::to_string(i), {}}, 5);
      m.pending = static_cast<int32_t>(i % 2);
    }
  });

  struct Page {
    std::string path;
    httplib::Headers headers;
    std::string starts, ends;
  };
  const std::vector<Page> pages = {
      {"/metric/targets", {}, "", ""},
      {"/metric/targets?show_only_unhealthy=true&endpoint_search=h1",
       {{"Accept", "text/html"}},
       "<!DOCTYPE html>",
       "</html>\n"},
      {"/metric/service-discovery?label_search=%7Bjob%3D%22job1%22%7D", {}, "<!DOCTYPE html>", "</html>\n"},
      {"/metric/api/v1/targets", {}, R"({"status":"success","data":{"activeTargets":[)", "]}}"},
      {"/metric/target_response?id=" + stable_id, {}, "response of http://stable", "response of http://stable"},
  };
  constexpr int kClients = 6;
  constexpr int kRounds = 15;
  std::atomic<int> whole{0};
  std::vector<kit::Task> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(kit::Go("test/page-client", [&, c] {
      httplib::Client client = m.Client();
      for (int r = 0; r < kRounds; ++r) {
        const Page& p = pages[(c + r) % pages.size()];
        auto res = client.Get(p.path.c_str(), p.headers);
        if (res && res->status == 200 && res->body.starts_with(p.starts) && res->body.ends_with(p.ends)) ++whole;
      }
      auto ready = client.Get("/metric/ready");
      if (ready && (ready->status == 200 || ready->status == 425)) ++whole;
    }));
  }
  for (kit::Task& t : clients) t.Join();
  done = true;
  mutator.Join();
  EXPECT_EQ(whole.load(), kClients * (kRounds + 1));
}

TEST(HttpServerTest, AddressWithoutHostIsLoopbackOnly) {
  Options o;
  o.address = ":0";
  auto s = HttpServer::NewHttpServer(o);
  s->Start();
  ASSERT_FALSE(s->inert());
  httplib::Client c("127.0.0.1", s->port());
  auto res = c.Get("/health_check");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "healthy\n");
}

TEST(HttpServerTest, InertWhenTheAddressIsTakenOrEmpty) {
  testsupport::LoopbackServer busy;
  busy.Start();
  Options o;
  o.address = "127.0.0.1:" + std::to_string(busy.port());
  auto s = HttpServer::NewHttpServer(o);
  EXPECT_TRUE(s->inert());
  s->Start();
  EXPECT_FALSE(s->Stop());

  auto none = HttpServer::NewHttpServer(Options{});
  EXPECT_TRUE(none->inert());
  none->Start();
  EXPECT_FALSE(none->Stop());

  Options bad;
  bad.address = "127.0.0.1:notaport";
  EXPECT_TRUE(HttpServer::NewHttpServer(bad)->inert());
}

TEST(HttpServerTest, StopRightAfterStart) {
  for (int i = 0; i < 20; ++i) {
    auto s = Serve();
    EXPECT_FALSE(s->Stop());
  }
}

TEST(HttpServerTest, SecretsAreMaskedInDumps) {
  EXPECT_EQ(MaskSecrets("plain text"), "plain text");
  const std::string clean = "{\n  \"topic\": \"t1\"\n}";
  EXPECT_EQ(MaskSecrets(clean), clean);
  std::string masked =
      MaskSecrets(R"({"a":{"SecretAccessKey":"s3cr3t","Password":"pw","list":[{"SessionToken":"tk"}],"region":"r"}})");
  EXPECT_EQ(masked.find("s3cr3t"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("\"pw\""), std::string::npos) << masked;
  EXPECT_EQ(masked.find("\"tk\""), std::string::npos) << masked;
  EXPECT_NE(masked.find("\"region\": \"r\""), std::string::npos) << masked;
}

// A configuration pushed through a heartbeat answer sits in the dump as
// YAML text inside a JSON string; its secrets are masked there too.
TEST(HttpServerTest, PushedConfigurationSecretsAreMaskedInTheHeartbeatDump) {
  const std::string pushed =
      "output:\n  quill:\n    region: r1\n    secret_id: AKID\n    secret_key: PUSHED-S3CR3T\n"
      "    accounts:\n      - {account_id: a1, secret_key: FLOW-S3CR3T}\n";
  data::HeartbeatRegistry registry;
  {
    std::unique_lock lock(registry.lock);
    auto answer = std::make_shared<data::HeartbeatResponse>();
    answer->AgentOps = std::make_shared<data::AgentOps>();
    answer->AgentOps->Version = 7;
    answer->AgentOps->ModifyConfigTask = std::make_shared<data::ModifyConfigInfo>(data::ModifyConfigInfo{pushed});
    registry.result.HeartbeatResponses = {{"tenant", answer}};
  }
  Options o;
  o.heartbeat_results = &registry;
  auto s = Serve(o);
  httplib::Client c("127.0.0.1", s->port());
  auto res = c.Get("/current_heartbeat_result");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.find("S3CR3T"), std::string::npos) << res->body;
  for (const char* kept : {"region: r1", "account_id: a1", "\"Version\": 7", "****"}) {
    EXPECT_NE(res->body.find(kept), std::string::npos) << kept << "\n" << res->body;
  }
}

// The instance metadata page shows the cache it is handed, and nothing
// without one.
TEST(HttpServerTest, InstanceMetadataPageShowsTheHandedCache) {
  testsupport::LoopbackServer metadata;
  metadata.server().Get("/latest/instance_id", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ins-7", "text/plain");
  });
  metadata.Start();
  data::QcmMetadataOptions opts;
  opts.keys = {"instance_id"};
  opts.base_url = metadata.BaseURL() + "/";
  data::QcmMetadataCache cache(opts);
  cache.RefreshCache();
  Options o;
  o.qcm_metadata = &cache;
  auto s = Serve(o);
  auto none = Serve();
  auto page = [](const HttpServer& server) {
    httplib::Client c("127.0.0.1", server.port());
    auto res = c.Get("/qcmMeta");
    return res && res->status == 200 ? res->body : std::string("no answer");
  };
  EXPECT_EQ(page(*s), "instance_id: ins-7\n\n");
  EXPECT_EQ(page(*none), "\n");
}

// The metric-status page shows the contexts of the table it is handed.
TEST(HttpServerTest, MetricStatusOfTheHandedContexts) {
  metric::MetricCtxMap contexts;
  Options o;
  o.metric_contexts = &contexts;
  auto s = Serve(o);
  httplib::Client c("127.0.0.1", s->port());
  auto empty = c.Get("/current_metric_status");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "{}\n");
  auto status = std::make_shared<metric::MetricCtxStatus>();
  status->AccountID = "acc-1";
  status->TopicID = "topic-1";
  contexts.Set("ctx", status);
  auto one = c.Get("/current_metric_status");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_NE(one->body.find(R"("topic_id":"topic-1")"), std::string::npos) << one->body;
}

TEST(HttpServerTest, DocumentsInsideDumpStringsAreMasked) {
  struct Case {
    std::string name;
    std::string dump;
    std::string secret;  // must not appear
    std::string kept;    // must still appear
  } cases[] = {
      {"json_in_a_string", R"({"answer":"{\"SessionToken\":\"TK1\",\"Expiration\":\"soon\"}"})", "TK1", "soon"},
      {"yaml_list_in_a_string", R"({"c":"- name: x\n  password: PW1\n"})", "PW1", "name: x"},
      {"broken_yaml_naming_a_secret", R"({"c":"a: [\nsecret_key: BROKEN1"})", "BROKEN1", "\"c\""},
      {"plain_strings_untouched", R"({"url":"http://h:1/p","t":"10:30","mail":"a@b.c"})", "", "http://h:1/p"},
      {"yaml_second_document", R"({"c":"a: 1\n---\nsecret_key: DOC2\n"})", "DOC2", "a: 1"},
      {"url_in_running_text", R"({"cmd":"curl -x socks5://u:RUN1@p:1080 http://h/x?q=a@b"})", "RUN1",
       "socks5://****@p:1080 http://h/x?q=a@b"},
      {"password_with_at", R"({"proxy":"http://u:p@ss@host:3128"})", "p@ss", "http://****@host:3128"},
      {"url_in_a_json_line_of_lines", "logRule:\n{\"p\":\"https://u:LINE1@h\"}\nmetricRule:\n", "LINE1",
       "logRule:\n{\"p\":\"https://****@h\"}\nmetricRule:\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string masked = MaskSecrets(k.dump);
    if (!k.secret.empty()) {
      EXPECT_EQ(masked.find(k.secret), std::string::npos) << masked;
    } else {
      EXPECT_EQ(masked, k.dump);
    }
    EXPECT_NE(masked.find(k.kept), std::string::npos) << masked;
  }
}

// Every route that shows configuration masks the secrets of each document
// of a multi-document text and the user information of URLs, whatever the
// registry the text sits in.
TEST(HttpServerTest, ConfigurationRoutesMaskEveryDocumentAndUrlPasswords) {
  struct Row {
    std::string name;
    std::string text;    // a configuration text as the registry holds it
    std::string secret;  // must not appear
    std::string kept;    // must still appear
  } rows[] = {
      {"second_document", "region: r1\n---\noutput:\n  quill:\n    secret_key: DOC2-S3CR3T\n", "DOC2-S3CR3T",
       "region: r1"},
      {"third_document_list", "a: 1\n---\nb: 2\n---\n- {name: x, password: DOC3-S3CR3T}\n", "DOC3-S3CR3T", "name: x"},
      {"url_in_a_document", "proxy: http://user:URL-S3CR3T@proxy.local:3128\nregion: r2\n", "URL-S3CR3T",
       "http://****@proxy.local:3128"},
      {"url_alone", "https://user:ALONE-S3CR3T@host:8443/path?x=1", "ALONE-S3CR3T", "https://****@host:8443/path?x=1"},
  };
  data::RulesRef rules{std::make_shared<data::Rules>()};
  data::PipelineConfigs pipeline_configs;
  data::HeartbeatRegistry heartbeat_results;
  // Puts the text where each route reads it, beside a configuration that
  // holds nothing to mask.
  struct Route {
    std::string path;
    std::function<void(const std::string&)> set;
  } routes[] = {
      {"/current_heartbeat_result",
       [&heartbeat_results](const std::string& text) {
         std::unique_lock lock(heartbeat_results.lock);
         heartbeat_results.result.HeartbeatResponses.clear();
         for (const std::string& t : {std::string("region: clean"), text}) {
           auto answer = std::make_shared<data::HeartbeatResponse>();
           answer->AgentOps = std::make_shared<data::AgentOps>();
           answer->AgentOps->ModifyConfigTask = std::make_shared<data::ModifyConfigInfo>(data::ModifyConfigInfo{t});
           heartbeat_results.result.HeartbeatResponses[t == text ? "tenant" : "clean"] = answer;
         }
       }},
      {"/current_rules",
       [&rules](const std::string& text) {
         auto registry = std::make_shared<data::Rules>();
         model::Config clean, pushed;
         clean.ConfigID = "clean";
         pushed.ConfigID = "pushed";
         pushed.PrometheusScrapeYaml = text;
         registry->Set("tenant", data::Rule{{clean, pushed}, {}});
         registry->SetMetricRule("tenant", data::Rule{{pushed}, {}});
         rules.Store(std::move(registry));
       }},
      {"/current_pipeline_configs",
       [&pipeline_configs](const std::string& text) {
         auto clean = std::make_shared<model::PipelineConfig>();
         clean->ConfigID = "clean";
         auto pushed = std::make_shared<model::PipelineConfig>();
         pushed->ConfigID = "pushed";
         pushed->PrometheusScrapeYaml = text;
         pipeline_configs.Store({{"", {{1, clean}, {2, pushed}}}});
       }},
  };
  Options o;
  o.rules = &rules;
  o.pipeline_configs = &pipeline_configs;
  o.heartbeat_results = &heartbeat_results;
  auto s = Serve(o);
  httplib::Client c("127.0.0.1", s->port());
  for (const Route& route : routes) {
    for (const Row& row : rows) {
      SCOPED_TRACE(route.path + " " + row.name);
      route.set(row.text);
      auto res = c.Get(route.path);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body.find(row.secret), std::string::npos) << res->body;
      EXPECT_NE(res->body.find(row.kept), std::string::npos) << res->body;
      EXPECT_NE(res->body.find("clean"), std::string::npos) << res->body;
    }
  }
}

}  // namespace
}  // namespace httpserver
