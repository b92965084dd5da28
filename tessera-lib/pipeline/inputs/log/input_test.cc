#include "pipeline/inputs/log/input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "basis/metric/metric_list.h"
#include "common/file/file.h"
#include "common/file/identifier.h"
#include "pipeline/inputs/log/input_test_fixture.h"
#include "testsupport/matchers.h"

namespace loginput {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Lines;
using testing::NewFileState;
using ::testing::UnorderedElementsAre;
using testing::WaitUntil;
using testing::WriteFile;

std::vector<std::string> LineTexts(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

class DecisionTest : public testing::InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    if (HasFatalFailure()) return;
    StartPipeline();
    StartInput();
  }

  // Stores a finished state of the file at `path` whose head covers `len`
  // bytes (the file's current first bytes), read up to `offset`.
  void StoreFinished(const std::string& path, int64_t len, int64_t offset, int64_t seq) {
    file::State st = NewFileState(path);
    Head head(1024, osenv::Default());
    kit::Result<HeadChecksum> c = head.Checksum(path, len);
    ASSERT_THAT(c, testsupport::IsOk());
    st.Len = c->Len;
    st.CheckSum = c->CheckSum;
    st.Offset = offset;
    st.PackageSeq = seq;
    st.Finished = true;
    input_->states().Update(st);
  }

  kit::Error Decide(const std::string& path, std::shared_ptr<model::PipelineConfig> config = nullptr,
                    bool first_scan = false) {
    FileInfoPtr fi = Candidate(path, config ? config : config_, first_scan);
    if (!fi) return kit::Error::New("no candidate");
    kit::Error err = input_->HandleFileInfo(*fi);
    PutFileInfo(input_->fileinfo_options().Pool, std::move(fi));
    return err;
  }

  std::vector<std::string> TakeSent() {
    std::vector<std::string> out;
    for (const auto& g : sink_.TakeGroups()) out.insert(out.end(), g.Contents.begin(), g.Contents.end());
    return out;
  }
  std::vector<std::string> AwaitTake(size_t n) {
    std::vector<std::string> out;
    WaitUntil([&] {
      for (auto& s : TakeSent()) out.push_back(std::move(s));
      return out.size() >= n;
    });
    return out;
  }
};

// A known file whose last harvester finished: where reading resumes, by the
// file's size against the stored offset.
TEST_F(DecisionTest, KnownFinishedFile) {
  struct Case {
    std::string name;
    std::string content;
    int64_t len;     // head bytes the stored state covers
    int64_t offset;  // stored offset
    std::vector<std::string> want;
    bool harvester;
  };
  const std::vector<Case> cases = {
      // Grew from 35 to 70 bytes: resumes at 35.
      {"appended", Lines(0, 10), 70, 35, LineTexts(5, 10), true},
      // Shrank below the stored offset with the same head: read again from 0.
      {"truncated", Lines(0, 3), 14, 70, LineTexts(0, 3), true},
      {"unchanged", Lines(0, 10), 70, 70, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / (c.name + ".log");
    WriteFile(path, c.content.substr(0, static_cast<size_t>(c.len)));
    StoreFinished(path, c.len, c.offset, 7);
    WriteFile(path, c.content);
    const size_t before = input_->harvester_registry().Count();
    ASSERT_THAT(Decide(path), testsupport::IsOk());
    EXPECT_EQ(input_->harvester_registry().Count(), before + (c.harvester ? 1 : 0));
    if (c.harvester) {
      EXPECT_EQ(AwaitTake(c.want.size()), c.want);
    }
  }
  EXPECT_TRUE(log_.Has("existing file: " + (dir_ / "truncated.log") +
                       " was truncated, old offset: 70, old package_seq: 7, new size: 21 "));
  EXPECT_TRUE(log_.Has("existing file: " + (dir_ / "unchanged.log") + " was not changed"));
  // The appended file goes on with its stored package sequence.
  EXPECT_TRUE(WaitUntil([&] {
    auto c = sink_.Committed();
    return std::count(c.begin(), c.end(), std::pair<int64_t, int64_t>(70, 7)) == 1;
  })) << ::testing::PrintToString(sink_.Committed());
  EXPECT_TRUE(TakeSent().empty());
}

// A pipeline stopped while its output fails drops the batches it has not
// sent, and the file's position in the state table lies past their lines.
// The input takes it back to the committed offset, so that whoever reads
// the file next (here the rule's next pipeline) sends those lines; a file
// none of whose data was committed is read again as a new one.
// A new file's state is keyed by the identifier the input was handed (the
// checkpoint store's), not by a default.
TEST_F(DecisionTest, NewFilesAreKeyedByTheHandedStateIdentifier) {
  StopInput();
  InputOptions o = Options();
  o.StateIdentifier = *file::NewStateIdentifier("inode_only");
  StartInput(std::move(o));
  const std::string path = dir_ / "a.log";
  WriteFile(path, Lines(0, 10));
  const file::State native = NewFileState(path);
  const std::string inode_only = native.FileStateOS.InodeString();
  ASSERT_THAT(Decide(path), testsupport::IsOk());
  EXPECT_EQ(AwaitTake(10), LineTexts(0, 10));
  std::optional<file::State> st = input_->states().FindPreviousV2(inode_only);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->StateIdentifier, "inode_only");
  EXPECT_FALSE(input_->states().FindPreviousV2(native.Id).has_value());
}

