/*
 * Exercises the engine end to end with one tiny rule that masks the digits behind "pin=",
 * comparing returned texts, emitted statistics, failure counts and logs. A test takes a
 * configuration from Conf, changes the fields it is about and builds the engine through
 * MustEngine. Stub deidentifiers and a metrics recorder that can be told to throw drive the
 * failure paths. The hot update tests run on a fake clock: they wait for a pending timer, advance
 * the time, then poll in real time until the update log shows the result, because a fetch and its
 * outcome are seen at different moments.
 */
#include "ombra/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/tasks.h"

namespace ombra {
namespace {

using std::chrono::seconds;

// "pin=<digits>": the digits are the value, of a type masked wholly.
std::shared_ptr<io::Profile> PinProfile(int64_t id, bool broken = false) {
  // The rule is stored twice below, in RuleSlice and in Rules under its own id 1, so a change of
  // RuleID has to be made in both places.
  auto r = std::make_shared<io::Rule>();
  r->Enabled = true;
  r->RuleID = 1;
  r->SensitiveType = "address";
  r->Anchor.Finders.push_back(io::AnchorFinder{"word", {"pin"}, false, {{"case_sensitive", true}}});
  // The "=" link is not part of the value and the digits link is, which is why "pin=1234" becomes
  // "pin=****" with the key and the sign left readable.
  r->Forward.Extenders = {io::ExtensionExtender{"literal", {"="}, 0, 1, false, {}},
                          io::ExtensionExtender{"character_set", {"$numbers"}, 1, 20, true, {}}};
  // No excluder kind is registered under this mode, so building it gives "excluder (mode=nope)
  // does not exist"; HotUpdateTicks looks for that text in the update log.
  if (broken) r->ValueExcluders = {io::Excluder{"nope", {}}};
  auto p = std::make_shared<io::Profile>();
  p->BaseProfileID = id;
  p->RuleSlice.push_back(r);
  p->Rules[1] = r;
  return p;
}

// Records every EmitStats call.
class RecordingMetrics final : public io::MetricsClient {
 public:
  struct Call {
    std::string op;
    size_t matches;
    std::map<std::string, std::string> tags;
  };
  void EmitStats(std::string_view op, const io::MatchList& m, std::chrono::system_clock::time_point,
                 const std::map<std::string, std::string>& tags) override {
    // Throws before anything is recorded, so a failing call leaves no entry in calls. The flag is
    // not guarded by mu: change it only while no engine call is running.
    if (fail) throw std::runtime_error("metrics down");
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({std::string(op), m.Len(), tags});
  }
  // Needs at least one recorded call, since back() on an empty vector is undefined. It returns a
  // copy, so the result stays valid when later calls make the vector grow.
  Call Last() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.back();
  }
  std::mutex mu;
  std::vector<Call> calls;
  bool fail = false;
};

EngineConf Conf(std::shared_ptr<io::Profile> p) {
  EngineConf c;
  c.Profile = std::move(p);
  c.Deidentifier = ombradeidentify::DefaultDeidentifier();
  return c;
}

// A failed build is reported without ending the test and yields nullptr, so callers assert on the
// pointer before using it. The configuration is taken by value, which lets a test change its own
// copy and build again.
std::unique_ptr<Engine> MustEngine(EngineConf c) {
  auto e = NewEngine(std::move(c));
  EXPECT_TRUE(e.ok()) << e.error().Message();
  return e.ok() ? std::move(*e) : nullptr;
}

TEST(EngineTest, LengthLimitsAndStatistics) {
  auto metrics = std::make_shared<RecordingMetrics>();
  auto c = Conf(PinProfile(1));
  c.MaxDetectionLen = 100;
  c.MetricsClient = metrics;
  auto e = MustEngine(c);
  ASSERT_NE(e, nullptr);
  // "pin=1234" is 8 bytes and the padding 92, exactly the limit of 100: the text is still
  // examined.
  const std::string at_limit = "pin=1234" + std::string(92, ' ');
  EXPECT_EQ(e->DetectAndDeidentify(at_limit, {}), "pin=****" + std::string(92, ' '));
  EXPECT_EQ(metrics->Last().tags.at("is_skipped"), "false");
  EXPECT_EQ(metrics->Last().op, "detect_and_deidentify");
  // One byte more, 101, is over the limit: the text comes back unmasked and tagged as skipped, and
  // its length still falls in the class 64_256.
  const std::string over = at_limit + " ";
  EXPECT_EQ(e->DetectAndDeidentify(over, {}), over);
  EXPECT_EQ(metrics->Last().tags.at("is_skipped"), "true");
  EXPECT_EQ(metrics->Last().tags.at("input_length_range"), "64_256");
  EXPECT_EQ(e->Detect(over, {}).Len(), 0u);
  EXPECT_EQ(metrics->Last().op, "detect");

  auto t = Conf(PinProfile(1));
  // Ten bytes are kept: "nothing to" is exactly ten, and "pin=123456789" keeps the key, the sign
  // and six digits, hence six stars before the marker.
  t.TruncationLen = 10;
  t.MetricsClient = metrics;
  auto te = MustEngine(t);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->DetectAndDeidentify("nothing to see in these bytes", {}), "nothing to[TRUNCATION]");
  EXPECT_EQ(metrics->Last().tags.at("is_truncated"), "true");
  // A value cut by the limit is masked as far as it is kept.
  EXPECT_EQ(te->DetectAndDeidentify("pin=123456789", {}), "pin=******[TRUNCATION]");
  // The in-place form adds no marker and keeps the buffer's length: the first ten bytes are masked
  // as above and the last three, "789", stay as they were.
  std::string buf = "pin=123456789";
  te->DetectAndDeidentifyBytes(&buf, {});
  EXPECT_EQ(buf, "pin=******789");
}

