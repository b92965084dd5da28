// Body builders of the query protocol: an operation's parameters go into
// the URL query (GET and other calls without a content type), into a
// form-encoded body (POST, or a form content type), or into a JSON body.
//
// Both take the query values that already hold "Action" and "Version" and
// the request whose Params (a protocol::Shape or a generic map, see
// nubivo-sdk/private/protocol/protocol.h) they encode. They report only
// through the request's Error ("SerializationError"), like every handler,
// and run on the task that sends the request.
#pragma once

#include "nubivo-sdk/request/request.h"
#include "nuvex-sdk/base/http.h"

namespace nubivobody {

// Query or form body. Form mode (POST, or a content type naming
// x-www-form-urlencoded): the URL query holds only `query`, the body the
// parameters with the configuration's extra parameters. Otherwise the
// parameters join `query` in the URL and no body is set; any other content
// type is refused.
void BodyParam(base::Values& query, request::Request& r);

// JSON body for PUT, POST, DELETE and PATCH calls of content type
// application/json: the input record's JSON form (or, when the
// configuration's ExtraHttpJsonBody hook is set, the map it edited, keys
// sorted), "Accept: application/json", and the URL query `query`. An
// empty top-level ClientToken of the record is filled with a new
// idempotency token. Params is cleared afterwards.
void BodyJson(base::Values& query, request::Request& r);

// What the configuration's per-request hooks learn of the call: service,
// version, action, method and region, the HTTP request and the query values
// (both borrowed from `r` and `raw_query`; either may stay empty).
custom::RequestMetadata RequestMetadataOf(request::Request& r, base::Values* raw_query, bool with_request = true);

// Whether the call sends a JSON body: a PUT, POST, DELETE or PATCH whose
// content type names application/json.
bool WantsJson(const request::Request& r);

}  // namespace nubivobody
