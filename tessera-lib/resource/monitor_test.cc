/*
 * Drives the monitor with a scripted process: a test edits the shared Samples, the FakeStats that
 * open_process hands out reads them back, and the test then checks the global metrics, the
 * in-memory log, the alarm status and the files in a temporary directory. Most tests call
 * DoMonitor directly, so each sample happens on the test's own thread; the last two start the real
 * task and move a FakeClock. Metrics and the log trigger value are process-wide, so the fixture
 * resets them around each test. Samples must be set before the DoMonitor call or clock step that
 * should see them.
 */
#include "resource/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basis/metric/metric_list.h"
#include "kit/tasks.h"
#include "monitor/metric/account_status.h"
#include "testsupport/temp_dir.h"

namespace resource {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr int64_t kMiB = 1048576;
constexpr int64_t kGiB = 1073741824;

// Has no deadline: a condition that never comes true hangs the test instead of failing it. It is
// needed because moving the fake clock only makes the monitor task's sample due; the sample itself
// runs on that other task.
template <class Pred>
void WaitUntil(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// The samples a test gives the monitor. An unset value fails its statistic.
struct Samples {
  // Taken by Set on the test's side and by the fallible statistics on the monitor's side.
  std::mutex mu;
  // The defaults lie below both limits (10 against 90 % of one processor, 100 MiB against 90 % of
  // 1024 MiB), so a test that changes nothing gets samples that are not exceeded.
  std::optional<double> cpu = 10;
  std::optional<int64_t> rss = 100 * kMiB;
  std::optional<procfs::IOCounters> io = procfs::IOCounters{};
  std::optional<int64_t> fds = 10;
  int64_t tasks = 3;
  // Counted on entry, so failed calls and calls still waiting at the gate are included.
  int cpu_calls = 0;
  // When set, CpuPercent waits for a value on it (a sample in progress).
  kit::Chan<kit::Unit> gate;
};

class FakeStats final : public procfs::ProcessStats {
 public:
  explicit FakeStats(std::shared_ptr<Samples> s) : s_(std::move(s)) {}
  kit::Result<double> CpuPercent() override {
    // The handle is copied under the lock but waited on outside it; a wait with mu held would
    // block every Set until the gate opened. The lock is then taken again, so the value returned
    // is the one in force after the wait. Without a gate the wait is skipped.
    kit::Chan<kit::Unit> gate;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      ++s_->cpu_calls;
      gate = s_->gate;
    }
    if (gate) gate.Recv();
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->cpu) return kit::Error::New("no cpu");
    return *s_->cpu;
  }
  kit::Result<int64_t> ResidentBytes() override { return Get(s_->rss, "no rss"); }
  kit::Result<procfs::IOCounters> IO() override { return Get(s_->io, "no io"); }
  kit::Result<int64_t> NumHandles() override { return Get(s_->fds, "no fds"); }
  int64_t TaskCount() override { return s_->tasks; }

 private:
  // The caller passes only a reference to the field; the optional is first looked at once the lock
  // is held.
  template <class T>
  kit::Result<T> Get(const std::optional<T>& value, const char* missing) {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!value) return kit::Error::New(missing);
    return *value;
  }

  std::shared_ptr<Samples> s_;
};

// What the fixture zeroes before and after each test. The last three are the network counters the
// monitor reads; the others it writes. A metric checked by a new test belongs here too, or its
// value leaks into the next test. The two configured limits are absent because SetUp stores them
// itself.
const std::vector<metric::AgentMetric>& MonitorMetrics() {
  static const std::vector<metric::AgentMetric> all = {
      metric::TesseraCpu,
      metric::TesseraCpuLoad,
      metric::TesseraMem,
      metric::TesseraMemLoad,
      metric::TesseraProcessMemUsed,
      metric::TesseraDiskIops,
      metric::TesseraDiskReadBytes,
      metric::TesseraDiskWriteBytes,
      metric::TesseraNetIops,
      metric::TesseraNetReadBytes,
      metric::TesseraNetWriteBytes,
      metric::TesseraOpenFds,
      metric::TesseraCurrGoroutine,
      metric::QuotasizeLessThanFlushsize,
      metric::TesseraResourceExceed,
      metric::NetIoCount,
      metric::NetReadBytes,
      metric::NetWriteBytes,
  };
  return all;
}

