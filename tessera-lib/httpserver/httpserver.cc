#include "httpserver/httpserver.h"

#include <httplib.h>
#include <yaml-cpp/yaml.h>

#include <strings.h>

#include <cctype>
#include <charconv>
#include <iterator>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "basis/logp/global.h"
#include "common/data/containers.h"
#include "common/data/heartbeat.h"
#include "common/data/machine_group_labels.h"
#include "common/data/pipeline_configs.h"
#include "common/data/qcm_metadata_cache.h"
#include "common/data/rules.h"
#include "lib/logger/logger.h"
#include "lib/metrichttpserver/request.h"
#include "monitor/metric/account_status.h"
#include "nubivo-sdk/nubivoutil/values.h"
#include "pipeline/inputs/input.h"
#include "platform/procfs/procfs.h"
#include "resource/profile.h"
#include "resource/quota.h"

namespace httpserver {
namespace {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Words that mark a key whose value must not leave the process.
const std::vector<std::string>& SecretWords() {
  static const auto* words =
      new std::vector<std::string>{"secret", "password", "passwd", "token", "private_key", "privatekey", "credential"};
  return *words;
}

bool IsSecret(std::string_view name) { return nubivoutil::IsSecretName(name, SecretWords()); }

// Masks, in place, the values of secret-named keys of a YAML document;
// whether anything was masked.
bool MaskYaml(YAML::Node node) {
  bool changed = false;
  if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (it->first.IsScalar() && IsSecret(it->first.Scalar()) && !it->second.IsNull()) {
        it->second = "****";
        changed = true;
      } else {
        changed = MaskYaml(it->second) || changed;
      }
    }
  } else if (node.IsSequence()) {
    for (YAML::Node e : node) changed = MaskYaml(e) || changed;
  }
  return changed;
}

// Whether `c` may stand in a URL's scheme.
bool IsSchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// Whether `c` ends a URL's authority (host part) in running text.
bool EndsAuthority(char c) {
  return static_cast<unsigned char>(c) <= ' ' || c == 0x7f ||
         std::string_view("/?#\"<>\\{}|^`").find(c) != std::string_view::npos;
}

// The text with the user information of every URL in it ("scheme://user:
// password@host") replaced by "****": a proxy or endpoint setting may carry
// a password there.
std::string MaskUserInfo(const std::string& text) {
  std::string out;
  size_t copied = 0;
  size_t from = 0;
  for (size_t sep; (sep = text.find("://", from)) != std::string::npos;) {
    const size_t begin = sep + 3;
    from = begin;
    if (sep == 0 || !IsSchemeChar(text[sep - 1])) continue;
    size_t end = begin;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    if (end == begin) continue;
    const size_t at = text.rfind('@', end - 1);
    if (at == std::string::npos || at <= begin) continue;
    out.append(text, copied, begin - copied);
    out += "****";
    copied = at;
    from = at + 1;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

nubivoutil::Json MaskJson(const nubivoutil::Json& v);

// A string of a dump may itself be a document: a pushed configuration (YAML,
// of one or more documents) or an answer kept as text (JSON). Its secrets
// are masked inside it; text that looks like a document but does not read
// as one is masked whole when it names a secret. User information in URLs
// is masked wherever it stands.
std::string MaskEmbedded(const std::string& raw) {
  const std::string text = MaskUserInfo(raw);
  if (text.find_first_of(":{[") == std::string::npos) return text;
  nubivoutil::Json json = nubivoutil::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_discarded()) {
    if (!json.is_structured()) return text;
    nubivoutil::Json masked = MaskJson(json);
    return masked == json ? text : masked.dump();
  }
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(text);
    bool changed = false;
    for (YAML::Node& doc : docs) changed = MaskYaml(doc) || changed;
    if (!changed) return text;
    // Documents after the first are written with their "---" separators.
    YAML::Emitter out;
    for (const YAML::Node& doc : docs) out << doc;
    return out.c_str();
  } catch (const YAML::Exception&) {
    return IsSecret(text) ? "****" : text;
  }
}

