// Flattening of an operation's input record into query parameters, the
// form the platform's query APIs take ("Tags.1.Key=k&Tags.1.Value=v").
//
// The walk follows the record's type description (brisa/describe.h); each
// field's tag text steers it:
//   type:"structure|list|map|<scalar>"  forces the field's kind
//   ignore:"x"                          leaves the field out
//   locationName:"Name"                 the key instead of the field name
//   flattened:"x"                       no ".entry" level in a map; with
//   locationNameList:"Name"             names the field
//   locationNameKey / locationNameValue names of a map entry's parts
//                                       (default "key" / "value")
//   timestampFormat:"iso8601|rfc822|unixTimestamp"  a time field's format
// Fields described with BRISA_PRIVATE_FIELD are left out. Optional values
// (std::optional, std::unique_ptr, std::shared_ptr) that are empty add
// nothing; a plain std::vector whose storage was never allocated is a
// missing list and adds nothing, while a present empty list (one held by an
// optional, or with storage) or map adds its key with one empty value (use
// std::optional for a map that may be absent).
// Lists count their elements from 1 (Names.1, Names.2); map entries go in
// key order (Labels.entry.1.key, Labels.entry.1.value). Scalars: texts and
// brisa::Number as they are, std::vector<uint8_t> as standard Base64,
// booleans, signed integers, floats in plain decimal (the fewest digits
// that read back the same) and typeconv::Time in the field's time format.
// Unsigned integers and other types are refused.
//
// At the top level an empty optional text field named "ClientToken" is sent
// with a fresh idempotency token; the caller's record is not changed.
//
// Parse only reads the record; it is safe from several threads as long as
// nobody writes the record meanwhile.
#pragma once

#include "kit/errors.h"
#include "nubivo-sdk/private/protocol/protocol.h"
#include "nuvex-sdk/base/http.h"

namespace queryutil {

// Adds the parameters of `input` (a described record) to `body`. The walk
// stops at the first value it cannot write: "unsupported value for param
// <key>: <value> (<type>)".
kit::Error Parse(base::Values& body, const protocol::Shape& input);

}  // namespace queryutil
