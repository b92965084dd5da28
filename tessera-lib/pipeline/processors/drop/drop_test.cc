#include "pipeline/processors/drop/drop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kit/tasks.h"
#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/condition_processor.h"
#include "pipeline/processors/processors.h"
#include "pipeline/processors/testing_fixture_test_util.h"

namespace drop {
namespace {

using conditions::testing::Contents;
using conditions::testing::MakeEvent;
using conditions::testing::Record;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kNoEntries =
    "field_regexes is empty and no when condition guards it, so every record would be dropped";

class DropTest : public processors::testing::ProcessorTest<Register> {
 protected:
  // A rate limiter on the fake clock for records of at most 1 KiB.
  processors::ProcessorPtr Limiter(const std::string& settings) {
    auto tree = config::NewConfigFrom(settings);
    EXPECT_TRUE(tree.ok());
    auto p = RateLimiter::New(**tree, log_.Logger(), clock_, 1024);
    EXPECT_TRUE(p.ok()) << settings << ": " << p.error().Message();
    return p.ok() ? std::move(*p) : nullptr;
  }

  kit::FakeClock clock_;
};

// A record whose encoded size is exactly `size` bytes (at least 4).
message::Event RecordOfSize(int64_t size) {
  message::Event ev = MakeEvent({{"m", ""}});
  std::string& value = ev.PbLogWrapper->PbLog()->Contents[0].Value;
  while (ev.PbLogWrapper->PbLog()->Size() < size) value.push_back('x');
  EXPECT_EQ(ev.PbLogWrapper->PbLog()->Size(), size);
  return ev;
}

TEST_F(DropTest, DropLogDecidesByFieldPatterns) {
  struct Case {
    std::string settings;
    Record in;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"{field_regexes: [{field: level, keep_regex: '^INFO'}]}", {{"level", "INFO x"}}, false},
      {"{field_regexes: [{field: level, keep_regex: '^INFO'}]}", {{"level", "WARN"}}, true},
      {"{field_regexes: [{field: level, keep_regex: '^INFO'}]}", {{"msg", "WARN"}}, false},
      // every content of the field is tested
      {"{field_regexes: [{field: level, keep_regex: '^INFO'}]}", {{"level", "INFO"}, {"level", "DEBUG"}}, true},
      {"[{field: msg, drop_regex: 'health'}]", {{"msg", "GET /healthz"}}, true},
      {"[{field: msg, drop_regex: 'health'}]", {{"msg", "GET /"}, {"other", "health"}}, false},
      // an engine failure is no match: it drops under a keep pattern only
      {"[{field: msg, drop_regex: 'x'}]", {{"msg", "x\xff"}}, false},
      {"[{field: msg, keep_regex: 'x'}]", {{"msg", "x\xff"}}, true},
      // the last entry of a field takes effect
      {"[{field: msg, drop_regex: 'a'}, {field: msg, drop_regex: 'b'}]", {{"msg", "a"}}, false},
      {"[{field: msg, drop_regex: 'a'}, {field: msg, drop_regex: 'b'}]", {{"msg", "b"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto p = Build(kDropLogName, c.settings);
    ASSERT_NE(p, nullptr);
    message::Event ev = MakeEvent(c.in);
    processors::RunResult r = p->Run(&ev);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Event, c.dropped ? nullptr : &ev);
    EXPECT_EQ(Contents(ev), c.in);
    EXPECT_EQ(dynamic_cast<processors::Number*>(p.get()), nullptr);
  }
  EXPECT_TRUE(log_.Messages().empty());
  EXPECT_TRUE(log_.Alarms().empty());
}

TEST_F(DropTest, DropLogWithoutEntriesDropsWhatMeetsItsCondition) {
  for (std::string settings :
       {"{when: {equals: {level: DEBUG}}}", "{field_regexes: [], when: {equals: {level: DEBUG}}}"}) {
    SCOPED_TRACE(settings);
    auto p = Build(kDropLogName, settings);
    ASSERT_NE(p, nullptr);
    auto* guarded = dynamic_cast<processors::ConditionProcessor*>(p.get());
    ASSERT_NE(guarded, nullptr);
    EXPECT_EQ(guarded->inner().String(), "drop_log=[]");
    message::Event debug = MakeEvent({{"level", "DEBUG"}});
    message::Event info = MakeEvent({{"level", "INFO"}});
    message::Event none = MakeEvent({{"msg", "DEBUG"}});
    EXPECT_EQ(p->Run(&debug).Event, nullptr);
    EXPECT_EQ(p->Run(&info).Event, &info);
    EXPECT_EQ(p->Run(&none).Event, &none);
  }
}

TEST_F(DropTest, DropLogConfiguration) {
  struct Case {
    std::string settings, want;
  };
  const std::vector<Case> cases = {
      {"[{keep_regex: a}]", "field is empty"},
      {"[{field: a}]", "keep_regex and drop_regex are both empty"},
      {"[{field: a, keep_regex: x, drop_regex: y}]", "neither keep_regex nor drop_regex is empty"},
      {"[{field: a, keep_regex: '('}]", "invalid keep_regex: (, error is: "},
      {"{field_regexes: [{field: a, drop_regex: '['}]}", "invalid drop_regex: [, error is: "},
      // no entries would drop every record: only under a condition
      {"{}", std::string(kNoEntries)},
      {"[]", std::string(kNoEntries)},
      {"{field_regexes: []}", std::string(kNoEntries)},
      {"{field_regex: [{field: a, drop_regex: x}]}", std::string(kNoEntries)},  // misspelt key
      {"{when: {}}", std::string(kNoEntries)},                                  // an empty section is no condition
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto p = Load(kDropLogName, c.settings);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(p.error().Message().starts_with("fail to unpack the drop_log configuration: " + c.want))
        << p.error().Message();
  }
  EXPECT_EQ(Build(kDropLogName, "[{field: a, keep_regex: x}, {field: b, drop_regex: y}]")->String(),
            "drop_log=[{field: [a], keep_regex: [x], drop_regex: []}, {field: [b], keep_regex: [], drop_regex: [y]}]");
}

TEST_F(DropTest, RateLimiterConfiguration) {
  struct Case {
    std::string settings, want;  // want empty: valid
  };
  // log_max_bytes is 512 KiB by default.
  const std::vector<Case> cases = {
      {"{limit_kb_per_sec: 1, burst_kb_per_sec: 512}", ""},
      {"{policy: wait, limit_kb_per_sec: 0.5, burst_kb_per_sec: 512.9}", ""},
      {"{limit_kb_per_sec: 1, burst_kb_per_sec: 511}", "invalid burst_kb_per_sec"},
      {"{limit_kb_per_sec: 1, burst_kb_per_sec: 511.999}", "invalid burst_kb_per_sec"},
      {"{policy: DROP, limit_kb_per_sec: 1, burst_kb_per_sec: 512}", "invalid policy"},
      {"{burst_kb_per_sec: 512}", "invalid limit_kb_per_sec"},
      {"{limit_kb_per_sec: -1, burst_kb_per_sec: 512}", "invalid limit_kb_per_sec"},
      {"{limit_kb_per_sec: .nan, burst_kb_per_sec: 512}", "invalid limit_kb_per_sec"},
      {"{limit_kb_per_sec: 1, burst_kb_per_sec: .nan}", "invalid burst_kb_per_sec"},
      // sizes beyond the integer range stay in it
      {"{limit_kb_per_sec: .inf, burst_kb_per_sec: 1e300}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto p = Load(kRateLimiterName, c.settings);
    if (c.want.empty()) {
      ASSERT_TRUE(p.ok()) << p.error().Message();
      EXPECT_EQ((*p)->String(), "rate_limiter");
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Message(), c.want);  // not wrapped
    }
  }
  auto bad = Load(kRateLimiterName, "{limit_kb_per_sec: 1, burst_kb_per_sec: 512, max_wait_time: soon}");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().Message().starts_with("fail to unpack")) << bad.error().Message();

  RateLimiterConfig cfg{"", 1, 1, seconds(-1), kit::Duration::zero()};
  ASSERT_FALSE(cfg.Validate(1024));
  EXPECT_EQ(cfg.Policy, "drop");
  EXPECT_EQ(cfg.MaxWaitTime, seconds(5));
  EXPECT_EQ(cfg.BackOffTime, milliseconds(10));
  ASSERT_FALSE(cfg.Validate(1024));  // a second run changes nothing
  EXPECT_EQ(cfg.MaxWaitTime, seconds(5));
}

TEST_F(DropTest, RateLimiterDropsWhatTheBucketCannotCover) {
  // 1 KiB bucket refilled at 1 KiB per second.
  auto p = Limiter("{limit_kb_per_sec: 1, burst_kb_per_sec: 1}");
  ASSERT_NE(p, nullptr);
  message::Event ev = RecordOfSize(400);
  EXPECT_EQ(p->Run(&ev).Event, &ev);
  EXPECT_EQ(p->Run(&ev).Event, &ev);
  EXPECT_EQ(p->Run(&ev).Event, nullptr);  // 224 bytes left
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{"rate_limiter drop log, logSize: 400"});
  clock_.Advance(milliseconds(170));  // 224 + 174 bytes
  EXPECT_EQ(p->Run(&ev).Event, nullptr);
  clock_.Advance(milliseconds(10));  // 224 + 184 bytes
  EXPECT_EQ(p->Run(&ev).Event, &ev);
  // A record larger than the bucket is charged the whole bucket: it passes
  // a full bucket and leaves it empty.
  message::Event big = RecordOfSize(1025);
  clock_.Advance(seconds(60));
  EXPECT_EQ(p->Run(&big).Event, &big);
  EXPECT_EQ(Contents(big).size(), 1u);
  EXPECT_EQ(p->Run(&big).Event, nullptr);
  clock_.Advance(milliseconds(990));  // 1013.76 bytes
  EXPECT_EQ(p->Run(&big).Event, nullptr);
  clock_.Advance(milliseconds(10));
  EXPECT_EQ(p->Run(&big).Event, &big);
  EXPECT_EQ(log_.Messages().size(), 1u);  // the error lines are sampled
}

// A record of the largest size the log input makes (log_max_bytes of
// content, a few bytes more encoded) passes a full bucket under either
// policy, at once.
TEST_F(DropTest, RateLimiterPassesTheLargestRecords) {
  for (std::string policy : {"drop", "wait"}) {
    SCOPED_TRACE(policy);
    log_.Clear();
    auto p = Limiter("{policy: " + policy + ", limit_kb_per_sec: 1, burst_kb_per_sec: 1, max_wait_time: 1s}");
    ASSERT_NE(p, nullptr);
    message::Event ev = MakeEvent({{"m", std::string(1024, 'x')}});
    ASSERT_GT(ev.PbLogWrapper->PbLog()->Size(), 1024);
    const kit::TimePoint start = clock_.Now();
    std::atomic<message::Event*> got{nullptr};
    kit::Task task = kit::Go("test/largest", [&] { got = p->Run(&ev).Event; });
    // A record that waited would hold two timers; let it time out then.
    bool waited = false;
    while (!task.Ended()) {
      if (clock_.AwaitPending(2, milliseconds(20))) {
        waited = true;
        clock_.Advance(milliseconds(10));
      }
    }
    task.Join();
    EXPECT_FALSE(waited);
    EXPECT_EQ(got.load(), &ev);
    EXPECT_EQ(clock_.Now(), start);
    EXPECT_TRUE(log_.Messages().empty());
  }
}

// One bucket serves every task that runs the instance: without refill,
// exactly the bucket's bytes pass in all.
TEST_F(DropTest, RateLimiterBucketIsSharedByConcurrentCalls) {
  auto p = Limiter("{limit_kb_per_sec: 0.000001, burst_kb_per_sec: 100}");
  ASSERT_NE(p, nullptr);
  std::atomic<int> passed{0};
  std::vector<kit::Task> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(kit::Go("test/run", [&] {
      message::Event ev = RecordOfSize(100);
      for (int i = 0; i < 500; ++i) {
        if (p->Run(&ev).Event != nullptr) passed.fetch_add(1);
      }
    }));
  }
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(passed.load(), 1024);  // 102400 bytes in records of 100
}

