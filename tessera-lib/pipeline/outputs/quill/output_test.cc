/*
 * Checks how the output classifies answers, backs off, splits, drops and counts, without a
 * network. A scripted send function takes the place of the service and records every attempt with
 * its fake-clock time, so tests read the back-off from the gaps between attempts. Publish runs on
 * a second thread while the test moves the clock, and an acknowledger on the context receives the
 * hand-backs that Publish waits for. Tests that loop over cases call Reset for a fresh output,
 * context and tenant counters; the clock, the send history and the process-wide metrics carry on,
 * so those are compared as differences.
 */
#include "pipeline/outputs/quill/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basis/logp/captured_log_test_util.h"
#include "basis/logp/global.h"
#include "basis/metric/metric_list.h"
#include "common/quillapi/error.h"
#include "common/quillapi/request.h"
#include "pipeline/outputs/quill/quill_test_util.h"

namespace quill {
namespace {

using namespace std::chrono_literals;

// Builds an answer from the service, which the output sorts by status, code and message. A failure
// without any answer is made with kit::Error::New instead.
kit::Error ServiceError(int status, std::string code, std::string message = "refused") {
  return quillapi::NewError({status, std::move(code), std::move(message), "req-1"});
}

// A send function with scripted answers: each call takes the next error of
// the script (none left: success) and records what was sent.
class FakeService {
 public:
  // Holds copies of what the tests compare, since the list itself belongs to the output and is
  // borrowed for the call.
  struct Sent {
    int64_t records;
    bool already_split_once;
    int64_t original_length;
    std::string hash_key;
    kit::TimePoint at;
  };

  explicit FakeService(kit::Clock& clock) : clock_(clock) {}

  // Appends to the answers still unused; it does not replace them.
  void Script(std::vector<kit::Error> errs) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& e : errs) script_.push_back(std::move(e));
  }
  // From here on every send fails with this error, whatever the script still holds.
  void Always(kit::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    always_ = std::move(err);
  }
  FuncSender::SendFunc Func() {
    // The function borrows this service, which must outlive every output made with it. The lock is
    // needed because sends come from the publishing thread while the test reads the history.
    return [this](const message::PbLogGroupListWrapper& list, const std::string& hash_key) {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the answer is chosen, so refused attempts are in the history too.
      sent_.push_back({CountRecords(list).Num, list.AlreadySplitOnce(), list.OriginalLength(), hash_key, clock_.Now()});
      if (always_) return always_;
      if (script_.empty()) return kit::Error();
      kit::Error e = std::move(script_.front());
      script_.pop_front();
      return e;
    };
  }
  std::vector<Sent> SentLists() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  // Gaps between consecutive attempts.
  std::vector<kit::Duration> Gaps() const {
    // n attempts give n - 1 gaps. The history spans all Publish calls of a test, so the pause
    // between two batches appears as a gap as well.
    std::vector<kit::Duration> out;
    auto s = SentLists();
    for (size_t i = 1; i < s.size(); ++i) out.push_back(s[i].at - s[i - 1].at);
    return out;
  }

 private:
  kit::Clock& clock_;
  mutable std::mutex mu_;
  std::deque<kit::Error> script_;
  kit::Error always_;
  std::vector<Sent> sent_;
};

class QuillOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trigger is a process-wide value. It is set here and put back in TearDown, so that a test
    // which changes it does not affect the next one.
    logp::OutputQuill429TriggerValue.store(50);
    Reset();
  }
  void TearDown() override { logp::OutputQuill429TriggerValue.store(50); }

  // A fresh output over a fresh context, with the given options changes.
  void Reset() {
    // The old acknowledger goes first, because it was built over the context that is replaced
    // below.
    acker_.reset();
    status_ = std::make_shared<metric::AccountStatus>("1001", clock_);
    ctx_ = ctx::NewPipelineContext("1001", "cn-test", topic_, status_, log_.logger);
    acker_ = std::make_unique<TestAcker>(ctx_, clock_);
    quota_ = kit::MakeChan<int64_t>(100);
    Options o;
    o.clock = &clock_;
    o.delays = Delays{1s, 10s, 1s};
    o.sender = std::make_shared<FuncSender>(svc_.Func());
    // Reads fraction_ at the time of the failure, so a test can change the growth without making a
    // new output.
    o.random_fraction = [this] { return fraction_; };
    o.quota = resource::Quota({}, quota_);
    o.rate_limiters = &limiters_;
    o.config = &cfg_;
    out_ = std::make_unique<Output>(3, ctx_, "http://127.0.0.1:1", std::move(o));
  }

  // Publishes on a thread of its own while the fake clock follows every
  // back-off in steps of `step`.
  kit::Error Publish(const message::Batch& b, kit::Duration step = 500ms) {
    // A sleeper wakes when a step reaches its time, so where gaps are compared exactly the step
    // must divide them: 500ms fits back-offs of 1 s, 1.5 s and 2 s, while a growth of 990ms needs
    // a step such as 10ms.
    kit::Error err;
    DriveClock(clock_, step, [&] { err = out_->Publish(octx_, b); });
    return err;
  }

  // Empties the queue while adding up, so a second call reports just what came back since the
  // first.
  int64_t QuotaReturned() {
    int64_t sum = 0;
    while (auto v = quota_.TryRecv()) sum += *v;
    return sum;
  }

  int64_t AlarmCount(const std::string& code) const {
    // Alarms are kept by code and then by rule; the counts of all rules are added, and a code that
    // was never raised gives 0.
    auto snap = status_->Alarm().Snapshot();
    auto it = snap.find(code);
    if (it == snap.end()) return 0;
    int64_t n = 0;
    for (const auto& [rule, m] : it->second) n += m.AlarmCount;
    return n;
  }

  // The acknowledger's hand-backs once there are at least n.
  std::vector<TestAcker::Handback> Handbacks(size_t n) { return acker_->Handbacks(n); }

  kit::FakeClock clock_;
  // The raw-bytes counter is process-wide and tagged by topic, so the fixture's address keeps
  // fixtures that exist at the same time apart. An address can be used again later, which is why
  // the test also takes the value beforehand.
  std::string topic_ = "topic-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  logp::MemoryLogger log_{"pipeline"};
  // Not renewed by Reset: tests that loop over cases note the number of attempts beforehand and
  // count from there.
  FakeService svc_{clock_};
  double fraction_ = 0;
  common::Config cfg_;
  ratelimiter::RateLimiterMap limiters_;
  kit::Chan<int64_t> quota_;
  std::shared_ptr<metric::AccountStatus> status_;
  std::shared_ptr<ctx::PipelineContext> ctx_;
  std::unique_ptr<TestAcker> acker_;
  outputs::OutputContext octx_;
  // Declared last and so destroyed first, while the configuration, limiters and clock it points to
  // still exist.
  std::unique_ptr<Output> out_;
};

TEST_F(QuillOutputTest, EmptyBatchesAreAcknowledgedWithoutRequestCountersOrQuota) {
  // A batch without groups and one with nothing but null groups must behave the same: handed back
  // as done, with no send attempted.
  for (const message::Batch& b : {MakeBatch(1, {}), MakeBatch(2, {nullptr, nullptr})}) {
    EXPECT_FALSE(Publish(b));
  }
  auto hb = Handbacks(2);
  ASSERT_EQ(hb.size(), 2u);
  EXPECT_TRUE(hb[0].acked && hb[1].acked);
  EXPECT_TRUE(svc_.SentLists().empty());
  EXPECT_EQ(QuotaReturned(), 0);
  EXPECT_EQ(status_->SendSuccessfulReqs.load() + status_->SendFailedReqs.load(), 0);
}

