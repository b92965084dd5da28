// Text dumps of HTTP requests and answers for debug logs, in wire form.
//
// Secrets never appear in a dump, whatever the caller's list: the values
// of headers, query parameters, form fields and JSON members whose names
// are secret (nubivoutil::IsSecretName: Authorization, security tokens,
// secret keys, plaintext, in any letter case) or contain a word of
// `sensitive` are written as "****".
#pragma once

#include <string>
#include <vector>

#include "kit/result.h"
#include "nuvex-sdk/base/http.h"
#include "nuvex-sdk/base/transport.h"

namespace request {

// "<method> <path>?<query> HTTP/1.1", "Host: ...", one line per header
// value, an empty line and, with_body, the body. Reading the body puts an
// in-memory copy in its place, so the request can still be sent; a body
// that cannot be read is the error.
kit::Result<std::string> DumpRequest(base::HttpRequest& req, bool with_body,
                                     const std::vector<std::string>& sensitive = {});

// "HTTP/1.1 <status> <reason>" and, with_body, an empty line and the body.
std::string DumpResponse(const base::HttpResponse& resp, bool with_body,
                         const std::vector<std::string>& sensitive = {});

// A body fit for a log: a JSON body with its secret members masked, any
// other body read as form fields with their secret values masked.
std::string MaskBody(const std::string& body, const std::vector<std::string>& sensitive = {});

}  // namespace request