TEST(EngineTest, LengthClasses) {
  // A class includes its lower bound and excludes its upper one: 63 is still 0_64 while 64 opens
  // 64_256, and 65536 is the first length of the open-ended class.
  const std::vector<std::pair<size_t, std::string>> cases = {
      {0, "0_64"},         {63, "0_64"},          {64, "64_256"},         {255, "64_256"},      {1023, "256_1024"},
      {4095, "1024_4096"}, {16383, "4096_16384"}, {65535, "16384_65536"}, {65536, "65536_INF"},
  };
  for (const auto& [len, want] : cases) EXPECT_EQ(LengthClass(len), want) << len;
}

TEST(EngineTest, DetectKVsMatchAndInner) {
  auto e = MustEngine(Conf(PinProfile(1)));
  ASSERT_NE(e, nullptr);
  // The joined text is "a=pin;pin=77;c=x pin=5 y;": the value of "b" is
  // found whole in the key/value join, the one of "c" inside its value.
  const std::vector<io::KV> kvs = {{"1", "a", "pin"}, {"2", "pin", "77"}, {"3", "c", "x pin=5 y"}};
  // The result is keyed by the first field of each KV, and a pair without a finding has an entry
  // too, so three pairs give three entries.
  auto got = e->DetectKVs(kvs, {});
  ASSERT_EQ(got.size(), 3u);
  // In the joined text this "pin" is followed by ";" and not "=", so the rule finds no value
  // behind it.
  EXPECT_EQ(got["1"].Match, nullptr);
  EXPECT_TRUE(got["1"].Inner.empty());
  ASSERT_NE(got["2"].Match, nullptr);
  // Offsets count from the start of the pair's own value, not of the joined text: "77" is [0, 2).
  EXPECT_EQ(got["2"].Match->ByteStart, 0);
  EXPECT_EQ(got["2"].Match->ByteEnd, 2);
  EXPECT_EQ(got["3"].Match, nullptr);
  ASSERT_EQ(got["3"].Inner.size(), 1u);
  // In "x pin=5 y" the digit stands behind "x ", "pin" and "=", 2 + 3 + 1 = 6 bytes, so its span
  // is [6, 7).
  EXPECT_EQ(got["3"].Inner[0]->ByteStart, 6);
  EXPECT_EQ(got["3"].Inner[0]->ByteEnd, 7);
  EXPECT_EQ(got["3"].KV.Value, "x pin=5 y");
}

