// The one-time import of an older collector's registry.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "basis/metric/metric_list.h"
#include "typeconv/tz_for_test.h"
#include "checkpointer/checkpointer.h"
#include "checkpointer/test_support.h"
#include "testsupport/fault_env.h"
#include "testsupport/matchers.h"
#include "testsupport/temp_dir.h"

namespace checkpointer {
namespace {

using namespace std::chrono_literals;
using namespace checkpointer::testing;

// Builds an old registry on disk, starts a Checkpointer on it and checks the rows in table `log`,
// the log output, the metrics and the marker file tessera.migrate. The registry holds numbered
// snapshots, <txid>.json, and log.json, whose operations are replayed on top of the snapshot with
// the highest number; a row's key is the old key without this prefix. The import runs inside Open,
// so the tests on the MigrateTest fixture write the old files and set cfg_ first. MigrateFaultTest
// keeps the registry and the marker on a FaultEnv, with the database on the real disk.
constexpr std::string_view kPrefix = "oldagent::logs::native::";

// The members of an old registry entry for a file, after "_key" or as "v".
std::string Entry(int64_t offset, std::string_view source = "/var/log/app.log") {
  // The outer braces are left off so that SnapshotEntry can put "_key" in front and SetOp can wrap
  // the members as "v". fmt prints "{{" as one brace, so "meta":{{}} comes out as an empty object.
  return fmt::format(R"("source":"{}","offset":{},"id":"ignored","FileStateOS":{{"idxhi":1,"idxlo":2,"vol":7}},)"
                     R"("timestamp":[2061584302330,1714961730],"ttl":-1,"identifier_name":"native","type":"log",)"
                     R"("meta":{{}})",
                     source, offset);
}
std::string SnapshotEntry(std::string_view key, int64_t offset) {
  return fmt::format(R"({{"_key":"{}",{}}})", key, Entry(offset));
}
// An operation is a pair of lines: the action with its id, then the key and the value. The replay
// therefore has to use up the second line even of an operation it skips.
std::string SetOp(uint64_t id, std::string_view key, int64_t offset) {
  return fmt::format("{{\"op\":\"set\",\"id\":{}}}\n{{\"k\":\"{}\",\"v\":{{{}}}}}\n", id, key, Entry(offset));
}
std::string RemoveOp(uint64_t id, std::string_view key) {
  return fmt::format("{{\"op\":\"remove\",\"id\":{}}}\n{{\"k\":\"{}\"}}\n", id, key);
}
std::string K(std::string_view id) { return std::string(kPrefix) + std::string(id); }

class MigrateTest : public ::testing::Test {
 protected:
  MigrateTest() {
    old_dir_ = dir_ / "registry/oldagent";
    std::filesystem::create_directories(old_dir_);
  }

  void Write(const std::string& name, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before a following Open reads it. An existing file is truncated, which lets a test replace
    // log.json.
    std::ofstream(old_dir_ + "/" + name, std::ios::binary) << content;
  }

  // Plays one start of the agent. It takes cfg_ as it stands at the call, so a test changes the
  // settings before it opens. A name in `vfs` sends the database through that SQLite VFS.
  kit::Result<std::unique_ptr<Checkpointer>> Open(const std::string& vfs = "") {
    Options o;
    o.env = &osenv::Default();
    o.data_dir = dir_.path();
    o.config = cfg_;
    o.clock = &clock_;
    o.logger = log_.logger;
    o.vfs = vfs;
    return Checkpointer::Open(std::move(o));
  }

  // Offsets of the stored states by id, straight from the table.
  std::map<std::string, int64_t> Rows() {
    std::map<std::string, int64_t> out;
    Peek peek(dir_ / "tessera.db");
    // The query sets no condition on `deleted`: an id absent from the map has no row at all, not
    // one flagged as deleted.
    for (auto& r : peek.Query("SELECT key, json_extract(value, '$.offset') FROM log;")) out[r[0]] = std::stoll(r[1]);
    return out;
  }

  bool Marker() { return std::filesystem::exists(dir_ / "tessera.migrate"); }