// Holds everything the options refer to: the clock, the samples, the alarm status and the list of
// fatal messages. The callbacks capture this fixture, so the monitor must go first; monitor_ is
// declared last for that order and TearDown also drops it explicitly.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    logp::Config cfg = logp::DefaultConfig();
    cfg.Files.Path = dir_.string();
    cfg.Files.Name = "monitor-test";
    cfg.Level = logp::CriticalLevel;
    // A kit::Error is true when it carries an error, so this demands success.
    ASSERT_FALSE(
        logp::ConfigureWithOutputs(cfg, {logp::NewOutputCore(sink_, logp::RecordLevel::kDebug)}, osenv::Default()));
    for (const auto& m : MonitorMetrics()) m.Store(0);
    // The limits of the defaults: one processor, 1 GiB.
    metric::TesseraConfigCpu.Store(100);
    // In MiB, as the CPU limit is in percent of one processor. Both have to agree with max_procs
    // and max_mem in Options.
    metric::TesseraConfigMem.Store(1024);
  }
  void TearDown() override {
    // Undoes WriteEveryErrorLine, whose setting would otherwise reach later tests.
    logp::MonitorTriggerValue.store(100);
    // Destroying the monitor stops its task, so no late sample can write a metric after the loop
    // below has cleared it.
    monitor_.reset();
    for (const auto& m : MonitorMetrics()) m.Store(0);
  }

  // Starts from the default settings, and the tests count on three of them: a period of 30 s, a
  // threshold of 6 exceeded samples and no restart.
  MonitorOptions Options() {
    MonitorOptions o;
    o.env = &osenv::Default();
    o.data_path = (dir_ / "data").string();
    fs::create_directories(o.data_path);
    o.pid = 4242;
    o.config = common::NewDefaultConfig().Monitor;
    o.max_procs = 1;
    o.max_mem = kGiB;
    // Equal to the flush size, which does not count as below it.
    o.quota_mem_size = 512 * 1024;
    o.flush_size = 512 * 1024;
    o.clock = &clock_;
    // Records the message and returns, where the real stop would not; that return is what lets
    // DoMonitor answer false. It may run on the monitor task, hence the lock.
    o.fatal = [this](std::string_view msg) {
      std::lock_guard<std::mutex> lock(mu_);
      fatal_.emplace_back(msg);
    };
    // Every monitor gets its own FakeStats, but all of them read the same samples_.
    o.open_process = [this](int64_t, osenv::Env&, kit::Clock&) -> kit::Result<std::unique_ptr<procfs::ProcessStats>> {
      return std::unique_ptr<procfs::ProcessStats>(new FakeStats(samples_));
    };
    o.alarm_context = std::make_shared<model::RuleContext>(model::RuleContext{"", "", status_});
    o.heap_profile = [] { return kit::Result<std::string>(std::string("<malloc/>")); };
    o.task_dump = [] { return std::string("1 tasks\n"); };
    return o;
  }
  // Replaces the fixture's monitor, so a reference from an earlier call is dead afterwards.
  Monitor& Make(MonitorOptions o) {
    auto m = NewMonitor(std::move(o));
    EXPECT_TRUE(m) << m.error().Message();
    monitor_ = std::move(*m);
    return *monitor_;
  }
  std::vector<std::string> Fatals() {
    std::lock_guard<std::mutex> lock(mu_);
    return fatal_;
  }
  // Monitors made after this write every error line.
  void WriteEveryErrorLine() { logp::MonitorTriggerValue.store(1); }
  // The count adds up over the whole test and is not cleared by reading it. It is 0 as long as no
  // alarm was raised.
  int64_t Alarms() {
    metric::AlarmBuffer b = status_->Alarm().Snapshot();
    auto it = b.find("RESOURCE_EXCEED_ALARM");
    if (it == b.end() || it->second.empty()) return 0;
    return it->second.begin()->second.AlarmCount;
  }
  bool HasProfiles() const {
    return fs::exists(dir_ / "data" / "heap.pprof") && fs::exists(dir_ / "data" / "tasks.pprof");
  }
  // Runs `f` with the samples locked, so `f` must not call Set or lock mu itself.
  void Set(std::function<void(Samples&)> f) {
    std::lock_guard<std::mutex> lock(samples_->mu);
    f(*samples_);
  }
  // Leaves the task count alone, as that statistic has no way to fail.
  void FailEveryStatistic() {
    Set([](Samples& s) {
      s.cpu.reset();
      s.rss.reset();
      s.io.reset();
      s.fds.reset();
    });
  }

  testsupport::TempDir tmp_{"monitor-test"};
  fs::path dir_;
  std::shared_ptr<logp::MemorySink> sink_ = std::make_shared<logp::MemorySink>();
  kit::FakeClock clock_;
  std::shared_ptr<Samples> samples_ = std::make_shared<Samples>();
  std::shared_ptr<metric::AccountStatus> status_ = std::make_shared<metric::AccountStatus>("acct");
  std::mutex mu_;
  std::vector<std::string> fatal_;
  std::unique_ptr<Monitor> monitor_;
};