TEST_F(QuillOutputTest, SentBatchIsAcknowledgedCountedAndItsQuotaReturned) {
  auto tagged = metric::PutLogsRawBytes.WithTags({{"topic_id", topic_}});
  const int64_t raw_before = tagged.Load();
  auto g1 = Group(clock_, 3);
  auto g2 = Group(clock_, 2);
  EXPECT_FALSE(Publish(MakeBatch(7, {g1, nullptr, g2}, "hk")));
  auto sent = svc_.SentLists();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].records, 5);
  EXPECT_EQ(sent[0].hash_key, "hk");
  auto hb = Handbacks(1);
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(hb[0].seq, 7u);
  EXPECT_TRUE(hb[0].acked);
  // Two measures are in play: the byte counters use the encoded size of the groups, the quota
  // their held size.
  const int64_t size = g1->Size() + g2->Size();
  EXPECT_EQ(QuotaReturned(), g1->HeldSize() + g2->HeldSize());
  EXPECT_EQ(status_->SendSuccessfulReqs.load(), 1);
  EXPECT_EQ(status_->SendRawBytes.load(), size);
  EXPECT_EQ(status_->SendSuccessfulLogCount.load(), 5);
  EXPECT_EQ(status_->SendDropLogCount.load(), 0);
  EXPECT_EQ(tagged.Load() - raw_before, size);
}

TEST_F(QuillOutputTest, QuotaThatDoesNotFitTheQueueGoesToTheGauge) {
  Reset();
  // A queue of capacity 0 takes a value only while a receiver waits, and none does here, so the
  // return cannot be queued and must not block Publish either.
  quota_ = kit::MakeChan<int64_t>(0);  // never room
  Options o;
  o.clock = &clock_;
  o.sender = std::make_shared<FuncSender>(svc_.Func());
  o.quota = resource::Quota({}, quota_);
  o.rate_limiters = &limiters_;
  o.config = &cfg_;
  out_ = std::make_unique<Output>(0, ctx_, "", std::move(o));
  const int64_t before = metric::TesseraReturnedQuota.Load();
  auto g = Group(clock_, 4);
  EXPECT_FALSE(Publish(MakeBatch(1, {g})));
  EXPECT_EQ(metric::TesseraReturnedQuota.Load() - before, g->HeldSize());
  // Takes the amount out of the process-wide gauge again, so later tests start from the earlier
  // value.
  metric::TesseraReturnedQuota.Add(-g->HeldSize());
}

TEST_F(QuillOutputTest, ListAboveTheLimitIsRepackedAndOneAtTheLimitSentWhole) {
  std::vector<std::shared_ptr<message::PbLogGroupWrapper>> groups;
  for (int i = 0; i < 6; ++i) groups.push_back(Group(clock_, 10, 200));
  auto whole = message::NewPbLogGroupListWrapper(groups.size());
  for (auto& g : groups) whole->AppendLogGroup(g);
  const int64_t encoded = whole->PbLogGroupList()->Size();

  struct Case {
    int64_t limit;
    size_t lists;
  };
  // The limit itself is still allowed: a list of exactly `encoded` bytes goes out whole, one byte
  // less forces a re-pack into two lists, and a third of the size gives three.
  for (Case c : {Case{encoded, 1}, Case{encoded - 1, 2}, Case{encoded / 3, 3}}) {
    Reset();
    const int64_t split_before = metric::SplitLogGroupListCnt.Load();
    const size_t sent_before = svc_.SentLists().size();
    cfg_.MaxPbLogGroupListSize = c.limit;
    EXPECT_FALSE(Publish(MakeBatch(1, groups)));
    auto sent = svc_.SentLists();
    ASSERT_EQ(sent.size() - sent_before, c.lists) << c.limit;
    int64_t records = 0;
    for (size_t i = sent_before; i < sent.size(); ++i) {
      records += sent[i].records;
      EXPECT_LE(sent[i].original_length, c.limit);
      // Re-packing by size must not mark a list as split. That mark stands for the one-record
      // split, and a list carrying it would be dropped at the next size answer.
      EXPECT_FALSE(sent[i].already_split_once);
    }
    EXPECT_EQ(records, 60);
    // Counts the re-packs, not the resulting lists: both two and three lists add 1.
    EXPECT_EQ(metric::SplitLogGroupListCnt.Load() - split_before, c.lists > 1 ? 1 : 0);
    EXPECT_EQ(status_->SendSuccessfulLogCount.load(), 60);
  }
}

