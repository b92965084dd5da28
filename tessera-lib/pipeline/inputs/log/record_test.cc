/*
 * Checks the records a RecordBuilder makes from single lines: field order, when the text stays
 * lent, the container stream key, failed and dropped lines, the settled time and the capacity
 * estimate. The fixture holds the rule, the chain, the metrics and the captured alarms. A test
 * changes these first, then calls Builder(), then feeds lines through Process() or ProcessLog().
 * FuncProcessor puts a lambda into the rule's chain, to play a parser that succeeds, fails or
 * drops. Results are read back from the record, the file metrics shared with the builder, and the
 * alarms.
 */
#include "pipeline/inputs/log/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "basis/metric/metric_list.h"
#include "pipeline/inputs/log/log_test_util.h"

namespace loginput {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A processor that runs a function on the event.
class FuncProcessor final : public processors::Processor {
 public:
  explicit FuncProcessor(std::function<processors::RunResult(message::Event*)> fn) : fn_(std::move(fn)) {}
  processors::RunResult Run(message::Event* e) override { return fn_(e); }
  std::string String() const override { return "func"; }

 private:
  std::function<processors::RunResult(message::Event*)> fn_;
};

// Returns a list of pairs and not a map, so that the order of the fields and repeated keys stay
// visible to the matchers.
std::vector<std::pair<std::string, std::string>> Fields(const message::PbLogWrapper& w) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const proto::LogContent& c : w.PbLog()->Contents) out.emplace_back(c.Key, c.Text());
  return out;
}

