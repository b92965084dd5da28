#include "checkpointer/checkpointer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "typeconv/tz_for_test.h"
#include "checkpointer/test_support.h"
#include "basis/logp/global.h"
#include "basis/metric/metric_list.h"
#include "platform/osenv/error.h"
#include "testsupport/temp_dir.h"

namespace checkpointer {
namespace {

using namespace std::chrono_literals;
using namespace checkpointer::testing;

file::State MakeState(std::string id, int64_t offset, file::StateOS os = {}) {
  file::State s;
  s.Id = std::move(id);
  s.FileStateOS = os;
  s.CheckSum = "9876";
  s.Len = 1024;
  s.Source = "/var/log/" + s.Id + ".log";
  s.Offset = offset;
  s.PackageSeq = offset;
  s.StateIdentifier = "native";
  s.Timestamp = typeconv::Time::Unix(1714961730, 0, typeconv::Zone::UTC());
  return s;
}

StateMap Map(std::initializer_list<file::State> states) {
  StateMap m;
  for (const auto& s : states) m.emplace(s.Id, s);
  return m;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { cfg_.DisableMigrate = true; }

  // Options of a store in `data_dir` with this fixture's settings, clock
  // and log.
  Options Opts(const std::string& data_dir, const std::string& vfs = "") {
    Options o;
    o.env = &osenv::Default();
    o.data_dir = data_dir;
    o.config = cfg_;
    o.clock = &clock_;
    o.logger = log_.logger;
    o.vfs = vfs;
    return o;
  }

  std::unique_ptr<Checkpointer> Open(const std::string& vfs = "") {
    kit::Result<std::unique_ptr<Checkpointer>> cp = Checkpointer::Open(Opts(dir_.path(), vfs));
    if (!cp) {
      ADD_FAILURE() << cp.error().Message();
      return nullptr;
    }
    return std::move(*cp);
  }

  // Stored states by key.
  std::map<std::string, file::State> Loaded(Checkpointer& cp) {
    std::map<std::string, file::State> out;
    kit::Error err = cp.Load([&](file::State s) { out.emplace(s.Id, std::move(s)); });
    EXPECT_TRUE(err.ok()) << err.Message();
    return out;
  }

  typeconv::ScopedTZ tz_{"UTC0"};
  testsupport::TempDir dir_{"checkpointer"};
  CapturedLog log_;
  kit::FakeClock clock_{kit::TimePoint(std::chrono::hours(1000)), kWallStart};
  common::Checkpointer cfg_;
};

TEST(DatabaseURITest, BothFlavours) {
  struct Case {
    filepath::Flavor flavor;
    std::string path, uri;
  } cases[] = {
      {filepath::Flavor::kPosix, "/data/tessera.db", "file:///data/tessera.db"},
      {filepath::Flavor::kPosix, "/a b/100%?#x/t.db", "file:///a%20b/100%25%3F%23x/t.db"},
      {filepath::Flavor::kPosix, "/odd\\name/t.db", "file:///odd%5Cname/t.db"},
      {filepath::Flavor::kPosix, "/h\xc3\xa9/t.db", "file:///h%C3%A9/t.db"},
      {filepath::Flavor::kWindows, "C:\\Program Files\\tessera\\data\\tessera.db",
       "file:///C:/Program%20Files/tessera/data/tessera.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(DatabaseURI(c.flavor, c.path), c.uri) << c.path;
}

TEST(DBTimeTextTest, Forms) {
  struct Case {
    typeconv::Time t;
    std::string text;
  } cases[] = {
      {typeconv::Time::Unix(1714989600, 0, typeconv::Zone::UTC()), "2024-05-06 10:00:00+00:00"},
      {typeconv::Time::Unix(1714989600, 120000000, typeconv::Zone::UTC()), "2024-05-06 10:00:00.12+00:00"},
      {typeconv::Time::Unix(1714989600, 1, typeconv::Zone::Fixed("", 8 * 3600)), "2024-05-06 18:00:00.000000001+08:00"},
      {typeconv::Time::Unix(1714989600, 0, typeconv::Zone::Fixed("", -(5 * 3600 + 30 * 60))),
       "2024-05-06 04:30:00-05:30"},
  };
  for (const Case& c : cases) EXPECT_EQ(DBTimeText(c.t), c.text);
  // Within one offset the text sorts as the time does, fractions included.
  auto at = [](int64_t s, int64_t ns) { return DBTimeText(typeconv::Time::Unix(s, ns, typeconv::Zone::UTC())); };
  EXPECT_LT(at(100, 0), at(100, 500000000));
  EXPECT_LT(at(100, 100000000), at(100, 150000000));
  EXPECT_LT(at(100, 999999999), at(101, 0));
}

TEST_F(StoreTest, FreshDirectoryGetsBothTablesInWalMode) {
  {
    auto cp = Open();
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->Path(), dir_ / "tessera.db");
    Peek peek(cp->Path());
    EXPECT_EQ(peek.Value("PRAGMA journal_mode;"), "wal");
    EXPECT_EQ(peek.Value("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' "
                         "ORDER BY name);"),
              "journal_log,log");
    EXPECT_EQ(peek.Value("SELECT group_concat(name, ',') FROM pragma_table_info('log');"),
              "key,value,create_time,modify_time,deleted");
    EXPECT_TRUE(log_.Has("INFO\t[checkpointer]\t") && log_.Has("table `log` not exists, starting create table..."));
    EXPECT_TRUE(log_.Has("create table `journal_log` successfully"));
    EXPECT_FALSE(log_.Has("add column"));
  }
  log_.sink = std::make_shared<logp::MemorySink>();
  log_.logger = logp::NewLoggerOver(logp::NewOutputCore(log_.sink, logp::RecordLevel::kDebug)).Named("checkpointer");
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(log_.Count("DEBUG"), 3) << log_.sink->Contents();
  EXPECT_TRUE(log_.Has("table `log` already exists"));
  EXPECT_TRUE(log_.Has("column `deleted` already exists"));
  EXPECT_TRUE(log_.Has("table `journal_log` already exists"));
  EXPECT_FALSE(log_.Has("not exists"));
}

TEST_F(StoreTest, OlderTableGainsTheDeletedColumn) {
  {
    Peek peek(dir_ / "tessera.db");
    peek.Query(
        "CREATE TABLE log (key TEXT PRIMARY KEY, value JSON NOT NULL, create_time DATETIME NOT NULL, "
        "modify_time DATETIME NOT NULL);");
    kit::Result<std::string> js = file::EncodeStateJSON(MakeState("old", 77));
    ASSERT_TRUE(js);
    peek.Query("INSERT INTO log VALUES (?, ?, ?, ?);",
               {"old", *js, "2024-05-06 09:00:00+00:00", "2024-05-06 09:00:00+00:00"});
  }
  auto cp = Open();
  ASSERT_TRUE(cp);
  EXPECT_TRUE(log_.Has("column `deleted` not exists, starting add column..."));
  EXPECT_TRUE(log_.Has("add column `deleted` successfully"));
  Peek peek(cp->Path());
  EXPECT_EQ(peek.Value("SELECT deleted FROM log WHERE key = 'old';"), "0");
  auto states = Loaded(*cp);
  ASSERT_EQ(states.count("old"), 1u);
  EXPECT_EQ(states["old"].Offset, 77);
}

TEST_F(StoreTest, RefusesNonPositivePeriodsAtStart) {
  struct Case {
    kit::Duration commit, clean;
    std::string message;
  } cases[] = {
      {0s, 1h, "checkpointer.commit_frequency must be positive, got 0s"},
      {-1s, 1h, "checkpointer.commit_frequency must be positive, got -1s"},
      {1min, 0s, "checkpointer.clean_frequency must be positive, got 0s"},
      {1min, -90min, "checkpointer.clean_frequency must be positive, got -1h30m0s"},
  };
  for (const Case& c : cases) {
    Options o;
    o.env = &osenv::Default();
    o.data_dir = dir_.path();
    o.config.CommitFrequency = c.commit;
    o.config.CleanFrequency = c.clean;
    o.logger = log_.logger;
    kit::Result<std::unique_ptr<Checkpointer>> cp = Checkpointer::Open(o);
    ASSERT_FALSE(cp);
    EXPECT_EQ(cp.error().Message(),
              "init default checkpointer with path: " + (dir_ / "tessera.db") + " fail: " + c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tessera.db"));
}

TEST_F(StoreTest, OpenFailuresNameThePath) {
  cfg_.StateIdentifier = "by_name";
  Options o;
  o.env = &osenv::Default();
  o.data_dir = dir_.path();
  o.config = cfg_;
  o.logger = log_.logger;
  kit::Result<std::unique_ptr<Checkpointer>> cp = Checkpointer::Open(o);
  ASSERT_FALSE(cp);
  EXPECT_EQ(cp.error().Message(), "init default checkpointer with path: " + (dir_ / "tessera.db") +
                                      " fail: unknown state identifier: by_name");

  o.config.StateIdentifier = "native";
  o.data_dir = dir_ / "missing";
  cp = Checkpointer::Open(o);
  ASSERT_FALSE(cp);
  EXPECT_EQ(cp.error().Message(), "init default checkpointer with path: " + (dir_ / "missing/tessera.db") +
                                      " fail: unable to open database file");
}

TEST_F(StoreTest, NewestCommitOfAKeyIsTheOneRowWritten) {
  auto cp = Open();
  ASSERT_TRUE(cp);
  ASSERT_TRUE(cp->Commit(Map({MakeState("a", 10), MakeState("b", 5)})).ok());
  ASSERT_TRUE(cp->Commit(Map({MakeState("a", 20)})).ok());
  EXPECT_EQ(cp->PendingCount(), 2u);
  ASSERT_TRUE(cp->Flush().ok());
  EXPECT_EQ(cp->PendingCount(), 0u);

  Peek peek(cp->Path());
  EXPECT_EQ(peek.Value("SELECT COUNT(*) FROM log;"), "2");
  EXPECT_EQ(peek.Value("SELECT json_extract(value, '$.offset') FROM log WHERE key = 'a';"), "20");
  EXPECT_EQ(peek.Value("SELECT create_time || '|' || modify_time FROM log WHERE key = 'a';"),
            "2024-05-06 10:00:00+00:00|2024-05-06 10:00:00+00:00");

  // A later flush rewrites the value and the modify time, keeps the create
  // time and revives a row another writer marked deleted.
  peek.Query("UPDATE log SET deleted = 1 WHERE key = 'a';");
  clock_.Advance(90s + 250ms);
  ASSERT_TRUE(cp->Commit(Map({MakeState("a", 30)})).ok());
  ASSERT_TRUE(cp->Flush().ok());
  EXPECT_EQ(peek.Value("SELECT create_time || '|' || modify_time || '|' || deleted FROM log WHERE key = 'a';"),
            "2024-05-06 10:00:00+00:00|2024-05-06 10:01:30.25+00:00|0");
  EXPECT_EQ(peek.Value("SELECT modify_time FROM log WHERE key = 'b';"), "2024-05-06 10:00:00+00:00");

  // Nothing pending: an empty write that touches no row.
  clock_.Advance(1min);
  ASSERT_TRUE(cp->Flush().ok());
  EXPECT_EQ(peek.Value("SELECT MAX(modify_time) FROM log;"), "2024-05-06 10:01:30.25+00:00");

  // The stored JSON is the state's JSON, and reads back.
  auto states = Loaded(*cp);
  ASSERT_EQ(states.size(), 2u);
  file::State want = MakeState("a", 30);
  want.TTL = cfg_.CleanInactive;  // a loaded state lives for clean_inactive
  EXPECT_EQ(states["a"].JsonString(), want.JsonString());
  EXPECT_TRUE(states["a"].Finished);
}

// The committed state of a key is the pending one before the flush writes
// it, the stored row after; a key never committed, a row marked deleted and
// one that does not decode have none.
TEST_F(StoreTest, CommittedStatesComeFromPendingThenStoredRows) {
  auto cp = Open();
  ASSERT_TRUE(cp);
  ASSERT_TRUE(cp->Commit(Map({MakeState("a", 10), MakeState("b", 5)})).ok());
  ASSERT_TRUE(cp->Flush().ok());
  ASSERT_TRUE(cp->Commit(Map({MakeState("a", 20)})).ok());
  Peek peek(cp->Path());
  const std::string t = "2024-05-06 10:00:00+00:00";
  peek.Query("INSERT INTO log VALUES ('gone', ?, ?, ?, 1);", {*file::EncodeStateJSON(MakeState("gone", 3)), t, t});
  peek.Query("INSERT INTO log VALUES ('text', 'not json', ?, ?, 0);", {t, t});

  kit::Result<StateMap> got = cp->Committed({"a", "b", "never", "gone", "text"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::map<std::string, int64_t> offsets;
  for (const auto& [id, st] : *got) offsets[id] = st.Offset;
  EXPECT_EQ(offsets, (std::map<std::string, int64_t>{{"a", 20}, {"b", 5}}));
  ASSERT_TRUE(cp->Flush().ok());
  got = cp->Committed({"a"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->at("a").Offset, 20);

  cp->Stop();
  EXPECT_FALSE(cp->Committed({"a"}).ok());
}

// A committed state reads the same from memory before its flush as from its
// row after it, with or without the duplicate check: the path the file was
// opened under is never stored, and not kept until the flush either.
TEST_F(StoreTest, PendingStateIsWhatItsRowStores) {
  for (bool check : {true, false}) {
    SCOPED_TRACE(check ? "duplicate check" : "no duplicate check");
    cfg_.DuplicateCheck = check;
    auto cp = Open();
    ASSERT_TRUE(cp);
    file::State s = MakeState("a", 10);
    s.ReadPath = "/data/real/a.log";
    ASSERT_TRUE(cp->Commit(Map({s})).ok());
    s.Offset = 20;
    ASSERT_TRUE(cp->Commit(Map({s})).ok());
    kit::Result<StateMap> pending = cp->Committed({"a"});
    ASSERT_TRUE(pending.ok());
    ASSERT_TRUE(cp->Flush().ok());
    kit::Result<StateMap> stored = cp->Committed({"a"});
    ASSERT_TRUE(stored.ok());
    const file::State& p = pending->at("a");
    const file::State& r = stored->at("a");
    EXPECT_EQ(p.Offset, 20);
    EXPECT_EQ(*file::EncodeStateJSON(p), *file::EncodeStateJSON(r));
    EXPECT_EQ(p.ReadPath, r.ReadPath);
    EXPECT_EQ(p.ReadPath, "");
  }
}

// Pending states are kept packed: a state whose fields are the usual ones
// and one with each field kept only when unusual read back from memory as
// committed, and as their rows then store them.
TEST_F(StoreTest, PendingStatesKeepEveryStoredField) {
  struct Case {
    const char* name;
    void (*edit)(file::State&);
  };
  const Case cases[] = {
      {"usual file", [](file::State& s) { s.ReadPath = s.Source; }},
      {"collection id", [](file::State& s) { s.MultiCollectsId = "rule-2"; }},
      {"identifier inode_only", [](file::State& s) { s.StateIdentifier = "inode_only"; }},
      {"another identifier name", [](file::State& s) { s.StateIdentifier = "custom"; }},
      {"local time, no TTL",
       [](file::State& s) {
         s.Timestamp = typeconv::Time::Unix(1714961730, 5, typeconv::Zone::Local());
         s.TTL = kit::Duration(-1);
         s.LogFileVersionTimeMs = 1714961730123;
       }},
  };
  auto cp = Open();
  ASSERT_TRUE(cp);
  StateMap committed;
  for (const Case& c : cases) {
    file::State s = MakeState(c.name, 10, file::StateOS{1, 2, 3});
    c.edit(s);
    committed.emplace(s.Id, s);
  }
  ASSERT_TRUE(cp->Commit(committed).ok());
  std::vector<std::string> ids;
  for (const auto& [id, s] : committed) ids.push_back(id);
  kit::Result<StateMap> pending = cp->Committed(ids);
  ASSERT_TRUE(pending.ok());
  ASSERT_TRUE(cp->Flush().ok());
  kit::Result<StateMap> stored = cp->Committed(ids);
  ASSERT_TRUE(stored.ok());
  for (const auto& [id, s] : committed) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(pending->count(id) && stored->count(id));
    const file::State& p = pending->at(id);
    EXPECT_EQ(*file::EncodeStateJSON(p), *file::EncodeStateJSON(s));
    EXPECT_EQ(*file::EncodeStateJSON(stored->at(id)), *file::EncodeStateJSON(s));
    EXPECT_TRUE(p.Timestamp == s.Timestamp);
    EXPECT_EQ(p.ReadPath, "");
  }
}

// A file's state committed again is stored over its pending one: each
// commit reads back as itself, with nothing of the earlier one left (fields
// kept only when unusual, a read path), with or without the duplicate check.
TEST_F(StoreTest, StateCommittedAgainReadsAsTheLatest) {
  using Edit = void (*)(file::State&);
  const std::pair<const char*, Edit> edits[] = {
      {"usual", [](file::State& s) { s.ReadPath = s.Source; }},
      {"read elsewhere", [](file::State& s) { s.ReadPath = "/data/real/" + s.Id + ".log"; }},
      {"unusual fields",
       [](file::State& s) {
         s.MultiCollectsId = "rule-2";
         s.StateIdentifier = "custom";
         s.ReadPath = "/data/real/x.log";
         s.Timestamp = typeconv::Time::Unix(1714961730, 5, typeconv::Zone::Local());
       }},
      {"moved file",
       [](file::State& s) {
         s.Source = "/var/log/moved.log";
         s.CheckSum = "1234";
         s.Finished = true;
       }},
  };
  for (bool check : {true, false}) {
    cfg_.DuplicateCheck = check;
    auto cp = Open();
    ASSERT_TRUE(cp);
    int64_t offset = 10;
    for (const auto& [first_name, first] : edits) {
      for (const auto& [then_name, then] : edits) {
        SCOPED_TRACE(std::string(check ? "duplicate check: " : "no duplicate check: ") + first_name + ", then " +
                     then_name);
        const std::string id = std::string(first_name) + " then " + then_name;
        file::State a = MakeState(id, offset);
        first(a);
        file::State b = MakeState(id, offset + 5);
        then(b);
        offset += 10;
        ASSERT_TRUE(cp->Commit(Map({a})).ok());
        ASSERT_TRUE(cp->Commit(Map({b})).ok());
        kit::Result<StateMap> pending = cp->Committed({id});
        ASSERT_TRUE(pending.ok());
        ASSERT_EQ(pending->count(id), 1U);
        const file::State& p = pending->at(id);
        EXPECT_EQ(*file::EncodeStateJSON(p), *file::EncodeStateJSON(b));
        EXPECT_TRUE(p.Timestamp == b.Timestamp);
        EXPECT_EQ(p.ReadPath, "");
      }
    }
    ASSERT_TRUE(cp->Flush().ok());
  }
}

TEST_F(StoreTest, DuplicateCheckReportsStatesMovingBackwards) {
  struct Case {
    std::string name;
    file::State old_state, new_state;
    int offset_findings, seq_findings;
  };
  auto st = [](int64_t offset, int64_t seq, bool finished = false, bool truncated = false,
               std::string checksum = "9876") {
    file::State s = MakeState("f", offset);
    s.PackageSeq = seq;
    s.Finished = finished;
    s.IsTruncate = truncated;
    s.CheckSum = checksum;
    return s;
  };
  std::vector<Case> cases = {
      {"forward", st(10, 1), st(20, 2), 0, 0},
      {"smaller offset", st(20, 2), st(10, 3), 1, 0},
      {"smaller offset of a truncated file", st(20, 2), st(10, 1, false, true), 0, 1},
      {"equal and unfinished", st(20, 2), st(20, 2), 1, 1},
      {"equal, old finished", st(20, 2, true), st(20, 2), 0, 0},
      {"equal, new finished", st(20, 2), st(20, 2, true), 0, 0},
      {"another file head", st(20, 2), st(5, 1, false, false, "1111"), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cp = Open();
    ASSERT_TRUE(cp);
    int64_t offset0 = metric::CheckpointStateOffsetAbnormal.Load();
    int64_t seq0 = metric::CheckpointStatePackageSeqAbnormal.Load();
    int lines0 = log_.Count("find abnormal file state");
    ASSERT_TRUE(cp->Commit(Map({c.old_state})).ok());
    ASSERT_TRUE(cp->Commit(Map({c.new_state})).ok());
    EXPECT_EQ(metric::CheckpointStateOffsetAbnormal.Load() - offset0, c.offset_findings);
    EXPECT_EQ(metric::CheckpointStatePackageSeqAbnormal.Load() - seq0, c.seq_findings);
    EXPECT_EQ(log_.Count("find abnormal file state") - lines0, c.offset_findings + c.seq_findings);
    // Reported, never refused.
    ASSERT_TRUE(cp->Flush().ok());
    EXPECT_EQ(Loaded(*cp)["f"].Offset, c.new_state.Offset);
  }
  EXPECT_TRUE(log_.Has("[Offset]find abnormal file state: {Id: f, "));

  // Without the check nothing is compared.
  cfg_.DuplicateCheck = false;
  auto cp = Open();
  int64_t offset0 = metric::CheckpointStateOffsetAbnormal.Load();
  ASSERT_TRUE(cp->Commit(Map({st(20, 2)})).ok());
  ASSERT_TRUE(cp->Commit(Map({st(10, 1)})).ok());
  EXPECT_EQ(metric::CheckpointStateOffsetAbnormal.Load(), offset0);
}

TEST_F(StoreTest, UnreadableRowsAreSkippedWithAnErrorLog) {
  auto cp = Open();
  ASSERT_TRUE(cp);
  ASSERT_TRUE(cp->Commit(Map({MakeState("good", 1)})).ok());
  ASSERT_TRUE(cp->Flush().ok());
  Peek peek(cp->Path());
  const std::string t = "2024-05-06 10:00:00+00:00";
  // Rows only another writer (or a damaged file) could hold.
  peek.Query("INSERT INTO log VALUES ('text', 'not json', ?, ?, 0);", {t, t});
  peek.Query("INSERT INTO log VALUES ('number', 5, ?, ?, 0);", {t, t});
  peek.Query("INSERT INTO log VALUES ('wrong type', '{\"offset\":\"x\"}', ?, ?, 0);", {t, t});
  peek.Query("INSERT INTO log VALUES ('cut', '{\"id\":\"cut\",\"offset\":1', ?, ?, 0);", {t, t});
  peek.Query("INSERT INTO log VALUES (NULL, '{}', ?, ?, 0);", {t, t});
  peek.Query("INSERT INTO log VALUES ('gone', ?, ?, ?, 1);", {*file::EncodeStateJSON(MakeState("gone", 3)), t, t});

  int64_t unmarshal0 = metric::CheckpointUnmarshalFileStateFail.Load();
  int64_t scan0 = metric::CheckpointRowsScanFail.Load();
  auto states = Loaded(*cp);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states.begin()->first, "good");
  EXPECT_EQ(metric::CheckpointUnmarshalFileStateFail.Load() - unmarshal0, 4);
  EXPECT_EQ(metric::CheckpointRowsScanFail.Load() - scan0, 1);
  EXPECT_TRUE(log_.Has("ERROR\t[checkpointer]\t") && log_.Has("unmarshal file state: not json fail: "));
  EXPECT_TRUE(log_.Has("rows scan fail: key is NULL"));
}

// A damaged page of tessera.db costs the rows stored on it and nothing
// else: the load reads on past it and reports no error, so that the agent
// starts with every position that can still be read.
TEST_F(StoreTest, DamagedPagesCostOnlyTheRowsOnThem) {
  constexpr int kRows = 300;
  // Leaves are counted in rowid order (rows go in in key order); -1 is
  // the last one.
  struct Case {
    std::string name;
    std::vector<int> leaves;  // the table's leaf pages to overwrite
    bool index_root;          // the key index's root page too
  } cases[] = {
      {"middle_leaf", {5}, false},
      {"last_leaf", {-1}, false},
      // The search for the next readable row leaps over the good leaf
      // after a long damaged stretch; the key index still leads to its rows.
      {"a_good_leaf_among_damaged_ones", {2, 3, 4, 5, 7}, false},
      {"first_leaf_and_the_key_index", {0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path sub = dir_ / c.name;
    std::filesystem::create_directories(sub);
    std::map<std::string, int64_t> stored;
    std::vector<std::string> keys;
    {
      auto cp = Checkpointer::Open(Opts(sub));
      ASSERT_TRUE(cp) << cp.error().Message();
      StateMap many;
      for (int i = 0; i < kRows; ++i) {
        std::string key = "k" + std::to_string(i);
        many.emplace(key, MakeState(key, i));
        stored[key] = i;
      }
      for (const auto& [key, st] : many) keys.push_back(key);
      ASSERT_TRUE((*cp)->Commit(many).ok());
      ASSERT_TRUE((*cp)->Flush().ok());
    }  // the last connection's close moves the write-ahead log into the file
    size_t leaves = 0;
    std::set<std::string> lost = DamageLogPages((sub / "tessera.db").string(), keys, c.leaves, c.index_root, &leaves);
    ASSERT_GE(leaves, 8u);

    std::map<std::string, int64_t> want;
    for (const auto& [key, offset] : stored) {
      if (lost.count(key) == 0) want[key] = offset;
    }
    ASSERT_LT(want.size(), stored.size());
    const int64_t scan_fails = metric::CheckpointRowsScanFail.Load();
    auto cp = Checkpointer::Open(Opts(sub));
    ASSERT_TRUE(cp) << cp.error().Message();
    std::map<std::string, int64_t> got;
    kit::Error err = (*cp)->Load([&](file::State s) { got[s.Id] = s.Offset; });
    EXPECT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(got, want);
    EXPECT_GT(metric::CheckpointRowsScanFail.Load(), scan_fails);
    EXPECT_TRUE(log_.Has("past damaged pages")) << log_.sink->Contents();
  }
}

// A store of `rows` rows at offset 1 whose pages are overwritten as
// DamageLogPages does (by default a leaf page towards the end); the keys
// whose rows were on them.
std::set<std::string> MakeDamagedStore(const Options& opts, int rows, std::vector<std::string>* keys,
                                       const std::vector<int>& leaves = {-5}, bool index_root = false) {
  std::vector<std::string> order;
  {
    auto cp = Checkpointer::Open(opts);
    if (!cp) {
      ADD_FAILURE() << cp.error().Message();
      return {};
    }
    StateMap many;
    for (int i = 0; i < rows; ++i) {
      std::string key = fmt::format("k{:04}", i);
      many.emplace(key, MakeState(key, 1));
    }
    for (const auto& [key, st] : many) order.push_back(key);
    EXPECT_TRUE((*cp)->Commit(many).ok());
    EXPECT_TRUE((*cp)->Flush().ok());
  }
  size_t leaf_count = 0;
  std::set<std::string> lost = DamageLogPages(opts.data_dir + "/tessera.db", order, leaves, index_root, &leaf_count);
  EXPECT_GE(leaf_count, 10u);
  *keys = std::move(order);
  return lost;
}

// Every key at `offset`.
StateMap Round(const std::vector<std::string>& keys, int64_t offset) {
  StateMap m;
  for (const std::string& k : keys) m.emplace(k, MakeState(k, offset));
  return m;
}

// The agent's road over a damaged store: open, start the flusher, load.
// The load rebuilds the store from the rows it read and moves the damaged
// file aside; from then on every flush stores every state, the log says
// what happened in a few lines, and the final flush at stop stores
// everything. A damaged page of the key index alone costs no row, yet
// would fail the writes of the keys it holds: the load rebuilds that too.
TEST_F(StoreTest, DamagedStoreIsRebuiltAtTheLoadAndLaterFlushesStoreEveryState) {
  struct Case {
    std::string name;
    std::vector<int> leaves;
    bool index_root;
  } cases[] = {
      {"a_leaf_of_the_table", {-5}, false},
      {"the_root_of_the_key_index", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir_ / c.name;
    std::filesystem::create_directories(sub);
    CapturedLog l;
    kit::FakeClock clk(kit::TimePoint(std::chrono::hours(1000)), kWallStart);
    Options o = Opts(sub);
    o.config.CommitFrequency = 2s;
    o.clock = &clk;
    o.logger = l.logger;
    std::vector<std::string> keys;
    const std::set<std::string> lost = MakeDamagedStore(o, 1500, &keys, c.leaves, c.index_root);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(lost.empty(), c.leaves.empty());
    const std::string damaged_bytes = testsupport::ReadFileText(sub + "/tessera.db");
    auto opened = Checkpointer::Open(o);
    ASSERT_TRUE(opened) << opened.error().Message();
    Checkpointer& cp = **opened;
    cp.Start();
    ASSERT_TRUE(clk.AwaitPending(2, 10s));
    std::map<std::string, int64_t> got;
    ASSERT_TRUE(cp.Load([&](file::State s) { got[s.Id] = s.Offset; }).ok());
    EXPECT_EQ(got.size(), keys.size() - lost.size());
    for (const std::string& k : lost) EXPECT_EQ(got.count(k), 0u) << k;

    // The damaged file is kept aside and named in the log; nothing of the
    // rebuild is left over, and the store in place is whole.
    const std::string aside = cp.Path() + ".damaged-20240506T100000Z";
    EXPECT_EQ(NamesStartingWith(sub, "tessera.db"),
              (std::vector<std::string>{"tessera.db", "tessera.db-shm", "tessera.db-wal",
                                        "tessera.db.damaged-20240506T100000Z"}));
    EXPECT_TRUE(l.Has("the damaged store is kept for inspection as " + aside)) << l.sink->Contents();
    EXPECT_TRUE(l.Has("from the " + std::to_string(got.size()) + " rows read past damaged pages"));
    {
      Peek peek(cp.Path());
      EXPECT_EQ(peek.Value("PRAGMA integrity_check;"), "ok");
      EXPECT_EQ(peek.Value("PRAGMA journal_mode;"), "wal");
      EXPECT_EQ(peek.Value("SELECT COUNT(*) FROM log;"), std::to_string(got.size()));
      // The rows keep their times.
      EXPECT_EQ(peek.Value("SELECT DISTINCT create_time || '|' || modify_time FROM log;"),
                "2024-05-06 10:00:00+00:00|2024-05-06 10:00:00+00:00");
    }
    EXPECT_EQ(testsupport::ReadFileText(aside), damaged_bytes);
    const int errors_after_load = l.Count("ERROR");

    // Flushes of every key, those lost with the page included.
    const int64_t insert_fails = metric::CheckpointInsertFileStateFail.Load();
    for (int64_t round = 2; round <= 30; ++round) {
      ASSERT_TRUE(cp.Commit(Round(keys, round)).ok());
      clk.Advance(2s);
      ASSERT_TRUE(cp.AwaitFlusherRuns(static_cast<uint64_t>(round - 1), 10s));
      ASSERT_EQ(cp.PendingCount(), 0u) << round;
    }
    EXPECT_EQ(metric::CheckpointInsertFileStateFail.Load(), insert_fails);
    EXPECT_EQ(l.Count("ERROR"), errors_after_load) << l.sink->Contents();
    EXPECT_LE(errors_after_load, 3) << l.sink->Contents();

    ASSERT_TRUE(cp.Commit(Round(keys, 31)).ok());
    cp.Stop();
    EXPECT_FALSE(l.Has("commit cached file states fail"));
    auto again = Checkpointer::Open(o);
    ASSERT_TRUE(again);
    std::map<std::string, int64_t> final;
    ASSERT_TRUE((*again)->Load([&](file::State s) { final[s.Id] = s.Offset; }).ok());
    ASSERT_EQ(final.size(), keys.size());
    for (const auto& [k, offset] : final) ASSERT_EQ(offset, 31) << k;
  }
}

// A rebuild that cannot be written (here a full disk) leaves the damaged
// store in use and nothing of itself behind; the next load tries again.
TEST_F(StoreTest, ARebuildThatCannotBeWrittenLeavesTheDamagedStoreInUse) {
  FullDiskVfs::Register();
  std::vector<std::string> keys;
  const std::set<std::string> lost = MakeDamagedStore(Opts(dir_.path(), FullDiskVfs::kName), 1500, &keys);
  ASSERT_FALSE(HasFatalFailure());
  auto cp = Open(FullDiskVfs::kName);
  ASSERT_TRUE(cp);
  auto load = [&] {
    std::map<std::string, int64_t> got;
    EXPECT_TRUE(cp->Load([&](file::State s) { got[s.Id] = s.Offset; }).ok());
    return got.size();
  };
  FullDiskVfs::FailWrites() = true;
  EXPECT_EQ(load(), keys.size() - lost.size());
  FullDiskVfs::FailWrites() = false;
  EXPECT_TRUE(log_.Has("rebuild damaged checkpoint store " + cp->Path() + " fail: ")) << log_.sink->Contents();
  EXPECT_TRUE(log_.Has("database or disk is full; it stays in use as it is")) << log_.sink->Contents();
  EXPECT_EQ(NamesStartingWith(dir_.path(), "tessera.db."), std::vector<std::string>{});
  // The damaged store still serves.
  ASSERT_TRUE(cp->Commit(Round(keys, 2)).ok());
  EXPECT_TRUE(cp->Flush().ok());

  EXPECT_EQ(load(), keys.size() - lost.size());
  EXPECT_EQ(NamesStartingWith(dir_.path(), "tessera.db."),
            std::vector<std::string>{"tessera.db.damaged-20240506T100000Z"});
  EXPECT_TRUE(log_.Has("the damaged store is kept for inspection as ")) << log_.sink->Contents();
}

// The real file seam, but for the renames of paths that end with a given
// text and, when asked, every directory flush: they fail with EIO.
class FailingMoves final : public osenv::EnvWrapper {
 public:
  FailingMoves(std::string rename_from, bool fail_dir_sync)
      : EnvWrapper(osenv::Default()), rename_from_(std::move(rename_from)), fail_dir_sync_(fail_dir_sync) {}
  kit::Error Rename(const std::string& from, const std::string& to) override {
    if (!rename_from_.empty() && from.size() >= rename_from_.size() &&
        from.compare(from.size() - rename_from_.size(), rename_from_.size(), rename_from_) == 0) {
      return osenv::PathErrno("rename", from, EIO);
    }
    return EnvWrapper::Rename(from, to);
  }
  kit::Error SyncDir(const std::string& dir) override {
    if (fail_dir_sync_) return osenv::PathErrno("fsync", dir, EIO);
    return EnvWrapper::SyncDir(dir);
  }

 private:
  std::string rename_from_;
  bool fail_dir_sync_;
};

// A step of the move that fails: before the fresh store is in place, the
// damaged one stays in use, whole and with nothing of the rebuild beside
// it; once it is in place (only the directory flush failed), the fresh one
// serves.
TEST_F(StoreTest, AFailedMoveOfARebuildKeepsOneWholeStoreInPlace) {
  struct Case {
    std::string name;
    std::string rename_from;
    bool fail_dir_sync;
    bool rebuilt;
  } cases[] = {
      {"the_copy_is_not_renamed_ready", ".rebuild-tmp", false, false},
      {"the_damaged_store_is_not_moved_aside", "/tessera.db", false, false},
      {"the_copy_does_not_take_its_place", ".rebuilt", false, false},
      {"the_directory_is_not_flushed", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir_ / c.name;
    std::filesystem::create_directories(sub);
    CapturedLog l;
    FailingMoves env(c.rename_from, c.fail_dir_sync);
    Options o = Opts(sub);
    o.logger = l.logger;
    std::vector<std::string> keys;
    const std::set<std::string> lost = MakeDamagedStore(o, 1500, &keys);
    ASSERT_FALSE(HasFatalFailure());
    o.env = &env;
    auto cp = Checkpointer::Open(o);
    ASSERT_TRUE(cp) << cp.error().Message();
    size_t loaded = 0;
    ASSERT_TRUE((*cp)->Load([&](file::State) { ++loaded; }).ok());
    EXPECT_EQ(loaded, keys.size() - lost.size());
    EXPECT_EQ(l.Has("it stays in use as it is"), !c.rebuilt) << l.sink->Contents();
    EXPECT_EQ(l.Has("the damaged store is kept for inspection as "), c.rebuilt) << l.sink->Contents();
    EXPECT_EQ(NamesStartingWith(sub, "tessera.db.rebuil"), std::vector<std::string>{});
    // The store in place serves.
    ASSERT_TRUE((*cp)->Commit(Round(keys, 2)).ok());
    EXPECT_TRUE((*cp)->Flush().ok());
    (*cp)->Stop();
    if (c.rebuilt) {
      EXPECT_EQ(NamesStartingWith(sub, "tessera.db.damaged-").size(), 1u);
      EXPECT_EQ(Peek(sub + "/tessera.db").Value("PRAGMA integrity_check;"), "ok");
    } else {
      EXPECT_EQ(NamesStartingWith(sub, "tessera.db.damaged-"), std::vector<std::string>{});
    }
  }
}

// Without a load, a damaged page stays in the store: each flush writes
// every row it can, skips those the page refuses, and says so in one line
// now and then, not once a row.
TEST_F(StoreTest, RowsTheDatabaseRefusesCostNoOtherRowOfTheirFlush) {
  std::vector<std::string> keys;
  const std::set<std::string> lost = MakeDamagedStore(Opts(dir_.path()), 1500, &keys);
  ASSERT_FALSE(HasFatalFailure());
  auto cp = Open();
  ASSERT_TRUE(cp);
  const int64_t every = logp::CommonTriggerValue.load();
  const int64_t insert_fails = metric::CheckpointInsertFileStateFail.Load();
  for (int64_t round = 2; round < 2 + every; ++round) {
    ASSERT_TRUE(cp->Commit(Round(keys, round)).ok());
    kit::Error err = cp->Flush();
    ASSERT_TRUE(err.ok()) << err.Message() << log_.sink->Contents();
  }
  const int64_t failed = metric::CheckpointInsertFileStateFail.Load() - insert_fails;
  EXPECT_GT(failed, 0);
  // The refused rows are those on the damaged page and on the pages beside
  // it that a write would rearrange with it.
  EXPECT_LE(failed, every * static_cast<int64_t>(keys.size()) / 10);
  EXPECT_EQ(log_.Count("ERROR"), 1) << log_.sink->Contents();
  EXPECT_TRUE(log_.Has("insert file state: {Key:k")) << log_.sink->Contents();
  EXPECT_TRUE(log_.Has("database disk image is malformed (and ")) << log_.sink->Contents();
  EXPECT_TRUE(log_.Has(" more rows of this write, skipped)")) << log_.sink->Contents();

  // Every row that could be written holds the last round.
  std::map<std::string, int64_t> got;
  ASSERT_TRUE(cp->Load([&](file::State s) { got[s.Id] = s.Offset; }).ok());
  EXPECT_EQ(got.size(), keys.size() - lost.size());
  int64_t stale = 0;
  for (const auto& [k, offset] : got) {
    if (offset != 1 + every) ++stale;
  }
  EXPECT_EQ(stale * every, failed - every * static_cast<int64_t>(lost.size()));
  EXPECT_LE(stale, static_cast<int64_t>(keys.size()) / 10);
}

// Rows the database refuses one by one, here through another writer's
// trigger: whether the refusal ends the statement or SQLite rolls the whole
// transaction back with it, every other row of the flush is written, and
// the refusals make one line.
TEST_F(StoreTest, ARefusedRowCostsNoOtherRowOfItsFlush) {
  struct Case {
    std::string name;
    std::string raise;
  } cases[] = {
      {"the statement fails", "ABORT"},
      {"the transaction is rolled back", "ROLLBACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d{"checkpointer"};
    CapturedLog l;
    Options o = Opts(d.path());
    o.logger = l.logger;
    auto cp = Checkpointer::Open(o);
    ASSERT_TRUE(cp) << cp.error().Message();
    std::vector<std::string> keys;
    for (int i = 0; i < 200; ++i) keys.push_back(fmt::format("k{:03}", i));
    ASSERT_TRUE((*cp)->Commit(Round(keys, 1)).ok());
    ASSERT_TRUE((*cp)->Flush().ok());
    const std::set<std::string> refused = {"k000", "k050", "k051", "k123", "k199"};
    {
      Peek peek((*cp)->Path());
      peek.Query(
          "CREATE TRIGGER refuse BEFORE INSERT ON log WHEN NEW.key IN ('k000', 'k050', 'k051', 'k123', "
          "'k199') BEGIN SELECT RAISE(" +
          c.raise + ", 'refused by a trigger'); END;");
    }
    const int64_t insert_fails = metric::CheckpointInsertFileStateFail.Load();
    ASSERT_TRUE((*cp)->Commit(Round(keys, 2)).ok());
    kit::Error err = (*cp)->Flush();
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(metric::CheckpointInsertFileStateFail.Load() - insert_fails, static_cast<int64_t>(refused.size()));
    EXPECT_EQ(l.Count("ERROR"), 1) << l.sink->Contents();
    EXPECT_TRUE(l.Has("insert file state: {Key:k000 ")) << l.sink->Contents();
    EXPECT_TRUE(l.Has("fail: refused by a trigger (and 4 more rows of this write, skipped)")) << l.sink->Contents();
    Peek peek((*cp)->Path());
    for (const std::string& k : keys) {
      EXPECT_EQ(peek.Value("SELECT json_extract(value, '$.offset') FROM log WHERE key = ?;", {k}),
                refused.count(k) != 0 ? "1" : "2")
          << k;
    }
  }
}

TEST_F(StoreTest, LoaderReidentifiesStatesOfAnotherIdentifier) {
  // The same file stored by both identifiers, and another file stored only
  // by the native one.
  file::State native = MakeState("1-2-7", 100, {1, 2, 7});
  file::State inode = MakeState("1-2", 200, {1, 2, 7});
  inode.StateIdentifier = "inode_only";
  file::State other = MakeState("3-4-9", 300, {3, 4, 9});
  {
    auto cp = Open();
    ASSERT_TRUE(cp->Commit(Map({native, inode, other})).ok());
    ASSERT_TRUE(cp->Flush().ok());
  }
  struct Case {
    std::string setting;
    std::map<std::string, std::pair<int64_t, std::string>> want;  // id -> offset, identifier
  } cases[] = {
      {"inode_only", {{"1-2", {200, "inode_only"}}, {"3-4", {300, "inode_only"}}}},
      {"native", {{"1-2-7", {100, "native"}}, {"3-4-9", {300, "native"}}}},
      {"", {{"1-2-7", {100, "native"}}, {"3-4-9", {300, "native"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    cfg_.StateIdentifier = c.setting;
    auto cp = Open();
    ASSERT_TRUE(cp);
    std::map<std::string, std::pair<int64_t, std::string>> got;
    int calls = 0;
    ASSERT_TRUE(cp->Load([&](file::State s) {
                    ++calls;
                    got[s.Id] = {s.Offset, s.StateIdentifier};
                  }).ok());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(calls, 2);
  }
}

TEST_F(StoreTest, CleanDeletesByAgeAndByTheRowLimit) {
  struct Case {
    std::string name;
    int64_t limit;
    bool clean_when_limited;
    std::vector<std::string> left;
    bool exceed_logged;
  } cases[] = {
      // Rows: "ancient" (written 800h ago), "week" (200h), "gone-old" marked
      // deleted 800h ago, "gone-new" marked deleted 200h ago, "fresh" (now).
      {"under the limit", 10, true, {"fresh", "gone-new", "week"}, false},
      {"over the limit, cleaning off", 1, false, {"fresh", "gone-new", "week"}, true},
      {"over the limit, cleaning on", 1, true, {"fresh"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d{"checkpointer"};
    CapturedLog l;
    kit::FakeClock clk(kit::TimePoint(std::chrono::hours(1000)), kWallStart);
    Options o = Opts(d.path());
    o.config.LimitThreshold = c.limit;
    o.config.CleanWhenLimited = c.clean_when_limited;
    o.clock = &clk;
    o.logger = l.logger;
    auto cp = Checkpointer::Open(o);
    ASSERT_TRUE(cp);
    ASSERT_TRUE((*cp)->Commit(Map({MakeState("ancient", 1), MakeState("gone-old", 1)})).ok());
    ASSERT_TRUE((*cp)->Flush().ok());
    clk.Advance(600h);
    ASSERT_TRUE((*cp)->Commit(Map({MakeState("week", 1), MakeState("gone-new", 1)})).ok());
    ASSERT_TRUE((*cp)->Flush().ok());
    clk.Advance(200h);
    ASSERT_TRUE((*cp)->Commit(Map({MakeState("fresh", 1)})).ok());
    ASSERT_TRUE((*cp)->Flush().ok());
    Peek peek((*cp)->Path());
    peek.Query("UPDATE log SET deleted = 1 WHERE key LIKE 'gone-%';");
    peek.Query(
        "INSERT INTO journal_log VALUES ('j-old', 'c', '2024-01-01 00:00:00+00:00', "
        "'2024-01-01 00:00:00+00:00'), ('j-new', 'c', ?, ?);",
        {DBTimeText(typeconv::Time::FromSys(clk.WallNow())), DBTimeText(typeconv::Time::FromSys(clk.WallNow()))});

    ASSERT_TRUE((*cp)->Clean().ok());
    std::vector<std::string> left;
    for (auto& r : peek.Query("SELECT key FROM log ORDER BY key;")) left.push_back(r[0]);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(peek.Value("SELECT group_concat(key) FROM journal_log;"), "j-new");
    EXPECT_EQ(l.Has("checkpoint exceed limit: 2 > 1"), c.exceed_logged) << l.sink->Contents();
  }
}

TEST_F(StoreTest, FlusherWritesOnTicksAndOnceMoreAtStop) {
  cfg_.CommitFrequency = 1min;
  cfg_.CleanFrequency = 1h;
  cfg_.CleanInactive = 90s;
  auto cp = Open();
  ASSERT_TRUE(cp);
  cp->Start();
  ASSERT_TRUE(clock_.AwaitPending(2, 10s));
  EXPECT_TRUE(log_.Has("checkpointer commit_frequency is: 1m0s"));
  EXPECT_TRUE(log_.Has("checkpointer clean_frequency is: 1h0m0s"));
  Peek peek(cp->Path());

  ASSERT_TRUE(cp->Commit(Map({MakeState("a", 1)})).ok());
  clock_.Advance(59s);
  EXPECT_EQ(peek.Value("SELECT COUNT(*) FROM log;"), "0");
  clock_.Advance(1s);
  ASSERT_TRUE(cp->AwaitFlusherRuns(1, 10s));
  EXPECT_EQ(peek.Value("SELECT json_extract(value, '$.offset') FROM log WHERE key = 'a';"), "1");

  // A clean tick removes what no flush rewrote for clean_inactive.
  ASSERT_TRUE(cp->Commit(Map({MakeState("b", 1)})).ok());
  for (int i = 2; i <= 60; ++i) {
    clock_.Advance(1min);
    ASSERT_TRUE(cp->AwaitFlusherRuns(i + (i == 60 ? 1 : 0), 10s)) << i;
  }
  EXPECT_EQ(peek.Value("SELECT COUNT(*) FROM log;"), "0");

  ASSERT_TRUE(cp->Commit(Map({MakeState("c", 3)})).ok());
  cp->Stop();
  EXPECT_EQ(peek.Value("SELECT json_extract(value, '$.offset') FROM log WHERE key = 'c';"), "3");
  EXPECT_TRUE(log_.Has("default checkpointer stopped"));

  // After Stop: commits stay in memory, loads fail.
  EXPECT_TRUE(cp->Commit(Map({MakeState("d", 4)})).ok());
  EXPECT_EQ(cp->PendingCount(), 1u);
  EXPECT_EQ(cp->Load([](file::State) {}).Message(), "sql: database is closed");
}

TEST_F(StoreTest, ConcurrentStopsFlushAndCloseOnce) {
  auto cp = Open();
  ASSERT_TRUE(cp);
  cp->Start();
  ASSERT_TRUE(cp->Commit(Map({MakeState("a", 9)})).ok());
  std::thread fatal_hook([&] { cp->Stop(); });
  cp->Stop();
  fatal_hook.join();
  // Whichever caller ran the sequence, both returned after it ended.
  EXPECT_EQ(cp->FlusherRuns(), 1u);
  EXPECT_EQ(log_.Count("stopping default checkpointer..."), 1);
  EXPECT_EQ(log_.Count("default checkpointer stopped"), 1);
  Peek peek(cp->Path());
  EXPECT_EQ(peek.Value("SELECT json_extract(value, '$.offset') FROM log;"), "9");
}

TEST_F(StoreTest, FullDiskFailsTheFlushAndKeepsEveryPendingState) {
  FullDiskVfs::Register();
  struct Case {
    std::string name;
    int states;
    int64_t cache_kib;
    int failed_rows;
  } cases[] = {
      {"the commit fails", 50, 32768, 0},
      // More rows than SQLite's page cache holds, so that the first failing
      // write comes while rows are still being inserted: SQLite then rolls
      // the whole write back, and it is given up at that row.
      {"a row fails", 5000, 256, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d{"checkpointer"};
    Options o = Opts(d.path(), FullDiskVfs::kName);
    o.cache_kib = c.cache_kib;
    auto opened = Checkpointer::Open(o);
    ASSERT_TRUE(opened) << opened.error().Message();
    Checkpointer& cp = **opened;
    auto round = [&](int64_t offset) {
      StateMap m;
      for (int i = 0; i < c.states; ++i) m.emplace("k" + std::to_string(i), MakeState("k" + std::to_string(i), offset));
      return m;
    };
    ASSERT_TRUE(cp.Commit(round(1)).ok());
    ASSERT_TRUE(cp.Flush().ok());

    ASSERT_TRUE(cp.Commit(round(2)).ok());
    FullDiskVfs::FailedWrites() = 0;
    FullDiskVfs::FailWrites() = true;
    int64_t rows0 = metric::CheckpointInsertFileStateFail.Load();
    kit::Error err = cp.Flush();
    FullDiskVfs::FailWrites() = false;
    EXPECT_EQ(metric::CheckpointInsertFileStateFail.Load() - rows0, c.failed_rows);
    ASSERT_FALSE(err.ok());
    EXPECT_GT(FullDiskVfs::FailedWrites().load(), 0);
    EXPECT_EQ(err.Message().find("write " + std::to_string(c.states) +
                                 " file states fail, keep them for the next flush: database or disk is full"),
              0u)
        << err.Message();
    EXPECT_EQ(cp.PendingCount(), static_cast<size_t>(c.states));

    // A newer state committed before the next flush wins over the kept one.
    ASSERT_TRUE(cp.Commit(Map({MakeState("k0", 3)})).ok());
    ASSERT_TRUE(cp.Flush().ok());
    EXPECT_EQ(cp.PendingCount(), 0u);
    auto states = Loaded(cp);
    ASSERT_EQ(states.size(), static_cast<size_t>(c.states));
    EXPECT_EQ(states["k0"].Offset, 3);
    for (auto& [k, s] : states) {
      if (k != "k0") {
        ASSERT_EQ(s.Offset, 2) << k;
      }
    }
    Peek peek(cp.Path());
    EXPECT_EQ(peek.Value("PRAGMA integrity_check;"), "ok");
  }
}

TEST_F(StoreTest, CommitsDuringFailingAndSucceedingFlushesKeepTheNewestState) {
  // Acknowledgers commit rising offsets while flushes alternately fail and
  // succeed: a state put back after a failed flush must never replace one
  // committed meanwhile.
  FullDiskVfs::Register();
  auto cp = Open(FullDiskVfs::kName);
  ASSERT_TRUE(cp);
  constexpr int kThreads = 4, kKeys = 100, kRounds = 60;
  // Round 0 is pending before the ackers start, so the first flush (which
  // fails) always has states to put back.
  for (int t = 0; t < kThreads; ++t) {
    StateMap m;
    for (int k = 0; k < kKeys; ++k) {
      std::string id = fmt::format("t{}-k{}", t, k);
      m.emplace(id, MakeState(id, 0));
    }
    ASSERT_FALSE(cp->Commit(m));
  }
  std::atomic<int> running{kThreads};
  std::vector<std::thread> ackers;
  for (int t = 0; t < kThreads; ++t) {
    ackers.emplace_back([&, t] {
      for (int r = 1; r <= kRounds; ++r) {
        StateMap m;
        for (int k = 0; k < kKeys; ++k) {
          std::string id = fmt::format("t{}-k{}", t, k);
          m.emplace(id, MakeState(id, r));
        }
        (void)cp->Commit(m);
      }
      running.fetch_sub(1);
    });
  }
  int failed = 0;
  for (int i = 0; running.load() > 0 || i < 2; ++i) {
    FullDiskVfs::FailWrites() = i % 2 == 0;
    if (!cp->Flush().ok()) ++failed;
    FullDiskVfs::FailWrites() = false;
  }
  for (auto& a : ackers) a.join();
  ASSERT_TRUE(cp->Flush().ok());
  EXPECT_GT(failed, 0);
  auto states = Loaded(*cp);
  ASSERT_EQ(states.size(), static_cast<size_t>(kThreads * kKeys));
  for (const auto& [id, s] : states) ASSERT_EQ(s.Offset, kRounds) << id;
}

TEST_F(StoreTest, FlusherLogsAFailedFlushAndRetriesAtTheNextTick) {
  FullDiskVfs::Register();
  auto cp = Open(FullDiskVfs::kName);
  ASSERT_TRUE(cp);
  cp->Start();
  ASSERT_TRUE(clock_.AwaitPending(2, 10s));
  ASSERT_TRUE(cp->Commit(Map({MakeState("a", 1)})).ok());
  FullDiskVfs::FailWrites() = true;
  clock_.Advance(1min);
  ASSERT_TRUE(cp->AwaitFlusherRuns(1, 10s));
  FullDiskVfs::FailWrites() = false;
  EXPECT_TRUE(
      log_.Has("commit cached file states fail: write 1 file states fail, keep them for the next flush: "
               "database or disk is full"));
  EXPECT_EQ(cp->PendingCount(), 1u);
  clock_.Advance(1min);
  ASSERT_TRUE(cp->AwaitFlusherRuns(2, 10s));
  EXPECT_EQ(cp->PendingCount(), 0u);
  EXPECT_EQ(Loaded(*cp)["a"].Offset, 1);
}

// A disk that stays full fails every periodic flush; the failure is logged
// for the first one and then once per `common_trigger_value` flushes, not
// every `commit_frequency`.
TEST_F(StoreTest, FlusherLogsALastingFullDiskOnlyNowAndThen) {
  FullDiskVfs::Register();
  const int64_t every = logp::CommonTriggerValue.load();
  auto cp = Open(FullDiskVfs::kName);
  ASSERT_TRUE(cp);
  cp->Start();
  ASSERT_TRUE(clock_.AwaitPending(2, 10s));
  FullDiskVfs::FailWrites() = true;
  for (int64_t tick = 1; tick <= every + 1; ++tick) {
    ASSERT_TRUE(cp->Commit(Map({MakeState("a", tick)})).ok());
    clock_.Advance(1min);
    ASSERT_TRUE(cp->AwaitFlusherRuns(static_cast<uint64_t>(tick), 10s));
  }
  FullDiskVfs::FailWrites() = false;
  EXPECT_EQ(log_.Count("commit cached file states fail"), 2) << log_.sink->Contents();
  // The state kept through the failures is written at the next tick.
  clock_.Advance(1min);
  ASSERT_TRUE(cp->AwaitFlusherRuns(static_cast<uint64_t>(every + 2), 10s));
  EXPECT_EQ(Loaded(*cp)["a"].Offset, every + 1);
}

TEST_F(StoreTest, AgentStore) {
  common::Checkpointer settings;
  settings.StateIdentifier = "inode_only";
  settings.DisableMigrate = true;
  settings.CleanWhenLimited = true;
  settings.CleanLimitedInactive = 0s;
  kit::Result<std::unique_ptr<Checkpointer>> opened = OpenStore(dir_.path(), osenv::Default(), settings);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  Checkpointer& store = **opened;
  EXPECT_EQ(store.Identifier()->GenerateID(MakeState("x", 5)).second, "inode_only");
  store.Start();
  ASSERT_TRUE(store.Commit(Map({MakeState("x", 5)})).ok());
  ASSERT_TRUE(store.Flush().ok());
  Peek peek(dir_ / "tessera.db");
  ASSERT_TRUE(store.Clean().ok());
  EXPECT_EQ(peek.Value("SELECT key FROM log;"), "x");
  // The resource limits scale the row limit after the store has opened;
  // the clean-up goes by the scaled value.
  settings.LimitThreshold = 0;
  ASSERT_TRUE(store.Clean().ok());
  EXPECT_EQ(peek.Value("SELECT COUNT(*) FROM log;"), "0");

  ASSERT_TRUE(store.Commit(Map({MakeState("y", 6)})).ok());
  store.Stop();
  store.Stop();
  EXPECT_EQ(store.Load([](file::State) {}).Message(), "sql: database is closed");
  EXPECT_EQ(peek.Value("SELECT key FROM log;"), "y");
}

}  // namespace
}  // namespace checkpointer
