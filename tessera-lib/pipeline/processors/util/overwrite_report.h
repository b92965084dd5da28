// The duplicate-key check as the parsing processors run it at the end of
// every record, with its failure reported.
#pragma once

#include <string_view>
#include <vector>

#include "basis/logp/count_logger.h"
#include "common/proto/log.h"
#include "kit/errors.h"
#include "pipeline/processors/util/overwrite.h"

namespace procutil {

// Alarm types of the parsing processors.
inline constexpr std::string_view kParseLogFailedAlarm = "PARSE_LOG_FAILED_ALARM";
inline constexpr std::string_view kOverwriteKeyFailedAlarm = "OVERWRITE_KEY_FAILED_ALARM";

// settings.CheckOverwrite(contents). A failure raises the alarm
// "OVERWRITE_KEY_FAILED_ALARM" when the logger's rate check allows, writes
// the sampled line "check AllowOverwriteKeys fail: <error>" and returns the
// check's own error. May run on several tasks at once with one logger.
kit::Error CheckOverwriteReported(const AllowOverwriteKeys& settings, std::vector<proto::LogContent>& contents,
                                  const logp::CountLogger& log);

}  // namespace procutil
