#include "pipeline/inputs/log/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "basis/metric/metric_list.h"
#include "pipeline/inputs/log/harvester_test_fixture.h"
#include "pipeline/inputs/log/log_test_util.h"
#include "pipeline/inputs/log/notices.h"
#include "testsupport/matchers.h"

namespace loginput {
namespace {

using ::testing::HasSubstr;
using testing::Lines;
using testing::NewFileState;
using testing::WaitUntil;
using testing::WriteFile;

class RegistryTest : public testing::HarvesterTest {
 protected:
  void TearDown() override {
    // A test may have stopped it already.
    if (registry_) (void)registry_->StopAll();
    registry_.reset();
    HarvesterTest::TearDown();
  }

  void NewRegistry(int64_t max_rotate = 20, int64_t stop_other = 15) {
    HarvesterRegistryOptions o;
    o.MaxRotateQueueSize = max_rotate;
    o.StopOtherRotateSize = stop_other;
    o.StopInputTimeout = std::chrono::seconds(120);
    o.Clock = clock_.get();
    o.Logger = log_.logger;
    o.States = states_.get();
    registry_ = std::make_unique<HarvesterRegistry>(o);
  }

  // A harvester of `path` for `config` (the rule's by default), not yet
  // started; `source` replaces the path it was found at.
  std::shared_ptr<Harvester> Make(const std::string& path, const std::string& source = "",
                                  std::shared_ptr<model::PipelineConfig> config = nullptr) {
    file::State st = NewFileState(path);
    if (!source.empty()) st.Source = source;
    auto h = NewHarvester(env_, config ? config : config_, Producer(), model::PathInfo{}, st);
    EXPECT_THAT(h, testsupport::IsOk());
    return std::shared_ptr<Harvester>(std::move(*h));
  }

  std::shared_ptr<model::PipelineConfig> OtherConfig(const std::string& id, int64_t input_type) {
    model::Config rule = rule_;
    rule.ConfigID = id;
    rule.InputType = input_type;
    return std::make_shared<model::PipelineConfig>(rule);
  }

  std::unique_ptr<HarvesterRegistry> registry_;
};

// A harvester runs until stopped; its final state reaches the table before
// StopAll returns; a closed registry refuses everything.
TEST_F(RegistryTest, StartDuplicatesAndStopAll) {
  StartPipeline();
  NewRegistry();
  const std::string path = dir_ / "app.log";
  WriteFile(path, Lines(0, 3));
  std::shared_ptr<Harvester> h = Make(path);
  ASSERT_THAT(registry_->Start(h), testsupport::IsOk());
  EXPECT_EQ(registry_->Count(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return h->ReachEOF(); }));

  // The same file again: refused, and the running harvester goes on.
  const int64_t dup = metric::HarvesterAlreadyExist.Load();
  std::shared_ptr<Harvester> again = Make(path);
  EXPECT_EQ(registry_->Start(again).Message(), "harvester " + h->StateKey() + " already exist");
  EXPECT_EQ(metric::HarvesterAlreadyExist.Load(), dup + 1);
  EXPECT_EQ(registry_->FindByStateKey(h->StateKey()), h);

  EXPECT_THAT(registry_->StopAll(), testsupport::IsOk());
  EXPECT_EQ(registry_->Count(), 0u);
  std::optional<file::State> stored = states_->FindPreviousV2(h->State().Id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->Finished);
  EXPECT_EQ(stored->Offset, static_cast<int64_t>(Lines(0, 3).size()));