TEST_F(QuillOutputTest, SizeAnswerSplitsPerRecordThenDropsTheRecordRefusedAgain) {
  struct Case {
    kit::Error answer;
    bool size_result;
  };
  // The last three cases look like size answers but are not: "InvalidArgument" counts only with
  // the raw-size header in its message, and codes are compared exactly, so other letter case or a
  // trailing blank makes them ordinary failures.
  const std::vector<Case> cases = {
      {ServiceError(400, "LogSizeTooLarge"), true},
      {ServiceError(400, "TooManyLogs"), true},
      {ServiceError(400, "LogGroupListSizeTooLarge"), true},
      {ServiceError(400, "BodySizeTooLarge"), true},
      {ServiceError(400, "InvalidArgument", "bad x-quill-bodyrawsize header"), true},
      {ServiceError(400, "InvalidArgument", "bad topic"), false},
      {ServiceError(400, "logsizetoolarge"), false},
      {ServiceError(400, "LogSizeTooLarge "), false},
  };
  for (const Case& c : cases) {
    Reset();
    const int64_t drop_before = metric::DropSplitLogGroupList.Load();
    const size_t sent_before = svc_.SentLists().size();
    // The whole list is refused, then the first one-record list again.
    svc_.Script({c.answer, c.answer});
    auto g = Group(clock_, 3);
    EXPECT_FALSE(Publish(MakeBatch(1, {g})));
    auto sent = svc_.SentLists();
    auto hb = Handbacks(1);
    ASSERT_EQ(hb.size(), 1u);
    EXPECT_TRUE(hb[0].acked);
    if (c.size_result) {
      // whole list, record 1 (refused, dropped), records 2 and 3
      ASSERT_EQ(sent.size() - sent_before, 4u) << c.answer.Message();
      // Starts after the whole list, which was sent before the split.
      for (size_t i = sent_before + 1; i < sent.size(); ++i) {
        EXPECT_TRUE(sent[i].already_split_once);
        EXPECT_EQ(sent[i].records, 1);
      }
      EXPECT_EQ(metric::DropSplitLogGroupList.Load() - drop_before, 1);
      // Three records went in: the first is refused a second time and dropped, the other two are
      // sent, which gives 1 dropped and 2 successful.
      EXPECT_EQ(status_->SendDropLogCount.load(), 1);
      EXPECT_EQ(status_->SendSuccessfulLogCount.load(), 2);
      // The raw bytes leave out the dropped record, so they stay below the size of the group.
      EXPECT_LT(status_->SendRawBytes.load(), g->Size());
      EXPECT_TRUE(log_.Has("drop split log_group_list"));
    } else {
      // retried whole after the back-off, twice
      ASSERT_EQ(sent.size() - sent_before, 3u) << c.answer.Message();
      EXPECT_EQ(status_->SendSuccessfulLogCount.load(), 3);
      EXPECT_EQ(status_->SendDropLogCount.load(), 0);
    }
    // The full quota comes back even when a record was dropped, because the batch no longer holds
    // any memory.
    EXPECT_EQ(QuotaReturned(), g->HeldSize());
  }
}

TEST_F(QuillOutputTest, BackOffGrowsToItsMaximumAndASuccessStartsItAgain) {
  // Each failure adds 0.5 x 1 s to the next sleep, so the sleeps run 1 s, 1.5 s, 2 s and so on, up
  // to 7.5 s for the fourteenth. The fifteenth attempt succeeds.
  fraction_ = 0.5;
  std::vector<kit::Error> errs(14, ServiceError(500, "InternalServerError"));
  svc_.Script(errs);
  EXPECT_FALSE(Publish(MakeBatch(1, {Group(clock_, 1)})));
  std::vector<kit::Duration> expect = {1s,     1500ms, 2s,     2500ms, 3s,     3500ms, 4s,
                                       4500ms, 5s,     5500ms, 6s,     6500ms, 7s,     7500ms};
  EXPECT_EQ(svc_.Gaps(), expect);
  // The success has set the back-off to its initial value again, although 14 failures had raised
  // it.
  EXPECT_EQ(out_->duration(), 1s);
  EXPECT_EQ(status_->SendFailedReqs.load(), 14);
  EXPECT_EQ(AlarmCount("SEND_LOG_FAILED_ALARM"), 14);

  // With 0.99 the tenth sleep is 1 s + 9 x 0.99 s = 9.91 s and the eleventh would be 10.9 s, so
  // the last of twelve must show the 10 s cap.
  fraction_ = 0.99;
  svc_.Script(std::vector<kit::Error>(12, kit::Error::New("connection refused")));
  const size_t before = svc_.SentLists().size();
  EXPECT_FALSE(Publish(MakeBatch(2, {Group(clock_, 1)}), 10ms));
  auto gaps = svc_.Gaps();
  ASSERT_GE(gaps.size(), before + 12);
  EXPECT_EQ(gaps.back(), 10s);  // capped
}

