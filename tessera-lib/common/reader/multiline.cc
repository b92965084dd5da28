/*
 * Builds the begin-pattern reader from its settings and supplies its two own stages. ReadFirst
 * runs while no entry is open; a matching line opens one and control passes straight to ReadNext.
 * That keeps adding lines until another match, a used-up end-of-file wait, an error or a full
 * buffer hands something out. The checks in NewMultiLine stop at the first fault, so a reader is
 * made only when all of them pass.
 */
#include "common/reader/multiline.h"

#include "common/line_terminator.h"

namespace reader {

kit::Result<std::unique_ptr<MultiLine>> NewMultiLine(std::unique_ptr<Reader> below, std::string_view pattern,
                                                     std::string source, int64_t max_bytes, logp::AlarmLogger logger,
                                                     const common::Reader& section, std::string_view agent_treatment,
                                                     kit::Clock& clock) {
  kit::Result<regex::Regex> begin = regex::Compile(pattern);
  if (!begin) return kit::Errorf("new multi_line reader fail: {}", begin.error());
  std::string_view joiner = common::LineTerminatorBytes(section.Line.LineTerminator);
  if (joiner.empty()) {
    return kit::Errorf("unknown line terminator: {}", static_cast<unsigned>(section.Line.LineTerminator.value));
  }
  std::string treatment = section.Multiline.UnmatchedContentTreatment;
  if (treatment.empty()) treatment = agent_treatment;
  if (treatment != kTreatmentSingleLine && treatment != kTreatmentDiscard) {
    return kit::Errorf("unknown unmatched content treatment: {}", treatment);
  }
  if (kit::Error err = CheckMaxBytes(max_bytes)) return err;
  std::unique_ptr<MultiLine> r(new MultiLine(std::move(below), max_bytes, joiner, section.Multiline, clock));
  r->source_ = std::move(source);
  r->begin_ = std::move(*begin);
  r->logger_ = std::move(logger);
  r->un_match_content_treatment_ = std::move(treatment);
  return r;
}

kit::Result<message::Log> MultiLine::ReadFirst() {
  kit::Result<message::Log> line = reader_->Next();
  // End of file is passed on at once here, without a wait, since no entry is open.
  if (!line) return line;
  if (!begin_.MatchString(line->Content)) {
    if (un_match_content_treatment_ == kTreatmentDiscard) line->IsDrop = true;
    if (logger_.IsValidToSendAlarm()) {
      logger_.AddAlarm("MULTILINE_MATCH_FAILED_ALARM",
                       "read a log which doesn't match begin regex, file is {}, log is: {}", source_, line->Content);
    }
    return line;
  }
  log_buffer_.StartNewLog(std::move(*line));
  stage_ = Stage::kReadNext;
  return ReadNext();
}

kit::Result<message::Log> MultiLine::ReadNext() {
  for (;;) {
    message::Log out;
    std::optional<message::Log> line = NextLine(&out);
    // NextLine has already filled out and set the stage for the next call.
    if (!line) return out;
    if (begin_.MatchString(line->Content)) {
      out = log_buffer_.Finalize();
      // Finalize has emptied the buffer, so Load is enough. The stage stays kReadNext, and the
      // next call goes on with the entry this line opens.
      log_buffer_.Load(std::move(*line));
      return out;
    }
    auto t = line->Time;
    log_buffer_.AddLog(std::move(*line));
    log_buffer_.SetTime(t);
  }
}

}  // namespace reader