  EXPECT_EQ(registry_->StopAll().Message(), "registry already closed");
  EXPECT_EQ(registry_->Start(Make(path)).Message(), "registry closed");
  EXPECT_EQ(registry_->CheckIfStop(NewFileState(path), *config_).Err.Message(), "registry closed");
}

// At most max_rotate_queue_size harvesters read files found under one
// source path; the next is refused with the alarm.
TEST_F(RegistryTest, PerSourceLimit) {
  StartPipeline();
  NewRegistry(20, 21);  // no rotation clean-up
  const std::string source = dir_ / "app.log";
  std::shared_ptr<Harvester> first;
  for (int i = 0; i < 20; ++i) {
    const std::string path = dir_ / ("app.log." + std::to_string(i));
    WriteFile(path, Lines(0, 1));
    std::shared_ptr<Harvester> h = Make(path, source);
    if (i == 0) first = h;
    ASSERT_THAT(registry_->Start(h), testsupport::IsOk()) << i;
  }
  const int64_t over = metric::MoreThan20FilesWithTheSameNameBeingRead.Load();
  WriteFile(dir_ / "app.log.20", Lines(0, 1));
  EXPECT_EQ(registry_->Start(Make(dir_ / "app.log.20", source)).Message(),
            "20 files named " + source + " are being read, ignore current file");
  EXPECT_EQ(metric::MoreThan20FilesWithTheSameNameBeingRead.Load(), over + 1);
  metric::AlarmBuffer alarms = status_->Alarm().Snapshot();
  ASSERT_EQ(alarms.count("DROP_LOG_ALARM"), 1u);
  EXPECT_EQ(alarms["DROP_LOG_ALARM"]["cfg"].AlarmContent,
            "20 files " + source + " are being read, can't read one more same file");
  // Another source path is not limited by this one.
  WriteFile(dir_ / "other.log", Lines(0, 1));
  EXPECT_THAT(registry_->Start(Make(dir_ / "other.log")), testsupport::IsOk());
  EXPECT_EQ(registry_->Count(), 21u);
  // A harvester of the source that ends gives its place back.
  first->Stop();
  ASSERT_TRUE(WaitUntil([&] { return registry_->FindByStateKey(first->StateKey()) == nullptr; }));
  EXPECT_THAT(registry_->Start(Make(dir_ / "app.log.20", source)), testsupport::IsOk());
  EXPECT_EQ(registry_->Count(), 21u);
}

// The entries of a harvester hold while another harvester of its source,
// started before it, has ended and is gone: the source's count and the
// lookups by state key go on as before (a sanitizer build also sees an
// entry that still refers to the harvester that is gone).
TEST_F(RegistryTest, EntriesOutliveTheOtherHarvestersOfTheirSource) {
  StartPipeline();
  NewRegistry(2, 3);  // no rotation clean-up
  const std::string source = dir_ / "app.log";
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(dir_ / ("app.log." + std::to_string(i)));
    WriteFile(paths.back(), Lines(0, 1));
  }
  std::shared_ptr<Harvester> first = Make(paths[0], source);
  std::shared_ptr<Harvester> second = Make(paths[1], source);
  ASSERT_THAT(registry_->Start(first), testsupport::IsOk());
  ASSERT_THAT(registry_->Start(second), testsupport::IsOk());
  const std::string first_key = first->StateKey();
  std::weak_ptr<Harvester> gone = first;
  first->Stop();
  first.reset();
  ASSERT_TRUE(WaitUntil([&] { return gone.expired(); }));

  EXPECT_EQ(registry_->FindByStateKey(first_key), nullptr);
  EXPECT_EQ(registry_->FindByStateKey(second->StateKey()), second);
  std::shared_ptr<Harvester> third = Make(paths[2], source);
  ASSERT_THAT(registry_->Start(third), testsupport::IsOk());
  EXPECT_EQ(registry_->Start(Make(paths[3], source)).Message(),
            "2 files named " + source + " are being read, ignore current file");
  EXPECT_EQ(registry_->Count(), 2u);
  // The one started last ends first: the one before it stays counted.
  third->Stop();
  ASSERT_TRUE(WaitUntil([&] { return registry_->FindByStateKey(third->StateKey()) == nullptr; }));
  EXPECT_EQ(registry_->FindByStateKey(second->StateKey()), second);
  EXPECT_THAT(registry_->Start(Make(paths[3], source)), testsupport::IsOk());
  EXPECT_EQ(registry_->Count(), 2u);
}

