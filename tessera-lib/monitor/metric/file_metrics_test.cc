/*
 * Exercises the per-file metrics on a clock that the tests advance by hand and on sizes they
 * choose, so that time limits and thresholds are met exactly. MakeFile builds running records
 * whose alarms can be collected, and the LogCapture base supplies the settings, a directory and
 * the captured log lines, which are compared as text. A test calls Clear when messages from its
 * earlier steps must not count. The profile tests go through process-wide state, the directory
 * given to SetProfileDir.
 */
#include "monitor/metric/file_metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "basis/metric/metric_list.h"
#include "monitor/metric/status_test_util.h"

namespace metric {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TestWallClock;

constexpr int64_t kMiB = 1024 * 1024;

// What the file records are handed to carry.
const CommonMetrics kIdentity{"uuid-3", "lab", "10.0.0.3"};

struct RecordedAlarm {
  std::string code, message;
};

// A running record of `topic` whose size callback answers *size.
std::shared_ptr<FileMetrics> MakeFile(const std::string& id, const std::string& topic, std::shared_ptr<int64_t> size,
                                      std::chrono::system_clock::time_point created,
                                      std::vector<RecordedAlarm>* alarms = nullptr) {
  // The labels are filled in before they are attached, because the record holds them as a pointer
  // to const.
  auto m = std::make_shared<FileMetrics>();
  auto labels = std::make_shared<FileLabels>();
  labels->TopicId = topic;
  labels->InputType = "File";
  labels->AccountId = "acc-1";
  if (alarms) {
    // Only the address of the vector is captured, so the vector must outlive the record. The
    // callback copies both texts, since the message it views is a temporary that ends with the
    // alarm call.
    labels->AddAlarm = [alarms](std::string_view code, std::string_view msg) {
      alarms->push_back({std::string(code), std::string(msg)});
    };
  }
  m->Labels = std::move(labels);
  // The two paths get different prefixes so that an expected message shows which one it used:
  // alarms name the shown path, log lines the real one.
  m->FilePath = "/shown/" + id;
  m->RealFilePath = "/real/" + id;
  m->Identifier = id;
  m->CreateTime = created;
  // The callback shares ownership of the number, so a test may pass a temporary and the value
  // still lives as long as the record.
  m->CurrentSizeFn = [size]() -> kit::Result<int64_t> { return *size; };
  return m;
}

class FileMetricsTest : public LogCapture {
 protected:
  TestWallClock clock_;
};

TEST_F(FileMetricsTest, ReadDelayAlarmOncePerThresholdPeriod) {
  auto size = std::make_shared<int64_t>(100 * kMiB);
  std::vector<RecordedAlarm> alarms;
  auto m = MakeFile("f1", "t1", size, clock_.Now(), &alarms);
  // A size of 100 MiB less an offset of 80 MiB leaves the file 20 MiB behind, enough to count as
  // delayed under the fixture's settings.
  m->ReadOffset = 80 * kMiB;
  m->SendOffset = 80 * kMiB;

  auto beat = [&] { return m->CurrentLag(clock_.Now(), settings_.Monitor); };

  auto r = beat();  // starts the delay period
  EXPECT_EQ(r.ReadLag, 20 * kMiB);
  EXPECT_EQ(r.SendLag, 20 * kMiB);
  EXPECT_EQ(m->FileSize.load(), 100 * kMiB);
  // One second short of the period, to show that no alarm comes early.
  clock_.Advance(59s);
  beat();
  EXPECT_TRUE(alarms.empty());

  clock_.Advance(1s);  // 60 s into the period
  beat();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].code, "READ_LOG_DELAY_ALARM");
  // The amounts are plain bytes: 20, 100 and 80 times 1048576.
  EXPECT_EQ(alarms[0].message,
            "read log delay, file name is /shown/f1 fall behind bytes 20971520, file size is 104857600, read offset "
            "is 83886080");
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "WARN [/real/f1]read log delay, fall behind bytes 20971520, file size is 104857600, "
                            "read offset is 83886080"}));

  clock_.Advance(30s);  // the period restarted with the alarm
  beat();
  EXPECT_EQ(alarms.size(), 1u);
  // Now 60 s after the first alarm, so the restarted period is over and the second alarm is due.
  clock_.Advance(30s);
  beat();
  EXPECT_EQ(alarms.size(), 2u);

  // Catching up below the size threshold clears the period: falling behind
  // again starts a new one rather than alarming at once.
  m->ReadOffset = 95 * kMiB;
  // The file is now 5 MiB behind, below the size threshold, so this heartbeat clears the period.
  clock_.Advance(10s);
  beat();
  m->ReadOffset = 80 * kMiB;
  clock_.Advance(10s);
  beat();
  // Counted from the first heartbeat, the second alarm came at 120 s, the period was cleared at
  // 130 s and a new one began at 140 s. This heartbeat at 199 s must stay quiet; had the period
  // from 120 s survived, it would raise an alarm here.
  clock_.Advance(59s);
  beat();
  EXPECT_EQ(alarms.size(), 2u);
  clock_.Advance(1s);
  beat();
  EXPECT_EQ(alarms.size(), 3u);
}

