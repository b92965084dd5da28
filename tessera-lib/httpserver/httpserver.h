// The agent's local HTTP interface.
//
// Serves the daemon's health probe ("/health_check" answers "healthy\n"),
// text dumps of the process-wide registries for operators (rules, pipeline
// configurations, containers, heartbeat answers, machine-group labels, read
// states, quota, watched directories, instance metadata, account status) and
// an index of what the process can show about itself under "/debug/pprof/"
// (its tasks, the C library's memory report, its command line), and the
// metrics library's target pages under "/metric/" (promscrape::Pages), whose
// registry (the agent's, handed in) stays empty in the agent. A fault that the metrics library finds
// while it serves a page is logged and answered with status 500.
//
// There is no authentication, so the server listens on the loopback address
// unless a host is configured: an address without a host (":9000") means
// 127.0.0.1, not every interface. Requests and idle connections time out,
// and values under keys that name secrets (passwords, tokens, secret keys,
// credentials) and the user information of URLs are masked in every JSON
// dump, also inside the YAML or JSON documents that strings of a dump hold.
//
// A server whose address is empty or could not be bound is inert: Start and
// Stop do nothing. Start and Stop are called once each, from one thread.
#pragma once

#include <memory>
#include <string>

#include "basis/logp/logger.h"
#include "common/config.h"
#include "common/data/containers.h"
#include "common/data/heartbeat.h"
#include "common/data/machine_group_labels.h"
#include "common/data/pipeline_configs.h"
#include "common/data/rules.h"
#include "kit/duration.h"
#include "kit/errors.h"
#include "kit/tasks.h"
#include "lib/promscrape/pages.h"
#include "monitor/metric/account_status.h"
#include "platform/osenv/env.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace data {
class QcmMetadataCache;
}
namespace inputs {
class Registry;
}
namespace resource {
struct QuotaState;
}

namespace httpserver {

// Option --httpprof: a listen address that overrides the `http` section.
inline constexpr const char* kHttpprofFlagName = "httpprof";
inline constexpr const char* kHttpprofFlagHelp = "Start http server";
// Its value; written by the command line before the agent starts.
inline std::string HttpprofFlag;

// The address to listen on: `httpprof` when set, else "<host>:<port>" of the
// section when it is enabled, else empty (no server).
std::string ListenAddress(const common::Http& http, const std::string& httpprof);

struct Options {
  std::string address;
  // Reading a request and writing an answer; an idle kept-alive connection
  // is closed after `idle_timeout`.
  kit::Duration read_timeout{std::chrono::seconds(10)};
  kit::Duration write_timeout{std::chrono::seconds(30)};
  kit::Duration idle_timeout{std::chrono::seconds(5)};
  // The registries of the agent's run that the dump pages show, each
  // outliving the server; a page whose registry is not given is empty.
  // The scrape targets the "/metric/" pages show, with the flags' values
  // at each request (the agent runs no scrape loop: its registry stays
  // empty).
  promscrape::TargetRegistry* metric_targets = nullptr;
  // The metric-scrape contexts "/current_metric_status" shows (the agent's
  // stay empty).
  const metric::MetricCtxMap* metric_contexts = nullptr;
  // The running inputs: read states and watched directories.
  const inputs::Registry* inputs = nullptr;
  // The rule registry (GlobalRules) and the published pipeline
  // configurations.
  const data::RulesRef* rules = nullptr;
  const data::PipelineConfigs* pipeline_configs = nullptr;
  // The heartbeat registry (GlobalHeartbeatResult).
  const data::HeartbeatRegistry* heartbeat_results = nullptr;
  // The running containers (GlobalContainers) and the services'
  // machine-group labels (GlobalMachineGroupLabels).
  const data::Containers* containers = nullptr;
  data::ServiceNameAccountIDMachineGroupLabels* machine_group_labels = nullptr;
  // The memory quota (its initial stock; the stock and the loans are agent
  // metrics).
  const resource::QuotaState* quota = nullptr;
  // The instance metadata ("/qcmMeta").
  const data::QcmMetadataCache* qcm_metadata = nullptr;
  // Where the command-line page reads the process's command line; not
  // given, the page is empty.
  osenv::Env* env = nullptr;
};

class HttpServer {
 public:
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Binds the address of `options`. A failed bind is logged ("listen fail:
  // ...") and leaves the server inert; the agent runs on without it.
  static std::unique_ptr<HttpServer> NewHttpServer(const Options& options);

  // Starts the serving task.
  void Start();
  // Stops accepting, waits for the serving task. Requests being served are
  // finished first.
  kit::Error Stop();

  // The bound port, 0 when inert.
  int port() const { return port_; }
  bool inert() const { return server_ == nullptr; }

 private:
  explicit HttpServer(logp::Logger log);
  void RegisterRoutes();
  void ServeMetricPage(const httplib::Request& req, httplib::Response& res);

  logp::Logger log_;
  promscrape::TargetRegistry* metric_targets_ = nullptr;
  const metric::MetricCtxMap* metric_contexts_ = nullptr;
  const inputs::Registry* inputs_ = nullptr;
  const data::RulesRef* rules_ = nullptr;
  const data::PipelineConfigs* pipeline_configs_ = nullptr;
  const data::HeartbeatRegistry* heartbeat_results_ = nullptr;
  const data::Containers* containers_ = nullptr;
  data::ServiceNameAccountIDMachineGroupLabels* machine_group_labels_ = nullptr;
  const resource::QuotaState* quota_ = nullptr;
  const data::QcmMetadataCache* qcm_metadata_ = nullptr;
  osenv::Env* env_ = nullptr;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  kit::Task task_;
  bool started_ = false;
};

// The text of a JSON dump with the values of secret-named keys masked,
// also inside YAML (every document of a multi-document text) or JSON
// documents held in its strings (a pushed configuration in the heartbeat
// answers), and with the user information of URLs ("http://user:password@
// host") masked in every string. A text that is not one JSON value is read
// line by line, each line that is a JSON object or list masked so (the rule
// and pipeline-configuration registries write one per line). Text that
// holds nothing to mask is returned unchanged.
std::string MaskSecrets(const std::string& text);

}  // namespace httpserver