// The metrics records of the files of one configuration share its labels
// and carry only their own file's texts; a record kept in the account's map
// after its harvester ended still reports its offsets and labels.
TEST_F(RegistryTest, FileMetricsShareTheConfigurationsLabels) {
  StartPipeline();
  NewRegistry();
  std::vector<std::shared_ptr<Harvester>> hs;
  for (const std::string name : {"a.log", "b.log"}) {
    WriteFile(dir_ / name, Lines(0, 2));
    hs.push_back(Make(dir_ / name));
    ASSERT_THAT(registry_->Start(hs.back()), testsupport::IsOk());
  }
  const auto size = static_cast<int64_t>(Lines(0, 2).size());
  ASSERT_TRUE(WaitUntil([&] {
    return hs[0]->ReachEOF() && hs[1]->ReachEOF() && hs[0]->FileMetrics()->ReadOffset.load() == size &&
           hs[1]->FileMetrics()->ReadOffset.load() == size;
  }));
  for (const auto& h : hs) {
    const metric::FileMetrics& m = *h->FileMetrics();
    EXPECT_EQ(m.Labels, config_->FileLabels());
    EXPECT_EQ(m.Labels->TopicId, config_->TopicID);
    EXPECT_EQ(m.Labels->InputType, "File");
    EXPECT_EQ(m.Identifier, h->StateKey());
    EXPECT_EQ(m.RealFilePath, h->Source());
    EXPECT_EQ(m.FilePath, h->ConsoleFilepath());
  }
  EXPECT_NE(hs[0]->FileMetrics()->Identifier, hs[1]->FileMetrics()->Identifier);

  const std::string key = hs[0]->StateKey();
  hs[0]->Stop();
  std::weak_ptr<Harvester> gone = hs[0];
  hs[0].reset();
  ASSERT_TRUE(WaitUntil([&] { return gone.expired(); }));
  std::shared_ptr<metric::FileMetrics> kept = status_->FileMetrics().GetFileMetrics(key);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Status.load(), metric::FileStatus::Stopped);
  EXPECT_EQ(kept->ReadOffset.load(), size);
  EXPECT_EQ(kept->CurrentLag(clock_->WallNow(), common::BuiltInDefaults().Monitor).TopicId, config_->TopicID);
}

// From stop_other_rotate_size harvesters of one source on, a new one stops
// those that have read to the end of their file, and only those.
TEST_F(RegistryTest, RotationCleanUpStopsOnlyThoseAtTheirEnd) {
  StartPipeline();
  NewRegistry(20, 3);
  const std::string source = dir_ / "app.log";
  const std::string done_path = dir_ / "app.log.1", behind_path = dir_ / "app.log.2";
  WriteFile(done_path, Lines(0, 2));
  WriteFile(behind_path, Lines(0, 20));
  std::shared_ptr<Harvester> done = Make(done_path, source);
  // Its state knows a larger file than it will find: not at its end.
  std::shared_ptr<Harvester> behind = Make(behind_path, source);
  WriteFile(behind_path, Lines(0, 20).substr(0, 28));
  ASSERT_THAT(registry_->Start(done), testsupport::IsOk());
  ASSERT_THAT(registry_->Start(behind), testsupport::IsOk());
  ASSERT_TRUE(WaitUntil([&] {
    return done->ReachEOF() && behind->ReachEOF() && behind->FileMetrics()->ReadOffset.load() == 28 &&
           done->FileMetrics()->ReadOffset.load() == static_cast<int64_t>(Lines(0, 2).size());
  }));

  WriteFile(dir_ / "app.log.3", Lines(0, 1));
  std::shared_ptr<Harvester> fresh = Make(dir_ / "app.log.3", source);
  ASSERT_THAT(registry_->Start(fresh), testsupport::IsOk());
  ASSERT_TRUE(WaitUntil([&] { return registry_->FindByStateKey(done->StateKey()) == nullptr; }));
  EXPECT_EQ(log_.Count("harvester " + done->UUID() + " is reaching EOF, will be stop by " + fresh->UUID()), 1);
  EXPECT_EQ(registry_->FindByStateKey(behind->StateKey()), behind);
  EXPECT_EQ(registry_->Count(), 2u);
}

