// The line reader: the bottom of every reader chain.
//
// LogLine cuts a file's bytes into lines after the configured terminator's
// last byte, keeping the terminator in the content (the newline stripper
// above removes it). A line longer than max_bytes is handed out in pieces of
// at most max_bytes bytes, cut on a UTF-8 character boundary; only the last
// piece ends with the terminator. Byte-order marks at either end of a piece
// are trimmed from its content but counted in its Bytes.
//
// A last line without terminator is waited for: while bytes are pending at
// end of file the reader pauses `eof_retry_time` and reads again, for at
// most `eof_max_time` from the first end of file met while they were
// pending; then it hands the bytes out as a line with the alarm
// "READ_NO_LINE_TERMINATOR", and end of file follows on the next call. The
// pauses are timers of the injected clock, so tests drive them with a fake
// clock.
//
// A read failure of the source is handed out after the pending bytes, once;
// the reader stays usable. A line's time is when the bytes that completed
// it were read from the source: the clock is read once per read of the
// source, not per line. The file metrics' LastReadTimestamp is updated with
// it.
//
// Lending (LendLines): a whole line found in the read buffer is handed out
// as text lent from that buffer (message::Log::Lent) instead of a copy, so
// that it is copied once, into the encoded body; lines assembled from
// several reads or cut from a long one are still copied into Content. Only
// for a chain whose readers above read message::Log::Text().
//
// The byte source is borrowed and must outlive the reader; the clock must
// outlive it too. One reader belongs to one harvester task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "basis/logp/alarm_logger.h"
#include "common/line_terminator.h"
#include "common/reader/buffer/buffer.h"
#include "common/reader/buffered_reader.h"
#include "common/reader/reader.h"
#include "kit/duration.h"
#include "kit/timer.h"
#include "monitor/metric/file_metrics.h"

namespace reader {

class LogLine final : public Reader {
 public:
  kit::Error Close() override { return {}; }
  kit::Result<message::Log> Next() override;
  // Forgets the buffered bytes, the pending bytes of the current line (a
  // line waiting for its terminator, the rest of a cut line) and a kept
  // read failure.
  int64_t Reset() override;

  // Takes back a message's text that is no longer needed: the next line is
  // copied into its memory instead of a new allocation. Texts of more than
  // kMaxSpareCapacity bytes of room are freed.
  void GiveBack(std::string&& text);
  static constexpr size_t kMaxSpareCapacity = 4096;

  // Gives back the memory held for reading while nothing is pending (the
  // reader idle at the end of its file): the read buffer and the spare
  // text. The next read takes what it needs again. Whether the reader holds
  // nothing a new reader of the same source would not (no pending bytes,
  // no kept failure, no wait for a terminator): then it may be let go.
  bool ReleaseIdle();

  // The file is known to hold `bytes` more bytes: see
  // BufferedReader::ExpectMore.
  void ExpectMore(int64_t bytes) {
    if (bytes > 0) buffer_reader_->ExpectMore(static_cast<size_t>(bytes));
  }

  // Whether whole lines are lent from the read buffer (see above); off at
  // first.
  void LendLines(bool on) { lend_ = on; }

 private:
  friend kit::Result<std::unique_ptr<LogLine>> NewLine(logp::AlarmLogger, ByteSource*, int64_t, common::LineTerminator,
                                                       int64_t, kit::Duration, kit::Duration,
                                                       std::shared_ptr<metric::FileMetrics>, kit::Clock&);
  enum class Stage { kRead, kReadTruncateErrBufferFull, kReadTruncateErrOther, kReadTruncateNoErr, kReadFail };

  LogLine() = default;

  kit::Result<message::Log> Read();
  // A message of `taken` read at `now`, its text in the spare memory.
  message::Log MakeLog(kit::WallTime now, std::string_view taken);
  // Hands out all pending bytes.
  message::Log GenerateLog(kit::WallTime now);
  // Hands out max_bytes_ pending bytes, less at a character boundary.
  message::Log GenerateMaxLog(kit::WallTime now);
  // The time of the latest read of the source.
  kit::WallTime ReadTime();
  bool PendingExceedsMax() const { return static_cast<int64_t>(bytes_buffer_.Len()) > max_bytes_; }

  logp::AlarmLogger logger_;
  std::unique_ptr<BufferedReader> own_buffer_reader_;
  BufferedReader* buffer_reader_ = nullptr;
  char line_terminator_ = '\n';
  int64_t max_bytes_ = 0;
  readerbuffer::Buffer bytes_buffer_;
  std::optional<kit::TimePoint> eof_time_;
  kit::Duration no_line_terminator_eof_max_time_{};
  kit::Duration no_line_terminator_eof_retry_time_{};
  std::shared_ptr<metric::FileMetrics> file_metric_;
  kit::Error err_;
  Stage stage_ = Stage::kRead;
  kit::Clock* clock_ = nullptr;
  // The time of the last read of the source, and that read's count.
  kit::WallTime read_time_{};
  std::optional<uint64_t> read_time_reads_;
  std::string spare_;
  bool lend_ = false;
};

// A line reader over `source` with a read buffer of `buffer_size` bytes (a
// BufferedReader source at least that large is used directly). Errors:
// "unknown line terminator: <n>", "no fileMetrics provided", and a
// max_bytes below kMinMaxBytes.
kit::Result<std::unique_ptr<LogLine>> NewLine(logp::AlarmLogger logger, ByteSource* source, int64_t buffer_size,
                                              common::LineTerminator line_terminator, int64_t max_bytes,
                                              kit::Duration eof_max_time, kit::Duration eof_retry_time,
                                              std::shared_ptr<metric::FileMetrics> file_metrics,
                                              kit::Clock& clock = kit::SystemClock());

// Waits d on the clock (a timer, so a fake clock's Advance ends it).
void PauseOn(kit::Clock& clock, kit::Duration d);

}  // namespace reader