TEST_F(FileMetricsTest, ReadDelayThresholdsComeFromConfiguration) {
  settings_.Monitor.ReadDelaySizeThreshold = 100;
  settings_.Monitor.ReadDelayTimeThreshold = 5s;
  auto size = std::make_shared<int64_t>(1000);
  std::vector<RecordedAlarm> alarms;
  auto m = MakeFile("f1", "t1", size, clock_.Now(), &alarms);
  m->ReadOffset = 900;  // exactly at the size threshold counts as behind
  m->CurrentLag(clock_.Now(), settings_.Monitor);
  // Exactly the configured time, which is enough because the comparison includes equality.
  clock_.Advance(5s);
  m->CurrentLag(clock_.Now(), settings_.Monitor);
  EXPECT_EQ(alarms.size(), 1u);

  // A record without an alarm callback still warns and does not crash.
  auto labels = std::make_shared<FileLabels>(*m->Labels);
  // The labels in use are const, so the test changes a copy and swaps that in.
  labels->AddAlarm = nullptr;
  m->Labels = std::move(labels);
  // The alarm above restarted the period, so another 5 s makes the next report due.
  clock_.Advance(5s);
  Clear();
  m->CurrentLag(clock_.Now(), settings_.Monitor);
  EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(FileMetricsTest, OffsetsBeyondTheSize) {
  struct Case {
    bool truncated;
    int64_t send_lag, read_lag;
    std::vector<std::string> messages;
  };
  // Size 100 against a send offset of 150 and a read offset of 130 gives -50 and -30. With the
  // truncated flag both become 0 and nothing is logged; without it they are returned unchanged
  // with one warning each.
  const Case cases[] = {
      {true, 0, 0, {}},
      {false,
       -50,
       -30,
       {"WARN [/real/f]SendOffset: 150 is greater than FileSize: 100",
        "WARN [/real/f]ReadOffset: 130 is greater than FileSize: 100"}},
  };
  for (const Case& c : cases) {
    Clear();
    // A fresh record for each case, so that no delay period or offset carries over from the one
    // before.
    auto m = MakeFile("f", "t", std::make_shared<int64_t>(100), clock_.Now());
    m->Truncated = c.truncated;
    m->SendOffset = 150;
    m->ReadOffset = 130;
    auto r = m->CurrentLag(clock_.Now(), settings_.Monitor);
    EXPECT_EQ(r.SendLag, c.send_lag) << c.truncated;
    EXPECT_EQ(r.ReadLag, c.read_lag) << c.truncated;
    EXPECT_EQ(r.TopicId, "t");
    EXPECT_EQ(r.AccountId, "acc-1");
    EXPECT_EQ(Messages(), c.messages) << c.truncated;
  }
}

TEST_F(FileMetricsTest, CurrentSizeFallsBackToStoredSize) {
  FileMetrics m;
  m.RealFilePath = "/real/x";
  m.FileSize = 42;
  // Without a callback the stored 42 is answered and the first error logged.
  EXPECT_EQ(m.CurrentSize(), 42);
  m.CurrentSizeFn = []() -> kit::Result<int64_t> { return kit::Error::New("stat failed"); };
  EXPECT_EQ(m.CurrentSize(), 42);
  m.CurrentSizeFn = []() -> kit::Result<int64_t> { return int64_t{77}; };
  EXPECT_EQ(m.CurrentSize(), 77);
  // Two messages for three calls: each fallback logs once, and the successful query logs nothing.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"ERROR [/real/x]CurrentSizeFn is nil",
                                                  "ERROR [/real/x]execute CurrentSizeFn fail: stat failed"}));
}