// Which configuration owns a file whose harvester runs.
TEST_F(RegistryTest, CheckIfStop) {
  StartPipeline();
  NewRegistry();
  const std::string path = dir_ / "app.log";
  WriteFile(path, Lines(0, 2));
  struct Case {
    std::string name;
    std::shared_ptr<model::PipelineConfig> candidate;
    bool want_stopped;
    std::string want_warning;
  };
  const std::vector<Case> cases = {
      {"same configuration", config_, false, ""},
      {"container-file configuration", OtherConfig("container", model::kInputTypeContainerPathInfo), false,
       "harvester duplicate between host and container: file: " + path +
           ", running config: cfg#, waitting config: "
           "container#"},
      {"other host configuration", OtherConfig("other", model::kInputTypeHost), true,
       "existing file: " + path + " is matched by other config: cfg# -> other#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Harvester> h = Make(path);
    // Read before its task starts: the running harvester's state is its own.
    const file::State state = h->State();
    ASSERT_THAT(registry_->Start(h), testsupport::IsOk());
    const int64_t dups = metric::HarvesterDuplicateBetweenHostAndContainer.Load();
    HarvesterRegistry::CheckResult r = registry_->CheckIfStop(state, *c.candidate);
    EXPECT_THAT(r.Err, testsupport::IsOk());
    EXPECT_EQ(r.Stopped, c.want_stopped);
    if (!c.want_warning.empty()) {
      EXPECT_EQ(log_.Count(c.want_warning), 1);
    }
    EXPECT_EQ(metric::HarvesterDuplicateBetweenHostAndContainer.Load(),
              dups + (c.candidate->InputType == model::kInputTypeContainerPathInfo ? 1 : 0));
    if (c.want_stopped) {
      EXPECT_TRUE(WaitUntil([&] { return registry_->Count() == 0; }));
    } else {
      EXPECT_EQ(registry_->FindByStateKey(h->StateKey()), h);
      h->Stop();
      ASSERT_TRUE(WaitUntil([&] { return registry_->Count() == 0; }));
    }
  }
  file::State unknown = NewFileState(path);
  unknown.Id = "nothing";
  EXPECT_THAT(registry_->CheckIfStop(unknown, *config_).Err.Message(), HasSubstr("not exist"));
}

// Stopping configurations stops their harvesters and only theirs, and
// returns once their final states are in the table.
TEST_F(RegistryTest, StopRelatedStopsTheConfigurationsHarvesters) {
  StartPipeline();
  NewRegistry();
  auto other = OtherConfig("other", model::kInputTypeHost);
  WriteFile(dir_ / "a.log", Lines(0, 2));
  WriteFile(dir_ / "b.log", Lines(0, 2));
  std::shared_ptr<Harvester> mine = Make(dir_ / "a.log");
  std::shared_ptr<Harvester> theirs = Make(dir_ / "b.log", "", other);
  ASSERT_THAT(registry_->Start(mine), testsupport::IsOk());
  ASSERT_THAT(registry_->Start(theirs), testsupport::IsOk());
  registry_->StopRelated({{1, config_}});
  EXPECT_EQ(registry_->FindByStateKey(mine->StateKey()), nullptr);
  std::optional<file::State> stored = states_->FindPreviousV2(mine->State().Id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->Finished);
  EXPECT_EQ(registry_->FindByStateKey(theirs->StateKey()), theirs);
  EXPECT_EQ(registry_->Count(), 1u);
}

class CloserTest : public RegistryTest {
 protected:
  void TearDown() override {
    if (closer_) closer_->StopHarvesterCloser();
    closer_.reset();
    RegistryTest::TearDown();
  }
  // `clock` (default: the harvesters') times the closer's judgements.
  void NewCloser(kit::Clock* clock = nullptr) {
    HarvesterCloserOptions o;
    o.Clock = clock ? clock : clock_.get();
    o.Env = &osenv::Default();
    o.Logger = log_.logger;
    o.Fatal = [this](std::string_view m) { fatal_.push_back(std::string(m)); };
    closer_ = std::make_unique<HarvesterCloser>(o, registry_.get());
  }
  void Closing(const model::CloserConfig& c) { rule_.HandledCloserConfig = std::make_shared<model::CloserConfig>(c); }

  std::unique_ptr<HarvesterCloser> closer_;
  std::vector<std::string> fatal_;
};

// Inactivity counts from the end of the file, age from the start of
// reading; both only when strictly past their limits.
TEST_F(CloserTest, InactiveAndTimeout) {
  StartPipeline();
  NewRegistry();
  NewCloser();
  WriteFile(dir_ / "a.log", Lines(0, 2));
  std::shared_ptr<Harvester> h = Make(dir_ / "a.log");
  ASSERT_THAT(registry_->Start(h), testsupport::IsOk());
  ASSERT_TRUE(WaitUntil([&] { return h->ReachEOF() && h->EofStartTime().has_value(); }));
  const kit::TimePoint eof = *h->EofStartTime(), start = *h->StartTime();
  model::CloserConfig inactive;
  inactive.CloseInactive = std::chrono::seconds(30);
  model::CloserConfig timeout;
  timeout.CloseTimeout = std::chrono::minutes(5);
  EXPECT_FALSE(h->TimeToClose(model::CloserConfig{}, eof + std::chrono::hours(24)));
  EXPECT_FALSE(h->TimeToClose(inactive, eof + std::chrono::seconds(30)));
  EXPECT_EQ(h->TimeToClose(inactive, eof + std::chrono::seconds(31)),
            "CloseInactive is 30s and file has been inactive: 31s");
  EXPECT_FALSE(h->TimeToClose(timeout, start + std::chrono::minutes(5)));
  EXPECT_EQ(h->TimeToClose(timeout, start + std::chrono::minutes(6)),
            "CloseTimeout is 5m0s and file has been timeout: 6m0s");
}

// Renamed away (a new file at the old path) or removed: closed at the next
// pass when the configuration asks for it, kept otherwise.
TEST_F(CloserTest, RenamedOrRemoved) {
  struct Case {
    const char* name;
    bool close_renamed, close_removed;
    bool rename;  // else remove
    bool want_close;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"renamed, CloseRenamed", true, false, true, true, "CloseRenamed is enabled and file has been renamed"},
      {"renamed, off", false, false, true, false, nullptr},
      {"renamed, CloseRemoved only", false, true, true, false, nullptr},
      {"removed, CloseRemoved", false, true, false, true, "CloseRemoved is enabled and file has been removed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::CloserConfig closing;
    closing.CloseRenamed = c.close_renamed;
    closing.CloseRemoved = c.close_removed;
    Closing(closing);
    if (tp_) tp_->Stop();
    StartPipeline();
    NewRegistry();
    NewCloser();
    const std::string path = dir_ / ("app" + std::to_string(n++) + ".log");
    WriteFile(path, Lines(0, 2));
    std::shared_ptr<Harvester> h = Make(path);
    ASSERT_THAT(registry_->Start(h), testsupport::IsOk());
    ASSERT_TRUE(WaitUntil([&] { return h->ReachEOF(); }));
    EXPECT_FALSE(closer_->ShouldCloseHarvester(*h));
    if (c.rename) {
      std::filesystem::rename(path, path + ".1");
      WriteFile(path, Lines(5, 6));
    } else {
      std::filesystem::remove(path);
    }
    EXPECT_EQ(closer_->ShouldCloseHarvester(*h), c.want_close);
    if (c.line) {
      EXPECT_EQ(log_.Count(c.line), 1);
    }
    closer_->StopHarvesterCloser();
    closer_.reset();
    EXPECT_THAT(registry_->StopAll(), testsupport::IsOk());
    registry_.reset();
  }
}

// A harvester following its file's notices is judged on the file system
// only after a notice that may have renamed or removed its file: a file
// found in place stays in place, without a look, until then; renamed or
// removed, it closes as without notices.
TEST_F(CloserTest, NoticedFileIsLookedAtAfterARenameOrRemoval) {
  FileNoticesOptions no;
  no.Env = &osenv::Default();
  kit::Result<std::shared_ptr<FileNotices>> notices = NewFileNotices(std::move(no));
  ASSERT_THAT(notices, testsupport::IsOk());
  env_.Notices = *notices;
  FlushOnlyAtEndOfFile();
  struct Case {
    const char* name;
    bool rename;  // else remove
    const char* line;
  };
  const Case cases[] = {
      {"renamed", true, "CloseRenamed is enabled and file has been renamed"},
      {"removed", false, "CloseRemoved is enabled and file has been removed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::CloserConfig closing;
    closing.CloseRenamed = c.rename;
    closing.CloseRemoved = !c.rename;
    Closing(closing);
    if (tp_) tp_->Stop();
    StartPipeline();
    NewRegistry();
    NewCloser();
    const std::string path = dir_ / ("noticed" + std::to_string(n++) + ".log");
    WriteFile(path, Lines(0, 2));
    std::shared_ptr<Harvester> h = Make(path);
    ASSERT_THAT(registry_->Start(h), testsupport::IsOk());
    // Through the back-off waits until the harvester follows the notices.
    ASSERT_TRUE(WaitUntil([&] {
      std::optional<Harvester::OpenFileCheck> open = h->CheckOpenFile(false);
      if (open && open->Renames) return true;
      clock_->Advance(std::chrono::milliseconds(500));
      return false;
    }));
    // The back-off wait that subscribed ends; the next wait is for notices.
    ASSERT_TRUE(clock_->AwaitPending(1, std::chrono::seconds(30)));
    clock_->Advance(std::chrono::seconds(3));
    EXPECT_FALSE(closer_->ShouldCloseHarvester(*h));
    EXPECT_TRUE(h->CheckOpenFile(true)->InPlace);
    // Writes leave it in place.
    WriteFile(path, Lines(2, 3), true);
    ASSERT_TRUE(WaitUntil([&] { return sink_.Groups() >= 2; }));
    EXPECT_TRUE(h->CheckOpenFile(true)->InPlace);
    if (c.rename) {
      std::filesystem::rename(path, path + ".1");
      WriteFile(path, Lines(5, 6));
    } else {
      std::filesystem::remove(path);
    }
    EXPECT_TRUE(WaitUntil([&] { return closer_->ShouldCloseHarvester(*h); }));
    EXPECT_EQ(log_.Count(c.line), 1);
    closer_->StopHarvesterCloser();
    closer_.reset();
    EXPECT_THAT(registry_->StopAll(), testsupport::IsOk());
    registry_.reset();
  }
  (*notices)->Stop();
}

// A pass judges only the harvesters that may be due: each new one, then
// each when its inactivity could first pass the limit (or a minute on), but
// every pass where renames or removals close files. None is judged late.
TEST_F(CloserTest, APassJudgesOnlyTheHarvestersDueForALook) {
  struct Case {
    const char* name;
    bool close_renamed;
    size_t looked_while_idle;  // at each pass before the limit
  };
  int n = 0;
  for (const Case& c : {Case{"inactivity only", false, 0}, Case{"renames too", true, 3}}) {
    SCOPED_TRACE(c.name);
    model::CloserConfig closing;
    closing.CloseInactive = std::chrono::seconds(30);
    closing.CloseRenamed = c.close_renamed;
    Closing(closing);
    if (tp_) tp_->Stop();
    StartPipeline();
    NewRegistry();
    NewCloser();
    std::vector<std::shared_ptr<Harvester>> hs;
    for (int i = 0; i < 3; ++i) {
      const std::string path = dir_ / ("due" + std::to_string(n++) + ".log");
      WriteFile(path, Lines(0, 2));
      hs.push_back(Make(path));
      ASSERT_THAT(registry_->Start(hs.back()), testsupport::IsOk());
    }
    for (const auto& h : hs) ASSERT_TRUE(WaitUntil([&] { return h->EofStartTime().has_value(); }));
    kit::TimePoint last_eof = *hs[0]->EofStartTime();
    for (const auto& h : hs) last_eof = std::max(last_eof, *h->EofStartTime());
    closer_->CloseHarvester();
    EXPECT_EQ(closer_->LookedAtLastPass(), 3u);
    // Idle below the limit: passes every five seconds.
    for (int pass = 0; pass < 4; ++pass) {
      clock_->Advance(std::chrono::seconds(5));
      closer_->CloseHarvester();
      EXPECT_EQ(closer_->LookedAtLastPass(), c.looked_while_idle) << pass;
    }
    EXPECT_EQ(registry_->Count(), 3u);
    // Past the limit all three are due (those their own wait has not
    // stopped first are judged) and all end.
    clock_->Advance(last_eof + std::chrono::seconds(31) - clock_->Now());
    closer_->CloseHarvester();
    EXPECT_LE(closer_->LookedAtLastPass(), 3u);
    EXPECT_TRUE(WaitUntil([&] { return registry_->Count() == 0; }));
    closer_->CloseHarvester();
    EXPECT_EQ(closer_->LookedAtLastPass(), 0u);
    closer_->StopHarvesterCloser();
    closer_.reset();
    EXPECT_THAT(registry_->StopAll(), testsupport::IsOk());
    registry_.reset();
  }
}

// A pass that closes many idle harvesters ends them together on a few
// tasks of its own, not each on a task of its own, and every one of them
// leaves its final state, finished at the end of its file, in the table
// and, through its pipeline, in the checkpoints.
TEST_F(CloserTest, APassEndsTheHarvestersItClosesTogether) {
  model::CloserConfig closing;
  closing.CloseInactive = std::chrono::seconds(30);
  Closing(closing);
  StartPipeline();
  NewRegistry();
  // The closer's own clock moves past the limit, the harvesters' stays: no
  // harvester's wait ends by itself and closes it first.
  std::unique_ptr<kit::FakeClock> closer_clock = testing::NewFakeClock();
  NewCloser(closer_clock.get());
  std::mutex mu;
  std::map<std::string, int> ended_on;  // harvesters ended, by task name
  env_.HarvesterEnded = [&] {
    std::lock_guard<std::mutex> lock(mu);
    ++ended_on[std::string(kit::CurrentTaskName())];
  };
  constexpr int kFiles = 40;
  std::vector<std::shared_ptr<Harvester>> hs;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = dir_ / ("idle" + std::to_string(i) + ".log");
    WriteFile(path, Lines(0, i + 1));
    hs.push_back(Make(path));
    ASSERT_THAT(registry_->Start(hs.back()), testsupport::IsOk());
  }
  // All at the end of their files, each waiting without a task.
  for (const auto& h : hs) ASSERT_TRUE(WaitUntil([&] { return h->EofStartTime().has_value(); }));
  ASSERT_TRUE(clock_->AwaitPending(kFiles, std::chrono::seconds(30)));
  closer_clock->Advance(std::chrono::seconds(31));
  closer_->CloseHarvester();
  EXPECT_EQ(closer_->LookedAtLastPass(), static_cast<size_t>(kFiles));
  ASSERT_TRUE(WaitUntil([&] { return registry_->Count() == 0; }));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(ended_on, (std::map<std::string, int>{{"harvester/close", kFiles}}));
  }
  std::set<std::string> committed;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(sink_.mu);
    for (const acker::FileStates& states : sink_.commits) {
      for (const auto& [id, st] : states) {
        if (st.Finished) committed.insert(id);
      }
    }
    return committed.size() == static_cast<size_t>(kFiles);
  }));
  const std::map<std::string, file::State> stored = Checkpoints();
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    const std::string& id = hs[i]->State().Id;
    const int64_t size = static_cast<int64_t>(Lines(0, i + 1).size());
    std::optional<file::State> st = states_->FindPreviousV2(id);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->Finished);
    EXPECT_EQ(st->Offset, size);
    ASSERT_EQ(stored.count(id), 1u);
    EXPECT_TRUE(stored.at(id).Finished);
    EXPECT_EQ(stored.at(id).Offset, size);
  }
}