TEST_F(QuillOutputTest, TopicNotExistWaitsTheLongestBackOff) {
  struct Case {
    kit::Error answer;
    kit::Duration gap;
  };
  // The code needs only to contain "TopicNotExist", as the second case shows; a 404 with another
  // code takes the normal first back-off of 1 s.
  for (const Case& c : {Case{ServiceError(404, "TopicNotExist"), 10s},
                        Case{ServiceError(404, "KafkaTopicNotExist"), 10s}, Case{ServiceError(404, "NotFound"), 1s}}) {
    Reset();
    const size_t before = svc_.SentLists().size();
    svc_.Script({c.answer});
    EXPECT_FALSE(Publish(MakeBatch(1, {Group(clock_, 1)})));
    auto gaps = svc_.Gaps();
    ASSERT_EQ(gaps.size(), before + 1);
    EXPECT_EQ(gaps.back(), c.gap) << c.answer.Message();
    // The jump to the maximum does not last: the successful retry brings the next back-off down to
    // 1 s.
    EXPECT_EQ(out_->duration(), 1s);
  }
}

TEST_F(QuillOutputTest, ThrottleStormIsLoggedEveryNthTimeWithAnAlarmForEachAnswer) {
  struct Case {
    int64_t trigger;
    int logged;
  };
  // Of 120 answers, a trigger of 50 logs three: the first and one for each full fifty. Triggers 0
  // and 1 both log every answer, so 0 must not be used as a divisor.
  for (Case c : {Case{50, 3}, Case{0, 120}, Case{1, 120}}) {
    logp::OutputQuill429TriggerValue.store(c.trigger);
    Reset();
    logp::MemoryLogger fresh{"pipeline"};
    // Put into the context before the new output is made, since an Output keeps a logger of its
    // own. A fresh one per case makes the line counts start at zero.
    ctx_->Logger = fresh.logger;
    Options o;
    o.clock = &clock_;
    o.delays = Delays{1s, 10s, 1s};
    o.sender = std::make_shared<FuncSender>(svc_.Func());
    o.quota = resource::Quota({}, quota_);
    o.rate_limiters = &limiters_;
    o.config = &cfg_;
    out_ = std::make_unique<Output>(0, ctx_, "", std::move(o));
    svc_.Script(std::vector<kit::Error>(120, ServiceError(429, "ExceedQPSLimit")));
    // These options set no random fraction, so the growth is random; steps of 10 s cover any sleep
    // up to the maximum.
    EXPECT_FALSE(Publish(MakeBatch(1, {Group(clock_, 2)}), 10s));
    EXPECT_EQ(fresh.Count("put_logs fail"), c.logged) << c.trigger;
    EXPECT_EQ(AlarmCount("SEND_LOG_EXCEED_ALARM"), 120);
    // Far more than a minute went by, yet a throttled batch raises no
    // too-long alarm.
    EXPECT_EQ(AlarmCount("SEND_LOG_TOO_LONG_ALARM"), 0);
    EXPECT_EQ(status_->SendFailedReqs.load(), 120);
  }
  // The count starts again with every batch: the first 429 of the next
  // batch is written.
  logp::OutputQuill429TriggerValue.store(50);
  Reset();
  // One 429 in each of two batches must give two lines. If the count ran on between batches, the
  // second answer would be number 2 and stay unlogged.
  svc_.Script({ServiceError(429, "ExceedQPSLimit")});
  EXPECT_FALSE(Publish(MakeBatch(2, {Group(clock_, 1)})));
  svc_.Script({ServiceError(429, "ExceedQPSLimit")});
  EXPECT_FALSE(Publish(MakeBatch(3, {Group(clock_, 1)})));
  EXPECT_EQ(log_.Count("put_logs fail"), 2);
}