TEST_F(FileMetricsTest, CurrentLagsSumPerTopicAndSkipFilesWithoutSendLag) {
  FileMetricsMap map(clock_.Clock());
  // Mind the argument order: the send offset comes before the read offset.
  auto add = [&](const std::string& id, const std::string& topic, int64_t size, int64_t send, int64_t read) {
    auto m = MakeFile(id, topic, std::make_shared<int64_t>(size), clock_.Now());
    m->SendOffset = send;
    m->ReadOffset = read;
    map.AddFileMetrics(id, m);
    return m;
  };
  add("a1", "A", 100, 90, 95);   // send lag 10, read lag 5
  add("a2", "A", 100, 100, 80);  // send lag 0: skipped even though not fully read
  add("b1", "B", 50, 50, 50);    // topic B never lags
  // Size 30 with 20 sent and 30 read: 10 bytes of send lag and no read lag.
  auto stopped = add("c1", "C", 30, 20, 30);
  stopped->Status = FileStatus::Stopped;  // stopped files still count
  stopped->DeleteTime.Store(clock_.Now());

  auto lags = map.CurrentLags(settings_.Monitor);
  // The lags come out of an unordered map, so they are sorted before being compared.
  std::sort(lags.begin(), lags.end(), [](const Lag& x, const Lag& y) { return x.TopicId < y.TopicId; });
  // Topic A has a read lag of 5, not 25: a2 is 20 bytes behind in reading but has nothing left to
  // send, so it adds nothing. Topic B has no entry at all.
  EXPECT_EQ(lags, (std::vector<Lag>{{"A", "acc-1", 10, 5}, {"C", "acc-1", 10, 0}}));

  EXPECT_TRUE(FileMetricsMap().CurrentLags(settings_.Monitor).empty());
}

TEST_F(FileMetricsTest, UploadInGroupsOfTenThousand) {
  FileMetricsMap map(clock_.Clock());
  auto size = std::make_shared<int64_t>(10);
  // Two full groups and one record more, so the last record alone has to open the third group.
  for (int i = 0; i < 20001; ++i) {
    std::string id = "f" + std::to_string(i);
    map.AddFileMetrics(id, MakeFile(id, "t", size, clock_.Now()));
  }
  auto list = map.ToLogGroupList(kIdentity);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->LogGroups.size(), 3u);
  EXPECT_EQ(list->LogGroups[0]->Logs.size(), 10000u);
  EXPECT_EQ(list->LogGroups[1]->Logs.size(), 10000u);
  EXPECT_EQ(list->LogGroups[2]->Logs.size(), 1u);
}

