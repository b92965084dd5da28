#include "monitor/heartbeat/heartbeat.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "basis/file/safe_file_rotate.h"
#include "basis/filepath/filepath.h"
#include "basis/logp/logp.h"
#include "basis/metric/metric_list.h"
#include "brisa/api.h"
#include "monitor/metric/account_status.h"

namespace heartbeat {

namespace {

// heartbeat.result and the operation files may hold a pushed
// configuration, credentials included: only the agent's user reads them.
constexpr uint32_t kFileMode = 0600;

std::string Join(std::string_view dir, std::string_view name) {
  return filepath::Join(filepath::kHostFlavor, {dir, name});
}

// The agent metrics as the heartbeat sends them: {"heartbeat_metrics":
// [...]}, or nothing to send.
quillapi::MetricsObject AgentMetrics(const common::Monitor& mon, const metric::StatusMetricsV2& status,
                                     const logp::Logger& log) {
  const std::string text = metric::HeartbeatMetrics(mon, status).Json();
  brisa::Value doc;
  if (kit::Error err = brisa::CompatConfig.Unmarshal(text, &doc)) {
    log.Errorf("read heartbeat metrics: {} fail: {}", text, err);
    return {};
  }
  if (brisa::Value::Object* o = doc.if_object()) return std::move(*o);
  return {};
}

// How an operation type is written: its file suffix and the metrics and
// texts of its two failures. The restart file is empty: every failure of
// its write counts as a failure to create it.
struct OpsKind {
  std::string_view suffix;
  const metric::AgentMetric* create_fail;
  const metric::AgentMetric* write_fail;
};

const OpsKind* KindOf(const std::string& type) {
  static const OpsKind restart{"restart", &metric::CreateRestartOpsFileFail, &metric::CreateRestartOpsFileFail};
  static const OpsKind modify{"yml", &metric::CreateModifyConfigOpsFileFail, &metric::WriteModifyConfigOpsFileFail};
  static const OpsKind change{"change_version", &metric::CreateChangeVersionOpsFileFail,
                              &metric::WriteChangeVersionOpsFileFail};
  if (type == data::kAgentOpsRestart) return &restart;
  if (type == data::kAgentOpsModifyConfig) return &modify;
  if (type == data::kAgentOpsChangeVersion) return &change;
  return nullptr;
}

}  // namespace

kit::Result<std::unique_ptr<Heartbeat>> NewHeartbeat(const std::string& home, const std::string& ops, Options options) {
  return std::unique_ptr<Heartbeat>(new Heartbeat(home, ops, std::move(options)));
}

Heartbeat::Heartbeat(const std::string& home, const std::string& ops, Options options)
    : logger_(logp::NewLogger("heartbeat")),
      heartbeat_result_path_(Join(home, "heartbeat.result")),
      ops_dir_(ops),
      env_(*options.env),
      metrics_(std::move(options.metrics)),
      monitor_(options.monitor),
      status_(options.status),
      tenants_(std::move(options.tenants)),
      results_(*options.results),
      client_(*options.client),
      period_(options.period),
      requests_("heartbeat", *options.clock, options.stop),
      loop_("heartbeat", period_, *options.clock, logger_) {
  data::SetAgentOpsPath(ops);
}

Heartbeat::~Heartbeat() { Stop(); }

void Heartbeat::Start() {
  loop_.Start([this] { DoHeartbeat(); }, periodic::kFirstAtOnce);
}

void Heartbeat::Stop() {
  requests_.Cancel();
  loop_.Stop();
  requests_.Join();
}

void Heartbeat::DoHeartbeat() {
  const quillapi::MetricsObject metrics = metrics_ ? metrics_() : AgentMetrics(monitor_, *status_, logger_);
  // Each tenant's failure is logged by the request itself.
  (void)quillapi::Heartbeat(client_, metrics, tenants_ ? tenants_() : credentials::WrapperMap{}, requests_, period_,
                            results_, env_);

  // Held across the file writes so that the table does not change under
  // them; only this task replaces it.
  std::shared_lock lock(results_.lock);
  const data::HeartbeatResult& result = results_.result;
  if (kit::Error err = CreateHeartbeatResult(result)) {
    logger_.Errorf("create heartbeat.result file fail: {}", err);
  }
  for (const auto& [key, answer] : result.HeartbeatResponses) {
    if (!answer) continue;
    const data::VersionAndAgentOpsType op = answer->GetVersionAndAgentOpsType();
    if (op.Version == 0 || op.Type == data::kAgentOpsNone) continue;
    bool written = false;
    if (kit::Error err = CreateOpsFile(*answer, op.Version, op.Type, written)) {
      logger_.Errorf("create agent_ops file for {} fail: {}", key, err);
      break;  // retried on the next heartbeat
    }
    if (written) {
      logger_.Infof("create {} agent_ops file for {} successfully", op.Type, key);
      break;  // one operation file per heartbeat
    }
  }
}

kit::Error Heartbeat::CreateHeartbeatResult(const data::HeartbeatResult& result) {
  basisfile::ReplaceOptions opts;
  opts.perm = kFileMode;
  kit::Error err = basisfile::WriteFileAtomic(env_, heartbeat_result_path_, result.JsonString(), opts);
  if (!err) return {};
  const auto* step = kit::As<basisfile::ReplaceError>(err);
  if (step != nullptr && step->step() == basisfile::ReplaceStep::kCreate) {
    return kit::Errorf("create heartbeat.result file: {} fail: {}", heartbeat_result_path_, err);
  }
  return kit::Errorf("write heartbeat.result file: {} fail: {}", heartbeat_result_path_, err);
}

kit::Error Heartbeat::CreateOpsFile(const data::HeartbeatResponse& answer, int64_t version, const std::string& type,
                                    bool& written) {
  written = false;
  const OpsKind* kind = KindOf(type);
  if (kind == nullptr || answer.AgentOps == nullptr) return {};
  const std::string path = Join(ops_dir_, fmt::format("{}.{}", version, kind->suffix));
  // Written once: the daemon may be reading it, or has run it already.
  for (const std::string& p : {path, path + ".success", path + ".fail"}) {
    if (env_.Stat(p).ok()) return {};
  }
  std::string_view content;
  if (type == data::kAgentOpsModifyConfig) content = answer.AgentOps->ModifyConfigTask->Config;
  if (type == data::kAgentOpsChangeVersion) content = answer.AgentOps->ChangeVersionTask->AgentVersion;

  basisfile::ReplaceOptions opts;
  opts.perm = kFileMode;
  kit::Error err = basisfile::WriteFileAtomic(env_, path, content, opts);
  if (!err) {
    written = true;
    return {};
  }
  const auto* step = kit::As<basisfile::ReplaceError>(err);
  if (step == nullptr || step->step() == basisfile::ReplaceStep::kCreate || type == data::kAgentOpsRestart) {
    kind->create_fail->Add(1);
    return kit::Errorf("create {} agent_ops file: {} fail: {}", type, path, err);
  }
  kind->write_fail->Add(1);
  return kit::Errorf("write {} agent_ops file: {} fail: {}", type, path, err);
}

}  // namespace heartbeat