class ThrowingDeidentifier final : public ombradeidentify::Deidentifier {
 public:
  std::string Deidentify(std::string_view, std::string_view, const std::vector<io::CallOption>&) const override {
    throw std::runtime_error("masker broke");
  }
  std::string Recover(std::string_view v, std::string_view, const std::vector<io::CallOption>&) const override {
    return std::string(v);
  }
};

// A failure inside a call never reaches the caller and never hands back
// what it was asked to hide; it is counted and logged once with its stack.
TEST(EngineTest, FailuresAreCaughtAndHide) {
  auto metrics = std::make_shared<RecordingMetrics>();
  auto c = Conf(PinProfile(1));
  c.MetricsClient = metrics;
  auto e = MustEngine(c);
  ASSERT_NE(e, nullptr);
  // Throws when the option is applied to a call's context, which makes the call fail before there
  // are any matches to mask; the expected result is therefore one star for each of the 11 bytes.
  const io::CallOption broken_option = [](io::CallCtx&) { throw std::runtime_error("bad option"); };
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;
    std::string log;
  };
  auto td = Conf(PinProfile(1));
  td.Deidentifier = std::make_shared<ThrowingDeidentifier>();
  auto throwing = MustEngine(td);
  ASSERT_NE(throwing, nullptr);
  const std::vector<Case> cases = {
      {"detection fails: the whole text is masked",
       [&] { return e->DetectAndDeidentify("pin=8642 ok", {broken_option}); }, "***********",
       "Engine.DetectAndDeidentify() recovered from panic.\nerror: bad option\nstacktrace: "},
      {"masking fails: the span is masked wholly", [&] { return throwing->DetectAndDeidentify("pin=8642 ok", {}); },
       "pin=**** ok", "Engine.Deidentify() recovered from panic.\nerror: masker broke\nstacktrace: "},
      {"statistics fail: no matches",
       [&] {
         // The failure is switched on for this one call and off again before returning. The match
         // in "pin=8642" is given up with it: the caller gets an empty list.
         metrics->fail = true;
         const auto n = e->Detect("pin=8642", {}).Len();
         metrics->fail = false;
         return std::to_string(n);
       },
       "0", "Engine.Detect() recovered from panic.\nerror: metrics down\nstacktrace: "},
  };
  for (const auto& c : cases) {
    // Each case uses one of the two engines; summing both counters lets one check serve all of
    // them and also shows that the other engine counted nothing.
    const int64_t before = e->Failures() + throwing->Failures();
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.run(), c.want) << c.name;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e->Failures() + throwing->Failures(), before + 1) << c.name;
    const size_t at = log.find(c.log);
    EXPECT_NE(at, std::string::npos) << c.name << ": " << log;
    // The expected text itself contains "recovered from panic", so the search starts behind it; a
    // further hit would be a second report of the same failure.
    EXPECT_EQ(log.find("recovered from panic", at + c.log.size()), std::string::npos) << c.name << ": logged twice";
    EXPECT_EQ(log.find("8642"), std::string::npos) << c.name << ": the value was logged";
  }
}

// Fails on values that begin with "8"; writes "x" over any other.
class FlakyDeidentifier final : public ombradeidentify::Deidentifier {
 public:
  std::string Deidentify(std::string_view v, std::string_view, const std::vector<io::CallOption>&) const override {
    // Whether masking fails depends only on the value's first byte, so a test can place failures
    // anywhere in a text.
    if (v.starts_with("8")) throw std::runtime_error("masker broke");
    return std::string(v.size(), 'x');
  }
  std::string Recover(std::string_view v, std::string_view, const std::vector<io::CallOption>&) const override {
    return std::string(v);
  }
};