TEST_F(FileMetricsTest, StoppedFilesLeaveUploadsAndMapAfterRetention) {
  FileMetricsMap map(clock_.Clock());
  auto old_file = MakeFile("old", "t", std::make_shared<int64_t>(1), clock_.Now());
  old_file->Status = FileStatus::Stopped;
  old_file->DeleteTime.Store(clock_.Now());
  map.AddFileMetrics("old", old_file);
  // "old" stops at 0 s and "recent" at 200 s, which puts them on either side of the 300 s
  // retention when the check runs at 301 s.
  clock_.Advance(200s);
  auto recent = MakeFile("recent", "t", std::make_shared<int64_t>(1), clock_.Now());
  recent->Status = FileStatus::Stopped;
  recent->DeleteTime.Store(clock_.Now());
  map.AddFileMetrics("recent", recent);
  // A stopped record without a delete time is kept and reported.
  auto no_time = MakeFile("notime", "t", std::make_shared<int64_t>(1), clock_.Now());
  no_time->Status = FileStatus::Stopped;
  map.AddFileMetrics("notime", no_time);

  clock_.Advance(101s);  // "old" stopped 301 s ago, "recent" 101 s ago
  // The upload comes before RemoveInactive, so "old" is still in the map and has to be left out by
  // the upload's own check.
  auto list = map.ToLogGroupList(kIdentity);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->LogGroups[0]->Logs.size(), 2u);
  map.RemoveInactive();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.GetFileMetrics("old"), nullptr);

  // This map holds a record but none fit to upload, and the answer must be the same as for an
  // empty map: no list instead of a list with an empty group.
  FileMetricsMap only_old(clock_.Clock());
  only_old.AddFileMetrics("old", old_file);
  EXPECT_FALSE(only_old.ToLogGroupList(kIdentity).has_value());
  only_old.RemoveInactive();
  EXPECT_EQ(only_old.size(), 0u);
  EXPECT_FALSE(FileMetricsMap().ToLogGroupList(kIdentity).has_value());
}

TEST_F(FileMetricsTest, FileRecordContents) {
  auto m = MakeFile("id-1", "topic-1", std::make_shared<int64_t>(500), clock_.Now());
  m->FileSize = 1;  // the record shows the current size, not the stored one
  m->ReadOffset = 400;
  m->SendOffset = 300;
  m->StartReadTimestamp = 11;
  m->LastReadTimestamp = 12;
  // Listed in the order in which ToLog writes them. Filled with 100 to 111 below, each counter has
  // its own value, so two swapped fields would show up.
  std::atomic<int64_t>* counters[] = {&m->TotalSize,
                                      &m->TotalCount,
                                      &m->ParseSuccessSize,
                                      &m->ParseSuccessCount,
                                      &m->ParseFailSize,
                                      &m->ParseFailCount,
                                      &m->FormatTimeSuccessSize,
                                      &m->FormatTimeSuccessCount,
                                      &m->FormatTimeFailSize,
                                      &m->FormatTimeFailCount,
                                      &m->FilterSize,
                                      &m->FilterCount};
  for (size_t i = 0; i < std::size(counters); ++i) counters[i]->store(static_cast<int64_t>(100 + i));
  m->Truncated = true;

  proto::Log log = m->ToLog(clock_.Now(), kIdentity);
  // The clock has not been advanced in this test, so the record carries the fixture's start time
  // in milliseconds.
  EXPECT_EQ(log.Time, std::chrono::duration_cast<std::chrono::milliseconds>(TestWallClock::kStart).count());
  std::vector<std::string> keys;
  for (const auto& c : log.Contents) keys.push_back(c.Key);
  // The whole sequence is compared, so adding, renaming or reordering a key in ToLog means
  // changing this list as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"InstanceId",
                                            "Label",
                                            "IP",
                                            "Version",
                                            "Identifier",
                                            "TopicId",
                                            "FilePath",
                                            "RealFilePath",
                                            "FileSize",
                                            "ReadOffset",
                                            "SendOffset",
                                            "StartReadTimestamp",
                                            "LastReadTimestamp",
                                            "TotalSize",
                                            "TotalCount",
                                            "ParseSuccessSize",
                                            "ParseSuccessCount",
                                            "ParseFailSize",
                                            "ParseFailCount",
                                            "FormatTimeSuccessSize",
                                            "FormatTimeSuccessCount",
                                            "FormatTimeFailSize",
                                            "FormatTimeFailCount",
                                            "FilterSize",
                                            "FilterCount",
                                            "Status",
                                            "Truncated"}));
  std::vector<std::string> values;
  // The first four entries come from the identity and are checked one by one below.
  for (size_t i = 4; i < log.Contents.size(); ++i) values.push_back(log.Contents[i].Value);
  EXPECT_EQ(values,
            (std::vector<std::string>{"id-1", "topic-1", "/shown/id-1", "/real/id-1", "500", "400",     "300", "11",
                                      "12",   "100",     "101",         "102",        "103", "104",     "105", "106",
                                      "107",  "108",     "109",         "110",        "111", "running", "true"}));
  EXPECT_EQ(log.Contents[0].Value, "uuid-3");
  EXPECT_EQ(log.Contents[1].Value, "lab");
  EXPECT_EQ(log.Contents[2].Value, "10.0.0.3");
  // kIdentity sets only three fields, so this value comes from the default initializer of
  // CommonMetrics::Version.
  EXPECT_EQ(log.Contents[3].Value, "tessera-2.4.6");
}