TEST_F(QuillOutputTest, RefusedCredentialsAreAnAuthorisationFailureNotAThrottle) {
  // Seventy is above the trigger of 50, so if these answers were thinned out like 429s, far fewer
  // than 70 lines would appear.
  svc_.Script(std::vector<kit::Error>(70, ServiceError(403, "InvalidAccessKeyId")));
  EXPECT_FALSE(Publish(MakeBatch(1, {Group(clock_, 1)}), 10s));
  EXPECT_EQ(log_.Count("put_logs fail, credentials refused"), 70);
  EXPECT_EQ(AlarmCount("SEND_LOG_FAILED_ALARM"), 70);
  EXPECT_EQ(AlarmCount("SEND_LOG_EXCEED_ALARM"), 0);
  // Backed off like any failure, and not a throttle: the batch that took
  // minutes does raise the too-long alarm.
  for (kit::Duration gap : svc_.Gaps()) EXPECT_GE(gap, 1s);
  EXPECT_EQ(AlarmCount("SEND_LOG_TOO_LONG_ALARM"), 1);
}

TEST_F(QuillOutputTest, AfterTheCloseABatchIsDroppedAtTheCloseTimeOutWithoutAHotLoop) {
  svc_.Always(ServiceError(500, "InternalServerError"));
  octx_.Close();
  auto g = Group(clock_, 2);
  const kit::TimePoint start = clock_.Now();
  kit::Error err = Publish(MakeBatch(9, {g}), 100ms);
  EXPECT_TRUE(kit::Is(err, ErrPublishTimeoutWhenClosing)) << err.Message();
  auto hb = Handbacks(1);
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(hb[0].seq, 9u);
  EXPECT_FALSE(hb[0].acked);
  // The first attempt fails before the clock moves, so the deadline runs from `start` and the
  // hand-back comes exactly one close timeout later.
  EXPECT_EQ(hb[0].at - start, cfg_.Output.CloseTimeout);
  // A pause of the initial delay between attempts: 30 s hold 31 attempts.
  EXPECT_EQ(svc_.SentLists().size(), 31u);
  for (kit::Duration gap : svc_.Gaps()) EXPECT_EQ(gap, 1s);
  // A batch given up at the deadline still returns its quota, though none of its records count as
  // sent.
  EXPECT_EQ(QuotaReturned(), g->HeldSize());
  EXPECT_EQ(status_->SendSuccessfulLogCount.load(), 0);

  // The deadline is never restarted: the output's next failure drops at
  // once.
  kit::Error again = Publish(MakeBatch(10, {Group(clock_, 1)}));
  EXPECT_TRUE(kit::Is(again, ErrPublishTimeoutWhenClosing));
  EXPECT_EQ(svc_.SentLists().size(), 32u);
}

// The close of the output context (its group begins to stop) ends a
// back-off under way: the next attempt follows at once and the close
// deadline runs from there, instead of after up to the longest back-off.
TEST_F(QuillOutputTest, TheCloseEndsABackOffUnderWay) {
  cfg_.Output.CloseTimeout = 2s;
  svc_.Always(ServiceError(500, "InternalServerError"));
  std::atomic<bool> done{false};
  kit::Error err;
  // Started by hand instead of through DriveClock, because the clock must stand still between the
  // first failure and the close.
  kit::Task publisher = kit::Go("test/publish", [&] {
    err = out_->Publish(octx_, MakeBatch(4, {Group(clock_, 1)}));
    done.store(true);
  });
  // The first failure's back-off is armed; the clock stands still.
  while (!clock_.AwaitPending(1, 2ms)) {
  }
  const kit::TimePoint closed_at = clock_.Now();
  octx_.Close();
  // The woken output tries again before the clock moves on (a hang here is
  // a back-off that the close did not end).
  while (svc_.SentLists().size() < 2) std::this_thread::yield();
  while (!done.load()) {
    if (clock_.AwaitPending(1, 2ms)) clock_.Advance(100ms);
  }
  // Joined before `err` is read, since the publishing task writes it.
  publisher.Join();
  EXPECT_TRUE(kit::Is(err, ErrPublishTimeoutWhenClosing)) << err.Message();
  auto sent = svc_.SentLists();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[1].at, closed_at);
  // The deadline starts with the second attempt, the first failure after the close. As that
  // attempt is made at `closed_at`, the drop follows 2 s after it.
  EXPECT_EQ(Handbacks(1).at(0).at - closed_at, 2s);
}

