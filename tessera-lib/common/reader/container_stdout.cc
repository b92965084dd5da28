/*
 * Turns the lines of container log files into output entries, one message per call of Next. Read
 * pulls a line from the reader below, parses it and adds it to the StdoutBuffer, until a line that
 * is not partial closes the entry or the content reaches the limit. The stage tells the following
 * call what was left over: the rest of a cut entry, or an error held back so that pending text
 * could go out first. Bytes of skipped lines gather in the same buffer.
 */
#include "common/reader/container_stdout.h"

#include <utility>

#include "basis/logp/global.h"
#include "typeconv/time.h"
#include "brisa/api.h"
#include "common/reader/line.h"
#include "basis/metric/metric_list.h"

namespace reader {

namespace {

constexpr kit::Duration kDefaultEOFMaxTime = std::chrono::seconds(5);
constexpr kit::Duration kDefaultEOFRetryTime = std::chrono::milliseconds(500);
// Failure messages quote at most this much of the line.
constexpr size_t kQuotedLineBytes = 100;

std::string_view LineStart(std::string_view line) { return line.substr(0, kQuotedLineBytes); }

kit::Result<Line> ParseDocker(std::string_view text) {
  Line line;
  if (kit::Error err = brisa::CompatConfig.Unmarshal(text, &line)) {
    return kit::Errorf("unmarshal docker log: {} fail: {}", LineStart(text), err);
  }
  kit::Result<typeconv::Time> t = typeconv::Time::ParseRFC3339(line.Time);
  if (!t) return kit::Errorf("parse time of docker log: {} fail: {}", LineStart(text), t.error());
  line.Timestamp = t->ToSys();
  // The JSON has no mark for a partial line, so a decoded text without a final line feed counts as
  // one: "a" is partial, "a\n" is whole. The empty check comes first because back() on an empty
  // string is undefined.
  line.Partial = line.Log.empty() || line.Log.back() != '\n';
  return line;
}

kit::Result<Line> ParseContainerd(std::string_view text) {
  // <time> <stream> <flags> <content>: split at single spaces, the content
  // keeps the rest of the line.
  std::string_view fields[3];
  std::string_view rest = text;
  for (auto& f : fields) {
    size_t sp = rest.find(' ');
    // Each of the three fields needs a space after it, so a line that stops after its flags fails
    // here.
    if (sp == std::string_view::npos) return kit::Errorf("split containerd log: {} fail", LineStart(text));
    f = rest.substr(0, sp);
    rest.remove_prefix(sp + 1);
  }
  kit::Result<typeconv::Time> t = typeconv::Time::ParseRFC3339(fields[0]);
  if (!t) return kit::Errorf("parse time of containerd log: {} fail: {}", LineStart(text), t.error());
  Line line;
  line.Timestamp = t->ToSys();
  line.Time = std::string(fields[0]);
  line.Stream = std::string(fields[1]);
  std::string_view flags = fields[2];
  // Flags are separated by colons and P may stand at any place: for "X:P" the first pass compares
  // "X", the second "P". Without a colon substr takes all that is left, so the last flag is tested
  // before the loop ends.
  for (;;) {
    size_t colon = flags.find(':');
    if (flags.substr(0, colon) == "P") line.Partial = true;
    if (colon == std::string_view::npos) break;
    flags.remove_prefix(colon + 1);
  }
  // The line feed after a partial piece only ends the file line; if kept, it would land in the
  // middle of the joined text. A carriage return is dropped only together with a line feed.
  if (line.Partial && rest.ends_with('\n')) {
    rest.remove_suffix(1);
    if (rest.ends_with('\r')) rest.remove_suffix(1);
  }
  line.Log = std::string(rest);
  return line;
}

}  // namespace

kit::Result<Line> ParseContainerLine(std::string_view line) {
  if (line.starts_with('{')) return ParseDocker(line);
  return ParseContainerd(line);
}

kit::Error StdoutBuffer::AddLog(const message::Log& line) {
  // Counted before the stream check, so the bytes of a mismatched line are in the total too.
  bytes_ += line.Bytes;
  content_.Write(line.Content);
  if (!assign_) {
    time_ = line.Time;
    stream_ = line.Stream;
    assign_ = true;
    return {};
  }
  if (line.Stream != stream_) return kit::Errorf("stream mismatch: {}, {}", stream_, line.Stream);
  return {};
}

message::Log StdoutBuffer::Finalize() {
  message::Log log;
  log.Time = time_;
  log.Content = content_.String();
  log.Bytes = bytes_;
  log.Stream = stream_;
  Clear();
  return log;
}

message::Log StdoutBuffer::Truncate(size_t n) {
  message::Log log;
  log.Content.resize(n);
  size_t got = 0;
  (void)content_.Read(log.Content.data(), n, &got);
  size_t a = AlignLastCharacter(std::string_view(log.Content.data(), got));
  // Bytes of a character the cut would split go back for the next piece: with n = 10 and a 3-byte
  // character starting at offset 9, a is 9 and one byte returns.
  if (a < got) (void)content_.UnreadByte(got - a);
  log.Content.resize(a);
  log.Time = time_;
  log.Bytes = bytes_;
  log.Stream = stream_;
  log.WaitNext = true;
  // This piece took the whole count; zeroing it keeps later pieces from reporting the same file
  // bytes again.
  bytes_ = 0;
  return log;
}

void StdoutBuffer::Clear() {
  time_ = {};
  content_.Reset();
  bytes_ = 0;
  stream_.clear();
  assign_ = false;
}

kit::Result<std::unique_ptr<ContainerStdout>> NewContainerStdout(const logp::AlarmLogger& logger,
                                                                 std::unique_ptr<Reader> below, std::string stream,
                                                                 int64_t max_bytes,
                                                                 const common::ContainerStdout& settings,
                                                                 kit::Clock& clock) {
  if (kit::Error err = CheckMaxBytes(max_bytes)) return err;
  std::unique_ptr<ContainerStdout> r(new ContainerStdout(logger, logp::ProcessorTriggerValue.load()));
  r->reader_ = std::move(below);
  r->stream_ = std::move(stream);
  r->max_bytes_ = max_bytes;
  r->eof_max_time_ = settings.EOFMaxTime > kit::Duration::zero() ? settings.EOFMaxTime : kDefaultEOFMaxTime;
  r->eof_retry_time_ = settings.EOFRetryTime > kit::Duration::zero() ? settings.EOFRetryTime : kDefaultEOFRetryTime;
  r->clock_ = &clock;
  return r;
}

kit::Result<message::Log> ContainerStdout::Read() {
  // The wait counts from the first end of file met in this call.
  std::optional<kit::TimePoint> eof_time;
  const size_t max = static_cast<size_t>(max_bytes_);
  for (;;) {
    if (stdout_buffer_.ContentLen() >= max) {
      stage_ = Stage::kReadTruncate;
      return stdout_buffer_.Truncate(max);
    }
    kit::Result<message::Log> got = reader_->Next();
    if (!got) {
      kit::Error err = got.error();
      const bool eof = kit::Is(err, ErrEOF);
      if (eof && !eof_time) eof_time = clock_->Now();
      // Tested by bytes, not by content: skipped lines alone leave no text but still have a count
      // to deliver.
      if (stdout_buffer_.Bytes() == 0) return err;
      // With the defaults the tenth pause of 500 ms brings the wait to 5 s, which is no longer
      // below the limit. Errors other than end of file are not waited out.
      if (eof && clock_->Now() - *eof_time < eof_max_time_) {
        PauseOn(*clock_, eof_retry_time_);
        continue;
      }
      metric::StdReadError.Add(1);
      logger_.Errorf("container stdout read failed: {}", err);
      err_ = std::move(err);
      stage_ = Stage::kReadFail;
      return stdout_buffer_.Finalize();
    }
    kit::Result<Line> line = ParseContainerLine(got->Content);
    if (!line) {
      logger_.Error(line.error());
      stdout_buffer_.AddUnexpectedLog(got->Bytes);
      continue;
    }
    if (stream_ != "all" && line->Stream != stream_) {
      stdout_buffer_.AddUnexpectedLog(got->Bytes);
      continue;
    }
    message::Log part;
    part.Time = line->Timestamp;
    part.Content = std::move(line->Log);
    part.Bytes = got->Bytes;
    part.Stream = std::move(line->Stream);
    if (kit::Error err = stdout_buffer_.AddLog(part)) logger_.Error(err);
    // Even a whole line goes round again once the limit is reached, so that the check at the top
    // cuts it.
    if (line->Partial || stdout_buffer_.ContentLen() >= max) continue;
    return stdout_buffer_.Finalize();
  }
}

int64_t ContainerStdout::Reset() {
  const int64_t dropped = stdout_buffer_.Bytes();
  stdout_buffer_.Clear();
  err_ = {};
  stage_ = Stage::kRead;
  return dropped + reader_->Reset();
}

kit::Result<message::Log> ContainerStdout::Next() {
  switch (stage_) {
    case Stage::kRead:
      return Read();
    case Stage::kReadTruncate:
      if (stdout_buffer_.ContentLen() == 0) {
        stage_ = Stage::kRead;
        return Read();
      }
      // A rest of exactly max_bytes_ goes out whole below: with a limit of 10, 11 bytes are cut
      // again, 10 are not.
      if (stdout_buffer_.ContentLen() > static_cast<size_t>(max_bytes_)) {
        return stdout_buffer_.Truncate(static_cast<size_t>(max_bytes_));
      }
      stage_ = Stage::kRead;
      return stdout_buffer_.Finalize();
    case Stage::kReadFail: {
      kit::Error err = std::move(err_);
      err_ = {};
      stage_ = Stage::kRead;
      return err;
    }
  }
  return kit::Error::New("container stdout reader in an unknown stage");
}

}  // namespace reader
