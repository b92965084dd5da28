// Test support of the reader packages: a byte source fed by the test, an
// alarm logger that records, and a way to run Next while a fake clock moves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "basis/logp/alarm_logger.h"
#include "basis/logp/core.h"
#include "common/reader/line.h"
#include "common/reader/reader.h"
#include "kit/timer.h"
#include "monitor/metric/file_metrics.h"

namespace reader::testing {

// A file that the test writes: bytes appended, and read failures queued
// between them. Reads give at most `chunk` bytes (0: no limit) and answer
// ErrEOF when nothing is queued. Safe for a test thread appending while
// the reader's thread reads.
class FeedSource final : public ByteSource {
 public:
  explicit FeedSource(std::string data = {}, size_t chunk = 0) : chunk_(chunk) { Append(std::move(data)); }

  void Append(std::string data) {
    if (data.empty()) return;
    std::lock_guard<std::mutex> l(mu_);
    steps_.push_back({std::move(data), {}});
  }
  void Fail(kit::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    steps_.push_back({{}, std::move(err)});
  }

  kit::Error Read(char* buf, size_t n, size_t* got) override {
    std::lock_guard<std::mutex> l(mu_);
    *got = 0;
    if (steps_.empty()) return ErrEOF;
    Step& s = steps_.front();
    if (s.err) {
      kit::Error e = s.err;
      steps_.pop_front();
      return e;
    }
    size_t k = std::min(n, s.data.size() - s.off);
    if (chunk_) k = std::min(k, chunk_);
    std::memcpy(buf, s.data.data() + s.off, k);
    s.off += k;
    *got = k;
    if (s.off == s.data.size()) steps_.pop_front();
    return {};
  }

 private:
  struct Step {
    std::string data;
    kit::Error err;
    size_t off = 0;
  };
  std::mutex mu_;
  std::deque<Step> steps_;
  size_t chunk_;
};

// A reader below that hands out the messages and errors the test queued,
// then end of file. Safe for a test thread queuing while the reader's
// thread reads.
class ScriptReader final : public Reader {
 public:
  void Push(std::string content, int64_t bytes, std::chrono::system_clock::time_point time = {},
            std::string stream = {}) {
    message::Log m;
    m.Content = std::move(content);
    m.Bytes = bytes;
    m.Time = time;
    m.Stream = std::move(stream);
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(m));
  }
  // A line as the newline stripper hands it out: its content without the
  // line feed, its bytes with it.
  void PushLine(std::string content, std::chrono::system_clock::time_point time = {}) {
    int64_t bytes = static_cast<int64_t>(content.size()) + 1;
    Push(std::move(content), bytes, time);
  }
  void Fail(kit::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(err));
  }
  kit::Result<message::Log> Next() override {
    std::lock_guard<std::mutex> l(mu_);
    if (queue_.empty()) return ErrEOF;
    kit::Result<message::Log> r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  kit::Error Close() override { return close_err_; }
  // Forgets the queued messages and errors (the script stands for input
  // read ahead) and answers their bytes.
  int64_t Reset() override {
    std::lock_guard<std::mutex> l(mu_);
    int64_t dropped = 0;
    for (const auto& m : queue_) dropped += m ? m->Bytes : 0;
    queue_.clear();
    ++resets_;
    return dropped;
  }
  int resets() {
    std::lock_guard<std::mutex> l(mu_);
    return resets_;
  }
  void set_close_error(kit::Error e) { close_err_ = std::move(e); }

 private:
  std::mutex mu_;
  std::deque<kit::Result<message::Log>> queue_;
  int resets_ = 0;
  kit::Error close_err_;
};

struct Alarm {
  std::string code, message;
};

// An alarm logger whose alarms are recorded and whose records are kept.
class RecordingLogger {
 public:
  RecordingLogger() {
    logger_ = logp::NewLoggerOver(logp::NewOutputCore(sink_, logp::RecordLevel::kDebug))
                  .WithAlarm(
                      [this](std::string_view code, std::string_view msg) {
                        std::lock_guard<std::mutex> l(mu_);
                        alarms_.push_back({std::string(code), std::string(msg)});
                      },
                      [this] { return may_send_.load(); });
  }
  const logp::AlarmLogger& logger() const { return logger_; }
  std::vector<Alarm> alarms() const {
    std::lock_guard<std::mutex> l(mu_);
    return alarms_;
  }
  // The records written, each as its whole line.
  std::vector<std::string> lines() const { return sink_->Lines(); }
  void set_may_send(bool v) { may_send_ = v; }

 private:
  std::shared_ptr<logp::MemorySink> sink_ = std::make_shared<logp::MemorySink>();
  logp::AlarmLogger logger_;
  mutable std::mutex mu_;
  std::vector<Alarm> alarms_;
  std::atomic<bool> may_send_{true};
};

// Runs r.Next() on a thread while moving the clock by `step` whenever the
// reader waits on a timer; *waited gets the time moved.
inline kit::Result<message::Log> NextAdvancing(Reader& r, kit::FakeClock& clock, kit::Duration step,
                                               kit::Duration* waited = nullptr) {
  std::atomic<bool> done{false};
  std::optional<kit::Result<message::Log>> out;
  std::thread t([&] {
    out.emplace(r.Next());
    done = true;
  });
  kit::Duration moved{};
  while (!done) {
    if (clock.AwaitPending(1, std::chrono::milliseconds(20))) {
      clock.Advance(step);
      moved += step;
    }
  }
  t.join();
  if (waited) *waited = moved;
  return std::move(*out);
}

// The next message; a failed test (and an empty message) on an error.
inline message::Log MustNext(Reader& r) {
  kit::Result<message::Log> m = r.Next();
  EXPECT_TRUE(m) << m.error().Message();
  return m ? std::move(*m) : message::Log{};
}

// Expects end of file from the next call.
inline void ExpectEOF(Reader& r) {
  kit::Result<message::Log> m = r.Next();
  ASSERT_FALSE(m);
  EXPECT_TRUE(kit::Is(m.error(), ErrEOF)) << m.error().Message();
}

// The wait settings of the tests' readers.
inline constexpr kit::Duration kEOFMaxTime = std::chrono::seconds(5);
inline constexpr kit::Duration kEOFRetryTime = std::chrono::milliseconds(500);

// A line reader over `src` with a fresh file-metrics record.
inline std::unique_ptr<LogLine> MustNewLine(ByteSource* src, common::LineTerminator t, int64_t max_bytes,
                                            kit::Clock& clock, const logp::AlarmLogger& logger = {},
                                            int64_t buffer_size = 4096, kit::Duration eof_max = kEOFMaxTime) {
  auto r = NewLine(logger, src, buffer_size, t, max_bytes, eof_max, kEOFRetryTime,
                   std::make_shared<metric::FileMetrics>(), clock);
  if (!r) std::abort();
  return std::move(*r);
}

}  // namespace reader::testing
