/*
 * Joins lines into one entry, hands it out whole or in pieces, and drives the stages a reader goes
 * through around that. Next dispatches on stage_; ReadFirst and ReadNext come from the derived
 * reader. NextLine is the step that moves to kReadTruncate or kReadFail, from which ReadTruncate
 * and ReadFail lead back to kReadFirst. Text length and num_bytes_ are counted apart, because
 * joiners add text while a line's Bytes may include a terminator its text lacks.
 */
#include "common/reader/log_buffer.h"

#include <algorithm>

#include "common/reader/line.h"

namespace reader {

void LogBuffer::StartNewLog(message::Log line) {
  Clear();
  Load(std::move(line));
}

void LogBuffer::Load(message::Log line) {
  time_ = line.Time;
  stream_ = std::move(line.Stream);
  AddLog(std::move(line));
}

void LogBuffer::AddLog(message::Log line) {
  // The test is on text length, not on lines added, so an empty first line is followed by no
  // joiner.
  if (bytes_buffer_.Len() > 0 && !joiner_.empty()) bytes_buffer_.Write(joiner_);
  bytes_buffer_.Write(line.Content);
  num_bytes_ += line.Bytes;
  last_ = std::move(line.Content);
  ++processed_lines_;
}

message::Log LogBuffer::Finalize() {
  message::Log log;
  log.Time = time_;
  log.Stream = stream_;
  log.Content = bytes_buffer_.String();
  log.Bytes = num_bytes_;
  Clear();
  return log;
}

message::Log LogBuffer::Truncate() {
  message::Log log;
  log.Content.resize(static_cast<size_t>(max_bytes_));
  size_t got = 0;
  (void)bytes_buffer_.Read(log.Content.data(), log.Content.size(), &got);
  size_t a = AlignLastCharacter(std::string_view(log.Content.data(), got));
  // The bytes of a character split by the cut go back, so the next piece starts with that
  // character whole.
  if (a < got) (void)bytes_buffer_.UnreadByte(got - a);
  log.Content.resize(a);
  log.Time = time_;
  log.Stream = stream_;
  log.Bytes = std::min(static_cast<int64_t>(a), std::max<int64_t>(num_bytes_, 0));
  log.WaitNext = true;
  num_bytes_ -= log.Bytes;
  return log;
}

void LogBuffer::Clear() {
  bytes_buffer_.Reset();
  num_bytes_ = 0;
  time_ = {};
  stream_.clear();
  last_.clear();
  err_ = {};
  processed_lines_ = 0;
}

std::optional<message::Log> EntryReader::NextLine(message::Log* out) {
  if (log_buffer_.IsFull()) {
    stage_ = Stage::kReadTruncate;
    *out = log_buffer_.Truncate();
    return std::nullopt;
  }
  for (;;) {
    kit::Result<message::Log> got = reader_->Next();
    if (got) {
      eof_time_.reset();
      return std::move(*got);
    }
    kit::Error err = got.error();
    if (kit::Is(err, ErrEOF)) {
      // The wait runs from the first end of file after the last line, as each line read resets
      // eof_time_.
      if (!eof_time_) eof_time_ = clock_->Now();
      if (clock_->Now() - *eof_time_ < eof_max_time_) {
        PauseOn(*clock_, eof_retry_time_);
        continue;
      }
      // This entry's wait is over; the next entry waits its own time.
      eof_time_.reset();
    } else {
      eof_time_.reset();
    }
    *out = log_buffer_.Finalize();
    // Must come after Finalize, whose Clear wipes err_.
    log_buffer_.SetError(std::move(err));
    stage_ = Stage::kReadFail;
    return std::nullopt;
  }
}

kit::Result<message::Log> EntryReader::ReadTruncate() {
  // Both counts matter: 11 bytes of text from 10 file bytes, cut at 10, leave 1 byte of text with
  // 0 bytes owed.
  if (log_buffer_.IsEmpty() && log_buffer_.TextLen() == 0) {
    stage_ = Stage::kReadFirst;
    return ReadFirst();
  }
  if (!log_buffer_.IsFull()) {
    stage_ = Stage::kReadFirst;
    return log_buffer_.Finalize();
  }
  return log_buffer_.Truncate();
}

kit::Result<message::Log> EntryReader::ReadFail() {
  kit::Error err = log_buffer_.GetError();
  log_buffer_.SetError({});
  stage_ = Stage::kReadFirst;
  if (!err) return ReadFirst();
  return err;
}

int64_t EntryReader::Reset() {
  const int64_t dropped = log_buffer_.NumBytes();
  log_buffer_.Clear();
  eof_time_.reset();
  stage_ = Stage::kReadFirst;
  return dropped + reader_->Reset();
}

kit::Result<message::Log> EntryReader::Next() {
  switch (stage_) {
    case Stage::kReadFirst:
      return ReadFirst();
    case Stage::kReadNext:
      return ReadNext();
    case Stage::kReadTruncate:
      return ReadTruncate();
    case Stage::kReadFail:
      return ReadFail();
  }
  return kit::Error::New("multi-line reader in an unknown stage");
}

}  // namespace reader
