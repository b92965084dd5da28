// The SDK's built-in request handlers. Their names ("core.*") are how the
// handler lists find, replace and remove them.
//
// Each value is made on first use and only read afterwards; the handlers keep no
// state of their own and are safe to share between requests.
#pragma once

#include "kit/errors.h"
#include "nubivo-sdk/request/handlers.h"
#include "platform/osenv/env.h"

namespace corehandlers {

// Validate: the region (unless the client signs for a fixed region or
// credentials come from the per-call hook) and the endpoint are known.
const request::NamedHandler& ValidateEndpointHandler();
// Validate: an input record that checks itself (Params holding a
// std::shared_ptr<request::Validator>) leaves its problems in Error.
const request::NamedHandler& ValidateParametersHandler();
// Build: the caller's hooks that change the HTTP request.
const request::NamedHandler& CustomerRequestHandler();
// Build: the SDK's token in the User-Agent header.
const request::NamedHandler& SDKVersionUserAgentHandler();
// Build: "exec-env/<value>" of NUVEXSTACK_EXECUTION_ENV in `env` (which
// must outlive the handler), when it is set.
request::NamedHandler AddHostExecEnvUserAgentHandler(osenv::Env& env);
// Sign: the Content-Length header of the body to send.
const request::NamedHandler& BuildContentLengthHandler();
// Send, first: signs again a request older than five minutes (the
// signature would be refused), unless it goes out with empty credentials.
const request::NamedHandler& ValidateReqSigHandler();
// Send: the HTTP exchange through the configured client (the shared one
// when none is set), its proxy chosen by the variables of `env` (which must
// outlive the handler). A failed exchange leaves a status-0 answer and
// "RequestError" around the transport error, or "RequestCanceled" (not
// retryable) when the request's context has ended.
request::NamedHandler SendHandler(osenv::Env& env);
// ValidateResponse: statuses 1 to 299 pass, others are "UnknownError".
const request::NamedHandler& ValidateResponseHandler();
// AfterRetry: the retry verdict, the pause, expired credentials and the
// attempt counter.
const request::NamedHandler& AfterRetryHandler();

// The request's state after a failed exchange: a failure whose own text
// starts with three digits ("301 response missing Location header") is
// judged as an answer of that status with no error; any other leaves a
// status-0 answer and "RequestError" around the failure, or
// "RequestCanceled" (not retryable) when the request's context has ended.
void HandleSendError(request::Request& r, const kit::Error& err);

}  // namespace corehandlers
