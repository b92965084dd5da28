#include "cmd/instance/components.h"

#include "checkpointer/checkpointer.h"
#include "common/credentials/provider_map.h"
#include "common/quillapi/endpoint.h"
#include "common/quillapi/heartbeat.h"
#include "common/quillapi/request.h"
#include "get_rule/get_rule.h"
#include "monitor/heartbeat/heartbeat.h"
#include "monitor/service_log/service_log.h"
#include "pipeline/acker/default_acker/default_acker.h"
#include "pipeline/inputs/log/input.h"
#include "pipeline/outputs/output_group.h"
#include "pipeline/outputs/quill/output.h"
#include "reloader/reloader.h"

namespace instance {

void RegisterComponents() {
  loginput::Register();
  quill::Register();
  default_acker::Register();
  default_acker::SetCommitFunc(checkpointer::Commit);
}

kit::Error InitTenants(const config::C& quill_section) { return credentials::Init(&quill_section); }

void InitLogServiceClient() {
  quillapi::Init();
  outputs::SetEndpointResolver(quillapi::ResolvePutLogsEndpoint);
}

ControlTasks::ControlTasks() = default;
ControlTasks::~ControlTasks() = default;

void ControlTasks::Start(const Paths& paths) {
  // Constructors that never fail: their result is always a value.
  service_log_ = std::move(*service_log::NewServiceLogging());
  service_log_->Start();
  heartbeat_ = std::move(*heartbeat::NewHeartbeat(paths.home, paths.ops));
  heartbeat_->Start();
  rule_fetcher_ = std::move(*get_rule::NewGetRule());
  rule_fetcher_->Start();
  metric_reloader_ = std::make_unique<reloader::MetricReloader>(rule_fetcher_->MetricRuleCh);
  metric_reloader_->Start();
  reloader_ = std::move(*reloader::NewReloader());
  reloader_->GetRuleCh = rule_fetcher_->GetRuleCh;
  reloader_->Start();
}

void ControlTasks::StopMetricReloader() {
  if (metric_reloader_) metric_reloader_->Stop();
}

void ControlTasks::StopReloader() {
  if (reloader_) reloader_->Stop();
}

void ControlTasks::StopRuleFetcher() {
  if (rule_fetcher_) rule_fetcher_->Stop();
}

void ControlTasks::StopHeartbeat() {
  if (heartbeat_) heartbeat_->Stop();
}

void ControlTasks::StopServiceLog() {
  if (service_log_) service_log_->Stop();
}

TenantCheck CheckTenants() {
  quillapi::CheckResult r = quillapi::Check();
  TenantCheck out;
  out.succeeded = std::move(r.succeeded);
  for (size_t i = 0; i < r.failed.size(); ++i) {
    out.failed.push_back({r.failed[i], i < r.errors.size() ? r.errors[i] : std::string()});
  }
  return out;
}

}  // namespace instance
