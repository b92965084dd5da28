// Answer shapers: services whose answers are decoded into output records
// in a form of their own, keyed by the client's service name.
//
// The table is built on first use and only read afterwards; safe from any
// thread.
#pragma once

#include <any>
#include <functional>
#include <string_view>

#include "nubivo-sdk/private/protocol/protocol.h"
#include "nubivo-sdk/response/response.h"

namespace special {

// Takes the decoded envelope and the output record; returns what is
// decoded into the output: a response::NubivoResponse (the whole envelope)
// or a response::RawMessage.
using ResponseSpecial = std::function<std::any(const response::NubivoResponse&, const protocol::Shape& output)>;

// The shaper of `service_name`, or null when the service has none.
const ResponseSpecial* Lookup(std::string_view service_name);

}  // namespace special