TEST_F(DecisionTest, DataDroppedByAStoppingPipelineIsReadAgainFromTheCommittedOffset) {
  StopInput();
  cfg_.Input.Log.FlushNum = 5;  // a group, and a batch, per 5 lines
  StartInput();
  struct Case {
    std::string name;
    int to_send;  // batches that go out before the output fails
    std::optional<int64_t> rewound;
    std::vector<std::string> again;
  };
  const std::vector<Case> cases = {
      {"partly", 1, 35, LineTexts(5, 10)},
      {"nothing", 0, std::nullopt, LineTexts(0, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / (c.name + ".log");
    WriteFile(path, Lines(0, 10));
    const std::string id = NewFileState(path).Id;
    sink_.to_send = c.to_send;
    ASSERT_THAT(Decide(path), testsupport::IsOk());
    ASSERT_TRUE(WaitUntil([&] { return input_->states().FindPrevious(id).Offset == 70; }));
    if (c.rewound) {
      ASSERT_TRUE(WaitUntil([&] {
        auto committed = sink_.Committed();
        return !committed.empty() && committed.back().first == *c.rewound;
      }));
    }
    tp_->Stop();
    tp_ = nullptr;
    std::optional<file::State> st = input_->states().FindPreviousV2(id);
    EXPECT_EQ(st ? std::optional<int64_t>(st->Offset) : std::nullopt, c.rewound);

    TakeSent();
    sink_.to_send = -1;
    StartPipeline();
    ASSERT_THAT(Decide(path), testsupport::IsOk());
    EXPECT_EQ(AwaitTake(c.again.size()), c.again);
  }
}

// A file found unchanged is not read again while it stays so; a rewrite of
// the same size (a new modification time) or a change of its stored state
// is seen at the next decision.
TEST_F(DecisionTest, UnchangedFileStaysUnchangedUntilItChanges) {
  const std::string path = dir_ / "same.log";
  WriteFile(path, Lines(0, 10));
  StoreFinished(path, 70, 70, 3);
  SetAge(path, std::chrono::minutes(5));
  ASSERT_THAT(Decide(path), testsupport::IsOk());
  ASSERT_THAT(Decide(path), testsupport::IsOk());
  EXPECT_EQ(log_.Count("existing file: " + path + " was not changed, old offset: 70, old package_seq: 3"), 2);
  EXPECT_EQ(input_->harvester_registry().Count(), 0u);

  // The stored state moved back (another input's harvester, a reload):
  // decided from the table again.
  StoreFinished(path, 70, 63, 3);
  ASSERT_THAT(Decide(path), testsupport::IsOk());
  EXPECT_EQ(AwaitTake(1), LineTexts(9, 10));
  input_->harvester_registry().ForRange([](const std::shared_ptr<Harvester>& h) {
    h->Stop();
    return true;
  });
  ASSERT_TRUE(WaitUntil([&] { return input_->harvester_registry().Count() == 0; }));
  // The stopped harvester's finished state reaches the table through the
  // acknowledgement path, after it has left the registry.
  ASSERT_TRUE(WaitUntil([&] {
    std::optional<file::State> s = input_->states().FindPreviousV2(NewFileState(path).Id);
    return s && s->Finished;
  }));
  ASSERT_THAT(Decide(path), testsupport::IsOk());
  EXPECT_EQ(input_->harvester_registry().Count(), 0u);

  // Rewritten with other bytes of the same length: a new file, read whole.
  std::string other = Lines(0, 10);
  std::replace(other.begin(), other.end(), 'l', 'L');
  WriteFile(path, other);
  ASSERT_THAT(Decide(path), testsupport::IsOk());
  EXPECT_EQ(AwaitTake(10).front(), "Line 0");
}

// Through a match the unchanged decision is remembered: the next look at
// the file's facts (SkipUnchanged, as the scanner asks) decides it without a
// head read, until the file or its stored state changes.
TEST_F(DecisionTest, UnchangedFileRememberedInTheMatch) {
  auto config = NewConfig("r", {dir_ / "*.log"});
  auto old = NewConfig("old", {dir_ / "*.log"});
  old->HandledMultiCollectsType = "copy";
  old->HandledMultiCollectsId = "old";
  old->HandledIgnoreOlder = std::chrono::minutes(1);
  Publish({config, old});
  const std::string path = dir_ / "kept.log";
  WriteFile(path, Lines(0, 10));
  StoreFinished(path, 70, 70, 3);
  SetAge(path, std::chrono::minutes(5));
  const auto facts = [&] { return (*file::Lstat(path, osenv::Default()))->Sys(); };
  const std::string unchanged = "existing file: " + path + " was not changed, old offset: 70, old package_seq: 3";
  const std::string too_old = "skip file: " + path + " as it is too old";
  MatchCache cache;
  const Match* match = input_->GetMatchFromCache(cache, path);
  ASSERT_NE(match, nullptr);
  ASSERT_EQ(match->Configs.size(), 2u);

  EXPECT_FALSE(input_->SkipUnchanged(*match, facts(), path));  // nothing decided yet
  input_->HandleMatchFileInfo(*match, NewFileInfo(log_.logger, path, testing::ProcessFileInfo()));
  EXPECT_EQ(log_.Count(unchanged), 1);
  EXPECT_TRUE(input_->SkipUnchanged(*match, facts(), path));
  // The lines of both decisions, in their order.
  EXPECT_EQ(log_.Count(too_old), 2);
  EXPECT_EQ(log_.Count(unchanged), 2);

  // The head rewritten in place, size and time kept: still trusted, as
  // the decision was.
  std::string same_size = Lines(0, 10);
  same_size[0] = 'L';
  WriteFile(path, same_size);
  SetAge(path, std::chrono::minutes(5));
  EXPECT_TRUE(input_->SkipUnchanged(*match, facts(), path));
  WriteFile(path, Lines(0, 10));
  SetAge(path, std::chrono::minutes(5));

  // The stored state moved back: decided from the table again, and read on.
  StoreFinished(path, 70, 63, 3);
  EXPECT_FALSE(input_->SkipUnchanged(*match, facts(), path));
  input_->HandleMatchFileInfo(*match, NewFileInfo(log_.logger, path, testing::ProcessFileInfo()));
  EXPECT_EQ(AwaitTake(1), LineTexts(9, 10));
  ASSERT_TRUE(WaitUntil([&] {
    input_->harvester_registry().ForRange([](const std::shared_ptr<Harvester>& h) {
      h->Stop();
      return true;
    });
    return input_->harvester_registry().Count() == 0;
  }));
  ASSERT_TRUE(WaitUntil([&] {
    std::optional<file::State> s = input_->states().FindPreviousV2(NewFileState(path).Id);
    return s && s->Finished;
  }));
  input_->HandleMatchFileInfo(*match, NewFileInfo(log_.logger, path, testing::ProcessFileInfo()));
  EXPECT_TRUE(input_->SkipUnchanged(*match, facts(), path));

  // The file grew: its facts no longer hold.
  WriteFile(path, Lines(10, 11), true);
  EXPECT_FALSE(input_->SkipUnchanged(*match, facts(), path));
  cache.Clear();
}

// A file a decision left to its running harvester is left so by the next
// look at its facts (SkipUnchanged, as the scanner asks), without a head
// read, however it grows; a file replaced at the path, or one whose
// harvester stopped, is decided afresh.
TEST_F(DecisionTest, FileOfARunningHarvesterIsLeftToIt) {
  auto config = NewConfig("r", {dir_ / "*.log"});
  Publish({config});
  const std::string path = dir_ / "running.log";
  WriteFile(path, Lines(0, 10));
  const auto facts = [&] { return (*file::Lstat(path, osenv::Default()))->Sys(); };
  MatchCache cache;
  const Match* match = input_->GetMatchFromCache(cache, path);
  ASSERT_NE(match, nullptr);
  input_->HandleMatchFileInfo(*match, NewFileInfo(log_.logger, path, testing::ProcessFileInfo()));
  EXPECT_EQ(AwaitTake(10), LineTexts(0, 10));
  // The new file's decision that started its harvester left the file to it.
  EXPECT_TRUE(input_->SkipUnchanged(*match, facts(), path));
  input_->HandleMatchFileInfo(*match, NewFileInfo(log_.logger, path, testing::ProcessFileInfo()));
  EXPECT_EQ(input_->harvester_registry().Count(), 1u);
  EXPECT_TRUE(input_->SkipUnchanged(*match, facts(), path));
  WriteFile(path, Lines(10, 12), true);
  EXPECT_TRUE(input_->SkipUnchanged(*match, facts(), path));

  // Another file at the path.
  const file::SysInfo before = facts();
  std::filesystem::rename(path, dir_ / "running.old");
  WriteFile(path, Lines(0, 10));
  EXPECT_FALSE(input_->SkipUnchanged(*match, facts(), path));
  std::filesystem::remove(path);
  std::filesystem::rename(dir_ / "running.old", path);
  EXPECT_EQ(facts().ino, before.ino);
  EXPECT_TRUE(input_->SkipUnchanged(*match, facts(), path));

  input_->harvester_registry().ForRange([](const std::shared_ptr<Harvester>& h) {
    h->Stop();
    return true;
  });
  EXPECT_FALSE(input_->SkipUnchanged(*match, facts(), path));
  ASSERT_TRUE(WaitUntil([&] { return input_->harvester_registry().Count() == 0; }));
  cache.Clear();
}

// After the harvester a decision left a file to has ended, the next
// decision takes the file as unchanged from its stored state alone when the
// file is still as that decision saw it; a file that changed since is
// decided from the table and its head as any other.
TEST_F(DecisionTest, FileLookedAtAfterItsHarvesterEnded) {
  std::vector<std::string> capitals = LineTexts(0, 10);
  for (std::string& l : capitals) l[0] = 'L';
  struct Case {
    std::string name;
    // What happens to the file after its harvester ended.
    std::function<void(const std::string&)> change;
    // The lines read after that (a new harvester reads them).
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"kept", [](const std::string&) {}, {}},
      {"appended", [](const std::string& p) { WriteFile(p, Lines(10, 12), true); }, LineTexts(10, 12)},
      {"head rewritten, size kept",
       [this](const std::string& p) {
         std::string other = Lines(0, 10);
         std::replace(other.begin(), other.end(), 'l', 'L');
         WriteFile(p, other);
         SetAge(p, std::chrono::minutes(1));
       },
       capitals},
  };
  auto config = NewConfig("r", {dir_ / "*.log"});
  Publish({config});
  const auto stop_all = [&] {
    input_->harvester_registry().ForRange([](const std::shared_ptr<Harvester>& h) {
      h->Stop();
      return true;
    });
    return WaitUntil([&] { return input_->harvester_registry().Count() == 0; });
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / ("ended" + std::to_string(i) + ".log");
    WriteFile(path, Lines(0, 10));
    SetAge(path, std::chrono::minutes(5));
    const auto facts = [&] { return (*file::Lstat(path, osenv::Default()))->Sys(); };
    const std::string unchanged = "existing file: " + path + " was not changed, old offset: 70";
    MatchCache cache;
    const Match* match = input_->GetMatchFromCache(cache, path);
    ASSERT_NE(match, nullptr);
    input_->HandleMatchFileInfo(*match, NewFileInfo(log_.logger, path, testing::ProcessFileInfo()));
    EXPECT_EQ(AwaitTake(10), LineTexts(0, 10));
    ASSERT_TRUE(stop_all());
    ASSERT_TRUE(WaitUntil([&] {
      std::optional<file::State> s = input_->states().FindPreviousV2(NewFileState(path).Id);
      return s && s->Finished && s->Offset == 70;
    }));
    EXPECT_FALSE(input_->SkipUnchanged(*match, facts(), path));  // its harvester is gone

    c.change(path);
    input_->HandleMatchFileInfo(*match, NewFileInfo(log_.logger, path, testing::ProcessFileInfo()));
    if (!c.lines.empty()) {
      EXPECT_EQ(AwaitTake(c.lines.size()), c.lines);
    }
    EXPECT_EQ(input_->harvester_registry().Count(), c.lines.empty() ? 0u : 1u);
    EXPECT_EQ(log_.Count(unchanged), c.lines.empty() ? 1 : 0);
    // Remembered: unchanged, or left to the new harvester.
    EXPECT_TRUE(input_->SkipUnchanged(*match, facts(), path));
    ASSERT_TRUE(stop_all());
    cache.Clear();
  }
}

// A new file starts at 0, or at its tail when the configuration tails files.
TEST_F(DecisionTest, NewFileTailOffsets) {
  struct Case {
    std::string name;
    bool tail;
    bool first_scan;
    kit::Duration age;
    int64_t tail_size;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"whole", false, true, std::chrono::minutes(10), 0, LineTexts(0, 10)},
      // Quiet for longer than ignore_file_modify_timeout: only new lines.
      {"quiet", true, true, std::chrono::minutes(10), 21, {}},
      {"tail", true, true, std::chrono::minutes(1), 21, LineTexts(7, 10)},
      {"small", true, true, std::chrono::minutes(1), 100, LineTexts(0, 10)},
      // Found after the first scan: read whole.
      {"later", true, false, std::chrono::minutes(10), 21, LineTexts(0, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = NewConfig("cfg", {});
    config->HandledTailFiles = c.tail;
    config->HandledTailSize = c.tail_size;
    config->HandledIgnoreFileModifyTimeout = std::chrono::minutes(3);
    const std::string path = dir_ / (c.name + ".log");
    WriteFile(path, Lines(0, 10));
    SetAge(path, c.age);
    ASSERT_THAT(Decide(path, config, c.first_scan), testsupport::IsOk());
    if (!c.want.empty()) {
      EXPECT_EQ(AwaitTake(c.want.size()), c.want);
      continue;
    }
    file::State st = NewFileState(path);
    std::shared_ptr<Harvester> h;
    ASSERT_TRUE(WaitUntil([&] {
      std::optional<file::State> s = input_->states().FindPreviousV2(st.Id);
      h = s ? input_->harvester_registry().FindByStateKey(s->UniqueID()) : nullptr;
      return h && h->ReachEOF();
    }));
    EXPECT_EQ(input_->states().FindPreviousV2(st.Id)->Offset, 70);
    EXPECT_TRUE(TakeSent().empty());
  }
}

// Copy-truncate followed by a quick refill, five generations in a row:
// each time the file is emptied and written again past the old offset
// while its harvester waits at the end of it, within one back-off. The new
// head on the same identity proves the content was replaced: the start
// decision stops the old harvester at once and reads the new content from
// 0, whether the old harvester wakes first (and finds the new head itself)
// or not at all (a back-off of an hour).
TEST_F(DecisionTest, CopyTruncateRefilledWithinOneBackOffIsReadFromTheStart) {
  struct Case {
    const char* name;
    kit::Duration backoff;
  };
  const Case cases[] = {{"wakes", std::chrono::milliseconds(500)}, {"asleep", std::chrono::hours(1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopInput();
    cfg_.Input.Log.EOFBackoffInit = c.backoff;
    cfg_.Input.Log.EOFBackoffMax = c.backoff;
    // The clock runs freely below, far faster than the old harvester ends:
    // the wait's time-out must not be what ends the decision.
    cfg_.Input.Log.HarvesterWaitTimeout = std::chrono::hours(100);
    StartInput();
    const std::string path = dir_ / (std::string(c.name) + ".log");
    for (int gen = 0; gen < 5; ++gen) {
      SCOPED_TRACE(gen);
      std::vector<std::string> want;
      std::string text;
      for (int i = 0; i < 3 + gen; ++i) {  // longer than the generation before
        want.push_back(fmt::format("gen {} line {}", gen, i));
        text += want.back() + "\n";
      }
      if (gen > 0) {
        // The harvester of the generation before waits at the end of it.
        file::State st = NewFileState(path);
        ASSERT_TRUE(WaitUntil([&] {
          std::optional<file::State> s = input_->states().FindPreviousV2(st.Id);
          std::shared_ptr<Harvester> h = s ? input_->harvester_registry().FindByStateKey(s->UniqueID()) : nullptr;
          return h && h->ReachEOF();
        }));
      }
      WriteFile(path, text);
      // The decision of the scanner's next pass, with the clock moving
      // whenever something waits on it.
      std::atomic<bool> decided{false};
      kit::Error err;
      kit::Task t = kit::Go("decide", [&] {
        err = Decide(path);
        decided = true;
      });
      while (!decided.load()) {
        if (clock_->AwaitPending(1, std::chrono::milliseconds(20))) clock_->Advance(std::chrono::milliseconds(200));
      }
      t.Join();
      ASSERT_THAT(err, testsupport::IsOk());
      EXPECT_EQ(AwaitTake(want.size()), want);
    }
    EXPECT_TRUE(TakeSent().empty());
  }
}

// A known file whose harvester still runs under the same configuration:
// nothing starts and nothing stops.
TEST_F(DecisionTest, RunningHarvesterIsLeftAlone) {
  const std::string path = dir_ / "a.log";
  WriteFile(path, Lines(0, 3));
  ASSERT_THAT(Decide(path), testsupport::IsOk());
  EXPECT_EQ(AwaitTake(3), LineTexts(0, 3));
  ASSERT_THAT(Decide(path), testsupport::IsOk());
  EXPECT_EQ(input_->harvester_registry().Count(), 1u);
  EXPECT_FALSE(input_->states().FindPreviousV2(NewFileState(path).Id)->Finished);
}

// harvester_limit: the running count is checked before anything else, with
// the rule's alarm.
TEST_F(DecisionTest, HarvesterLimit) {
  StopInput();
  cfg_.Input.Log.HarvesterLimit = 1;
  StartInput();
  WriteFile(dir_ / "a.log", Lines(0, 1));
  WriteFile(dir_ / "b.log", Lines(0, 1));
  ASSERT_THAT(Decide(dir_ / "a.log"), testsupport::IsOk());
  const int64_t reached = metric::HarvesterLimitReached.Load();
  kit::Error err = Decide(dir_ / "b.log");
  EXPECT_TRUE(kit::Is(err, ErrHarvesterLimitReached)) << err.Message();
  EXPECT_EQ(metric::HarvesterLimitReached.Load(), reached + 1);
  EXPECT_EQ(input_->harvester_registry().Count(), 1u);
  metric::AlarmBuffer alarms = status_->Alarm().Snapshot();
  ASSERT_EQ(alarms.count("OPEN_FILE_LIMIT_ALARM"), 1u);
  EXPECT_EQ(alarms["OPEN_FILE_LIMIT_ALARM"]["cfg"].AlarmContent,
            "open file exceed limit,file name is " + (dir_ / "b.log") + ", now is 1, limit is 1");
}

// A configuration whose topic pipeline is not running gets no harvester:
// the lookup fails before one is made, is counted, and leaves no running
// harvester and no state behind.
TEST_F(DecisionTest, NoRunningPipeline) {
  WriteFile(dir_ / "a.log", Lines(0, 1));
  auto config = NewConfig("other", {dir_ / "*.log"});
  config->TopicID = "U";
  const int64_t not_found = metric::TopicPipelineNotFound.Load();
  EXPECT_THAT(Decide(dir_ / "a.log", config),
              testsupport::ErrorText("new harvester fail: topic_pipeline not found, topic_id is: U"));
  EXPECT_EQ(metric::TopicPipelineNotFound.Load(), not_found + 1);
  EXPECT_EQ(input_->harvester_registry().Count(), 0u);
  EXPECT_EQ(metric::TesseraHarvesterNum.Load(), 0);
  EXPECT_FALSE(input_->states().FindPreviousV2(NewFileState(dir_ / "a.log").Id).has_value());
}

// The per-source limit (max_rotate_queue_size): a new file under the name of
// one still being read is refused with DROP_LOG_ALARM, left finished at its
// start in the table, and taken at a later decision once the old one ended.
TEST_F(DecisionTest, PerSourceLimit) {
  StopInput();
  cfg_.Input.Log.MaxRotateQueueSize = 1;
  StartInput();
  const std::string path = dir_ / "app.log";
  WriteFile(path, Lines(0, 2));
  ASSERT_THAT(Decide(path), testsupport::IsOk());
  EXPECT_EQ(AwaitTake(2), LineTexts(0, 2));
  std::filesystem::rename(path, dir_ / "app.log.1");
  WriteFile(path, Lines(100, 103));
  kit::Error err = Decide(path);
  EXPECT_EQ(err.Message(), "1 files named " + path + " are being read, ignore current file");
  metric::AlarmBuffer alarms = status_->Alarm().Snapshot();
  ASSERT_EQ(alarms.count("DROP_LOG_ALARM"), 1u);
  EXPECT_EQ(metric::TesseraHarvesterNum.Load(), 1);
  std::optional<file::State> left = input_->states().FindPreviousV2(NewFileState(path).Id);
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->Finished);
  EXPECT_EQ(left->Offset, 0);

  // The rotated file's harvester ends; the new file is taken from 0.
  input_->harvester_registry().ForRange([](const std::shared_ptr<Harvester>& h) {
    h->Stop();
    return true;
  });
  ASSERT_TRUE(WaitUntil([&] { return input_->harvester_registry().Count() == 0; }));
  ASSERT_THAT(Decide(path), testsupport::IsOk());
  EXPECT_EQ(AwaitTake(3), LineTexts(100, 103));
}

// A symbolic link is read through its target; its state keeps the link's
// path as its source.
TEST_F(DecisionTest, SymbolicLink) {
  std::filesystem::create_directory(dir_ / "real");
  const std::string target = dir_ / "real/target.log";
  WriteFile(target, Lines(0, 2));
  std::filesystem::create_symlink(target, dir_ / "link.log");
  ASSERT_THAT(Decide(dir_ / "link.log"), testsupport::IsOk());
  EXPECT_EQ(AwaitTake(2), LineTexts(0, 2));
  std::optional<file::State> st = input_->states().FindPreviousV2(NewFileState(target).Id);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Source, dir_ / "link.log");
  EXPECT_EQ(st->ReadPath, std::filesystem::canonical(target).string());
}

class MatchTest : public DecisionTest {
 protected:
  void SetUp() override {
    DecisionTest::SetUp();
    if (HasFatalFailure()) return;
    path_ = dir_ / "a.log";
    WriteFile(path_, Lines(0, 2));
  }

  std::vector<std::string> Ids(const Match* m) { return m ? m->InputIDs() : std::vector<std::string>{}; }

  std::string path_;
};

// Among ordinary configurations the newest wins (the later creation time;
// at equal times the greater input id), and the contest is reported once
// at the next metric tick.
TEST_F(MatchTest, NewestWinsAndTheContestIsReported) {
  auto older = NewConfig("older", {dir_ / "*.log"}, 1000);
  auto newer = NewConfig("newer", {dir_ / "*.log"}, 2000);
  auto a = NewConfig("a", {dir_ / "*.log"}, 3000);
  auto b = NewConfig("b", {dir_ / "*.log"}, 3000);
  struct Case {
    std::vector<std::shared_ptr<model::PipelineConfig>> published;
    std::string winner;
  };
  for (const Case& c :
       std::vector<Case>{{{older, newer}, "newer#"}, {{newer, older}, "newer#"}, {{a, b}, "b#"}, {{b, a}, "b#"}}) {
    Publish(c.published);
    MatchCache cache;
    EXPECT_THAT(Ids(input_->GetMatchFromCache(cache, path_)), ElementsAre(c.winner));
    cache.Clear();
    input_->ReportMatchInputs();
  }

  Publish({older, newer});
  MatchCache cache;
  input_->GetMatchFromCache(cache, path_);
  input_->GetMatchFromCache(cache, path_);  // from the cache: no second contest
  status_->Alarm().Snapshot();
  const int64_t before = metric::HarvesterMatchOtherConfig.Load();
  input_->ReportMatchInputs();
  EXPECT_EQ(metric::HarvesterMatchOtherConfig.Load(), before + 1);
  metric::AlarmBuffer alarms = status_->Alarm().Snapshot();
  ASSERT_EQ(alarms.count("MULTI_RULE_MATCH_ALARM"), 1u);
  const std::string& text = alarms["MULTI_RULE_MATCH_ALARM"]["cfg"].AlarmContent;
  EXPECT_THAT(text, HasSubstr("file: " + path_ + " is matched by multi_configs: ["));
  EXPECT_THAT(text, HasSubstr("older#"));
  EXPECT_THAT(text, HasSubstr(", newest config is: newer#"));
  EXPECT_TRUE(log_.Has(text));
  // Reported once.
  input_->ReportMatchInputs();
  EXPECT_EQ(metric::HarvesterMatchOtherConfig.Load(), before + 1);
  cache.Clear();
}

// Multi-collect configurations all receive the file, each through its own
// candidate, beside the winning ordinary configuration.
TEST_F(MatchTest, MultiCollectConfigurationsAllReceiveTheFile) {
  auto m1 = NewConfig("m1", {dir_ / "*.log"});
  auto m2 = NewConfig("m2", {dir_ / "*.log"});
  for (const auto& [m, id] : {std::pair{m1, "one"}, std::pair{m2, "two"}}) {
    m->HandledMultiCollectsType = "copy";
    m->HandledMultiCollectsId = id;
  }
  auto plain = NewConfig("plain", {dir_ / "*.log"});
  Publish({plain, m1, m2});
  MatchCache cache;
  const Match* match = input_->GetMatchFromCache(cache, path_);
  ASSERT_NE(match, nullptr);
  EXPECT_THAT(match->InputIDs(), UnorderedElementsAre("m1#", "m2#", "plain#"));
  EXPECT_EQ(match->InputIDs().back(), "plain#");

  input_->HandleMatchFileInfo(*match, NewFileInfo(log_.logger, path_, testing::ProcessFileInfo()));
  EXPECT_TRUE(AwaitSent(6));
  EXPECT_THAT(Sent(), UnorderedElementsAre("line 0", "line 1", "line 0", "line 1", "line 0", "line 1"));
  EXPECT_EQ(input_->harvester_registry().Count(), 3u);
  cache.Clear();
}

// A path keeps its first answer until the cache is emptied; the agent's
// block list is checked against the file a link leads to.
TEST_F(MatchTest, CacheAndLinksIntoBlockedPlaces) {
  MatchCache cache;
  auto config = NewConfig("c", {dir_ / "*.log"});
  EXPECT_EQ(input_->GetMatchFromCache(cache, path_), nullptr);
  Publish({config});
  EXPECT_EQ(input_->GetMatchFromCache(cache, path_), nullptr);
  EXPECT_EQ(log_.Count("skip file: " + path_ + " as it is not matched any config"), 2);
  cache.Clear();
  EXPECT_THAT(Ids(input_->GetMatchFromCache(cache, path_)), ElementsAre("c#"));

  std::filesystem::create_directory(dir_ / "secret");
  WriteFile(dir_ / "secret/s.log", "x\n");
  std::filesystem::create_symlink(dir_ / "secret/s.log", dir_ / "s.log");
  // The block list is a setting of the input: one made with it.
  StopInput();
  cfg_.Input.Blocklist = {std::filesystem::canonical(dir_.path()).string() + "/secret/*"};
  StartInput();
  EXPECT_EQ(input_->GetMatchFromCache(cache, dir_ / "s.log"), nullptr);
  EXPECT_THAT(Ids(input_->GetMatchFromCache(cache, path_)), ElementsAre("c#"));
  cache.Clear();
}

// Files older than the configuration's ignore-older bound are skipped; one
// exactly at the bound is not.
TEST_F(MatchTest, TooOld) {
  auto config = NewConfig("c", {dir_ / "*.log"});
  config->HandledIgnoreOlder = std::chrono::hours(1);
  Publish({config});
  WriteFile(dir_ / "old.log", Lines(0, 1));
  SetAge(dir_ / "old.log", std::chrono::hours(1) + std::chrono::seconds(1));
  WriteFile(dir_ / "edge.log", Lines(5, 6));
  SetAge(dir_ / "edge.log", std::chrono::hours(1));
  MatchCache cache;
  for (const std::string name : {"old.log", "edge.log"}) {
    const Match* m = input_->GetMatchFromCache(cache, dir_ / name);
    ASSERT_NE(m, nullptr);
    input_->HandleMatchFileInfo(*m, NewFileInfo(log_.logger, dir_ / name, testing::ProcessFileInfo()));
  }
  EXPECT_TRUE(log_.Has("skip file: " + (dir_ / "old.log") + " as it is too old"));
  EXPECT_TRUE(AwaitSent(1));
  EXPECT_THAT(Sent(), ElementsAre("line 5"));
  cache.Clear();
}

// The state table asks the status records the input is handed whether the
// file of an old, unfinished state is still read. The records outlive the
// input, which the fixture stops before they go.
class SuspectStateTest : public DecisionTest {
 protected:
  metric::StatusMetricsV2 status_;
};

TEST_F(SuspectStateTest, SuspectStatesAreJudgedByTheHandedStatusRecords) {
  StopInput();
  InputOptions o = Options();
  o.StatusMetrics = &status_;
  StartInput(std::move(o));
  auto stored = [](std::string id) {
    file::State s;
    s.Id = std::move(id);
    s.Offset = 1;
    s.TTL = std::chrono::hours(1);
    return s;
  };
  const file::State read = stored("still-read");
  const file::State unread = stored("not-read");
  input_->states().Update(read);
  input_->states().Update(unread);
  // Read at the time the states become old; the keeper may check them as
  // soon as the clock gets there.
  const kit::Duration old = cfg_.Input.Log.StateTimeThreshold + std::chrono::minutes(1);
  auto m = std::make_shared<metric::FileMetrics>();
  m->Identifier = read.UniqueID();
  m->LastReadTimestamp =
      std::chrono::duration_cast<std::chrono::milliseconds>((clock_->WallNow() + old).time_since_epoch()).count();
  status_.SetAccountStatus("acc")->FileMetrics().AddFileMetrics(m->Identifier, m);
  clock_->Advance(old);

  input_->states().Check();
  EXPECT_EQ(log_.Count("file state: {Id: still-read"), 0);
  EXPECT_GE(log_.Count("file state: {Id: not-read"), 1);
}

// Without scanner and watcher, configuration changes still stop harvesters,
// and the watch operations answer nothing.
TEST_F(MatchTest, NoScannerNoWatcher) {
  StopInput();
  cfg_.Input.Log.EnableScan = false;
  StartInput();
  EXPECT_EQ(input_->JsonWatchNum(), 0);
  EXPECT_EQ(input_->JsonWatchPath(), "");
  input_->StartConfigs(Map({config_}));
  FileInfoPtr fi = Candidate(path_, config_);
  ASSERT_THAT(input_->HandleFileInfo(*fi), testsupport::IsOk());
  PutFileInfo(input_->fileinfo_options().Pool, std::move(fi));
  EXPECT_TRUE(AwaitSent(2));
  input_->StopConfigs(Map({config_}));
  EXPECT_EQ(input_->harvester_registry().Count(), 0u);
  EXPECT_THAT(input_->JsonString(), HasSubstr(path_));
}

}  // namespace
}  // namespace loginput
