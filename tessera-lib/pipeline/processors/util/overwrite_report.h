// The duplicate-key check as the parsing processors run it at the end of
// every record, with its failure reported.
#pragma once

#include <string_view>
#include <vector>

#include "basis/logp/count_logger.h"
#include "common/proto/log.h"
#include "kit/errors.h"
#include "pipeline/processors/util/errors.h"
#include "pipeline/processors/util/overwrite.h"

namespace procutil {

// Whether the duplicate-key alarm asks the logger's rate check first (as
// most processors do) or is raised on every failure ("json").
enum class OverwriteAlarm { kAfterRateCheck, kAlways };

// settings.CheckOverwrite(contents). A failure raises the alarm
// "OVERWRITE_KEY_FAILED_ALARM" (by default when the logger's rate check
// allows), writes
// the sampled line "check AllowOverwriteKeys fail: <error>" and returns the
// check's own error. May run on several tasks at once with one logger.
kit::Error CheckOverwriteReported(const AllowOverwriteKeys& settings, std::vector<proto::LogContent>& contents,
                                  const logp::CountLogger& log, OverwriteAlarm alarm = OverwriteAlarm::kAfterRateCheck);

}  // namespace procutil
