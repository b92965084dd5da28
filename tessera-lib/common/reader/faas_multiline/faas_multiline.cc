/*
 * Builds the multi-line reader named by the configuration and holds the rules by which each kind
 * ends an entry. NewFaasMultiLine checks the type and the limit, then hands over to a builder that
 * validates the remaining settings before creating the reader. ReadFirst opens an entry in the
 * shared log buffer and moves on to ReadNext, which joins lines until the entry is complete. The
 * pattern reader learns of an end from the line after it unless a flush pattern matches; the count
 * reader knows it at once.
 */
#include "common/reader/faas_multiline/faas_multiline.h"

#include "common/line_terminator.h"

namespace faas_multiline {

namespace {

kit::Result<matcher> SetupPatternMatcher(const common::Multiline& cfg) {
  if (cfg.Match != "before" && cfg.Match != "after") return kit::Errorf("unknown match: {}", cfg.Match);
  kit::Result<regex::Regex> re = regex::Compile(cfg.Pattern);
  if (!re) return kit::Errorf("invalid pattern: {}", cfg.Pattern);
  const bool negate = cfg.Negate;
  if (cfg.Match == "before") {
    // The closure owns the regex and a copy of negate, as it outlives the configuration it was
    // built from. Comparing with negate inverts the result: with negate set, a line that does not
    // match continues the entry.
    return matcher([re = std::move(*re), negate](std::string_view last, std::string_view) {
      return re.MatchString(last) != negate;
    });
  }
  return matcher([re = std::move(*re), negate](std::string_view, std::string_view current) {
    return re.MatchString(current) != negate;
  });
}

kit::Result<flusher> SetupPatternFlusher(const common::Multiline& cfg) {
  // An empty function means no flush pattern; ReadNext tests for it first, because calling an
  // empty std::function throws.
  if (cfg.FlushPattern.empty()) return flusher();
  kit::Result<regex::Regex> re = regex::Compile(cfg.FlushPattern);
  if (!re) return kit::Errorf("invalid flush_pattern: {}", cfg.FlushPattern);
  return flusher([re = std::move(*re)](std::string_view current) { return re.MatchString(current); });
}

kit::Result<std::unique_ptr<reader::Reader>> NewPattern(std::unique_ptr<reader::Reader> below,
                                                        const common::Reader& section, int64_t max_bytes,
                                                        kit::Clock& clock) {
  auto wrap = [](const kit::Error& err) { return kit::Errorf("new faas_multiline reader fail: {}", err); };
  std::string_view joiner = common::LineTerminatorBytes(section.Line.LineTerminator);
  if (joiner.empty()) {
    return wrap(kit::Errorf("unknown line terminator: {}", static_cast<unsigned>(section.Line.LineTerminator.value)));
  }
  kit::Result<matcher> m = SetupPatternMatcher(section.Multiline);
  if (!m) return wrap(m.error());
  kit::Result<flusher> f = SetupPatternFlusher(section.Multiline);
  if (!f) return wrap(f.error());
  return std::unique_ptr<reader::Reader>(
      new PatternReader(std::move(below), max_bytes, joiner, section.Multiline, std::move(*m), std::move(*f), clock));
}

kit::Result<std::unique_ptr<reader::Reader>> NewCount(std::unique_ptr<reader::Reader> below,
                                                      const common::Reader& section, int64_t max_bytes,
                                                      kit::Clock& clock) {
  std::string_view joiner = common::LineTerminatorBytes(section.Line.LineTerminator);
  if (joiner.empty()) {
    return kit::Errorf("unknown line terminator: {}", static_cast<unsigned>(section.Line.LineTerminator.value));
  }
  // CountReader ends an entry when the line count equals this number, which a count going up from
  // the first line never does for 0 or less.
  if (section.Multiline.Lines <= 0) return kit::Errorf("invalid lines: {}", section.Multiline.Lines);
  return std::unique_ptr<reader::Reader>(
      new CountReader(std::move(below), max_bytes, joiner, section.Multiline, section.Multiline.Lines, clock));
}

}  // namespace

kit::Result<std::unique_ptr<reader::Reader>> NewFaasMultiLine(std::unique_ptr<reader::Reader> below,
                                                              const common::Reader& section, int64_t max_bytes,
                                                              kit::Clock& clock) {
  const std::string& type = section.Multiline.Type;
  if (type != "pattern" && type != "count") return kit::Errorf("unkown faas_multiline reader type {}", type);
  if (kit::Error err = reader::CheckMaxBytes(max_bytes)) return err;
  if (type == "pattern") return NewPattern(std::move(below), section, max_bytes, clock);
  return NewCount(std::move(below), section, max_bytes, clock);
}

kit::Result<message::Log> PatternReader::ReadFirst() {
  kit::Result<message::Log> line = reader_->Next();
  if (!line) return line.error();
  log_buffer_.StartNewLog(std::move(*line));
  // Set before ReadNext, so that a call returning with an entry still open is followed by one that
  // continues it.
  stage_ = Stage::kReadNext;
  return ReadNext();
}

kit::Result<message::Log> PatternReader::ReadNext() {
  for (;;) {
    message::Log out;
    std::optional<message::Log> line = NextLine(&out);
    // Without a line, NextLine has already filled `out` with the answer.
    if (!line) return out;
    // Tested before the matcher, so a flush line joins the entry even where the matcher would have
    // started a new one.
    if (flush_func_ && flush_func_(line->Content)) {
      log_buffer_.AddLog(std::move(*line));
      stage_ = Stage::kReadFirst;
      return log_buffer_.Finalize();
    }
    if (!match_func_(log_buffer_.GetLast(), line->Content)) {
      out = log_buffer_.Finalize();
      // The line that ended the entry is already taken from below, so it opens the next one and
      // the stage stays at kReadNext. With match "after" and pattern "^ ", the lines "a", " b",
      // "c" give an entry of the first two while "c" waits here.
      log_buffer_.Load(std::move(*line));
      return out;
    }
    log_buffer_.AddLog(std::move(*line));
  }
}

kit::Result<message::Log> CountReader::ReadFirst() {
  kit::Result<message::Log> line = reader_->Next();
  if (!line) return line.error();
  log_buffer_.StartNewLog(std::move(*line));
  // ReadNext adds a line before it compares the count, so an entry of one line has to end here;
  // otherwise the count would pass 1 unnoticed.
  if (lines_ == 1) return log_buffer_.Finalize();
  stage_ = Stage::kReadNext;
  return ReadNext();
}

kit::Result<message::Log> CountReader::ReadNext() {
  for (;;) {
    message::Log out;
    std::optional<message::Log> line = NextLine(&out);
    if (!line) return out;
    log_buffer_.AddLog(std::move(*line));
    if (log_buffer_.GetProcessedLines() == lines_) {
      // No line is carried over, unlike in the pattern reader, so the next entry starts from a
      // fresh line.
      stage_ = Stage::kReadFirst;
      return log_buffer_.Finalize();
    }
  }
}

}  // namespace faas_multiline