// The JSON value with secret-named keys masked, also inside documents
// held in its strings.
nubivoutil::Json MaskJson(const nubivoutil::Json& v) {
  nubivoutil::Json out = *nubivoutil::BodyToMap(v, SecretWords(), true);
  auto walk = [](auto& self, nubivoutil::Json& j) -> void {
    if (j.is_string()) {
      const std::string& s = j.get_ref<const std::string&>();
      if (std::string m = MaskEmbedded(s); m != s) j = std::move(m);
    } else if (j.is_structured()) {
      for (auto& e : j) self(self, e);
    }
  };
  walk(walk, out);
  return out;
}

struct HostPort {
  std::string host;
  int port = -1;
};

std::optional<HostPort> ParseAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  HostPort hp;
  hp.host = address.substr(0, colon);
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  }
  std::string_view port(address.data() + colon + 1, address.size() - colon - 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), hp.port, 10);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || hp.port < 0 || hp.port > 65535) {
    return std::nullopt;
  }
  // No host means this machine only: the interface has no authentication.
  if (hp.host.empty()) hp.host = "127.0.0.1";
  return hp;
}

void Text(httplib::Response& res, const std::string& body) {
  res.set_content(body + "\n", "text/plain; charset=utf-8");
}

// The pairs of a query text in their order, as form values.
void AddQueryValues(const std::string& text, http::Values& values) {
  httplib::Params params;
  httplib::detail::parse_query_text(text, params);
  for (const auto& [k, v] : params) values[k].push_back(v);  // a multimap keeps the order of equal keys
}

// The request as the metrics library reads it. The server puts the values
// of the query and of a form body into one list, the query's first; the
// library reads a form body's values before the query's, so both are taken
// apart again from the raw target and body.
metrichttpserver::Request MetricRequest(const httplib::Request& req) {
  metrichttpserver::Request r;
  r.method = req.method;
  r.request_uri = req.target;
  r.path = req.path;
  const bool v6 = req.remote_addr.find(':') != std::string::npos;
  r.remote_addr = (v6 ? "[" + req.remote_addr + "]" : req.remote_addr) + ":" + std::to_string(req.remote_port);
  for (const auto& [name, value] : req.headers) r.header.Add(name, value);
  if (size_t q = req.target.find('?'); q != std::string::npos) AddQueryValues(req.target.substr(q + 1), r.query);
  const bool has_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (has_body && req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    AddQueryValues(req.body, r.post_form);
  }
  return r;
}

constexpr const char* kDebugIndex =
    "This process can show:\n"
    "  /debug/pprof/threads   the agent's running tasks, with their names and ages\n"
    "  /debug/pprof/heap      the C library's memory report (XML)\n"
    "  /debug/pprof/cmdline   the command line, arguments separated by NUL bytes\n";

}  // namespace

std::string ListenAddress(const common::Http& http, const std::string& httpprof) {
  if (!httpprof.empty()) return httpprof;
  if (!http.Enable) return "";
  return http.Host + ":" + std::to_string(http.Port);
}

std::string MaskSecrets(const std::string& text) {
  nubivoutil::Json json = nubivoutil::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_discarded()) {
    if (!json.is_structured()) return text;
    nubivoutil::Json masked = MaskJson(json);
    if (masked == json) return text;
    return masked.dump(2);
  }
  // The registries of rules and pipeline configurations write one JSON
  // object per line, between lines of their own.
  std::string out;
  out.reserve(text.size());
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    nubivoutil::Json j = nubivoutil::Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_structured()) {
      out += MaskUserInfo(line);
    } else if (nubivoutil::Json masked = MaskJson(j); masked != j) {
      out += masked.dump();
    } else {
      out += line;
    }
    if (end < text.size()) out += '\n';
    begin = end + 1;
  }
  return out;
}

