/*
 * Turns each tenant's status record, file metrics and alarms into log group lists and sends them
 * with PutLogs. NewServiceLogList encodes and compresses a list, Upload sends it and counts its
 * raw bytes, and SendServiceLogging decides per tenant which lists go out. A failed upload is
 * logged and the next one is still tried.
 */
#include "common/quillapi/service_logging.h"

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/data/heartbeat.h"
#include "common/message/pb_log_group_list_wrapper.h"
#include "common/quillapi/endpoint.h"
#include "common/quillapi/put_logs.h"
#include "common/quillapi/request.h"
#include "common/util/marshal_compress.h"
#include "monitor/metric/account_status.h"

namespace quillapi {

namespace {

// A list ready for put_logs: its encoded, compressed body and the wrapper
// that views it (no log count or log times, so the request carries none).
struct ServiceLogList {
  std::vector<uint8_t> body;
  message::PbLogGroupListWrapper wrapper;
};

// Returns null after logging when the list cannot be encoded; Upload then reports failure without
// sending a request.
std::unique_ptr<ServiceLogList> NewServiceLogList(const proto::LogGroupList& list, const std::string& compress_type,
                                                  const logp::Logger& log) {
  util::MarshalResult r = util::MarshalCompress(list, compress_type);
  if (r.err) {
    log.Errorf("marshal service_logging log_group_list fail: {}", r.err);
    return nullptr;
  }
  // The holder is allocated and the body moved in before SetBody, because the wrapper keeps a view
  // of it. Moving the body afterwards could leave that view pointing at the wrong storage.
  auto out = std::make_unique<ServiceLogList>();
  out->body = std::move(r.body);
  out->wrapper.SetBody(out->body, r.raw_length);
  return out;
}

// Sends one list to `topic`; true when the service took it.
bool Upload(Client& client, credentials::ProviderWrapper& tenant, metric::AccountStatus& status,
            const std::string& topic, const proto::LogGroupList& list, std::string_view kind, const logp::Logger& log) {
  // One read of the setting: the body and the header naming its
  // compression must agree.
  const std::string& compress_type = client.settings().quill.CompressType;
  std::unique_ptr<ServiceLogList> wrapped = NewServiceLogList(list, compress_type, log);
  if (!wrapped) return false;
  if (kit::Error err =
          PutLogs(client, topic, SelectEndpoint(client, tenant), "", compress_type, wrapped->wrapper, tenant)) {
    log.Errorf("[{}]put_logs for service_logging fail, topic_id is: {}, error is: {}", kind, topic, err);
    return false;
  }
  // Counts the size before compression, and only for accepted uploads. Relaxed order is enough
  // because no other data is published through this counter.
  status.SendRawBytes.fetch_add(wrapped->wrapper.OriginalLength(), std::memory_order_relaxed);
  return true;
}

}  // namespace

void SendServiceLogging(Client& client) {
  const Settings& settings = client.settings();
  // Fallbacks for settings that are not set. They are locals because the call below takes them by
  // reference. Without a tenant table the loop there has nothing to do, but the agent-wide alarms
  // are still cleared.
  const data::HeartbeatRegistry none;
  const metric::CommonMetrics no_identity;
  SendServiceLogging(client, settings.tenants ? settings.tenants->GetAll() : credentials::WrapperMap(),
                     settings.heartbeat_results ? *settings.heartbeat_results : none,
                     settings.metric_identity ? *settings.metric_identity : no_identity);
}

void SendServiceLogging(Client& client, const credentials::WrapperMap& tenants, const data::HeartbeatRegistry& registry,
                        const metric::CommonMetrics& identity) {
  const logp::Logger& log = client.logger();
  log.Info("send service logging started");
  const kit::Duration stalled_after = client.settings().last_read_timestamp_threshold;
  for (const auto& [key, tenant] : tenants) {
    if (!tenant || !tenant->StatusMetric) continue;
    metric::AccountStatus& status = *tenant->StatusMetric;
    std::shared_ptr<data::HeartbeatResponse> answer;
    {
      // The lock covers only the lookup. The shared pointer keeps the answer alive afterwards, so
      // slow uploads do not hold up whoever writes the registry.
      std::shared_lock lock(registry.lock);
      answer = registry.result.GetHeartbeatResponse(key);
    }
    // This upkeep comes before the answer is looked at, so file records are also tidied for
    // tenants that upload nothing in this call.
    status.FileMetrics().RemoveInactive();
    status.FileMetrics().CheckAbnormal(stalled_after);
    // No answer: the tenant's last heartbeat failed (or none has run yet).
    // Its alarms wait for the first upload after a successful heartbeat.
    if (!answer) continue;
    const data::ServiceLoggingInfos infos = answer->GetServiceLoggingInfos();
    if (!infos.Enabled) {
      status.Alarm().Clear();
      continue;
    }
    Upload(client, *tenant, status, infos.StatusTopicId, status.ToLogGroupList(identity), "Status", log);
    // An empty optional means there is nothing to report, and no request is made.
    if (std::optional<proto::LogGroupList> files = status.FileMetrics().ToLogGroupList(identity)) {
      Upload(client, *tenant, status, infos.BusinessTopicId, *files, "Business", log);
    }
    // Building the list takes the alarms out of the tenant's record, so a failed upload does not
    // bring them back.
    if (std::optional<proto::LogGroupList> alarms = status.Alarm().ToLogGroupList(identity)) {
      if (Upload(client, *tenant, status, infos.StatusTopicId, *alarms, "Alarm", log)) {
        log.Infof("[Alarm] {}", alarms->String());
      }
    }
  }
  // Cleared only after the loop, because every tenant's alarm list may include the agent-wide
  // alarms; clearing them earlier would withhold them from the tenants still to come.
  if (metric::AlarmManager* agent = client.settings().agent_alarms) agent->Clear();
}

}  // namespace quillapi
