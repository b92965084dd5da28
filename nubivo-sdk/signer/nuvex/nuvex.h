// The request-signing handler of the second-generation SDK. It picks the
// keys, region and service name of a request and signs its HTTP request
// with the platform's HMAC-SHA256 scheme (base::Credentials).
//
// Keys and region come from the first set hook of the configuration
// (DynamicCredentialsWithMeta, DynamicCredentialsIncludeError,
// DynamicCredentials); the configured credentials stand in for keys a
// hook did not give. Without a hook the region is the client's signing
// region, else the configured one. The service name is the client's
// signing name, else its service id.
//
// A presigned request (ExpireTime above zero) carries its signature in the
// URL's "X-" query parameters, with its validity in seconds in
// "X-Expires" (covered by the signature); other requests carry it in
// headers.
//
// The handler keeps no state; hooks must be safe for concurrent calls
// when requests run in parallel.
#pragma once

#include "nubivo-sdk/request/handlers.h"

namespace nuvex {

// "nuvex.SignRequestHandler", calling SignSDKRequest.
const request::NamedHandler& SignRequestHandler();

// Signs r.HTTPRequest; a failure (a hook's error, a hook without region,
// keys that cannot be had) is left in r.Error and the request stays
// unsigned.
void SignSDKRequest(request::Request& r);

}  // namespace nuvex