// A record is found under the key it was added with, whether that is its
// own identifier or another text, also once a record it replaced is gone
// (a sanitizer build also sees an entry that still refers to it), and until
// its retention after it stopped has passed.
TEST_F(FileMetricsTest, RecordsAreFoundUnderTheirKeys) {
  FileMetricsMap map(clock_.Clock());
  auto size = std::make_shared<int64_t>(0);
  // The first key equals the records' identifier, so the map's key views the record's own text.
  // The second differs, so the entry has to keep its own copy.
  for (const std::string key : {"1-2-3", "another key"}) {
    SCOPED_TRACE(key);
    auto first = MakeFile("1-2-3", "t", size, clock_.Now());
    EXPECT_EQ(map.AddFileMetrics(key, first), nullptr);
    EXPECT_EQ(map.GetFileMetrics(key), first);
    // Same identifier but a separate object, so the key has to move over from the first record's
    // text to the second's.
    auto second = MakeFile("1-2-3", "t", size, clock_.Now());
    EXPECT_EQ(map.AddFileMetrics(key, second), first);
    std::weak_ptr<FileMetrics> gone = first;
    first.reset();
    // The test has dropped its own pointer, so expiry proves that the map kept no reference to the
    // replaced record. The lookup that follows then runs with the old identifier text already
    // freed.
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(map.GetFileMetrics(key), second);
    EXPECT_EQ(map.GetFileMetrics(std::string(key) + "x"), nullptr);
    std::vector<std::string> keys;
    map.ForEach([&](std::string_view k, const std::shared_ptr<FileMetrics>& m) {
      // Copied into a string, because the view is only good while its entry exists.
      keys.emplace_back(k);
      EXPECT_EQ(m, second);
    });
    EXPECT_EQ(keys, std::vector<std::string>{key});

    second->Status = FileStatus::Stopped;
    second->DeleteTime.Store(clock_.Now());
    // At 299 s the record must still be there; one second later it is exactly 300 s old and must
    // go.
    clock_.Advance(kInactiveFileRetention - 1s);
    map.RemoveInactive();
    EXPECT_EQ(map.GetFileMetrics(key), second);
    clock_.Advance(1s);
    map.RemoveInactive();
    EXPECT_EQ(map.GetFileMetrics(key), nullptr);
    // The map has to be empty here, since the next key reuses it.
    EXPECT_EQ(map.size(), 0u);
  }
}

TEST_F(FileMetricsTest, AddFileMetricsAnswersThePreviousRecord) {
  // The default system clock will do, since adding and finding records never ask for the time.
  FileMetricsMap map;
  auto first = MakeFile("k", "t", std::make_shared<int64_t>(0), clock_.Now());
  auto second = MakeFile("k", "t", std::make_shared<int64_t>(0), clock_.Now());
  EXPECT_EQ(map.AddFileMetrics("k", first), nullptr);
  EXPECT_EQ(map.AddFileMetrics("k", second), first);
  EXPECT_EQ(map.GetFileMetrics("k"), second);
  EXPECT_EQ(map.GetFileMetrics("missing"), nullptr);
}