  // The expected marker text and row times are written for UTC, so the zone must not depend on the
  // machine.
  typeconv::ScopedTZ tz_{"UTC0"};
  testsupport::TempDir dir_{"checkpointer"};
  std::string old_dir_;
  CapturedLog log_;
  kit::FakeClock clock_{kit::TimePoint(std::chrono::hours(1000)), kWallStart};
  common::Checkpointer cfg_;
};

TEST_F(MigrateTest, NoOldRegistryStillWritesTheMarker) {
  // The fixture has already created the old directory; it has to go for this case.
  std::filesystem::remove_all(dir_ / "registry");
  auto cp = Open();
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_TRUE(log_.Has("txid json files of glob_path: " + old_dir_ + "/*.json not exists"));
  EXPECT_TRUE(log_.Has("log json file: " + old_dir_ + "/log.json not exists"));
  EXPECT_TRUE(log_.Has("0 file states to migrate"));
  EXPECT_TRUE(log_.Has("create migrate file: " + (dir_ / "tessera.migrate") + " successfully"));
  EXPECT_TRUE(Rows().empty());
  std::ifstream in(dir_ / "tessera.migrate", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Compared byte by byte: a tab for the indent, no newline at the end, and the time of the fake
  // clock.
  EXPECT_EQ(text.str(), "{\n\t\"migrate_time\": \"2024.05.06 10:00:00\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "tessera.migrate").c_str(), &st), 0);
  // umask can only be read by setting it, and it returns the mask that was in force when the
  // marker was created. With 022 the expected mode is 0644, with 077 it is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(::umask(022)));
}

TEST_F(MigrateTest, NewestSnapshotThenTheLogUpToAGap) {
  // Compared as text, "9" would sort after "12"; the two names tell a numeric choice from an
  // alphabetic one.
  Write("9.json", "[" + SnapshotEntry(K("nine"), 9) + "]");
  Write("12.json", "[" + SnapshotEntry(K("a"), 100) + "," + SnapshotEntry(K("b"), 200) + "," +
                       SnapshotEntry(K("gone"), 300) + "," + SnapshotEntry("registry::other", 1) + "]");
  Write("abc.json", "[]");
  Write("meta.json", "{}");
  std::filesystem::create_directory(old_dir_ + "/5.json");
  // An operation applies only when its id is one above the active txid, which starts at 12 from
  // the snapshot's name. So 11 and 12 are passed over, 13 and the remove with id 14 move it on to
  // 14, and 16 does not fit because 15 is expected. The unknown operation also carries id 14 but
  // must not use that id up, or the remove after it would be refused.
  Write("log.json", SetOp(11, K("a"), 1) + SetOp(12, K("b"), 2) +           // already in the snapshot
                        SetOp(13, K("a"), 130) +                            // applied
                        "{\"op\":\"update\",\"id\":14}\n{\"k\":\"x\"}\n" +  // skipped, value consumed
                        RemoveOp(14, K("gone")) +                           // applied
                        SetOp(16, K("b"), 999) +                            // gap: 15 is missing
                        SetOp(17, K("c"), 1) + SetOp(18, K("b"), 888));     // nothing after the gap applies

  // The counters outlive a single test, so the checks below compare differences from these
  // starting values.
  int64_t parse0 = metric::TxidJsonFileParseUintFail.Load();
  int64_t regular0 = metric::TxidJsonFileIsNotRegular.Load();
  int64_t gap0 = metric::InvalidTxidSequenceNumber.Load();
  int64_t unknown0 = metric::LogJsonFileUnknownOp.Load();
  int64_t prefix0 = metric::MigrateKeyNotHasPrefix.Load();
  auto cp = Open();
  ASSERT_TRUE(cp) << cp.error().Message();

  // 12.json wins over 9.json by number; abc.json and the directory 5.json
  // are no candidates; log.json and meta.json are skipped silently.
  EXPECT_EQ(metric::TxidJsonFileParseUintFail.Load() - parse0, 1);
  EXPECT_EQ(metric::TxidJsonFileIsNotRegular.Load() - regular0, 1);
  EXPECT_TRUE(log_.Has("active txid json file is: {txid:12 path:" + old_dir_ + "/12.json}"));
  EXPECT_TRUE(log_.Has("parse txid json file: " + old_dir_ + "/abc.json fail: "));
  EXPECT_TRUE(log_.Has("txid json file: " + old_dir_ + "/5.json is not a regular file"));

  EXPECT_EQ(metric::LogJsonFileUnknownOp.Load() - unknown0, 1);
  EXPECT_TRUE(log_.Has("unknown op"));
  // 16, 17 and 18 all come after the gap: each is counted.
  EXPECT_EQ(metric::InvalidTxidSequenceNumber.Load() - gap0, 3);
  // The active txid stays at 14 after the gap. Had 16 been taken as the new one, 17 and 18 would
  // have followed on from it and changed the rows.
  EXPECT_TRUE(log_.Has("invalid txid sequence number, current txid is: 16, active txid is: 14"));
  EXPECT_EQ(metric::MigrateKeyNotHasPrefix.Load() - prefix0, 1);
  EXPECT_TRUE(log_.Has("key does not have prefix: oldagent::logs::native::, key is: registry::other"));

  // "a" has its offset from operation 13 and "b" still has the snapshot's 200, not 999 or 888.
  // "gone" was removed by operation 14, and "registry::other" was dropped for its prefix.
  EXPECT_EQ(Rows(), (std::map<std::string, int64_t>{{"a", 130}, {"b", 200}}));
  EXPECT_TRUE(log_.Has("2 file states to migrate"));
  EXPECT_TRUE(Marker());

  // The imported state: id from the key, the entry's members, the import's
  // time on the row.
  std::map<std::string, file::State> states;
  ASSERT_TRUE((*cp)->Load([&](file::State s) { states.emplace(s.Id, std::move(s)); }).ok());
  const file::State& a = states["a"];
  EXPECT_EQ(a.Source, "/var/log/app.log");
  EXPECT_EQ(a.FileStateOS, (file::StateOS{1, 2, 7}));
  // The second argument comes from the low 32 bits of the entry's first number: 2061584302330 =
  // 480 * 2^32 + 250. The seconds are its second number as it stands.
  EXPECT_TRUE(a.Timestamp.Equal(typeconv::Time::Unix(1714961730, 250, typeconv::Zone::UTC())));
  EXPECT_EQ(Peek(dir_ / "tessera.db").Value("SELECT create_time || '|' || modify_time FROM log WHERE key = 'a';"),
            "2024-05-06 10:00:00+00:00|2024-05-06 10:00:00+00:00");
}

TEST_F(MigrateTest, CutLastLineOfTheLogIsTolerated) {
  Write("3.json", "[" + SnapshotEntry(K("a"), 1) + "," + SnapshotEntry(K("b"), 1) + "]");
  std::string last = SetOp(6, K("b"), 600);
  // The last 40 bytes lie within the value line of operation 6, so its action line stays whole and
  // the failure is counted as one of decoding the operation, not the action.
  Write("log.json", SetOp(4, K("a"), 400) + SetOp(5, K("c"), 500) + last.substr(0, last.size() - 40));
  int64_t op0 = metric::LogJsonFileDecodeOpFail.Load();
  auto cp = Open();
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_EQ(metric::LogJsonFileDecodeOpFail.Load() - op0, 1);
  // The half-read operation is not applied: "b" keeps its snapshot state.
  EXPECT_EQ(Rows(), (std::map<std::string, int64_t>{{"a", 400}, {"b", 1}, {"c", 500}}));
  EXPECT_TRUE(log_.Has("read log json file finished"));
  EXPECT_TRUE(Marker());

  // A cut action line ends the replay the same way.
  std::filesystem::remove(dir_ / "tessera.migrate");
  // Operation 4 now carries 401 instead of 400, so the check on "a" shows that the second import
  // ran and replaced the row of the first.
  Write("log.json", SetOp(4, K("a"), 401) + "{\"op\":\"se");
  int64_t action0 = metric::LogJsonFileDecodeLogactionFail.Load();
  auto again = Open();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(metric::LogJsonFileDecodeLogactionFail.Load() - action0, 1);
  EXPECT_EQ(Rows()["a"], 401);
}

TEST_F(MigrateTest, RunsOnce) {
  Write("1.json", "[" + SnapshotEntry(K("a"), 10) + "]");
  {
    // The inner scope closes the first store before the table is emptied and the store is opened
    // again.
    auto cp = Open();
    ASSERT_TRUE(cp) << cp.error().Message();
  }
  EXPECT_EQ(Rows(), (std::map<std::string, int64_t>{{"a", 10}}));
  // The agent moves on; the old registry changes; nothing is imported again.
  Peek(dir_ / "tessera.db").Query("DELETE FROM log;");
  // 2.json would beat 1.json in a new import, so a row for "b" would give a second run away.
  Write("2.json", "[" + SnapshotEntry(K("b"), 20) + "]");
  auto cp = Open();
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_TRUE(
      log_.Has("migrate file: " + (dir_ / "tessera.migrate") + " already exists, skip migrate oldagent checkpoint"));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(MigrateTest, SettingsChooseWhetherAndWhere) {
  // disable_migrate: no import, no marker; a later start imports.
  Write("1.json", "[" + SnapshotEntry(K("a"), 10) + "]");
  cfg_.DisableMigrate = true;
  // The store is a temporary that is closed at the end of the statement, so the next Open starts
  // afresh.
  ASSERT_TRUE(Open());
  EXPECT_FALSE(Marker());
  EXPECT_TRUE(Rows().empty());

  // checkpointer.path names the parent of "oldagent".
  std::filesystem::create_directories(dir_ / "elsewhere/oldagent");
  std::ofstream(dir_ / "elsewhere/oldagent/4.json") << "[" + SnapshotEntry(K("far"), 44) + "]";
  cfg_.DisableMigrate = false;
  cfg_.Path = dir_ / "elsewhere";
  ASSERT_TRUE(Open());
  EXPECT_TRUE(Marker());
  // "a" is still in the default directory, so its absence shows that the path replaces that
  // directory and is not searched in addition to it.
  EXPECT_EQ(Rows(), (std::map<std::string, int64_t>{{"far", 44}}));
}

TEST_F(MigrateTest, DamagedSnapshotAndEntriesAreSkipped) {
  // `rows` is what must be stored once `snapshot` is written as 7.json and `log` as log.json. The
  // active txid is therefore 7, and the first operation that can apply is 8.
  struct Case {
    std::string name, snapshot, log;
    std::map<std::string, int64_t> rows;
  } cases[] = {
      {"snapshot not JSON", "[{\"_key\":", SetOp(8, K("a"), 8), {{"a", 8}}},
      // The snapshot's txid counts even when its content does not decode.
      {"snapshot not an array", "{}", SetOp(7, K("a"), 7) + SetOp(8, K("b"), 8), {{"b", 8}}},
      {"entries without a usable key",
       "[{\"offset\":1}," + fmt::format(R"({{"_key":5,{}}},)", Entry(1)) + SnapshotEntry(K("ok"), 3) + "]",
       "",
       {{"ok", 3}}},
      {"entry that does not convert",
       "[" + fmt::format(R"({{"_key":"{}","offset":"x"}},)", K("bad")) + SnapshotEntry(K("ok"), 3) + "]",
       "",
       {{"ok", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "tessera.migrate");
    // The cases share one database. Without the drop, rows of an earlier case would show up in the
    // next; Open creates the table again.
    Peek(dir_ / "tessera.db").Query("DROP TABLE IF EXISTS log;");
    Write("7.json", c.snapshot);
    Write("log.json", c.log);
    auto cp = Open();
    ASSERT_TRUE(cp) << cp.error().Message();
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_TRUE(Marker());
  }
  // Checked after the loop because log_ gathers the messages of the four cases.
  EXPECT_TRUE(log_.Has("decode values fail: "));
  EXPECT_TRUE(log_.Has("_key not exist in value: {\"offset\":1}"));
  EXPECT_TRUE(log_.Has("_key not string in value: "));
  EXPECT_TRUE(log_.Has("convert entry to file state fail: "));
}

TEST_F(MigrateTest, FailedWriteOfTheStatesFailsTheStartAndLeavesNoMarker) {
  FullDiskVfs::Register();
  cfg_.DisableMigrate = true;
  // Creating the database before the fault is switched on leaves the import's own write as the
  // step that fails, rather than the creation of the tables.
  ASSERT_TRUE(Open());  // the database exists already
  cfg_.DisableMigrate = false;
  Write("1.json", "[" + SnapshotEntry(K("a"), 10) + "]");
  int64_t fail0 = metric::MigrateCommitDbFail.Load();
  FullDiskVfs::FailWrites() = true;
  auto cp = Open(FullDiskVfs::kName);
  // Switched off before the assertions, since a failing ASSERT returns at once and would leave the
  // flag set for later tests.
  FullDiskVfs::FailWrites() = false;
  ASSERT_FALSE(cp);
  EXPECT_EQ(cp.error().Message(), "init default checkpointer with path: " + (dir_ / "tessera.db") +
                                      " fail: migrate oldagent checkpoint fail: database or disk is full");
  EXPECT_EQ(metric::MigrateCommitDbFail.Load() - fail0, 1);
  EXPECT_FALSE(Marker());
  // The next start imports.
  ASSERT_TRUE(Open());
  EXPECT_EQ(Rows(), (std::map<std::string, int64_t>{{"a", 10}}));
}

// The marker and the old registry on a file system that fails on request;
// the database on disk.
TEST(MigrateFaultTest, FailedMarkerWriteFailsTheStartAndTheImportRunsAgain) {
  using Op = testsupport::FaultEnv::Op;
  typeconv::ScopedTZ tz{"UTC0"};
  testsupport::TempDir dir("checkpointer");
  CapturedLog log;
  kit::FakeClock clock{kit::TimePoint(std::chrono::hours(1000)), kWallStart};
  const std::string old_dir = dir / "registry/oldagent";
  const std::string marker = dir / "tessera.migrate";
  const std::string head =
      "init default checkpointer with path: " + (dir / "tessera.db") + " fail: migrate oldagent checkpoint fail: ";
  // `env` serves the old registry and the marker, while SQLite opens tessera.db in the real
  // directory. That is why Peek can read the rows but the marker has to be looked up through
  // `env`.
  auto open = [&](osenv::Env& env) {
    Options o;
    o.data_dir = dir.path();
    o.clock = &clock;
    o.logger = log.logger;
    o.env = &env;
    return Checkpointer::Open(std::move(o));
  };
  auto rows = [&] { return Peek(dir / "tessera.db").Query("SELECT key, json_extract(value, '$.offset') FROM log;"); };
  const std::vector<std::vector<std::string>> imported = {{"a", "10"}};

  struct Case {
    Op op;
    std::string text;  // after `head`
  } cases[] = {
      {Op::kOpen, "create migrate file: " + marker + " fail: "},
      {Op::kAppend, "write migrate file: " + marker + " fail: "},
      {Op::kSync, "write migrate file: " + marker + " fail: "},
      {Op::kRename, "write migrate file: " + marker + " fail: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new environment for each case, so neither a marker nor a fault carries over. The database
    // on disk does carry over, hence the drop of its table below.
    testsupport::FaultEnv env;
    ASSERT_THAT(osenv::CreateDirs(env, old_dir, 0755), testsupport::IsOk());
    env.PutDurable(old_dir + "/1.json", "[" + SnapshotEntry(K("a"), 10) + "]");
    Peek(dir / "tessera.db").Query("DROP TABLE IF EXISTS log;");
    const int starts0 = log.Count("starting migrate oldagent checkpoint");

    // The path limits the fault to the marker, so reading the registry still works. Nothing clears
    // it before the second open on the same `env`, which relies on the fault having been used up
    // by the first.
    env.Inject(c.op, EIO, "tessera.migrate");
    auto failed = open(env);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed, testsupport::ErrorText(::testing::StartsWith(head + c.text)));
    EXPECT_THAT(failed, testsupport::HasKind(kit::ErrorKind::kIO));
    EXPECT_FALSE(env.Stat(marker).ok());
    // The states are committed before the marker is written, so they are stored even though the
    // start failed. In the opposite order, a failure between the two steps would leave a marker
    // without its states, and later starts would skip the import.
    EXPECT_EQ(rows(), imported);

    // The next start imports again, and this time the marker holds.
    Peek(dir / "tessera.db").Query("DELETE FROM log;");
    auto cp = open(env);
    ASSERT_TRUE(cp) << cp.error().Message();
    // One start message from the failed open and one from the repeat. Taking the difference from
    // starts0 leaves out earlier cases, which write to the same log.
    EXPECT_EQ(log.Count("starting migrate oldagent checkpoint") - starts0, 2);
    EXPECT_EQ(rows(), imported);
    // Durable once the start has succeeded: a power cut keeps it.
    env.Crash();
    EXPECT_THAT(osenv::ReadFileToString(env, marker), testsupport::IsOk());
    EXPECT_FALSE(std::filesystem::exists(marker));  // never on the real disk
  }
}

}  // namespace
}  // namespace checkpointer
