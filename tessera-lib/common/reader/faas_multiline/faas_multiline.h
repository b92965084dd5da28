// Multi-line readers chosen by the agent's configuration
// (input.log.reader.multiline.type), applied to every rule.
//
// The pattern reader ("pattern") decides line by line whether a line
// continues the entry: with `match` "after" the test looks at the current
// line, with "before" at the previous one, optionally inverted by `negate`;
// a line passing the optional `flush_pattern` is the last of its entry. The
// count reader ("count") joins `lines` lines into one entry. Both take the
// entry's time and stream from its first line, and share with the
// begin-pattern reader the entry buffer, the cut of over-long entries and
// the end-of-file wait (reader::EntryReader).
//
// A reader owns the reader below; the clock must outlive it. One reader
// belongs to one harvester task.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/config.h"
#include "common/reader/log_buffer.h"
#include "regex/regex.h"

namespace faas_multiline {

// Whether the current line continues the entry, from the previous line's
// content and the current line's.
using matcher = std::function<bool(std::string_view last, std::string_view current)>;
// Whether the current line ends its entry.
using flusher = std::function<bool(std::string_view current)>;

class PatternReader final : public reader::EntryReader {
 public:
  PatternReader(std::unique_ptr<reader::Reader> below, int64_t max_bytes, std::string_view joiner,
                const common::Multiline& cfg, matcher match_func, flusher flush_func, kit::Clock& clock)
      : EntryReader(std::move(below), max_bytes, joiner, cfg.EOFMaxTime, cfg.EOFRetryTime, clock),
        match_func_(std::move(match_func)),
        flush_func_(std::move(flush_func)) {}

 private:
  kit::Result<message::Log> ReadFirst() override;
  kit::Result<message::Log> ReadNext() override;

  matcher match_func_;
  flusher flush_func_;
};

class CountReader final : public reader::EntryReader {
 public:
  CountReader(std::unique_ptr<reader::Reader> below, int64_t max_bytes, std::string_view joiner,
              const common::Multiline& cfg, int64_t lines, kit::Clock& clock)
      : EntryReader(std::move(below), max_bytes, joiner, cfg.EOFMaxTime, cfg.EOFRetryTime, clock), lines_(lines) {}

 private:
  kit::Result<message::Log> ReadFirst() override;
  kit::Result<message::Log> ReadNext() override;

  int64_t lines_;
};

// The reader that `section.Multiline.Type` names over `below`, with pieces
// of at most max_bytes (log_max_bytes). Errors: "unkown faas_multiline reader
// type <type>", "new faas_multiline reader fail: <cause>" around "unknown
// match: <match>", "invalid pattern: <pattern>", "invalid flush_pattern:
// <pattern>" or "unknown line terminator: <n>"; for the count reader
// "unknown line terminator: <n>" and "invalid lines: <n>"; and a max_bytes
// below reader::kMinMaxBytes.
kit::Result<std::unique_ptr<reader::Reader>> NewFaasMultiLine(std::unique_ptr<reader::Reader> below,
                                                              const common::Reader& section, int64_t max_bytes,
                                                              kit::Clock& clock = kit::SystemClock());

}  // namespace faas_multiline
