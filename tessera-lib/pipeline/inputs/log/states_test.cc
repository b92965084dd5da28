#include "pipeline/inputs/log/states.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "basis/metric/metric_list.h"
#include "pipeline/inputs/log/crc64.h"
#include "pipeline/inputs/log/log_test_util.h"
#include "testsupport/matchers.h"

namespace loginput {
namespace {

using testing::CapturedLog;
using ::testing::HasSubstr;
using testing::NewFileState;
using testing::TempDir;
using testing::WriteFile;

TEST(Crc64Test, PublishedCheckValueAndDecimalText) {
  EXPECT_EQ(Crc64ISO("123456789"), 0xB90956C775A41001ULL);
  EXPECT_EQ(Generate("123456789"), "13333283586479230977");
  // No bytes: the digit 0, the text a state of length 0 carries.
  EXPECT_EQ(Generate(""), "0");
  // Continuing a CRC over a second piece equals the CRC of both, across the
  // eight-byte steps and the byte-wise tail.
  std::string text(1000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + 3);
  for (size_t cut : {0, 1, 7, 8, 9, 500, 999, 1000}) {
    EXPECT_EQ(Crc64ISO(std::string_view(text).substr(cut), Crc64ISO(std::string_view(text).substr(0, cut))),
              Crc64ISO(text))
        << cut;
  }
}

class StatesTest : public ::testing::Test {
 protected:
  StatesOptions Options() {
    StatesOptions o;
    o.Clock = clock_.get();
    o.Logger = log_.logger;
    o.Fatal = [this](std::string_view m) { fatal_.push_back(std::string(m)); };
    o.FileMetrics = [this](const std::string& key) -> std::shared_ptr<metric::FileMetrics> {
      auto it = metrics_.find(key);
      return it == metrics_.end() ? nullptr : it->second;
    };
    return o;
  }
  file::State Stored(std::string id, int64_t offset, kit::Duration ttl, bool finished) {
    file::State s;
    s.Id = std::move(id);
    s.Offset = offset;
    s.TTL = ttl;
    s.Finished = finished;
    return s;
  }