TEST_F(FileMetricsTest, StalledRunningFilesAreReportedAndProfiled) {
  // Set before the check, because CheckAbnormal writes the profile; without a directory an extra
  // error line would break the message comparison below.
  SetProfileDir(dir_.string(), osenv::Default());
  FileMetricsMap map(clock_.Clock());
  auto size = std::make_shared<int64_t>(0);
  // Its LastReadTimestamp stays 0 and it is 10 minutes old at the check, which makes it the one
  // file to report.
  auto never_read = MakeFile("never", "t", size, clock_.Now());
  map.AddFileMetrics("never", never_read);
  auto stopped = MakeFile("stopped", "t", size, clock_.Now());
  // Matches "never" in age and timestamp, so only the status keeps it out of the report.
  stopped->Status = FileStatus::Stopped;
  map.AddFileMetrics("stopped", stopped);
  clock_.Advance(6min);
  auto young = MakeFile("young", "t", size, clock_.Now());  // 4 minutes old at the check
  map.AddFileMetrics("young", young);
  // Old enough to be reported, so only the read time set below, one minute before the check,
  // spares it.
  auto reading = MakeFile("reading", "t", size, clock_.Now() - 10min);
  map.AddFileMetrics("reading", reading);
  clock_.Advance(4min);
  reading->LastReadTimestamp =
      std::chrono::duration_cast<std::chrono::milliseconds>((clock_.Now() - 1min).time_since_epoch()).count();

  // The counter is global and may already hold a count, so the test compares the difference.
  const int64_t before = LastReadTimestampNotUpdatedForMoreThan5Minutes.Load();
  ::mode_t old_mask = ::umask(0);  // the profile's mode must not depend on the mask
  Clear();
  EXPECT_EQ(map.CheckAbnormal(settings_.Input.Log.LastReadTimestampThreshold), 1);
  ::umask(old_mask);
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "ERROR file_metrics[never][/real/never] is abnormal: last_read_timestamp not updated "
                            "for more than 5 minutes"}));
  EXPECT_EQ(LastReadTimestampNotUpdatedForMoreThan5Minutes.Load() - before, 1);

  const auto profile = dir_ / kProfileFileName;
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::ifstream in(profile);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("tasks"), std::string::npos);
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find("tessera.pprof."), std::string::npos) << e.path();
  }

  // The threshold is configurable; the message keeps its text.
  settings_.Input.Log.LastReadTimestampThreshold = 30s;
  // With a 30 s limit, "reading", last read a minute ago, joins "never". "young" is still only 4
  // minutes old, so the minimum age spares it and the count is 2.
  Clear();
  EXPECT_EQ(map.CheckAbnormal(settings_.Input.Log.LastReadTimestampThreshold), 2);
}

TEST_F(FileMetricsTest, ProfileReplacesAPlantedLinkAndNeedsADirectory) {
  Clear();
  // This expectation holds only while no profile directory is set, so it has to come before the
  // SetProfileDir calls below.
  EXPECT_FALSE(WriteTesseraProfile());
  EXPECT_EQ(Messages(), (std::vector<std::string>{"ERROR create tessera.pprof fail: profile directory is not set"}));

  const auto victim = dir_ / "victim";
  { std::ofstream(victim) << "keep me"; }
  // The link stands under the profile's own name and points at a file whose content must survive.
  std::filesystem::create_symlink(victim, dir_ / kProfileFileName);
  SetProfileDir(dir_.string(), osenv::Default());
  EXPECT_TRUE(WriteTesseraProfile());
  // The rename put a new file in place of the link; the unchanged text read below shows that
  // nothing was written through it.
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / kProfileFileName));
  std::ifstream in(victim);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");

  // In a directory that does not exist even the temporary file cannot be made, so the failure must
  // be worded as "create", not "write".
  SetProfileDir((dir_ / "missing").string(), osenv::Default());
  Clear();
  EXPECT_FALSE(WriteTesseraProfile());
  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 1u);
  // Only the prefix is compared, because the rest is the text of the underlying error.
  EXPECT_EQ(msgs[0].rfind("ERROR create tessera.pprof fail: ", 0), 0u) << msgs[0];
}

}  // namespace
}  // namespace metric