TEST_F(DropTest, RateLimiterWaitsForTheBucket) {
  struct Case {
    std::string name, settings;
    int64_t size;
    kit::Duration took;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      // 1 KiB per second: 400 bytes need 390.625 ms, taken at the next retry
      {"refilled in time", "{policy: wait, limit_kb_per_sec: 1, burst_kb_per_sec: 1}", 400, milliseconds(400), false},
      {"bucket stays short", "{policy: wait, limit_kb_per_sec: 0.01, burst_kb_per_sec: 1, max_wait_time: 100ms}", 400,
       milliseconds(100), true},
      // charged the whole bucket: 1024 bytes at 768 per second need 1333.3 ms
      {"larger than the bucket", "{policy: wait, limit_kb_per_sec: 0.75, burst_kb_per_sec: 1, max_wait_time: 2s}", 1025,
       milliseconds(1340), false},
      {"defaults of 0 and below",
       "{policy: wait, limit_kb_per_sec: 0.01, burst_kb_per_sec: 1, max_wait_time: -1s, back_off_time: 0s}", 400,
       seconds(5), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    auto p = Limiter(c.settings);
    ASSERT_NE(p, nullptr);
    message::Event drain = RecordOfSize(1024);
    ASSERT_EQ(p->Run(&drain).Event, &drain);  // the bucket is empty now
    message::Event ev = RecordOfSize(c.size);
    const kit::TimePoint start = clock_.Now();
    std::atomic<message::Event*> got{nullptr};
    kit::Task task = kit::Go("test/wait", [&] { got = p->Run(&ev).Event; });
    // While the record waits it has two timers: the deadline and the pause.
    while (!task.Ended()) {
      if (clock_.AwaitPending(2, milliseconds(20))) clock_.Advance(milliseconds(10));
    }
    task.Join();
    EXPECT_EQ(got.load(), &ev);  // it goes on in any case
    EXPECT_EQ(clock_.Now() - start, c.took);
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    if (c.timed_out) {
      EXPECT_EQ(log_.Messages(), std::vector<std::string>{"rate_limiter time out"});
    } else {
      EXPECT_TRUE(log_.Messages().empty());
    }
  }
}

// A stop of the pipeline ends a wait at once: the record goes on, nothing
// is taken and no time-out is logged; later records no longer wait.
TEST_F(DropTest, RateLimiterStopEndsTheWait) {
  auto p = Limiter("{policy: wait, limit_kb_per_sec: 0.01, burst_kb_per_sec: 1, max_wait_time: 1h}");
  ASSERT_NE(p, nullptr);
  message::Event drain = RecordOfSize(1024);
  ASSERT_EQ(p->Run(&drain).Event, &drain);
  message::Event ev = RecordOfSize(400);
  const kit::TimePoint start = clock_.Now();
  std::atomic<message::Event*> got{nullptr};
  kit::Task task = kit::Go("test/wait", [&] { got = p->Run(&ev).Event; });
  ASSERT_TRUE(clock_.AwaitPending(2, seconds(10)));  // the record waits
  p->Stop();
  task.Join();
  EXPECT_EQ(got.load(), &ev);
  EXPECT_EQ(clock_.Now(), start);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  // Stopped for good: the bucket is still empty, and the record goes on
  // on this very thread without a timer.
  EXPECT_EQ(p->Run(&ev).Event, &ev);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_TRUE(log_.Messages().empty());
  // A stop leaves "drop" as it is.
  auto dropper = Limiter("{limit_kb_per_sec: 0.01, burst_kb_per_sec: 1}");
  dropper->Stop();
  ASSERT_EQ(dropper->Run(&drain).Event, &drain);
  EXPECT_EQ(dropper->Run(&ev).Event, nullptr);
}

// The chain hands its stop to a limiter under a condition too. The limiter
// of the registry runs on the system clock: a stop that did not reach it
// would make the record wait out 50 ms and log the time-out.
TEST_F(DropTest, ChainStopReachesTheLimiterUnderACondition) {
  processors::Processors chain;
  chain.AddProcessor(Build(kRateLimiterName,
                           "{policy: wait, limit_kb_per_sec: 0.001, burst_kb_per_sec: 512, max_wait_time: 50ms, "
                           "when: {equals: {level: INFO}}}"));
  ASSERT_NE(chain.ProcessorList[0], nullptr);
  message::Event drain = MakeEvent({{"level", "INFO"}, {"m", std::string(512 * 1024, 'x')}});
  ASSERT_EQ(chain.Run(&drain).Event, &drain);  // charged the whole bucket
  chain.Stop();
  message::Event ev = MakeEvent({{"level", "INFO"}});
  EXPECT_EQ(chain.Run(&ev).Event, &ev);
  EXPECT_TRUE(log_.Messages().empty());
}

}  // namespace
}  // namespace drop