// The closer's task closes on its period, on the injected clock; a second
// stop is a fatal stop.
TEST_F(CloserTest, PassesOnTheClock) {
  model::CloserConfig closing;
  closing.CloseRenamed = true;
  Closing(closing);
  StartPipeline();
  NewRegistry();
  NewCloser();
  const std::string path = dir_ / "app.log";
  WriteFile(path, Lines(0, 2));
  std::shared_ptr<Harvester> h = Make(path);
  ASSERT_THAT(registry_->Start(h), testsupport::IsOk());
  ASSERT_TRUE(WaitUntil([&] { return h->ReachEOF(); }));
  std::filesystem::rename(path, path + ".1");
  WriteFile(path, Lines(5, 6));
  closer_->StartHarvesterCloser();
  // The harvester's end-of-file wait and the closer's ticker.
  ASSERT_TRUE(clock_->AwaitPending(2, std::chrono::seconds(30)));
  EXPECT_EQ(registry_->Count(), 1u);
  clock_->Advance(std::chrono::seconds(5));
  EXPECT_TRUE(WaitUntil([&] { return registry_->Count() == 0; }));
  // A pass visits both indexes; the harvester is judged, and its reason
  // logged, once.
  EXPECT_EQ(log_.Count("CloseRenamed is enabled and file has been renamed"), 1);
  closer_->StopHarvesterCloser();
  EXPECT_EQ(log_.Count("harvester_closer stopped"), 1);
  closer_->StopHarvesterCloser();
  EXPECT_EQ(fatal_, std::vector<std::string>{"harvester_closer already stopped"});
  closer_.reset();
}

}  // namespace
}  // namespace loginput