  TempDir dir_{"loginput"};
  std::unique_ptr<kit::FakeClock> clock_ = testing::NewFakeClock();
  CapturedLog log_;
  std::vector<std::string> fatal_;
  std::map<std::string, std::shared_ptr<metric::FileMetrics>> metrics_;
};

// Known or new: the same identity is the same file only while its head is
// the head the table knows.
TEST_F(StatesTest, KnownOrNewByHead) {
  const std::string head200(200, 'a');
  struct Case {
    const char* name;
    std::string first;  // content when the state is stored
    std::string then;   // content at the decision
    bool disable_checksum;
    bool want_new;
    int64_t want_len;
    int64_t recheck;  // recheck_checksum counted
  };
  const Case cases[] = {
      // Renamed or appended: the head is unchanged.
      {"appended", head200, head200 + "more\n", false, false, 200, 0},
      // Shrunk below the stored length: fewer bytes are covered.
      {"shrunk", head200, "aaaa\n", false, true, 5, 1},
      // Rewritten with as many bytes: the checksum differs.
      {"rewritten", head200, std::string(200, 'b'), false, true, 200, 0},
      // Checksums off: a known id is never new.
      {"disabled", head200, "x\n", true, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatesOptions o = Options();
    o.Log.DisableChecksum = c.disable_checksum;
    States states(o);
    Head head(o.Log.CheckSumBytes, osenv::Default());
    const std::string path = dir_ / c.name;
    WriteFile(path, c.first);
    file::State s = NewFileState(path);
    ASSERT_THAT(states.HandleNewFileState(&s, head), testsupport::IsOk());
    states.UpdateFunc(s);

    WriteFile(path, c.then);
    file::State n = NewFileState(path);
    const int64_t recheck = metric::RecheckChecksum.Load();
    kit::Result<FileDecision> d = states.HandleNewFileState(&n, head);
    ASSERT_THAT(d, testsupport::IsOk());
    EXPECT_TRUE(d->Existed);
    EXPECT_EQ(d->IsNew, c.want_new);
    EXPECT_EQ(n.Len, c.want_len);
    if (!c.disable_checksum) {
      EXPECT_EQ(n.CheckSum, Generate(c.then.substr(0, c.want_len)));
    }
    EXPECT_EQ(metric::RecheckChecksum.Load() - recheck, c.recheck);
  }
}

TEST_F(StatesTest, RenameKeepsTheIdAndTheKnownFile) {
  States states(Options());
  Head head(1024, osenv::Default());
  WriteFile(dir_ / "a.log", "line one\nline two\n");
  file::State s = NewFileState(dir_ / "a.log");
  ASSERT_THAT(states.HandleNewFileState(&s, head), testsupport::IsOk());
  s.Offset = 9;
  states.UpdateFunc(s);

  ASSERT_EQ(::rename((dir_ / "a.log").c_str(), (dir_ / "a.log.1").c_str()), 0);
  file::State n = NewFileState(dir_ / "a.log.1");
  EXPECT_EQ(n.Id, s.Id);
  kit::Result<FileDecision> d = states.HandleNewFileState(&n, head);
  ASSERT_THAT(d, testsupport::IsOk());
  EXPECT_FALSE(d->IsNew);
  EXPECT_EQ(states.FindPrevious(n.Id).Offset, 9);
}

// A stored state without checksum gets one and is stored again; so does a
// stored checksum over 0 bytes, which no head read could ever match.
TEST_F(StatesTest, StoredStateWithoutUsableChecksumIsCompleted) {
  struct Case {
    const char* name;
    int64_t len;
    std::string checksum;
  };
  const Case cases[] = {{"none", 0, ""}, {"len zero", 0, "12345"}, {"len zero digit", 0, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    States states(Options());
    Head head(1024, osenv::Default());
    WriteFile(dir_ / "f", "hello\n");
    file::State s = NewFileState(dir_ / "f");
    s.Len = c.len;
    s.CheckSum = c.checksum;
    s.Offset = 3;
    states.Update(s);
    file::State n = NewFileState(dir_ / "f");
    kit::Result<FileDecision> d = states.HandleNewFileState(&n, head);
    ASSERT_THAT(d, testsupport::IsOk());
    EXPECT_FALSE(d->IsNew);
    EXPECT_EQ(n.Len, 6);
    file::State stored = states.FindPrevious(s.Id);
    EXPECT_EQ(stored.Len, 6);
    EXPECT_EQ(stored.CheckSum, Generate("hello\n"));
    EXPECT_EQ(stored.Offset, 3);
  }
}

TEST_F(StatesTest, NewFileAndUnreadableHead) {
  StatesOptions o = Options();
  o.Log.CheckSumBytes = 8;
  States states(o);
  Head head(8, osenv::Default());
  WriteFile(dir_ / "n", "0123456789\n");
  file::State n = NewFileState(dir_ / "n");
  kit::Result<FileDecision> d = states.HandleNewFileState(&n, head);
  ASSERT_THAT(d, testsupport::IsOk());
  EXPECT_TRUE(d->IsNew);
  EXPECT_FALSE(d->Existed);
  EXPECT_EQ(n.Len, 8);
  EXPECT_EQ(n.CheckSum, Generate("01234567"));

  // A stored state longer than the buffer (written under a larger setting)
  // is still compared over its whole length.
  file::State big = n;
  big.Len = 11;
  big.CheckSum = Generate("0123456789\n");
  states.Update(big);
  file::State again = NewFileState(dir_ / "n");
  d = states.HandleNewFileState(&again, head);
  ASSERT_THAT(d, testsupport::IsOk());
  EXPECT_FALSE(d->IsNew);

  WriteFile(dir_ / "empty", "");
  file::State e = NewFileState(dir_ / "empty");
  EXPECT_THAT(states.HandleNewFileState(&e, head),
              testsupport::ErrorText(HasSubstr("is empty, because it is truncated")));
  EXPECT_EQ(log_.Count("checksum file: "), 1);
}

TEST_F(StatesTest, UpdateWithCheckReportsButStores) {
  struct Case {
    const char* name;
    int64_t old_offset, new_offset;
    bool old_finished, new_finished, truncated;
    int64_t old_seq, new_seq;
    bool skip_check;
    int64_t want_offset_warnings, want_seq_warnings;
  };
  const Case cases[] = {
      {"forward", 10, 20, false, false, false, 1, 2, false, 0, 0},
      {"equal unfinished", 10, 10, false, false, false, 1, 1, false, 1, 1},
      {"equal finished", 10, 10, true, false, false, 1, 1, false, 0, 0},
      {"backwards", 20, 10, false, false, false, 2, 1, false, 1, 1},
      {"backwards truncated", 20, 0, false, false, true, 2, 3, false, 0, 0},
      {"seq after load", 20, 30, false, false, false, 5, 0, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    States states(Options());
    file::State s = Stored("id", c.old_offset, std::chrono::hours(1), c.old_finished);
    s.PackageSeq = c.old_seq;
    s.SkipCheckFirstLoadState = c.skip_check;
    states.Update(s);
    file::State n = Stored("id", c.new_offset, std::chrono::hours(1), c.new_finished);
    n.PackageSeq = c.new_seq;
    n.IsTruncate = c.truncated;
    n.Timestamp = typeconv::Time::FromSys(clock_->WallNow());
    const int64_t off = metric::InputStateOffsetAbnormal.Load(), seq = metric::InputStatePackageSeqAbnormal.Load();
    states.UpdateWithCheck(n);
    EXPECT_EQ(metric::InputStateOffsetAbnormal.Load() - off, c.want_offset_warnings);
    EXPECT_EQ(metric::InputStatePackageSeqAbnormal.Load() - seq, c.want_seq_warnings);
    EXPECT_EQ(states.FindPrevious("id").Offset, c.new_offset);
  }
}

TEST_F(StatesTest, CleanupRules) {
  StatesOptions o = Options();
  o.Checkpointer.LimitThreshold = 2;
  o.Checkpointer.CleanWhenLimited = true;
  o.Checkpointer.CleanLimitedInactive = std::chrono::hours(10);
  States states(o);
  states.Update(Stored("ttl0-finished", 1, kit::Duration(0), true));
  states.Update(Stored("ttl0-running", 1, kit::Duration(0), false));
  states.Update(Stored("never", 1, kit::Duration(-1), true));
  states.Update(Stored("young", 1, std::chrono::hours(720), true));
  states.Update(Stored("limited", 1, std::chrono::hours(720), true));
  clock_->Advance(std::chrono::hours(11));
  states.Update(Stored("young", 1, std::chrono::hours(720), true));  // stamped again now
  const int64_t unfinished = metric::StateShouldBeCleanupButNotFinished.Load();
  // Removed: the finished state of TTL 0, and (over the limit of 2) the
  // finished state older than the limited bound.
  EXPECT_EQ(states.Cleanup(), 2);
  EXPECT_FALSE(states.FindPreviousV2("ttl0-finished"));
  EXPECT_FALSE(states.FindPreviousV2("limited"));
  EXPECT_TRUE(states.FindPreviousV2("ttl0-running"));
  EXPECT_TRUE(states.FindPreviousV2("never"));
  EXPECT_TRUE(states.FindPreviousV2("young"));
  EXPECT_EQ(metric::StateShouldBeCleanupButNotFinished.Load() - unfinished, 2);  // once per pass
  EXPECT_EQ(log_.Count("checkpoint exceed limit: 4 > 2"), 1);

  // A positive TTL expires once its age exceeds it.
  states.Update(Stored("short", 1, std::chrono::minutes(5), true));
  clock_->Advance(std::chrono::minutes(5));
  EXPECT_EQ(states.Cleanup(), 0);
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(states.Cleanup(), 1);
}

// A stamp taken with a stored state holds while the fields a start decision
// reads stay as they were, and ends for good on a change of one of them or
// on the state's removal; a change of another state leaves it.
TEST_F(StatesTest, StampEndsWhenTheDecidingFieldsChange) {
  struct Case {
    std::string name;
    std::function<void(file::State&)> change;  // null: the state is removed
    bool holds;
  };
  const std::vector<Case> cases = {
      {"restamped", [](file::State&) {}, true},
      {"moved source", [](file::State& s) { s.Source = "/elsewhere"; }, true},
      {"another state", [](file::State& s) { s.Id = "other"; }, true},
      {"offset", [](file::State& s) { s.Offset = 9; }, false},
      {"package seq", [](file::State& s) { ++s.PackageSeq; }, false},
      {"running", [](file::State& s) { s.Finished = false; }, false},
      {"head length", [](file::State& s) { s.Len = 4; }, false},
      {"checksum", [](file::State& s) { s.CheckSum = "42"; }, false},
      {"removed", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    States states(Options());
    file::State s = Stored("id", 5, kit::Duration(0), true);
    s.Len = 3;
    s.CheckSum = "7";
    states.Update(s);
    file::State other = Stored("other", 1, std::chrono::hours(1), true);
    states.Update(other);
    StateStamp stamp;
    EXPECT_EQ(states.FindPrevious("id", &stamp).Offset, 5);
    EXPECT_TRUE(stamp.Current());
    if (c.change) {
      c.change(s);
      states.Update(s);
    } else {
      EXPECT_EQ(states.Cleanup(), 1);
    }
    EXPECT_EQ(stamp.Current(), c.holds);
    // Another state moving on does not end it either way.
    other.Offset = 2;
    states.Update(other);
    EXPECT_EQ(stamp.Current(), c.holds);
    // Back to what it was: an ended stamp stays ended.
    states.Update(Stored("id", 5, kit::Duration(0), true));
    EXPECT_FALSE(stamp.Current() && !c.holds);
  }
  // No state, no stamp.
  States states(Options());
  StateStamp stamp;
  EXPECT_FALSE(states.FindPreviousV2("none", &stamp));
  EXPECT_FALSE(stamp.Current());
  EXPECT_FALSE(StateStamp().Current());
}

// A file whose unsent data was dropped goes back to its committed offset
// (and a start decision remembered for it no longer holds); without a
// committed state it is forgotten. A harvester's state and one not past the
// committed offset stay.
TEST_F(StatesTest, RewindToTheCommittedState) {
  struct Case {
    std::string name;
    bool finished;
    std::optional<int64_t> committed;  // offset; nullopt: none committed
    std::optional<int64_t> want;       // offset after; nullopt: removed
  };
  const std::vector<Case> cases = {
      {"past the committed offset", true, 30, 30},
      {"nothing committed", true, std::nullopt, std::nullopt},
      {"at the committed offset", true, 70, 70},
      {"a harvester reads it", false, 30, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    States states(Options());
    file::State s = Stored("id", 70, kit::Duration(0), c.finished);
    s.PackageSeq = 9;
    states.Update(s);
    StateStamp stamp;
    states.FindPrevious("id", &stamp);
    file::State committed = Stored("id", c.committed.value_or(0), kit::Duration(0), true);
    committed.PackageSeq = 4;
    states.Rewind("id", c.committed ? &committed : nullptr);
    std::optional<file::State> got = states.FindPreviousV2("id");
    EXPECT_EQ(got ? std::optional<int64_t>(got->Offset) : std::nullopt, c.want);
    if (got && got->Offset == 30) {
      EXPECT_EQ(got->PackageSeq, 4);
      EXPECT_TRUE(got->Finished);
    }
    EXPECT_EQ(stamp.Current(), c.want == 70);
  }
  EXPECT_TRUE(log_.Has("rewind file state: ") && log_.Has(" fail: a harvester still reads the file"));
}

// A stored state comes back with the paths it was stored with, whether the
// path opened is the path found (the table keeps it once), another one (a
// file found through a link) or none (a state loaded from the checkpoint
// store): when found, after an update of the same file that changes its
// paths, and after a rewind.
TEST_F(StatesTest, StoredStateKeepsItsPaths) {
  struct Paths {
    std::string source;
    std::string read_path;
  };
  const std::vector<Paths> cases = {
      {"/logs/a.log", "/logs/a.log"},
      {"/logs/link.log", "/data/real.log"},
      {"/logs/loaded.log", ""},
      {"", ""},
  };
  for (const Paths& first : cases) {
    for (const Paths& then : cases) {
      SCOPED_TRACE(first.source + " -> " + first.read_path + ", then " + then.source + " -> " + then.read_path);
      States states(Options());
      file::State s = Stored("id", 70, kit::Duration(0), true);
      s.Source = first.source;
      s.ReadPath = first.read_path;
      s.PackageSeq = 9;
      states.Update(s);
      std::optional<file::State> got = states.FindPreviousV2("id");
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->Source, first.source);
      EXPECT_EQ(got->ReadPath, first.read_path);
      EXPECT_EQ(got->Offset, 70);

      s.Source = then.source;
      s.ReadPath = then.read_path;
      states.Update(s);
      got = states.FindPreviousV2("id");
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->Source, then.source);
      EXPECT_EQ(got->ReadPath, then.read_path);

      file::State committed = Stored("id", 30, kit::Duration(0), true);
      committed.PackageSeq = 4;
      states.Rewind("id", &committed);
      got = states.FindPreviousV2("id");
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->Offset, 30);
      EXPECT_EQ(got->Source, then.source);
      EXPECT_EQ(got->ReadPath, then.read_path);
      EXPECT_EQ(states.FindPrevious("id").ReadPath, then.read_path);
    }
  }
}

TEST_F(StatesTest, LoadSkipsStatesOlderThanCleanInactive) {
  States states(Options());
  auto at = [&](std::string id, kit::Duration age) {
    file::State s = Stored(std::move(id), 7, std::chrono::hours(720), false);
    s.Timestamp = typeconv::Time::FromSys(clock_->WallNow() - age);
    return s;
  };
  kit::Error err = states.LoadStates([&](const std::function<void(file::State)>& fn) -> kit::Error {
    fn(at("fresh", std::chrono::hours(1)));
    fn(at("edge", std::chrono::hours(720)));
    fn(at("old", std::chrono::hours(721)));
    return {};
  });
  ASSERT_THAT(err, testsupport::IsOk());
  EXPECT_EQ(states.Count(), 2u);
  std::optional<file::State> fresh = states.FindPreviousV2("fresh");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->Finished);
  EXPECT_EQ(fresh->Timestamp.ToSys(), clock_->WallNow());
  EXPECT_FALSE(states.FindPreviousV2("old"));
  // The info line and the debug line of the time taken.
  EXPECT_EQ(log_.Count("load 2 file states from checkpointer"), 2);
  EXPECT_EQ(log_.Count("load 2 file states from checkpointer took: "), 1);

  err = states.LoadStates([](const std::function<void(file::State)>&) { return kit::Error::New("disk gone"); });
  EXPECT_THAT(err, testsupport::ErrorText("load file states from checkpointer fail: disk gone"));
}

TEST_F(StatesTest, CheckFindsStalledStates) {
  StatesOptions o = Options();
  States states(o);
  auto read_ago = [&](kit::Duration d) {
    auto m = std::make_shared<metric::FileMetrics>();
    m->LastReadTimestamp =
        std::chrono::duration_cast<std::chrono::milliseconds>((clock_->WallNow() - d).time_since_epoch()).count();
    return m;
  };
  file::State recent = Stored("recent", 1, std::chrono::hours(1), false);
  file::State stalled = Stored("stalled", 1, std::chrono::hours(1), false);
  file::State unknown = Stored("unknown", 1, std::chrono::hours(1), false);
  states.Update(recent);
  states.Update(stalled);
  states.Update(unknown);
  states.Update(Stored("finished", 1, std::chrono::hours(1), true));
  clock_->Advance(std::chrono::minutes(11));
  metrics_[recent.UniqueID()] = read_ago(std::chrono::minutes(1));
  metrics_[stalled.UniqueID()] = read_ago(std::chrono::minutes(6));
  const int64_t suspect = metric::StateIsSuspect.Load();
  states.Check();
  EXPECT_EQ(metric::StateIsSuspect.Load() - suspect, 2);
  EXPECT_EQ(log_.Count("file state: {Id: recent"), 0);
  EXPECT_EQ(log_.Count("is suspect"), 2);

  o.Log.StateHandlePolicy = "panic";
  States panicking(o);
  panicking.Update(unknown);
  clock_->Advance(std::chrono::minutes(11));
  panicking.Check();
  ASSERT_EQ(fatal_.size(), 1u);
  EXPECT_THAT(fatal_[0], HasSubstr("is suspect"));
}

TEST_F(StatesTest, KeeperCleansOnItsTickUnlessPausedAndStopsOnce) {
  std::atomic<bool> paused{true};
  std::atomic<int> asked{0};
  StatesOptions o = Options();
  o.Paused = [&] {
    asked.fetch_add(1);
    return paused.load();
  };
  o.Checkpointer.CleanFrequency = std::chrono::minutes(10);
  o.Log.StateCheckFrequency = std::chrono::hours(5);
  States states(o);
  states.Update(Stored("gone", 1, kit::Duration(0), true));
  states.Start();
  ASSERT_TRUE(clock_->AwaitPending(2, std::chrono::seconds(30)));
  clock_->Advance(std::chrono::minutes(10));  // paused: the tick is dropped
  // The keeper takes the tick on its own task: let it see the pause first.
  testing::WaitUntil([&] { return asked.load() >= 1; });
  paused = false;
  EXPECT_EQ(states.Count(), 1u);
  clock_->Advance(std::chrono::minutes(10));
  testing::WaitUntil([&] { return states.Count() == 0; });
  states.Stop();
  EXPECT_EQ(log_.Count("cleanup 1 file states"), 1);
  EXPECT_EQ(log_.Count("states stopped"), 1);
  states.Stop();
  EXPECT_EQ(fatal_, std::vector<std::string>{"states already stopped"});
}

}  // namespace
}  // namespace loginput