TEST_F(MonitorTest, SamplePublishesGaugesAndRates) {
  MonitorOptions o = Options();
  o.max_procs = 2;
  metric::TesseraConfigCpu.Store(200);
  Set([](Samples& s) {
    // Published as 150, the fraction cut off; over two processors the load is 75. The 12345 bytes
    // beyond 500 MiB likewise show only in the byte gauge.
    s.cpu = 150.7;
    s.rss = 500 * kMiB + 12345;
    // Operations are reads plus writes: (400 + 200) / 30 = 20. The byte rates come from the Disk
    // fields, 3000 / 30 = 100 and 6000 / 30 = 200; ReadBytes and WriteBytes are set to 1 and 2 so
    // that using them by mistake would show as 0.
    s.io = procfs::IOCounters{.ReadCount = 400,
                              .WriteCount = 200,
                              .ReadBytes = 1,
                              .WriteBytes = 2,
                              .DiskReadBytes = 3000,
                              .DiskWriteBytes = 6000};
    s.fds = 17;
    s.tasks = 5;
  });
  // Over 30 s these give 3 operations, 10 bytes read and 100 bytes written per second.
  metric::NetIoCount.Store(90);
  metric::NetReadBytes.Store(300);
  metric::NetWriteBytes.Store(3000);
  Monitor& m = Make(o);
  ASSERT_TRUE(m.DoMonitor());

  EXPECT_EQ(metric::TesseraCpu.Load(), 150);
  EXPECT_EQ(metric::TesseraCpuLoad.Load(), 75);
  EXPECT_EQ(metric::TesseraMem.Load(), 500);
  EXPECT_EQ(metric::TesseraMemLoad.Load(), 48);  // 500 x 100 / 1024
  EXPECT_EQ(metric::TesseraProcessMemUsed.Load(), 500 * kMiB + 12345);
  // The first rates are the totals over one period (30 s).
  EXPECT_EQ(metric::TesseraDiskIops.Load(), 20);
  EXPECT_EQ(metric::TesseraDiskReadBytes.Load(), 100);
  EXPECT_EQ(metric::TesseraDiskWriteBytes.Load(), 200);
  EXPECT_EQ(metric::TesseraNetIops.Load(), 3);
  EXPECT_EQ(metric::TesseraNetReadBytes.Load(), 10);
  EXPECT_EQ(metric::TesseraNetWriteBytes.Load(), 100);
  EXPECT_EQ(metric::TesseraOpenFds.Load(), 17);
  EXPECT_EQ(metric::TesseraCurrGoroutine.Load(), 5);
  // 150 % of two processors is below 90 % of 200 %.
  EXPECT_EQ(metric::TesseraResourceExceed.Load(), 0);
  EXPECT_EQ(m.resource_exceed(), 0);

  // The next rates are differences to this sample; 29 operations in 30 s
  // truncate to 0.
  Set([](Samples& s) {
    // Together 89 more operations, and 89 / 30 truncates to 2; 59 more bytes read truncate to 1.
    // Bytes written stay the same, so their rate falls to 0.
    s.io->ReadCount += 60;
    s.io->WriteCount += 29;
    s.io->DiskReadBytes += 59;
  });
  metric::NetIoCount.Add(29);
  ASSERT_TRUE(m.DoMonitor());
  EXPECT_EQ(metric::TesseraDiskIops.Load(), 2);
  EXPECT_EQ(metric::TesseraDiskReadBytes.Load(), 1);
  EXPECT_EQ(metric::TesseraDiskWriteBytes.Load(), 0);
  EXPECT_EQ(metric::TesseraNetIops.Load(), 0);
}