// A value whose masking fails is masked wholly, and the values behind it
// are masked still: first, between and last.
TEST(EngineTest, AFailingValueLeavesTheOthersMasked) {
  auto c = Conf(PinProfile(1));
  c.Deidentifier = std::make_shared<FlakyDeidentifier>();
  auto e = MustEngine(c);
  ASSERT_NE(e, nullptr);
  testing::internal::CaptureStderr();
  // 8642, 80 and 8 fail and get stars of their own length; 1357 and 24 succeed and get "x".
  // Failures are counted per value, not per call, hence the 3 below.
  EXPECT_EQ(e->DetectAndDeidentify("pin=8642 pin=1357 pin=80 pin=24 pin=8", {}),
            "pin=**** pin=xxxx pin=** pin=xx pin=*");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(e->Failures(), 3);
  EXPECT_EQ(log.find("8642"), std::string::npos) << log;
}

// Waits, in real time, until `done` holds; false after ten seconds.
bool WaitFor(const std::function<bool()>& done) {
  // Uses the steady clock and not the fake one, which moves only when a test advances it and so
  // could never end this wait.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(EngineTest, HotUpdateConfiguration) {
  kit::FakeClock clock;
  auto c = Conf(PinProfile(1));
  c.Clock = &clock;
  // Below 60 seconds hot update stays off without an error, so the missing fetcher does not matter
  // here; at 60 the same configuration is refused for lacking one.
  c.HotUpdateDuration = seconds(59);
  auto short_period = MustEngine(c);
  ASSERT_NE(short_period, nullptr);
  EXPECT_EQ(clock.PendingTimers(), 0u);  // no task, no ticker
  c.HotUpdateDuration = seconds(60);
  auto no_fetcher = NewEngine(c);
  ASSERT_FALSE(no_fetcher.ok());
  EXPECT_EQ(no_fetcher.error().Message(),
            "EngineConf.HotUpdateDuration is 1m0s but conf.HotUpdateProfileFetcher is nil");
  EXPECT_EQ(NewEngine(Conf(nullptr)).error().Message(), "EngineConf.Profile should not be nil");
  auto no_masker = Conf(PinProfile(1));
  no_masker.Deidentifier = nullptr;
  EXPECT_EQ(NewEngine(no_masker).error().Message(), "EngineConf.Deidentifier should not be nil");
}

// Ticks on the fake clock: an equal id is not taken, a larger one is, one
// that fails to compile leaves the old detector; the log keeps the last two.
TEST(EngineTest, HotUpdateTicks) {
  kit::FakeClock clock;
  const std::vector<std::shared_ptr<io::Profile>> script = {PinProfile(1), PinProfile(2), PinProfile(3, true),
                                                            PinProfile(4)};
  // Atomic because the fetcher counts while the test thread polls. The clock, the script and this
  // counter are declared before the engine, so they are destroyed after it.
  std::atomic<size_t> fetched{0};
  auto c = Conf(PinProfile(1));
  c.Clock = &clock;
  c.HotUpdateDuration = seconds(60);
  c.ProfileUpdateLogsCap = 2;
  c.HotUpdateProfileFetcher = [&]() -> kit::Result<std::shared_ptr<const io::Profile>> {
    // The remainder keeps the index in range: a fifth fetch would start over at id 1.
    return std::shared_ptr<const io::Profile>(script[fetched.fetch_add(1) % script.size()]);
  };
  auto e = MustEngine(c);
  ASSERT_NE(e, nullptr);
  const auto first = e->detector();
  auto tick = [&](size_t n) {
    // The timer must be pending before the clock moves; advancing earlier would pass the time
    // before the engine had begun to wait for it.
    ASSERT_TRUE(clock.AwaitPending(1, seconds(10)));
    clock.Advance(seconds(60));
    // Shows only that the profile was fetched, not that it was compiled or swapped in; last_log_is
    // waits for that.
    ASSERT_TRUE(WaitFor([&] { return fetched.load() >= n; }));
  };
  auto last_log_is = [&](int64_t id, bool ok) {
    return WaitFor([&] {
      auto logs = e->ProfileUpdateLogs();
      return !logs.empty() && logs.back().ProfileID == id && logs.back().IsSuccess == ok;
    });
  };
  tick(1);  // id 1: equal, not taken
  tick(2);  // id 2: taken
  ASSERT_TRUE(last_log_is(2, true));
  EXPECT_NE(e->detector(), first);
  const auto second = e->detector();
  EXPECT_EQ(second->profile()->BaseProfileID, 2);
  tick(3);  // id 3: fails to compile
  ASSERT_TRUE(last_log_is(3, false));
  // Same pointer as before: the failed profile replaced nothing, and detection goes on with id 2.
  EXPECT_EQ(e->detector(), second);
  tick(4);  // id 4: taken
  ASSERT_TRUE(last_log_is(4, true));
  const auto logs = e->ProfileUpdateLogs();
  // Ids 2, 3 and 4 were logged in turn; with a capacity of two the oldest, 2, was dropped, and the
  // rest stand oldest first.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].ProfileID, 3);
  EXPECT_FALSE(logs[0].IsSuccess);
  EXPECT_NE(logs[0].ErrorMessage.find("excluder (mode=nope) does not exist"), std::string::npos);
  EXPECT_EQ(logs[0].CompileFailedRules, nullptr);
  EXPECT_TRUE(logs[1].IsSuccess);
  e->Close();
  // Closing a second time must be harmless.
  e->Close();
}

