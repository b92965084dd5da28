/*
 * Passes a record's contents through the duplicate-key check and reports a failure before
 * returning it.
 */
#include "pipeline/processors/util/overwrite_report.h"

namespace procutil {

kit::Error CheckOverwriteReported(const AllowOverwriteKeys& settings, std::vector<proto::LogContent>& contents,
                                  const logp::CountLogger& log, OverwriteAlarm alarm) {
  kit::Error err = settings.CheckOverwrite(contents);
  if (!err) return {};
  // With kAlways the short circuit skips the logger's rate check entirely.
  if (alarm == OverwriteAlarm::kAlways || log.IsValidToSendAlarm())
    log.AddAlarm(kOverwriteKeyFailedAlarm, "error is {}", err.Message());
  log.Errorf("check AllowOverwriteKeys fail: {}", err.Message());
  return err;
}

}  // namespace procutil
