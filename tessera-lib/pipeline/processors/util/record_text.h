// Failure reports without record text.
//
// A processor's alarms and sampled error lines reach the agent's log and,
// as alarms, the tenant's status topic at once, before the processors
// after it in the chain have run. Where a processor that protects record
// values (deidentify, desensitize, kms_encrypt) follows, the chain builder
// tells the processors before it (processors::Processor::HideRecordText),
// and their reports then name the processor, the field and the value's
// length instead of copying the value, its parts or error texts that quote
// it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace procutil {

// "processor is: <processor>, field is: <field>, value length is: <length>":
// what a report says in place of a record's value.
std::string HiddenValue(std::string_view processor, std::string_view field, size_t length);

}  // namespace procutil
