// Batches, an acknowledger and a clock driver for the quill output's tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/message/pb_log_group_wrapper.h"
#include "common/message/pb_log_wrapper.h"
#include "common/message/pipeline_request.h"
#include "kit/chan.h"
#include "kit/tasks.h"
#include "kit/timer.h"
#include "pipeline/ctx/pipeline_context.h"
#include "pipeline/outputs/quill/output.h"

namespace quill {

// A sender that hands each list to `send`, for bodies compressed as
// `compress_type` says.
class FuncSender final : public Sender {
 public:
  using SendFunc = std::function<kit::Error(const message::PbLogGroupListWrapper&, const std::string& hash_key)>;
  explicit FuncSender(SendFunc send, std::string compress_type = "lz4")
      : send_(std::move(send)), compress_type_(std::move(compress_type)) {}
  const std::string& CompressType() const override { return compress_type_; }
  kit::Error Send(const message::PbLogGroupListWrapper& list, const std::string& hash_key) override {
    return send_(list, hash_key);
  }

 private:
  SendFunc send_;
  std::string compress_type_;
};

// A group of `records` records, each a line of `line_len` bytes, appended
// on `clock`'s time.
inline std::shared_ptr<message::PbLogGroupWrapper> Group(kit::Clock& clock, int records, size_t line_len = 40,
                                                         const std::string& rule_id = "rule-1") {
  auto setup = std::make_shared<const message::GroupSetup>(message::GroupConfig{}, clock, "10.0.0.1");
  auto g = message::NewLogGroupWrapper(std::move(setup), "/var/log/access.log", "ctx", {}, rule_id);
  for (int i = 0; i < records; ++i) {
    auto log = std::make_shared<proto::Log>();
    log->Time = 1700000000000 + i;
    std::string line = "record " + std::to_string(i) + " ";
    line.resize(line_len, 'x');
    log->Contents.push_back({"message", std::move(line)});
    const int64_t size = log->Size();
    g->AppendLog(message::PbLogWrapper::New(std::move(log), size));
  }
  return g;
}

inline message::Batch MakeBatch(uint64_t seq, std::vector<std::shared_ptr<message::PbLogGroupWrapper>> groups,
                                std::string hash_key = "") {
  message::Batch b;
  b.Seq = seq;
  b.HashKey = std::move(hash_key);
  b.PbLogGroupWrapperList = std::move(groups);
  return b;
}

// Takes every number from SeqCh and FailSeqCh, as the pipeline's
// acknowledger does, and keeps them with the clock's time of arrival.
class TestAcker {
 public:
  struct Handback {
    uint64_t seq;
    bool acked;
    kit::TimePoint at;
  };

  TestAcker(std::shared_ptr<ctx::PipelineContext> c, kit::Clock& clock) : ctx_(std::move(c)), clock_(clock) {
    task_ = kit::Go("test_acker", [this] { Run(); });
  }
  ~TestAcker() {
    stop_.Close();
    task_.Join();
  }

  // The hand-backs so far, once there are at least `n` (a receive
  // completes the sender's hand-back before it is recorded here), or
  // whatever there is after 10 s.
  std::vector<Handback> Handbacks(size_t n = 0) const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return handbacks_.size() >= n; });
    return handbacks_;
  }

 private:
  void Run() {
    for (bool running = true; running;) {
      kit::Select(kit::RecvCase(ctx_->SeqCh, [&](uint64_t seq, bool) { Add(seq, true); }),
                  kit::RecvCase(ctx_->FailSeqCh, [&](uint64_t seq, bool) { Add(seq, false); }),
                  kit::RecvCase(stop_, [&](kit::Unit, bool) { running = false; }));
    }
  }
  void Add(uint64_t seq, bool acked) {
    std::lock_guard<std::mutex> lock(mu_);
    handbacks_.push_back({seq, acked, clock_.Now()});
    cv_.notify_all();
  }

  std::shared_ptr<ctx::PipelineContext> ctx_;
  kit::Clock& clock_;
  kit::Chan<kit::Unit> stop_ = kit::MakeChan<kit::Unit>(0);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Handback> handbacks_;
  kit::Task task_;
};

// Runs `fn` on a task of its own and moves the fake clock on by `step`
// whenever a timer is armed (a back-off in progress), until `fn` returns.
template <class F>
void DriveClock(kit::FakeClock& clock, kit::Duration step, F&& fn) {
  std::atomic<bool> done{false};
  kit::Task t = kit::Go("drive_clock", [&] {
    fn();
    done.store(true);
  });
  while (!done.load()) {
    if (clock.AwaitPending(1, std::chrono::milliseconds(2))) clock.Advance(step);
  }
  t.Join();
}

}  // namespace quill