// Drops what is finer than a millisecond, the unit in which the tests compare a record's Time.
int64_t Ms(kit::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

class RecordTest : public ::testing::Test {
 protected:
  // The text, a, b and the path field app are the four fields that precede what a chain adds;
  // several tests count on that number. The offset and version keys are only names here: their
  // fields appear once a test also sets the enabling switches.
  RecordTest() {
    rule_.HandledFields = {{"a", "1"}, {"b", "2"}};
    rule_.HandledLogStartOffsetKey = "__file_offset_start__";
    rule_.HandledLogEndOffsetKey = "__file_offset_end__";
    rule_.HandledLogFileVersionKey = "logfileversion";
  }

  // Makes a builder from the fixture's present state, so settings and processors must be in place
  // before the call. The builder borrows config_, chain_ and autodiscover_, and the next call
  // replaces config_, on which an earlier builder still depends: use one builder at a time.
  std::unique_ptr<RecordBuilder> Builder() {
    config_ = std::make_shared<model::PipelineConfig>(rule_);
    RecordOptions o;
    o.Config = config_.get();
    o.PathFields = {{"app", "web"}};
    o.FileMetrics = metrics_;
    // An empty chain is passed as null, the form RecordOptions gives to a rule without one; a
    // pointer to an empty chain would not test the "no chain" case.
    o.ConsoleProcessors = chain_.ProcessorList.empty() ? nullptr : &chain_;
    // Passes the event on unchanged, yet its mere presence counts as a global chain and makes the
    // record own its text.
    if (global_chain_) o.GlobalProcessors = [](message::Event* e) { return processors::RunResult{e, {}}; };
    o.GlobalProcessorsNum = 0;
    o.Hostname = "host-1";
    o.JoinedLabel = "blue green";
    o.Autodiscover = &autodiscover_;
    o.Logger = logp::AlarmLogger(
        log_.logger, [this](std::string_view code, std::string_view m) { alarms_.emplace_back(code, m); },
        [] { return true; });
    return std::make_unique<RecordBuilder>(std::move(o));
  }
  void AddProcessor(std::function<processors::RunResult(message::Event*)> fn) {
    chain_.AddProcessor(std::make_unique<FuncProcessor>(std::move(fn)));
  }
  // Reports 10 bytes read whatever the line's real length, so with the default end offset of 110
  // the message starts at 100.
  std::shared_ptr<message::PbLogWrapper> Process(RecordBuilder& b, std::string line, int64_t end_offset = 110,
                                                 std::string_view stream = "") {
    file::State st;
    st.Offset = end_offset;
    st.LogFileVersionTimeMs = 1700000000123;
    return b.ProcessLog(read_time_, std::move(line), 10, stream, st);
  }

  model::Config rule_;
  std::shared_ptr<model::PipelineConfig> config_;
  processors::Processors chain_;
  bool global_chain_ = true;
  common::Autodiscover autodiscover_;
  // The builder holds its own reference, so replacing this pointer gives fresh counters to the
  // next builder only.
  std::shared_ptr<metric::FileMetrics> metrics_ = std::make_shared<metric::FileMetrics>();
  kit::WallTime read_time_ = testing::kWallStart - std::chrono::seconds(1);
  testing::CapturedLog log_;
  std::vector<std::pair<std::string, std::string>> alarms_;
};

TEST_F(RecordTest, FieldOrderAndAdditionalKeys) {
  rule_.UserDefineRule.EnableRawLog = true;
  rule_.UserDefineRule.RawLogKey = "raw";
  rule_.UserDefineRule.EnableHostname = true;
  rule_.UserDefineRule.HostnameKey = "host";
  rule_.UserDefineRule.EnableHostGroupLabel = true;
  rule_.UserDefineRule.HostGroupLabelKey = "labels";
  rule_.HandledEnableLogFileVersion = true;
  rule_.HandledEnableLogOffset = true;
  // The added field must land behind the fixed and path fields and ahead of the additional keys,
  // which shows when the rule's chain runs.
  AddProcessor([](message::Event* e) {
    e->PbLogWrapper->PbLog()->Contents.push_back({"parsed", "yes"});
    return processors::RunResult{e, {}};
  });
  auto b = Builder();
  auto w = Process(*b, "hello 123", 110, "stdout");
  ASSERT_TRUE(w);
  EXPECT_THAT(Fields(*w),
              ElementsAre(Pair("__content__", "hello 123"), Pair("a", "1"), Pair("b", "2"), Pair("app", "web"),
                          Pair("parsed", "yes"), Pair("__container_source__", "stdout"), Pair("raw", "hello 123"),
                          Pair("host", "host-1"), Pair("labels", "blue green"), Pair("logfileversion", "1700000000123"),
                          // A 10-byte line that ends at 110 began at 100.
                          Pair("__file_offset_start__", "100"), Pair("__file_offset_end__", "110")));
  EXPECT_EQ(w->PbLog()->Time, Ms(read_time_));
  // No processor reported a parsed time, so the record carries the read time and no nanoseconds.
  EXPECT_FALSE(w->PbLog()->OptionalTimeNs);
  // The stored size has to cover the additional keys too, though they are appended last.
  EXPECT_EQ(w->Size, w->PbLog()->Size());
  EXPECT_EQ(metrics_->ParseSuccessCount.load(), 1);
  // Counts the 9 characters of "hello 123", not the 10 bytes reported as read.
  EXPECT_EQ(metrics_->TotalSize.load(), 9);
}

// A line lent by the reader stays lent only in a record nothing else
// reads or changes; otherwise the record owns a copy, which a later write
// to the reader's memory leaves alone.
TEST_F(RecordTest, LentLinesStayLentOnlyWhereNothingChangesThem) {
  struct Case {
    const char* name;
    bool console_chain, global_chain, raw_log;
    bool want_lent;
  };
  const Case cases[] = {
      {"no chain", false, false, false, true},
      {"rule chain", true, false, false, false},
      {"global chain", false, true, false, false},
      {"raw copy", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The chain belongs to the fixture and would otherwise carry the previous case's processor
    // into this one.
    chain_.ProcessorList.clear();
    if (c.console_chain) AddProcessor([](message::Event* e) { return processors::RunResult{e, {}}; });
    global_chain_ = c.global_chain;
    rule_.UserDefineRule.EnableRawLog = c.raw_log;
    rule_.UserDefineRule.RawLogKey = "raw";
    auto b = Builder();
    EXPECT_EQ(b->TakesLentText(), c.want_lent);
    // The 15 characters of the line fit in these 16 bytes; the LentText below shares the ownership
    // of the block.
    std::shared_ptr<char[]> memory(new char[16]);
    const std::string line = "GET /index.html";
    std::copy(line.begin(), line.end(), memory.get());
    file::State st;
    st.Offset = 110;
    auto w = b->ProcessLog(read_time_, proto::LentText(memory, memory.get(), line.size()), 16, "", st);
    ASSERT_TRUE(w);
    EXPECT_EQ(static_cast<bool>(w->PbLog()->Contents[0].Lent), c.want_lent);
    // Overwrites the reader's memory, which an owned copy must not notice. A lent record is left
    // out, since its text is this very memory and would change.
    if (!c.want_lent) std::fill(memory.get(), memory.get() + 16, 'x');
    EXPECT_THAT(Fields(*w).front(), Pair("__content__", line));
    EXPECT_EQ(w->Size, w->PbLog()->Size());
    EXPECT_EQ(metrics_->TotalSize.load(), static_cast<int64_t>(line.size()));
    // Gives the next case counters that start at zero; the present builder keeps counting in the
    // old ones.
    metrics_ = std::make_shared<metric::FileMetrics>();
    // An empty lent line yields nothing, as an empty copied one.
    EXPECT_FALSE(b->ProcessLog(read_time_, proto::LentText(memory, memory.get(), 0), 1, "", st));
  }
}

TEST_F(RecordTest, ContainerStreamKeyRenamedOrDropped) {
  struct Case {
    const char* name;
    // Empty means no renaming: the default key is used.
    std::string rename;
    bool drop_global, drop_rule;
    std::vector<std::pair<std::string, std::string>> want_tail;
  };
  const Case cases[] = {
      {"plain", "", false, false, {{"__container_source__", "stderr"}}},
      {"renamed", "stream", false, false, {{"stream", "stderr"}}},
      {"dropped by setting", "", true, false, {}},
      {"dropped by rule", "", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    autodiscover_.Rename.ContainerSource = c.rename;
    // Clears the drop set by an earlier case, which would otherwise hide the key in the cases
    // after it.
    autodiscover_.Drop.reset();
    if (c.drop_global) autodiscover_.Drop = common::Drop{.ContainerSource = true};
    rule_.ContainerRule.KubernetesRule.DropFixMeta.clear();
    if (c.drop_rule) rule_.ContainerRule.KubernetesRule.DropFixMeta["__container_source__"] = true;
    auto b = Builder();
    auto w = Process(*b, "x", 110, "stderr");
    ASSERT_TRUE(w);
    auto f = Fields(*w);
    // Skips __content__, a, b and app. Another fixed or path field in the fixture would shift this
    // start.
    std::vector<std::pair<std::string, std::string>> tail(f.begin() + 4, f.end());
    EXPECT_EQ(tail, c.want_tail);
  }
}

// A failure and a drop are told apart by the result: an error counts as a parse failure, a null
// event without error as filtered. Only a failure with the unmatched upload switched on still
// yields a record.
TEST_F(RecordTest, OutcomesOfTheRulesChain) {
  struct Case {
    const char* name;
    bool fail, drop;
    bool unmatched_upload;
    bool want_record;
    int64_t parse_fail, filtered;
  };
  const Case cases[] = {
      {"fails", true, false, false, false, 1, 0},
      {"fails with unmatched upload", true, false, true, true, 1, 0},
      {"drops", false, true, false, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain_.ProcessorList.clear();
    metrics_ = std::make_shared<metric::FileMetrics>();
    rule_.ExtractRule.UnMatchUpLoadSwitch = c.unmatched_upload;
    rule_.ExtractRule.UnMatchLogKey = c.unmatched_upload ? "raw" : "";
    // Captures the case by reference; the cases array lives until the test ends, so the last
    // processor can still refer to it when the empty line is tried after the loop.
    AddProcessor([&c](message::Event* e) -> processors::RunResult {
      e->LogTimestamp = 5;  // a parsed time the failure must not keep
      // Wrecks the record before failing, so the expected fields below can only come from a
      // rebuild: the whole line under "raw", then the fixed and path fields, with no trace of "k".
      e->PbLogWrapper->PbLog()->Contents.clear();
      e->PbLogWrapper->PbLog()->Contents.push_back({"k", "v"});
      if (c.fail) return {e, kit::Error::New("no match")};
      return {nullptr, {}};
    });
    auto b = Builder();
    auto w = Process(*b, "the whole line");
    EXPECT_EQ(w != nullptr, c.want_record);
    EXPECT_EQ(metrics_->ParseFailCount.load(), c.parse_fail);
    EXPECT_EQ(metrics_->FilterCount.load(), c.filtered);
    EXPECT_EQ(metrics_->TotalCount.load(), 1);
    if (w) {
      EXPECT_THAT(Fields(*w),
                  ElementsAre(Pair("raw", "the whole line"), Pair("a", "1"), Pair("b", "2"), Pair("app", "web")));
      EXPECT_EQ(w->PbLog()->Time, Ms(read_time_));
    }
  }
  // An empty line yields nothing and counts nothing.
  auto b = Builder();
  // This builder shares the last case's metrics, whose total is already 1; a total still at 1
  // shows that the empty line was not counted.
  EXPECT_FALSE(Process(*b, ""));
  EXPECT_EQ(metrics_->TotalCount.load(), 1);
}

TEST_F(RecordTest, TimeIsSettled) {
  const int64_t read_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(read_time_.time_since_epoch()).count();
  // Just under two hours old, which must already exceed the default threshold; the odd nanoseconds
  // check that Time is cut to whole milliseconds.
  const int64_t two_hours_ago = read_ns - int64_t{7200} * 1000000000 + 123456789;
  struct Case {
    const char* name;
    std::string outcome;
    bool nano;
    int64_t parsed;
    int64_t want_time_ms;
    // Set only when parsing succeeded with nanoseconds enabled. An offset of 1234567 ns is 1 ms,
    // which goes into Time, and 234567 ns, which is expected here.
    std::optional<uint32_t> want_ns;
    // Part of the alarm's message, or null when no alarm may be raised.
    const char* want_alarm;
  };
  const Case cases[] = {
      {"parse failed", "fail", true, 42, read_ns / 1000000, std::nullopt, nullptr},
      {"parsed with nanoseconds", "success", true, read_ns + 1234567, (read_ns + 1234567) / 1000000, 234567u, nullptr},
      {"parsed without nanoseconds", "success", false, read_ns + 1234567, (read_ns + 1234567) / 1000000, std::nullopt,
       nullptr},
      {"outdated", "success", false, two_hours_ago, two_hours_ago / 1000000, std::nullopt, "outdated, log is: line"},
      // The line was read just now: its read time stands for now.
      {"negative", "success", false, -5, read_ns / 1000000, std::nullopt,
       "log timestamp: -5 less than 0, log is: line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain_.ProcessorList.clear();
    alarms_.clear();
    AddProcessor([&c](message::Event* e) {
      e->Strptime = c.outcome;
      e->StrptimeEnableNanoSecond = c.nano;
      e->LogTimestamp = c.parsed;
      return processors::RunResult{e, {}};
    });
    // The counter is global and keeps its value between cases and tests, so only its growth is
    // compared.
    const int64_t negative = metric::LogTimestampLessThanZero.Load();
    auto b = Builder();
    auto w = Process(*b, "line");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->PbLog()->Time, c.want_time_ms);
    EXPECT_EQ(w->PbLog()->OptionalTimeNs ? std::optional<uint32_t>(w->PbLog()->OptionalTimeNs->TimeNs) : std::nullopt,
              c.want_ns);
    if (c.want_alarm) {
      // Exactly one: a negative time must not raise a second alarm for being outdated as well.
      ASSERT_EQ(alarms_.size(), 1u);
      EXPECT_EQ(alarms_[0].first, "OUTDATED_LOG_ALARM");
      EXPECT_THAT(alarms_[0].second, ::testing::HasSubstr(c.want_alarm));
    } else {
      EXPECT_TRUE(alarms_.empty());
    }
    EXPECT_EQ(metric::LogTimestampLessThanZero.Load() - negative, c.parsed < 0 ? 1 : 0);
  }
}

TEST_F(RecordTest, ExpectedCapacityFollowsTheLastRecordInStepsOfFive) {
  int add = 0;
  // Reads add afresh at each record, so one builder can be given records of different lengths.
  AddProcessor([&add](message::Event* e) {
    for (int i = 0; i < add; ++i) e->PbLogWrapper->PbLog()->Contents.push_back({"k", "v"});
    return processors::RunResult{e, {}};
  });
  auto b = Builder();
  // Before any record: 2 fixed + 1 path field + 2.
  EXPECT_EQ(b->ExpectedCapacity(), 5);
  // "__content__", a, b, app make 4; the processor adds the rest.
  for (auto [extra, want] : {std::pair{3, 10}, std::pair{6, 10}, std::pair{7, 15}, std::pair{0, 5}}) {
    // The counts run 4+3=7, raised to 10; 4+6=10, already a multiple and kept; 4+7=11, raised to
    // 15; and 4+0=4, raised to 5. The last step shows that the capacity also shrinks, following
    // the last record and not the largest.
    add = extra;
    ASSERT_TRUE(Process(*b, "x"));
    EXPECT_EQ(b->ExpectedCapacity(), want) << 4 + extra << " fields";
  }
}

}  // namespace
}  // namespace loginput
