// put_logs: one POST of a compressed log-group list to a topic.
//
// The quill output calls PutLogs for every list it sends, through the
// log-service client it is handed (request.h), with the endpoint
// its output group resolved and a list wrapper whose body it has encoded
// and compressed; the body is signed and sent from the wrapper's buffer
// without a copy. Nothing here retries: the output decides from the error
// (a quillapi::Error for a non-200 answer).
//
// Thread safety: PutLogs runs on every output worker at once; each call
// uses its own maps and context, and the list wrapper is only read.
#pragma once

#include <memory>
#include <string>

#include "common/credentials/provider_map.h"
#include "common/message/pb_log_group_list_wrapper.h"
#include "common/poolv2/pools.h"
#include "common/quillapi/http_client.h"
#include "kit/errors.h"

namespace quillapi {

class Client;

// What a sender keeps from one list to the next (and uses for one list at
// a time): the request, and the query and header maps it is made from,
// whose entries are filled again instead of made anew. Each send replaces
// everything they held.
struct PutLogsRoom {
  HttpRequest request;
  poolv2::StringMap query;
  poolv2::StringMap headers;
};

inline const kit::Error& ErrEmptyLogGroupList = kit::Sentinel("empty log_group_list");

// Looks the tenant up in `tenants` by account id and region and sends the
// list. `reuse`: the room a sender keeps from one list to the next, or
// null.
kit::Error PutLogs(Client& client, credentials::ProviderMap& tenants, const std::string& account_id,
                   const std::string& region, const std::string& topic_id, const std::string& endpoint,
                   const std::string& compress_type, const message::PbLogGroupListWrapper& list,
                   const std::string& hash_key, PutLogsRoom* reuse = nullptr);

// Sends the list for a tenant already looked up. `compress_type` is how
// the list's body was compressed (output.quill.compress_type); the request
// names it in "x-quill-compresstype".
kit::Error PutLogs(Client& client, const std::string& topic_id, const std::string& endpoint,
                   const std::string& hash_key, const std::string& compress_type,
                   const message::PbLogGroupListWrapper& list, credentials::ProviderWrapper& tenant,
                   PutLogsRoom* reuse = nullptr);

}  // namespace quillapi