TEST_F(QuillOutputTest, ShortCloseTimeOutCapsThePause) {
  cfg_.Output.CloseTimeout = 2500ms;
  svc_.Always(ServiceError(500, "InternalServerError"));
  octx_.Close();
  const kit::TimePoint start = clock_.Now();
  EXPECT_TRUE(kit::Is(Publish(MakeBatch(1, {Group(clock_, 1)}), 100ms), ErrPublishTimeoutWhenClosing));
  EXPECT_EQ(Handbacks(1).at(0).at - start, 2500ms);
  // The attempts are at 0 s, 1 s, 2 s and 2.5 s: the last pause is cut to the 500ms left before
  // the deadline.
  EXPECT_EQ(svc_.Gaps(), (std::vector<kit::Duration>{1s, 1s, 500ms}));
}

TEST_F(QuillOutputTest, ListsDiscardedByTheRateLimiterCountAsDroppedAndAsSuccessfulRequests) {
  kit::FakeClock limiter_clock;
  // The limiter has its own clock, which this test never moves, so time passing on clock_ does not
  // reach it.
  limiters_[std::string(kNetBandwidthRateLimiter)] =
      std::make_shared<ratelimiter::RateLimiter>(1, 1, std::string(ratelimiter::kPolicyDiscard), 3s, limiter_clock);
  struct Case {
    std::string policy;
    bool discarded;
  };
  // The same limiter is installed in all three cases; the policy in the configuration decides
  // whether a list may be discarded, and both "rate_limiter_block" and an empty policy let it be
  // sent.
  for (const Case& c : {Case{"rate_limiter_discard", true}, Case{"rate_limiter_block", false}, Case{"", false}}) {
    Reset();
    cfg_.RateLimiter.NetworkBandwidthRateLimiter.Policy = c.policy;
    const int64_t counted_before = metric::TesseraRateLimiterForNetworkBandwidth.Load();
    const size_t sent_before = svc_.SentLists().size();
    auto g = Group(clock_, 3);
    EXPECT_FALSE(Publish(MakeBatch(1, {g})));
    EXPECT_TRUE(Handbacks(1).at(0).acked);
    EXPECT_EQ(QuotaReturned(), g->HeldSize());
    if (c.discarded) {
      EXPECT_EQ(svc_.SentLists().size(), sent_before);
      EXPECT_EQ(metric::TesseraRateLimiterForNetworkBandwidth.Load() - counted_before, 1);
      EXPECT_EQ(status_->SendDropLogCount.load(), 3);
      EXPECT_EQ(status_->SendSuccessfulLogCount.load(), 0);
      // Nothing went out, so the raw bytes stay at zero although the batch is acknowledged and its
      // request counted as successful.
      EXPECT_EQ(status_->SendRawBytes.load(), 0);
    } else {
      EXPECT_EQ(svc_.SentLists().size(), sent_before + 1) << c.policy;
      EXPECT_EQ(status_->SendSuccessfulLogCount.load(), 3);
    }
    // A discarded list is an attempt without error like a sent one.
    EXPECT_EQ(status_->SendSuccessfulReqs.load(), 1) << c.policy;
    EXPECT_EQ(status_->SendFailedReqs.load(), 0) << c.policy;
  }
}