std::unique_ptr<HttpServer> HttpServer::NewHttpServer(const Options& options) {
  auto log = logp::NewLogger("httpserver");
  std::unique_ptr<HttpServer> s(new HttpServer(log));
  if (options.address.empty()) return s;
  s->log_ = log.With("endpoint", options.address);
  auto hp = ParseAddress(options.address);
  if (!hp) {
    s->log_.Errorf("listen fail: invalid address {}", options.address);
    return s;
  }
  s->metric_targets_ = options.metric_targets;
  s->metric_contexts_ = options.metric_contexts;
  s->inputs_ = options.inputs;
  s->rules_ = options.rules;
  s->pipeline_configs_ = options.pipeline_configs;
  s->heartbeat_results_ = options.heartbeat_results;
  s->containers_ = options.containers;
  s->machine_group_labels_ = options.machine_group_labels;
  s->quota_ = options.quota;
  s->qcm_metadata_ = options.qcm_metadata;
  s->env_ = options.env;
  auto server = std::make_unique<httplib::Server>();
  auto secs = [](kit::Duration d) {
    return std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  server->set_read_timeout(secs(options.read_timeout), 0);
  server->set_write_timeout(secs(options.write_timeout), 0);
  server->set_keep_alive_timeout(secs(options.idle_timeout));
  server->set_payload_max_length(64 * 1024);
  // Address reuse only: the library's default also shares the port with
  // any other process that asks, which would let a second agent (or
  // anything else) take part of the health probes.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int port =
      hp->port == 0 ? server->bind_to_any_port(hp->host) : (server->bind_to_port(hp->host, hp->port) ? hp->port : -1);
  if (port < 0) {
    s->log_.Errorf("listen fail: cannot bind {}", options.address);
    return s;
  }
  s->server_ = std::move(server);
  s->port_ = port;
  s->RegisterRoutes();
  return s;
}

HttpServer::HttpServer(logp::Logger log) : log_(std::move(log)) {}

HttpServer::~HttpServer() { (void)Stop(); }

void HttpServer::RegisterRoutes() {
  httplib::Server& srv = *server_;
  auto route = [&srv](const std::string& pattern, Handler h) {
    srv.Get(pattern, h);
    srv.Post(pattern, h);
    srv.Put(pattern, h);
    srv.Patch(pattern, h);
    srv.Delete(pattern, h);
    srv.Options(pattern, h);
  };
  auto redirect = [&route](const std::string& from, const std::string& to) {
    route(from, [to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, 301); });
  };

  redirect("/debug/pprof", "/debug/pprof/");
  route("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kDebugIndex, "text/plain; charset=utf-8");
  });
  route("/debug/pprof/threads", [](const httplib::Request&, httplib::Response& res) { Text(res, kit::TaskDump()); });
  route("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    auto report = resource::HeapProfile();
    if (!report) {
      res.status = 500;
      Text(res, report.error().Message());
      return;
    }
    res.set_content(*report, "application/xml");
  });
  route("/debug/pprof/cmdline", [this](const httplib::Request&, httplib::Response& res) {
    // An unreadable command line shows as an empty page, as before.
    std::string cmdline = env_ ? procfs::CommandLine(*env_).value_or("") : std::string();
    res.set_content(cmdline, "text/plain; charset=utf-8");
  });
  route("/current_rules", [this](const httplib::Request&, httplib::Response& res) {
    auto rules = rules_ ? rules_->Load() : nullptr;
    Text(res, rules ? MaskSecrets(rules->JsonString()) : std::string());
  });
  route("/current_containers", [this](const httplib::Request&, httplib::Response& res) {
    Text(res, MaskSecrets(containers_ ? containers_->JsonString() : data::Containers().JsonString()));
  });
  route("/current_pipeline_configs", [this](const httplib::Request&, httplib::Response& res) {
    Text(res, pipeline_configs_ ? MaskSecrets(pipeline_configs_->JsonString()) : std::string());
  });
  route("/current_heartbeat_result", [this](const httplib::Request&, httplib::Response& res) {
    std::string text = data::HeartbeatResult().JsonString();
    if (heartbeat_results_) {
      std::shared_lock lock(heartbeat_results_->lock);
      text = heartbeat_results_->result.JsonString();
    }
    Text(res, MaskSecrets(text));
  });
  route("/current_servicename_accountid", [this](const httplib::Request&, httplib::Response& res) {
    Text(res, MaskSecrets(machine_group_labels_ ? machine_group_labels_->JsonString()
                                                : data::ServiceNameAccountIDMachineGroupLabels().JsonString()));
  });
  route("/current_checkpoint", [this](const httplib::Request&, httplib::Response& res) {
    Text(res, inputs_ ? inputs_->JsonString() : std::string());
  });
  route("/current_quota", [this](const httplib::Request&, httplib::Response& res) {
    Text(res, resource::QuotaJson(quota_ ? quota_->init_stock.load() : 0));
  });
  route("/current_watch_num", [this](const httplib::Request&, httplib::Response& res) {
    Text(res, inputs_ ? inputs_->JsonInputWatchNum() : std::string());
  });
  route("/current_watch_path", [this](const httplib::Request&, httplib::Response& res) {
    Text(res, inputs_ ? inputs_->JsonInputWatchPath() : std::string());
  });
  route("/current_syslog_status", [](const httplib::Request&, httplib::Response& res) {
    // No input of this agent offers a syslog runtime status.
    Text(res, R"({"configs":[]})");
  });
  route("/health_check", [](const httplib::Request&, httplib::Response& res) { Text(res, "healthy"); });
  redirect("/metric", "/metric/");
  route("/metric/.*", [this](const httplib::Request& req, httplib::Response& res) { ServeMetricPage(req, res); });
  route("/current_metric_status", [this](const httplib::Request&, httplib::Response& res) {
    Text(res, MaskSecrets(metric_contexts_ ? metric::HandleMetricCtxStatus(*metric_contexts_)
                                           : metric::HandleMetricCtxStatus(metric::MetricCtxMap())));
  });
  route("/qcmMeta", [this](const httplib::Request&, httplib::Response& res) {
    Text(res, qcm_metadata_ ? MaskSecrets(qcm_metadata_->String()) : std::string());
  });
}

