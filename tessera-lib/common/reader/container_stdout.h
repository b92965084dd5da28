// The container stdout reader: container log files read as the output text.
//
// Container runtimes write a container's standard output and error into
// files of one of two line formats: one JSON object per line (docker JSON:
// "log", "stream", "time") or a text line "<time> <stream> <flags> <content>"
// (containerd CRI). A runtime splits a long output line into several file
// lines marked as partial.
//
// ContainerStdout sits directly above the line reader. It parses every line,
// keeps only the configured stream ("all" keeps every line), joins partial
// lines into one entry and cuts an entry longer than max_bytes into pieces
// (WaitNext set). An entry's content is the output text as written, still
// ending with its line feed, which the newline stripper above removes.
//
// A line that cannot be parsed, or belongs to another stream, is skipped;
// its bytes travel with the next message so the file offset stays exact. A
// partial entry that gets no more lines is handed out after the end-of-file
// wait (eof_max_time, pausing eof_retry_time on the injected clock), with
// the metric "std_read_error" and the error "container stdout read failed";
// end of file follows on the next call.
//
// Owns the reader below; the clock must outlive the reader. One reader
// belongs to one harvester task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "basis/logp/count_logger.h"
#include "brisa/describe.h"
#include "common/config.h"
#include "common/reader/buffer/buffer.h"
#include "common/reader/reader.h"
#include "kit/timer.h"

namespace reader {

// One parsed container log line.
struct Line {
  bool Partial = false;
  std::chrono::system_clock::time_point Timestamp;
  std::string Time;
  std::string Stream;
  std::string Log;
};
// Only the JSON keys of a docker line; Partial and Timestamp are derived.
BRISA_DESCRIBE_BEGIN(Line, "reader.Line")
  BRISA_FIELD(Time, R"(json:"time")")
  BRISA_FIELD(Stream, R"(json:"stream")")
  BRISA_FIELD(Log, R"(json:"log")")
BRISA_DESCRIBE_END()

// Parses one file line (terminator included): docker JSON when it begins
// with "{", else containerd CRI.
kit::Result<Line> ParseContainerLine(std::string_view line);

// The entry a ContainerStdout assembles.
class StdoutBuffer {
 public:
  // Counts the line's bytes and appends its content; the first line sets
  // the entry's time and stream. A later line of another stream is joined
  // all the same and answers "stream mismatch: <entry's>, <line's>".
  kit::Error AddLog(const message::Log& line);
  // Counts the bytes of a skipped line.
  void AddUnexpectedLog(int64_t bytes) { bytes_ += bytes; }
  // The whole pending entry; the buffer is empty afterwards.
  message::Log Finalize();
  // The next piece of at most n bytes (less at a character boundary),
  // carrying every byte read so far; the entry stays open.
  message::Log Truncate(size_t n);
  void Clear();
  size_t ContentLen() const { return content_.Len(); }
  int64_t Bytes() const { return bytes_; }

 private:
  std::chrono::system_clock::time_point time_;
  readerbuffer::Buffer content_;
  int64_t bytes_ = 0;
  std::string stream_;
  bool assign_ = false;
};

class ContainerStdout final : public Reader {
 public:
  kit::Error Close() override { return reader_->Close(); }
  kit::Result<message::Log> Next() override;
  // Forgets the entry being joined (or the rest of a cut one) and the bytes
  // of skipped lines waiting for the next message, then resets below.
  int64_t Reset() override;

 private:
  friend kit::Result<std::unique_ptr<ContainerStdout>> NewContainerStdout(const logp::AlarmLogger&,
                                                                          std::unique_ptr<Reader>, std::string, int64_t,
                                                                          const common::ContainerStdout&, kit::Clock&);
  enum class Stage { kRead, kReadTruncate, kReadFail };

  ContainerStdout(const logp::AlarmLogger& logger, int64_t trigger) : logger_(logp::NewCountLogger(logger, trigger)) {}
  kit::Result<message::Log> Read();

  logp::CountLogger logger_;
  std::unique_ptr<Reader> reader_;
  std::string stream_;
  kit::Duration eof_max_time_{};
  kit::Duration eof_retry_time_{};
  int64_t max_bytes_ = 0;
  StdoutBuffer stdout_buffer_;
  kit::Error err_;
  Stage stage_ = Stage::kRead;
  kit::Clock* clock_ = nullptr;
};

// A container stdout reader over `below` keeping `stream`. A wait of 0 or
// less in the settings is taken as 5 s (eof_max_time) and 500 ms
// (eof_retry_time). Fails only for a max_bytes below kMinMaxBytes.
kit::Result<std::unique_ptr<ContainerStdout>> NewContainerStdout(const logp::AlarmLogger& logger,
                                                                 std::unique_ptr<Reader> below, std::string stream,
                                                                 int64_t max_bytes,
                                                                 const common::ContainerStdout& settings,
                                                                 kit::Clock& clock = kit::SystemClock());

}  // namespace reader