TEST_F(QuillOutputTest, RateLimitWarningIsWrittenAtMostOncePerInterval) {
  kit::FakeClock limiter_clock;
  limiters_[std::string(kNetBandwidthRateLimiter)] =
      std::make_shared<ratelimiter::RateLimiter>(1, 1, std::string(ratelimiter::kPolicyDiscard), 3s, limiter_clock);
  cfg_.RateLimiter.NetworkBandwidthRateLimiter.Policy = "rate_limiter_discard";
  EXPECT_FALSE(Publish(MakeBatch(1, {Group(clock_, 1)})));
  // Exactly 30 s after the first warning is still within the interval, so the second batch is
  // discarded silently. The further second makes it 31 s, and the third batch writes the next
  // warning.
  clock_.Advance(30s);
  EXPECT_FALSE(Publish(MakeBatch(2, {Group(clock_, 1)})));
  EXPECT_EQ(log_.Count("network bandwidth reach rateLimit"), 1);
  clock_.Advance(1s);
  EXPECT_FALSE(Publish(MakeBatch(3, {Group(clock_, 1)})));
  EXPECT_EQ(log_.Count("network bandwidth reach rateLimit"), 2);
}

TEST_F(QuillOutputTest, TooLongAlarmAfterAMinuteAndNeverForAnUnsetFirstAppendTime) {
  struct Case {
    kit::Duration age;
    bool empty_group;
    int64_t alarms;
  };
  // The age must exceed a minute: 61 s raises the alarm and exactly 60 s does not. A group without
  // records has no first append time, and taking that zero time for real would look like a huge
  // age.
  for (Case c : {Case{61s, false, 1}, Case{60s, false, 0}, Case{0s, true, 0}}) {
    Reset();
    const int64_t metric_before = metric::SendLogGroupListTookMoreThan1Minute56.Load();
    auto g = c.empty_group ? Group(clock_, 0) : Group(clock_, 2, 40, "rule-9");
    clock_.Advance(c.age);
    // The leading null group must be passed over by the check, which still finds the age and the
    // rule of the group behind it.
    EXPECT_FALSE(Publish(MakeBatch(1, {nullptr, g})));
    EXPECT_EQ(AlarmCount("SEND_LOG_TOO_LONG_ALARM"), c.alarms) << kit::FormatDuration(c.age);
    EXPECT_EQ(metric::SendLogGroupListTookMoreThan1Minute56.Load() - metric_before, c.alarms);
    if (c.alarms) {
      auto snap = status_->Alarm().Snapshot();
      const auto& m = snap.at("SEND_LOG_TOO_LONG_ALARM").at("rule-9");
      EXPECT_EQ(m.AlarmContent, "Sending logs takes more than 1 minute, use 1m1s");
      EXPECT_EQ(m.TopicId, topic_);
      EXPECT_TRUE(log_.Has("took 1m1s from reading log to sending log"));
    }
  }
}

TEST_F(QuillOutputTest, FactoryIsRegisteredOnceAsQuill) {
  outputs::Registry r;
  quillapi::Client client;
  metric::StatusMetricsV2 status;
  credentials::ProviderMap tenants(status, {.env = osenv::Default()});
  Options o;
  // No sender is set, because the factory supplies its own. The tenant table can stay empty, as
  // nothing is sent here.
  o.quota = resource::Quota({}, quota_);
  o.rate_limiters = &limiters_;
  o.config = &cfg_;
  Register(r, o, client, tenants);
  Register(r, o, client, tenants);  // a second call leaves the first registration alone
  auto out = r.Load(4, kName, ctx_, "http://127.0.0.1:1");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ((*out)->ID(), 4);
}

TEST(QuillDelaysTest, ProcessDelaysComeFromTheBuiltInDefaults) {
  // The fixtures pass the same three durations explicitly, so a change of the defaults shows up
  // here and not in the back-off tests.
  EXPECT_EQ(ProcessDelays().Init, 1s);
  EXPECT_EQ(ProcessDelays().Max, 10s);
  EXPECT_EQ(ProcessDelays().Increase, 1s);
}

}  // namespace
}  // namespace quill
