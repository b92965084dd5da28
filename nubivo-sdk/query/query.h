// The query protocol's handlers: building a call's HTTP request from its
// input record, and reading the platform's answer envelope into its output.
//
// Service clients append them by name: Build to the Build list after the
// User-Agent handlers, Unmarshal, UnmarshalError and UnmarshalMeta to the
// lists of the same names. Params and Data hold a protocol::Shape (a
// described record) or a generic map (nubivo-sdk/private/protocol/protocol.h).
//
// Answers: an envelope whose metadata carries a non-empty error code is a
// failure even under a success status (a request failure with status 400);
// an error status gives a request failure with the answer's code, message,
// status and request id, or with the simple error form's errorcode and
// message. Numbers of the result reach the output record digit for digit.
// Unreadable and undecodable answers print one line on standard output
// ("read nubivobody err, ..." / "Unmarshal err, ...") and leave the
// failure in Error.
//
// The handlers keep no state and touch only the request they run on.
#pragma once

#include "nubivo-sdk/request/handlers.h"
#include "nubivo-sdk/request/request.h"

namespace nubivoquery {

// "Action" and "Version", the configuration's extra User-Agent, then the
// parameters as a JSON body (PUT, POST, DELETE, PATCH with a JSON content
// type) or as query or form parameters.
void Build(request::Request& r);
// Decodes an answer that passed the status check into Data.
void Unmarshal(request::Request& r);
// Turns an answer that failed the status check into the request's Error.
void UnmarshalError(request::Request& r);
// Nothing to do: the metadata travels inside the envelope.
void UnmarshalMeta(request::Request& r);

// The handlers under their names "nubivosdk.nubivoquery.Build", ".Unmarshal",
// ".UnmarshalError" and ".UnmarshalMeta".
const request::NamedHandler& BuildHandler();
const request::NamedHandler& UnmarshalHandler();
const request::NamedHandler& UnmarshalErrorHandler();
const request::NamedHandler& UnmarshalMetaHandler();

}  // namespace nubivoquery