void HttpServer::ServeMetricPage(const httplib::Request& req, httplib::Response& res) {
  metrichttpserver::Request r = MetricRequest(req);
  metrichttpserver::BufferedResponse w;
  try {
    promscrape::TargetRegistry none;  // no registry given: no targets
    promscrape::Pages(promscrape::PageOptionsOf(metric_targets_ ? *metric_targets_ : none)).Serve(r, w);
  } catch (const logger::PanicError& e) {
    log_.Errorf("serve {} fail: {}", req.path, e.what());
    res.status = 500;
    Text(res, "internal error of the metrics library; see the agent's log");
    return;
  }
  res.status = w.status();
  const std::string content_type = w.sent_header().Get("Content-Type");
  for (const auto& [name, value] : w.sent_header().fields()) {
    if (strcasecmp(name.c_str(), "Content-Type") != 0) res.set_header(name, value);
  }
  if (content_type.empty()) {
    res.body = w.body();
  } else {
    res.set_content(w.body(), content_type);
  }
}

void HttpServer::Start() {
  if (server_ == nullptr || started_) return;
  started_ = true;
  log_.Info("starting http server...");
  task_ = kit::Go("httpserver/serve", [this] {
    bool ok = server_->listen_after_bind();
    log_.Infof("server finished: {}", ok ? "closed" : "listen failed");
  });
  log_.Info("http server started");
}

kit::Error HttpServer::Stop() {
  if (server_ == nullptr) return {};
  if (!started_ && !task_) {
    server_.reset();
    return {};
  }
  log_.Info("stopping http server...");
  // stop() does nothing until the accept loop runs; wait for that state (or
  // for a serving task that already gave up).
  while (task_ && !server_->is_running() && !task_.Ended()) std::this_thread::yield();
  server_->stop();
  if (task_) task_.Join();
  task_ = kit::Task();
  server_.reset();
  started_ = false;
  log_.Info("http server stopped");
  return {};
}

}  // namespace httpserver