// The exceed test against 90 % of the configured limits.
TEST_F(MonitorTest, ExceededSamples) {
  struct Case {
    std::string name;
    std::optional<double> cpu;
    int64_t rss_mib;
    int64_t max_procs;
    bool want;
  };
  // The comparison is strict, so exactly 90 passes and 90.5 does not. With two processors the line
  // is at 180, between the cases 150 and 181. For memory it is at 921.6 MiB, between 900 and 922.
  const std::vector<Case> cases = {
      {"cpu 95 of one processor", 95, 100, 1, true},
      {"cpu 90.5", 90.5, 100, 1, true},
      {"cpu exactly 90", 90, 100, 1, false},
      {"cpu 150 of two processors", 150, 100, 2, false},
      {"cpu 181 of two processors", 181, 100, 2, true},
      {"memory 950 MiB of 1 GiB", 10, 950, 1, true},
      {"memory 900 MiB of 1 GiB", 10, 900, 1, false},
      {"memory 922 MiB of 1 GiB", 10, 922, 1, true},
      {"failed cpu counts as 0", std::nullopt, 100, 1, false},
      {"failed cpu, memory high", std::nullopt, 1000, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metric::TesseraConfigCpu.Store(c.max_procs * 100);
    // Global, so it must be cleared for each case, while resource_exceed() starts at 0 with each
    // new monitor.
    metric::TesseraResourceExceed.Store(0);
    // A gauge from an earlier sample must not count when CPU fails.
    metric::TesseraCpu.Store(99);
    MonitorOptions o = Options();
    o.max_procs = c.max_procs;
    Set([&](Samples& s) {
      s.cpu = c.cpu;
      s.rss = c.rss_mib * kMiB;
    });
    Monitor& m = Make(o);
    ASSERT_TRUE(m.DoMonitor());
    EXPECT_EQ(m.resource_exceed(), c.want ? 1 : 0);
    EXPECT_EQ(metric::TesseraResourceExceed.Load(), c.want ? 1 : 0);
  }
}

// The profiles need more than 6 exceeded samples in a row, so the seventh is the first to write
// them. The alarm does not wait for the threshold and is raised by each exceeded sample.
TEST_F(MonitorTest, SevenExceededSamplesWriteProfilesWithoutRestart) {
  Set([](Samples& s) { s.cpu = 95; });
  Monitor& m = Make(Options());
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(m.DoMonitor());
  EXPECT_FALSE(HasProfiles());
  EXPECT_EQ(Alarms(), 6);
  ASSERT_TRUE(m.DoMonitor());
  EXPECT_TRUE(HasProfiles());
  EXPECT_EQ(Alarms(), 7);
  EXPECT_TRUE(Fatals().empty());

  metric::AlarmBuffer b = status_->Alarm().Snapshot();
  EXPECT_EQ(b["RESOURCE_EXCEED_ALARM"][""].AlarmContent,
            "Resource exceed limit, cpu now is 95, limit is 100, mem now is 100, limit is 1024");
  // The error line, as far as the count logger lets it through: the first.
  std::string log = sink_->Contents();
  EXPECT_THAT(log, HasSubstr("resource exceed limit, cpu now is 95, limit is 100, mem now is 100, limit is 1024"));

  std::ifstream heap(dir_ / "data" / "heap.pprof");
  std::stringstream text;
  text << heap.rdbuf();
  EXPECT_EQ(text.str(), "<malloc/>");
  EXPECT_EQ(fs::status(dir_ / "data" / "heap.pprof").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Still exceeded: written again at every sample; nothing else is left in
  // the directory.
  fs::remove(dir_ / "data" / "heap.pprof");
  ASSERT_TRUE(m.DoMonitor());
  EXPECT_TRUE(HasProfiles());
  // Counts directory entries, so a temporary file left over from writing would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "data"), fs::directory_iterator()), 2);
}

// The seventh sample both writes the profiles and calls the fatal stop. Because the recording stop
// returns, DoMonitor gives false.
TEST_F(MonitorTest, RestartAfterTheProfiles) {
  Set([](Samples& s) { s.cpu = 95; });
  MonitorOptions o = Options();
  o.config.ResourceExceedRestart = true;
  Monitor& m = Make(o);
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(m.DoMonitor());
  EXPECT_TRUE(Fatals().empty());
  EXPECT_FALSE(m.DoMonitor());
  EXPECT_TRUE(HasProfiles());
  EXPECT_THAT(Fatals(), ::testing::ElementsAre("resource exceed threshold"));
}

// Twelve samples are exceeded in all, twice the threshold, but the one good sample in between
// keeps either run at 6, so no profile appears. The alarm count is not reset and reaches 12.
TEST_F(MonitorTest, ASampleBelowTheLimitsStartsTheCountAgain) {
  Monitor& m = Make(Options());
  // A failed ASSERT in here leaves only the lambda, not the test.
  auto run = [&](double cpu, int n) {
    Set([&](Samples& s) { s.cpu = cpu; });
    for (int i = 0; i < n; ++i) ASSERT_TRUE(m.DoMonitor());
  };
  run(95, 6);
  run(10, 1);
  EXPECT_EQ(m.resource_exceed(), 0);
  run(95, 6);
  EXPECT_EQ(m.resource_exceed(), 6);
  EXPECT_FALSE(HasProfiles());
  EXPECT_EQ(Alarms(), 12);
}

// When the heap profile's file cannot be created, nothing is logged about the task profile, the
// missing directory is not made, and the seventh sample still returns true.
TEST_F(MonitorTest, UnwritableDataDirectory) {
  Set([](Samples& s) { s.cpu = 95; });
  WriteEveryErrorLine();
  MonitorOptions o = Options();
  o.data_path = (dir_ / "missing").string();
  Monitor& m = Make(o);
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(m.DoMonitor());
  EXPECT_THAT(sink_->Contents(), HasSubstr("create heap.pprof fail: create " + o.data_path + "/heap.pprof: "));
  EXPECT_THAT(sink_->Contents(), ::testing::Not(HasSubstr("tasks.pprof")));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// Unlike a file that cannot be created, a failed report does not stop the rest: HasProfiles wants
// both files. With a threshold of 0 the first exceeded sample (1 > 0) already writes them.
TEST_F(MonitorTest, HeapReportFailureStillWritesTheTaskProfile) {
  Set([](Samples& s) { s.cpu = 95; });
  WriteEveryErrorLine();
  MonitorOptions o = Options();
  o.config.ResourceExceedTimesThreshold = 0;
  o.heap_profile = [] { return kit::Result<std::string>(kit::Error::New("no report")); };
  Monitor& m = Make(o);
  ASSERT_TRUE(m.DoMonitor());
  EXPECT_THAT(sink_->Contents(), HasSubstr("write heap.pprof fail: no report"));
  EXPECT_TRUE(HasProfiles());
}

// The metric is cleared before each sample, so finding 1 twice shows that it is set by the sample
// and not just once at creation.
TEST_F(MonitorTest, QuotaBelowFlushSizeIsReportedAtEverySample) {
  MonitorOptions o = Options();
  o.quota_mem_size = 256 * 1024;
  Monitor& m = Make(o);
  for (int i = 0; i < 2; ++i) {
    metric::QuotasizeLessThanFlushsize.Store(0);  // what the heartbeat does
    ASSERT_TRUE(m.DoMonitor());
    EXPECT_EQ(metric::QuotasizeLessThanFlushsize.Load(), 1);
  }
  // This destroys the first monitor, so `m` may not be used from here on.
  Monitor& equal = Make(Options());
  metric::QuotasizeLessThanFlushsize.Store(0);
  ASSERT_TRUE(equal.DoMonitor());
  EXPECT_EQ(metric::QuotasizeLessThanFlushsize.Load(), 0);
}

TEST_F(MonitorTest, FailingStatisticsKeepTheirGauges) {
  Monitor& m = Make(Options());
  Set([](Samples& s) {
    s.cpu = 42;
    s.rss = 200 * kMiB;
    s.io = procfs::IOCounters{.ReadCount = 30};
    s.fds = 9;
  });
  ASSERT_TRUE(m.DoMonitor());
  FailEveryStatistic();
  ASSERT_TRUE(m.DoMonitor());
  EXPECT_EQ(metric::TesseraCpu.Load(), 42);
  EXPECT_EQ(metric::TesseraMem.Load(), 200);
  EXPECT_EQ(metric::TesseraDiskIops.Load(), 1);
  EXPECT_EQ(metric::TesseraOpenFds.Load(), 9);
  // The counters of the last good sample stay the base of the next rates.
  Set([](Samples& s) { s.io = procfs::IOCounters{.ReadCount = 90}; });
  // The rate is (90 - 30) / 30 = 2. Had the failed sample reset the base to 0, it would be 90 / 30
  // = 3.
  ASSERT_TRUE(m.DoMonitor());
  EXPECT_EQ(metric::TesseraDiskIops.Load(), 2);
  // One count for all kinds of error line: only the first of the four
  // failures of the second sample is written.
  std::string log = sink_->Contents();
  EXPECT_THAT(log, HasSubstr("get cpu_percent fail: no cpu"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("get memory_info fail")));
}

// The trigger value of 1 has to be in place before Make; with it all four lines of one sample get
// through, where the test above sees only the first.
TEST_F(MonitorTest, EachKindOfFailureHasItsLine) {
  WriteEveryErrorLine();
  Monitor& m = Make(Options());
  FailEveryStatistic();
  ASSERT_TRUE(m.DoMonitor());
  std::string log = sink_->Contents();
  for (const char* line : {"get cpu_percent fail: no cpu", "get memory_info fail: no rss",
                           "get io_counters fail: no io", "get num_fds fail: no fds"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
}

TEST_F(MonitorTest, RefusesSettingsItCannotDivideBy) {
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(MonitorOptions&);
    std::string want;
  };
  // The refused values lie just under their bounds or at zero; the last case sits exactly on the
  // period's bound and must be accepted.
  const std::vector<Case> cases = {
      {"period under one second", [](MonitorOptions& o) { o.config.MonitorPeriod = std::chrono::milliseconds(999); },
       "new monitor fail: value of monitor.monitor_period is 999ms, less than 1s"},
      {"no period", [](MonitorOptions& o) { o.config.MonitorPeriod = kit::Duration::zero(); },
       "new monitor fail: value of monitor.monitor_period is 0s, less than 1s"},
      {"memory under 1 MiB", [](MonitorOptions& o) { o.max_mem = kMiB - 1; },
       "new monitor fail: value of max_mem is 1048575, less than 1MiB"},
      {"no processors", [](MonitorOptions& o) { o.max_procs = 0; },
       "new monitor fail: value of max_procs is 0, less than 1"},
      {"one second is enough", [](MonitorOptions& o) { o.config.MonitorPeriod = seconds(1); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorOptions o = Options();
    c.change(o);
    auto m = NewMonitor(std::move(o));
    EXPECT_EQ(m.error().Message(), c.want);
  }
}

// The caller gets the cause unchanged, while the line with the process id goes to the log.
TEST_F(MonitorTest, ProcessThatCannotBeOpened) {
  MonitorOptions o = Options();
  o.open_process = [](int64_t, osenv::Env&, kit::Clock&) -> kit::Result<std::unique_ptr<procfs::ProcessStats>> {
    return kit::Error::New("no such process");
  };
  auto m = NewMonitor(std::move(o));
  EXPECT_EQ(m.error().Message(), "no such process");
  EXPECT_THAT(sink_->Contents(), HasSubstr("create process: 4242 fail: no such process"));
}

// Making a monitor reads CPU once before any sample. A gate set before Make would therefore
// already block there.
TEST_F(MonitorTest, CpuStartingPointIsSetAtCreation) {
  Monitor& m = Make(Options());
  (void)m;
  std::lock_guard<std::mutex> lock(samples_->mu);
  EXPECT_EQ(samples_->cpu_calls, 1);
}

// The task samples one period after Start and one period after the end of
// each sample; Stop waits for a sample in progress.
TEST_F(MonitorTest, TaskSamplesEveryPeriodAndStopWaitsForASample) {
  Set([](Samples& s) { s.cpu = 33; });
  Monitor& m = Make(Options());
  m.Start();
  // Waits until the task has armed its timer. Advancing earlier would move the clock with nothing
  // to fire, and the first sample would come later than the test expects.
  ASSERT_TRUE(clock_.AwaitPending(1, seconds(10)));
  clock_.Advance(seconds(29));
  // One second short of the period, so no sample is due.
  EXPECT_EQ(metric::TesseraCpu.Load(), 0);
  clock_.Advance(seconds(1));
  // The gauge alone could be seen in the middle of a sample; the pending timer shows that the
  // sample is over and the next wait has begun, so the next Advance counts from there.
  WaitUntil([&] { return metric::TesseraCpu.Load() == 33 && clock_.PendingTimers() == 1; });

  // The next sample blocks in its first statistic until the gate opens.
  auto gate = kit::MakeChan<kit::Unit>();
  Set([&](Samples& s) {
    s.gate = gate;
    s.cpu = 44;
  });
  clock_.Advance(seconds(30));
  // Makes sure the sample is really parked inside CpuPercent; otherwise Stop could end the task
  // before that sample began.
  WaitUntil([&] { return kit::detail::ChanAccess::ParkedReceivers(gate) == 1; });
  std::atomic<bool> stopped{false};
  // Stop blocks until the sample ends, and the sample ends only after this thread opens the gate,
  // so Stop needs a task of its own.
  kit::Task stopper = kit::Go("test/stop", [&] {
    m.Stop();
    stopped = true;
  });
  // Holds however the tasks are scheduled, as the sample is still waiting at the gate.
  EXPECT_FALSE(stopped.load());
  gate.Send(kit::Unit{});
  stopper.Join();
  // Stop returned only after the sample had finished.
  EXPECT_EQ(metric::TesseraCpu.Load(), 44);
  // The task ended without arming another timer.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  std::string log = sink_->Contents();
  for (const char* line : {"starting monitor...", "monitor started", "stopping monitor...", "monitor stopped"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
}

// The first sample calls the fatal stop, which returns here, and the task ends by itself. Stop
// must still come back then, and the single recorded message shows that no second sample ran.
TEST_F(MonitorTest, TaskEndsAfterARestartThatReturns) {
  Set([](Samples& s) { s.cpu = 95; });
  MonitorOptions o = Options();
  o.config.ResourceExceedTimesThreshold = 0;
  o.config.ResourceExceedRestart = true;
  Monitor& m = Make(o);
  m.Start();
  ASSERT_TRUE(clock_.AwaitPending(1, seconds(10)));
  clock_.Advance(seconds(30));
  // Without this wait, Stop could end the task before its sample was taken.
  WaitUntil([&] { return !Fatals().empty(); });
  m.Stop();
  EXPECT_THAT(Fatals(), ::testing::ElementsAre("resource exceed threshold"));
}

}  // namespace
}  // namespace resource
