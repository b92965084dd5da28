/*
 * Sends one log-group list as a signed POST to /put_logs. The first PutLogs turns away an empty
 * list and looks up the tenant, counting either failure in a metric, and passes on to the second,
 * which fills the query and header maps and makes the request. The maps come from the caller's
 * room or, without one, from the client's pool. The caller gets back an error or an empty one,
 * never the answer itself.
 */
#include "common/quillapi/put_logs.h"

#include <optional>
#include <string_view>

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
                   const std::string& hash_key, PutLogsRoom* reuse) {
  // Checked before the lookup: an empty list of an unknown tenant reports ErrEmptyLogGroupList and
  // leaves the provider metric alone.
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
                   PutLogsRoom* reuse) {
  // Without a room of the caller's, maps of the client's pool.
  std::optional<poolv2::Pool<StringMap>::Lease> borrowed_query;
  std::optional<poolv2::Pool<StringMap>::Lease> borrowed_headers;
  // The leases are declared outside this block because `query` and `h` refer into them until the
  // request has returned.
  if (reuse == nullptr) {
    borrowed_query.emplace(client.string_maps().Borrow());
    borrowed_headers.emplace(client.string_maps().Borrow());
  }
  StringMap& query = reuse != nullptr ? reuse->query : borrowed_query->get();
  StringMap& h = reuse != nullptr ? reuse->headers : borrowed_headers->get();
  // A kept map holds the entries of the list before: each is set again, or
  // removed where this list has none.
  auto set = [&h](const std::string& name, std::string_view value) { h[name].assign(value); };
  // Without the erase, a list with no hash key sent after one with "hk-1" would go out under
  // "hk-1".
  auto set_or_drop = [&h, &set](const std::string& name, bool has, std::string_view value) {
    if (has) {
      set(name, value);
    } else {
      h.erase(name);
    }
  };
  static const std::string kTopicId = "topic_id", kUuid = "x-tessera-uuid", kRawSize = "x-quill-bodyrawsize",
                           kContentType = "Content-Type", kCompressType = "x-quill-compresstype",
                           kHashKey = "x-quill-hashkey", kLogCount = "log-count", kEarliest = "earliest-log-time",
                           kLatest = "latest-log-time";
  query[kTopicId] = topic_id;
  set(kUuid, client.AgentUuid());
  set(kRawSize, std::to_string(list.OriginalLength()));
  set(kContentType, "application/x-protobuf");
  set(kCompressType, compress_type);
  set_or_drop(kHashKey, !hash_key.empty(), hash_key);
  // A zero count or time drops the header instead of sending "0". The temporary string lives until
  // the call ends, and `set` copies it into the map.
  set_or_drop(kLogCount, list.Num() != 0, std::to_string(list.Num()));
  set_or_drop(kEarliest, list.EarliestTimeOfLog() != 0, std::to_string(list.EarliestTimeOfLog()));
  set_or_drop(kLatest, list.LatestTimeOfLog() != 0, std::to_string(list.LatestTimeOfLog()));

  auto ctx = kit::WithTimeout(kit::Background(), kPutLogsTimeout);
  // Refers to the wrapper's own buffer, so the list must stay alive and unchanged until the
  // request returns.
  const Body body(list.BodyBytes());
  auto resp = reuse != nullptr
                  ? RealRequestForPutLogsIn(reuse->request, client, ctx.ctx, "POST", endpoint, "/put_logs", &query, h,
                                            body, tenant)
                  : RealRequestForPutLogs(client, ctx.ctx, "POST", endpoint, "/put_logs", &query, h, body, tenant);
  if (!resp) return resp.error();
  return {};
}

}  // namespace quillapi
