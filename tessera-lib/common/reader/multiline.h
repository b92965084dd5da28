// The begin-pattern reader: joins lines into entries that start at a line
// matching the rule's begin pattern.
//
// A matching line starts an entry, which takes in every following line that
// does not match; the next matching line ends it and starts the next. The
// entry's lines are joined by the terminator bytes; its time is that of its
// last line, its stream that of its first. A line read while no entry is
// open that does not match is handed out alone, with the alarm
// "MULTILINE_MATCH_FAILED_ALARM" (as far as the rule's alarm allowance
// goes), and marked IsDrop under the treatment "discard".
//
// At end of file an open entry is waited for up to eof_max_time (pausing
// eof_retry_time on the injected clock), then handed out; the end of file
// follows on the next call. An entry longer than max_bytes comes out in
// pieces with WaitNext set; the lines of that entry that follow come out as
// unmatched lines.
//
// Owns the reader below; the clock must outlive the reader. One reader
// belongs to one harvester task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "basis/logp/alarm_logger.h"
#include "common/config.h"
#include "common/reader/log_buffer.h"
#include "regex/regex.h"

namespace reader {

inline constexpr std::string_view kTreatmentSingleLine = "single_line";
inline constexpr std::string_view kTreatmentDiscard = "discard";

class MultiLine final : public EntryReader {
 private:
  friend kit::Result<std::unique_ptr<MultiLine>> NewMultiLine(std::unique_ptr<Reader>, std::string_view, std::string,
                                                              int64_t, logp::AlarmLogger, const common::Reader&,
                                                              std::string_view, kit::Clock&);
  MultiLine(std::unique_ptr<Reader> below, int64_t max_bytes, std::string_view joiner, const common::Multiline& cfg,
            kit::Clock& clock)
      : EntryReader(std::move(below), max_bytes, joiner, cfg.EOFMaxTime, cfg.EOFRetryTime, clock) {}

  kit::Result<message::Log> ReadFirst() override;
  kit::Result<message::Log> ReadNext() override;

  std::string source_;
  regex::Regex begin_;
  logp::AlarmLogger logger_;
  std::string un_match_content_treatment_;
};

// A begin-pattern reader over `below`. `section` is the rule's copy of the
// input.log.reader section; an empty multiline.unmatched_content_treatment
// falls back to `agent_treatment`, the agent configuration's. Errors: "new multi_line reader
// fail: <compile error>", "unknown line terminator: <n>", "unknown unmatched
// content treatment: <text>", and a max_bytes below kMinMaxBytes.
kit::Result<std::unique_ptr<MultiLine>> NewMultiLine(std::unique_ptr<Reader> below, std::string_view pattern,
                                                     std::string source, int64_t max_bytes, logp::AlarmLogger logger,
                                                     const common::Reader& section, std::string_view agent_treatment,
                                                     kit::Clock& clock = kit::SystemClock());

}  // namespace reader
