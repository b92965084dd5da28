/*
 * Turns the bytes of a source into log messages with a small state machine. Next() acts on stage_:
 * in kRead it runs the loop in Read(), and in the other stages it first hands out what an earlier
 * call left in bytes_buffer_ and err_. Read() passes a whole line straight on when it can and
 * otherwise gathers slices in bytes_buffer_, which GenerateLog empties and GenerateMaxLog shortens
 * by one piece. Whoever leaves a rest behind must set the stage that says how to go on.
 */
#include "common/reader/line.h"

#include <chrono>
#include <utility>

#include "basis/metric/metric_list.h"

namespace reader {

namespace {

int64_t UnixMillis(kit::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void PauseOn(kit::Clock& clock, kit::Duration d) { kit::NewTimer(d, clock).C().Recv(); }

kit::Result<std::unique_ptr<LogLine>> NewLine(logp::AlarmLogger logger, ByteSource* source, int64_t buffer_size,
                                              common::LineTerminator line_terminator, int64_t max_bytes,
                                              kit::Duration eof_max_time, kit::Duration eof_retry_time,
                                              std::shared_ptr<metric::FileMetrics> file_metrics, kit::Clock& clock) {
  std::string_view terminator = common::LineTerminatorBytes(line_terminator);
  if (terminator.empty()) {
    return kit::Errorf("unknown line terminator: {}", static_cast<unsigned>(line_terminator.value));
  }
  if (!file_metrics) return kit::Error::New("no fileMetrics provided");
  // A UTF-8 character can take 4 bytes; under a smaller limit a cut could align back to nothing
  // and make no progress.
  if (kit::Error err = CheckMaxBytes(max_bytes)) return err;

  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<LogLine> r(new LogLine());
  // A negative size would become a huge one in the conversion, so it counts as 0.
  size_t size = buffer_size > 0 ? static_cast<size_t>(buffer_size) : 0;
  auto* buffered = dynamic_cast<BufferedReader*>(source);
  if (buffered && buffered->Size() >= size) {
    r->buffer_reader_ = buffered;
  } else {
    r->own_buffer_reader_ = std::make_unique<BufferedReader>(source, size);
    r->buffer_reader_ = r->own_buffer_reader_.get();
  }
  r->logger_ = std::move(logger);
  // For CR LF this is the LF, so a lone LF ends a line too.
  r->line_terminator_ = terminator.back();
  r->max_bytes_ = max_bytes;
  r->no_line_terminator_eof_max_time_ = eof_max_time;
  r->no_line_terminator_eof_retry_time_ = eof_retry_time;
  r->file_metric_ = std::move(file_metrics);
  r->clock_ = &clock;
  return r;
}

message::Log LogLine::MakeLog(kit::WallTime now, std::string_view taken) {
  message::Log log;
  log.Time = now;
  std::string_view content = TrimByteOrderMarks(taken);
  // Takes over the spare text's memory, which assign() then reuses if it has enough room; spare_
  // is left with the new message's empty string.
  log.Content.swap(spare_);
  log.Content.assign(content.data(), content.size());
  log.Bytes = static_cast<int64_t>(taken.size());
  return log;
}

void LogLine::GiveBack(std::string&& text) {
  if (text.capacity() > kMaxSpareCapacity || text.capacity() <= spare_.capacity()) return;
  spare_ = std::move(text);
}

bool LogLine::ReleaseIdle() {
  if (bytes_buffer_.Len() != 0) return false;
  const bool empty = buffer_reader_->ReleaseIdle();
  // The swap frees the memory; clear() would keep the capacity.
  std::string().swap(spare_);
  return empty && stage_ == Stage::kRead && !err_ && !eof_time_;
}

int64_t LogLine::Reset() {
  // Counted before the buffer is emptied. With a limit of 4, "abcdefghij\nk\n" leaves 7 pending
  // and 2 buffered bytes after "abcd", so 9 are dropped.
  const int64_t dropped = static_cast<int64_t>(bytes_buffer_.Len() + buffer_reader_->Discard());
  bytes_buffer_.Reset();
  eof_time_.reset();
  err_ = {};
  stage_ = Stage::kRead;
  return dropped;
}

kit::WallTime LogLine::ReadTime() {
  const uint64_t reads = buffer_reader_->Reads();
  // The optional is empty at first and so differs from any count: the first call reads the clock.
  if (read_time_reads_ != reads) {
    read_time_ = clock_->WallNow();
    read_time_reads_ = reads;
    file_metric_->LastReadTimestamp.store(UnixMillis(read_time_), std::memory_order_relaxed);
  }
  return read_time_;
}

message::Log LogLine::GenerateLog(kit::WallTime now) {
  message::Log log = MakeLog(now, bytes_buffer_.Bytes());
  bytes_buffer_.Reset();
  return log;
}

message::Log LogLine::GenerateMaxLog(kit::WallTime now) {
  std::string taken(static_cast<size_t>(max_bytes_), '\0');
  size_t got = 0;
  (void)bytes_buffer_.Read(taken.data(), taken.size(), &got);
  size_t a = AlignLastCharacter(std::string_view(taken.data(), got));
  // The bytes of a split character go back for the next piece. With a limit of 10, eight letters
  // and a 3-byte character give got = 10 and a = 8, so 2 bytes return.
  if (a < got) (void)bytes_buffer_.UnreadByte(got - a);
  return MakeLog(now, std::string_view(taken.data(), a));
}

kit::Result<message::Log> LogLine::Read() {
  for (;;) {
    BufferedReader::Slice s = buffer_reader_->ReadSlice(line_terminator_);
    const bool eof = s.end == BufferedReader::SliceEnd::kError && kit::Is(s.err, ErrEOF);
    // Bytes that arrive without a terminator and end at end of file again do not restart the wait.
    if (!eof) eof_time_.reset();
    const kit::WallTime now = ReadTime();

    // The common case: a whole line in the read buffer and nothing pending
    // goes straight into its message, without passing the byte buffer.
    if (s.end == BufferedReader::SliceEnd::kComplete && bytes_buffer_.Len() == 0 &&
        static_cast<int64_t>(s.bytes.size()) <= max_bytes_) {
      if (!lend_) return MakeLog(now, s.bytes);
      message::Log log;
      log.Time = now;
      log.Lent = buffer_reader_->Lend(TrimByteOrderMarks(s.bytes));
      log.Bytes = static_cast<int64_t>(s.bytes.size());
      return log;
    }
    if (!s.bytes.empty()) bytes_buffer_.Write(s.bytes);

    switch (s.end) {
      case BufferedReader::SliceEnd::kBufferFull:
        // Goes on with the outer loop, so a 101-byte line read through a 16-byte buffer still
        // comes out whole under a limit of 200.
        if (!PendingExceedsMax()) continue;
        stage_ = Stage::kReadTruncateErrBufferFull;
        return GenerateMaxLog(now);
      case BufferedReader::SliceEnd::kComplete:
        if (PendingExceedsMax()) {
          // The terminator is already in the pending bytes, so the rest goes out without another
          // read; after kBufferFull it must first be completed by reading on.
          stage_ = Stage::kReadTruncateNoErr;
          return GenerateMaxLog(now);
        }
        return GenerateLog(now);
      case BufferedReader::SliceEnd::kError:
        break;
    }

    if (eof) {
      if (bytes_buffer_.Len() == 0) {
        // Nothing is waiting for a terminator, so no wait has begun: the
        // wait of a line that arrives later starts when it is met.
        eof_time_.reset();
        return s.err;
      }
      // The wait for the terminator of what is pending starts at the first
      // end of the file that finds it pending (with nothing pending, the
      // clock is not read).
      const kit::TimePoint eof_now = clock_->Now();
      if (!eof_time_) eof_time_ = eof_now;
      // With a maximum of zero this is false at once, and the bytes go out without a pause.
      if (eof_now - *eof_time_ < no_line_terminator_eof_max_time_) {
        PauseOn(*clock_, no_line_terminator_eof_retry_time_);
        continue;
      }
      // Reached once per unterminated line: its further cuts are made in Next() and do not come
      // back here.
      logger_.AddAlarm("READ_NO_LINE_TERMINATOR", "Read a log without newline from");
      metric::ReaderNoLineTerminatorEof.Add(1);
      logger_.Warnf("read a log without newline");
    }
    err_ = std::move(s.err);
    if (PendingExceedsMax()) {
      stage_ = Stage::kReadTruncateErrOther;
      return GenerateMaxLog(now);
    }
    // With nothing pending, a failure other than end of file yields an empty message of 0 bytes
    // first, and the error on the next call.
    stage_ = Stage::kReadFail;
    return GenerateLog(now);
  }
}

kit::Result<message::Log> LogLine::Next() {
  switch (stage_) {
    case Stage::kRead:
      return Read();
    case Stage::kReadTruncateErrBufferFull:
      if (PendingExceedsMax()) return GenerateMaxLog(clock_->WallNow());
      stage_ = Stage::kRead;
      return Read();
    case Stage::kReadTruncateErrOther:
      if (PendingExceedsMax()) return GenerateMaxLog(clock_->WallNow());
      stage_ = Stage::kReadFail;
      return GenerateLog(clock_->WallNow());
    case Stage::kReadTruncateNoErr:
      // With a limit of 4, "abcdefghij\n" has 7 bytes left after "abcd": this cuts "efgh", and the
      // next call hands out the last 3.
      if (PendingExceedsMax()) return GenerateMaxLog(clock_->WallNow());
      stage_ = Stage::kRead;
      return GenerateLog(clock_->WallNow());
    case Stage::kReadFail: {
      kit::Error err = std::move(err_);
      err_ = {};
      // Back to reading, so the kept error is returned once and the call after it tries the source
      // again.
      stage_ = Stage::kRead;
      return err;
    }
  }
  return kit::Error::New("line reader in an unknown stage");
}

}  // namespace reader
