// The entry buffer of the multi-line readers, and the stages they share.
//
// LogBuffer holds one entry being assembled: its lines joined by the joiner
// (the terminator bytes), the file bytes of those lines not yet accounted
// for in a handed-out message, the entry's time and stream, and the content
// of the line added last. An entry longer than max_bytes is handed out in
// pieces (Truncate, WaitNext set) cut on a UTF-8 character boundary.
//
// EntryReader is the frame of the three multi-line readers (the begin-pattern
// reader here, the pattern and count readers of faas_multiline): each is a
// stage machine whose readFirst and readNext stages are its own, while the
// end-of-file wait and the stages readTruncate and readFail are common.
//
// Both belong to one harvester task and take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/reader/buffer/buffer.h"
#include "common/reader/reader.h"
#include "kit/timer.h"

namespace reader {

class LogBuffer {
 public:
  LogBuffer(int64_t max_bytes, std::string_view joiner) : max_bytes_(max_bytes), joiner_(joiner) {}

  // Clear, then AddLog of the line; the entry takes the line's time and stream.
  void StartNewLog(message::Log line);
  // AddLog of the line; the entry takes the line's time and stream.
  void Load(message::Log line);
  // Appends the line (after the joiner when the text is not empty) and
  // counts its bytes. The line's own WaitNext and IsDrop are not carried.
  void AddLog(message::Log line);
  // The whole entry; the buffer is empty afterwards.
  message::Log Finalize();
  // The next piece of at most max_bytes bytes. Its Bytes never exceed the
  // bytes still owed, so the offset never runs ahead of the file even when
  // joiners make the text longer than the lines' file bytes.
  message::Log Truncate();
  void Clear();

  void SetError(kit::Error err) { err_ = std::move(err); }
  const kit::Error& GetError() const { return err_; }
  bool IsEmpty() const { return num_bytes_ == 0; }
  bool IsFull() const { return static_cast<int64_t>(bytes_buffer_.Len()) >= max_bytes_; }
  size_t TextLen() const { return bytes_buffer_.Len(); }
  int64_t NumBytes() const { return num_bytes_; }
  const std::string& GetLast() const { return last_; }
  int64_t GetProcessedLines() const { return processed_lines_; }
  void SetTime(std::chrono::system_clock::time_point t) { time_ = t; }

 private:
  int64_t max_bytes_;
  std::string joiner_;
  std::string last_;
  readerbuffer::Buffer bytes_buffer_;
  int64_t num_bytes_ = 0;
  std::chrono::system_clock::time_point time_;
  std::string stream_;
  int64_t processed_lines_ = 0;
  kit::Error err_;
};

class EntryReader : public Reader {
 public:
  kit::Error Close() override { return reader_->Close(); }
  kit::Result<message::Log> Next() override;
  // Forgets the entry being joined (or the rest of a cut one), its
  // end-of-file wait and a kept error, then resets below.
  int64_t Reset() override;

 protected:
  enum class Stage { kReadFirst, kReadNext, kReadTruncate, kReadFail };

  EntryReader(std::unique_ptr<Reader> below, int64_t max_bytes, std::string_view joiner, kit::Duration eof_max_time,
              kit::Duration eof_retry_time, kit::Clock& clock)
      : reader_(std::move(below)),
        log_buffer_(max_bytes, joiner),
        eof_max_time_(eof_max_time),
        eof_retry_time_(eof_retry_time),
        clock_(&clock) {}

  virtual kit::Result<message::Log> ReadFirst() = 0;
  virtual kit::Result<message::Log> ReadNext() = 0;

  // The steps every readNext begins with: an entry that holds max_bytes
  // gives its next piece (into *out, going to readTruncate); otherwise the
  // next line from below, waiting at end of file up to eof_max_time. When
  // the wait is used up or another error comes, the entry goes into *out,
  // the error is kept for readFail, and the answer is empty.
  std::optional<message::Log> NextLine(message::Log* out);

  std::unique_ptr<Reader> reader_;
  LogBuffer log_buffer_;
  std::optional<kit::TimePoint> eof_time_;
  kit::Duration eof_max_time_;
  kit::Duration eof_retry_time_;
  Stage stage_ = Stage::kReadFirst;
  kit::Clock* clock_;

 private:
  kit::Result<message::Log> ReadTruncate();
  kit::Result<message::Log> ReadFail();
};

}  // namespace reader