// Detections from 16 threads while hot updates swap the detector: every
// call gives the one-thread result.
TEST(EngineTest, DetectionsDuringSwaps) {
  kit::FakeClock clock;
  // Starts above the initial id 1 and grows with each fetch, so every fetched profile is newer
  // than the one in use and is taken.
  std::atomic<int64_t> next_id{2};
  auto c = Conf(PinProfile(1));
  c.Clock = &clock;
  c.HotUpdateDuration = seconds(60);
  c.ProfileUpdateLogsCap = 1;
  c.HotUpdateProfileFetcher = [&]() -> kit::Result<std::shared_ptr<const io::Profile>> {
    return std::shared_ptr<const io::Profile>(PinProfile(next_id.fetch_add(1)));
  };
  auto e = MustEngine(c);
  ASSERT_NE(e, nullptr);
  // One text with two values, one without the key and one with the key but no digits. All profiles
  // carry the same rule, so the expected results hold whichever detector a call meets.
  const std::vector<std::pair<std::string, std::string>> probes = {
      {"pin=1234 and pin=99", "pin=**** and pin=**"}, {"nothing here", "nothing here"}, {"pin=x", "pin=x"}};
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int64_t> calls{0};
  std::vector<kit::Task> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(kit::Go("engine_test", [&] {
      while (!stop.load()) {
        for (const auto& [in, want] : probes) {
          if (e->DetectAndDeidentify(in, {}) != want) wrong.fetch_add(1);
          calls.fetch_add(1);
        }
      }
    }));
  }
  for (int64_t id = 2; id <= 4; ++id) {
    ASSERT_TRUE(clock.AwaitPending(1, seconds(10)));
    clock.Advance(seconds(60));
    // Waits for this id's log entry before the next tick, so the swaps happen one after the other
    // and none is skipped.
    ASSERT_TRUE(WaitFor([&] {
      auto logs = e->ProfileUpdateLogs();
      return !logs.empty() && logs.back().ProfileID == id;
    }));
  }
  const int64_t seen = calls.load();
  // 16 threads times 3 probes is 48 calls: more than a full round's worth must finish after the
  // last swap before the threads are stopped.
  ASSERT_TRUE(WaitFor([&] { return calls.load() > seen + 48; }));
  stop = true;
  // The tasks refer to the engine and the counters by reference, so they are joined before the
  // totals are read and before those locals go out of scope.
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(e->detector()->profile()->BaseProfileID, 4);
}

}  // namespace
}  // namespace ombra
