#include "common/quillapi/put_logs.h"

#include "basis/metric/metric_list.h"
#include "common/quillapi/request.h"
#include "common/tessera/tessera.h"

namespace quillapi {

namespace {

constexpr kit::Duration kPutLogsTimeout = std::chrono::seconds(60);

}  // namespace

kit::Error PutLogs(Client& client, credentials::ProviderMap& tenants, const std::string& account_id,
                   const std::string& region, const std::string& topic_id, const std::string& endpoint,
                   const std::string& compress_type, const message::PbLogGroupListWrapper& list,
                   const std::string& hash_key, HttpRequest* reuse) {
  if (list.IsEmpty()) {
    metric::PutLogsLogGroupListIsEmpty.Add(1);
    return ErrEmptyLogGroupList;
  }
  auto tenant = tenants.Get(account_id, region);
  if (!tenant) {
    metric::PutLogsGetProviderFail.Add(1);
    return kit::Errorf("no provider_wrapper was found for account_id: {}", account_id);
  }
  return PutLogs(client, topic_id, endpoint, hash_key, compress_type, list, *tenant, reuse);
}

kit::Error PutLogs(Client& client, const std::string& topic_id, const std::string& endpoint,
                   const std::string& hash_key, const std::string& compress_type,
                   const message::PbLogGroupListWrapper& list, credentials::ProviderWrapper& tenant,
                   HttpRequest* reuse) {
  auto query = client.string_maps().Borrow();
  auto headers = client.string_maps().Borrow();
  (*query)["topic_id"] = topic_id;
  StringMap& h = *headers;
  h["x-tessera-uuid"] = client.AgentUuid();
  h["x-quill-bodyrawsize"] = std::to_string(list.OriginalLength());
  h["Content-Type"] = "application/x-protobuf";
  h["x-quill-compresstype"] = compress_type;
  if (!hash_key.empty()) h["x-quill-hashkey"] = hash_key;
  if (list.Num() != 0) h["log-count"] = std::to_string(list.Num());
  if (list.EarliestTimeOfLog() != 0) h["earliest-log-time"] = std::to_string(list.EarliestTimeOfLog());
  if (list.LatestTimeOfLog() != 0) h["latest-log-time"] = std::to_string(list.LatestTimeOfLog());

  auto ctx = kit::WithTimeout(kit::Background(), kPutLogsTimeout);
  const Body body(list.BodyBytes());
  auto resp =
      reuse != nullptr
          ? RealRequestForPutLogsIn(*reuse, client, ctx.ctx, "POST", endpoint, "/put_logs", &*query, h, body, tenant)
          : RealRequestForPutLogs(client, ctx.ctx, "POST", endpoint, "/put_logs", &*query, h, body, tenant);
  if (!resp) return resp.error();
  return {};
}

}  // namespace quillapi
