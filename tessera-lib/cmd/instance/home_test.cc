/*
 * Runs the start-up steps on temporary directories and checks the files, metrics and messages they
 * leave. Real file operations go through osenv::Default(), and FaultEnv makes a chosen operation
 * fail where a real failure would be hard to provoke. Messages that end in system text are
 * compared only up to " fail: ", with rfind(prefix, 0) == 0 as the test for "starts with". The
 * version 2.4.6 is written into many expectations and has to change together with the version text
 * of the build.
 */
#include "cmd/instance/home.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "basis/metric/metric_list.h"
#include "platform/osenv/env.h"
#include "common/host/host.h"
#include "common/tessera/tessera.h"
#include "testsupport/fault_env.h"
#include "testsupport/temp_dir.h"

namespace instance {
namespace {

// The metrics belong to the process, not to a test. Without this a 1 left by an earlier start
// would satisfy, or spoil, the next check.
void ResetStartMetrics() {
  for (const auto* m :
       {&metric::TesseraInstalled, &metric::TesseraUpgraded, &metric::TesseraRestarted, &metric::TesseraDowngraded}) {
    m->Store(0);
  }
}

// Covers the corners of the component rule: "x" and a missing part equal 0, "-2" sorts below 0,
// and two empty versions are equal. 2.10.0 over 2.9.9 proves that the comparison is numeric.
TEST(HomeTest, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"2.4", "2.4.0", 0}, {"2.10.0", "2.9.9", 1}, {"2.4.x", "2.4.0", 0}, {"2.4.5", "2.4.6", -1}, {"2.4.6", "", 1},
      {"", "", 0},         {"3", "2.99.99", 1},    {"1.-2", "1.0", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_EQ(CurrentVersion(), "2.4.6");
}

// Without --home the program's own directory is the home. The bin directory does not exist
// beforehand, so this also shows that missing parents are created.
TEST(HomeTest, PathsFromProgramAndHomeOption) {
  testsupport::TempDir dir;
  auto p = InitPaths(dir / "bin/tessera", "", osenv::Default());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->exe_dir, dir / "bin");
  EXPECT_EQ(p->home, dir / "bin");
  EXPECT_EQ(p->data, dir / "bin/data");
  EXPECT_EQ(p->ops, dir / "bin/data/ops");
  EXPECT_EQ(p->logs, dir / "bin/logs");
  for (const auto& d : {p->data, p->ops, p->logs}) EXPECT_EQ(access(d.c_str(), F_OK), 0) << d;

  // A bare program name: the executable directory is the current one; a
  // relative home is taken from the current directory too.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // InitPaths has to run between the two chdir calls. The old directory is restored before
  // anything about the result is asserted, because a failed ASSERT leaves the test at once and
  // later tests would then run inside the temporary directory.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto bare = InitPaths("tessera", "h", osenv::Default());
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(bare.ok()) << bare.error().Message();
  EXPECT_EQ(bare->exe_dir, dir.path());
  EXPECT_EQ(bare->home, dir / "h");
}

// A regular file where a directory is needed forces each failure. First the home itself is a file,
// so creating data below it fails.
TEST(HomeTest, PathCreationFailuresNameTheDirectory) {
  testsupport::TempDir dir;
  testsupport::WriteFileText(dir / "home", "not a directory");
  auto p = InitPaths(dir / "tessera", dir / "home", osenv::Default());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message().rfind("create data path: " + dir / "home/data" + " fail: ", 0), 0)
      << p.error().Message();

  testsupport::TempDir dir2;
  // Here data exists and is accepted, which lets the run get as far as ops, where a file stands in
  // the way.
  ASSERT_EQ(mkdir((dir2 / "data").c_str(), 0755), 0);
  testsupport::WriteFileText(dir2 / "data/ops", "x");
  auto q = InitPaths(dir2 / "tessera", "", osenv::Default());
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Message().rfind("create agent_ops path: " + dir2 / "data/ops" + " fail: ", 0), 0)
      << q.error().Message();
}

// Two locks within one process must exclude each other as well, so the test needs no second
// process.
TEST(HomeTest, SecondLockOnOneHomeFails) {
  testsupport::TempDir dir;
  auto first = HomeLock::Lock(dir.path(), osenv::Default());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = HomeLock::Lock(dir.path(), osenv::Default());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "filelock: " + dir / "tessera.lock" + " already locked by another tessera");
  // The arrow reaches the unique_ptr inside the result; resetting it destroys the HomeLock and
  // frees the file, which the next attempt proves.
  first->reset();
  EXPECT_TRUE(HomeLock::Lock(dir.path(), osenv::Default()).ok());

  testsupport::FaultEnv env;
  // EACCES is not the busy case, so the message must be the general one with the cause and must
  // not blame another agent.
  env.Inject(testsupport::FaultEnv::Op::kLock, EACCES);
  auto denied = HomeLock::Lock(dir.path(), env);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Message().rfind("trylock filelock: " + dir / "tessera.lock" + " fail: ", 0), 0)
      << denied.error().Message();
}

// Follows one meta.json through a first start, a restart, an upgrade and the repair of an empty
// version. The id must stay the same once it has been written.
TEST(HomeTest, MetaJsonLifeCycle) {
  tessera::Identity agent;
  testsupport::TempDir dir;
  const std::string meta = dir / "meta.json";

  ResetStartMetrics();
  ASSERT_FALSE(HandleMetaJson(dir.path(), agent, osenv::Default()));
  std::string first = testsupport::ReadFileText(meta);
  // The expected size is the JSON text with an empty id, plus 36 characters for the id and 1 for
  // the newline.
  ASSERT_EQ(first.size(), std::string(R"({"uuid":"","version":"2.4.6"})").size() + 36 + 1) << first;
  EXPECT_EQ(first.rfind(R"({"uuid":")", 0), 0);
  // The last 21 characters are the id's closing quote, the version member, the brace and the
  // newline.
  EXPECT_EQ(first.substr(first.size() - 21), "\",\"version\":\"2.4.6\"}\n");
  EXPECT_EQ(metric::TesseraInstalled.Load(), 1);
  // The opening {"uuid":" takes 9 characters, so the id starts at index 9. It must be the one
  // handed to the agent.
  EXPECT_EQ(first.substr(9, 36), agent.UUID);

  // Same version again: the file is left alone.
  ResetStartMetrics();
  ASSERT_FALSE(HandleMetaJson(dir.path(), agent, osenv::Default()));
  // An unchanged file shows that neither a new id nor a new version was written.
  EXPECT_EQ(testsupport::ReadFileText(meta), first);
  EXPECT_EQ(metric::TesseraRestarted.Load(), 1);
  EXPECT_EQ(metric::TesseraInstalled.Load(), 0);

  // Written by an older version: kept as it is, every start is an upgrade.
  testsupport::WriteFileText(meta, R"({"uuid":"11111111-2222-4333-8444-555555555555","version":"2.4.5"})"
                                   "\n");
  ResetStartMetrics();
  ASSERT_FALSE(HandleMetaJson(dir.path(), agent, osenv::Default()));
  EXPECT_EQ(metric::TesseraUpgraded.Load(), 1);
  EXPECT_EQ(agent.UUID, "11111111-2222-4333-8444-555555555555");
  // The file still says 2.4.5 after a start of 2.4.6, because it records the first version and not
  // the last.
  EXPECT_EQ(testsupport::ReadFileText(meta), R"({"uuid":"11111111-2222-4333-8444-555555555555","version":"2.4.5"})"
                                             "\n");

  // An empty version is filled in.
  testsupport::WriteFileText(meta, R"({"uuid":"11111111-2222-4333-8444-555555555555","version":""})");
  ASSERT_FALSE(HandleMetaJson(dir.path(), agent, osenv::Default()));
  EXPECT_EQ(testsupport::ReadFileText(meta), R"({"uuid":"11111111-2222-4333-8444-555555555555","version":"2.4.6"})"
                                             "\n");
}

// An empty file and one without an id are both accepted and completed. The first call invents the
// id; the second has to read it back, which it can do only if the first one saved it.
TEST(HomeTest, MetaJsonWithoutIdKeepsTheNewIdAcrossStarts) {
  tessera::Identity agent;
  for (const char* content : {"", R"({"version":"2.4.6"})"}) {
    testsupport::TempDir dir;
    testsupport::WriteFileText(dir / "meta.json", content);
    ASSERT_FALSE(HandleMetaJson(dir.path(), agent, osenv::Default()));
    std::string id = agent.UUID;
    ASSERT_EQ(id.size(), 36u);
    ASSERT_FALSE(HandleMetaJson(dir.path(), agent, osenv::Default()));
    EXPECT_EQ(agent.UUID, id) << "content: " << content;
    EXPECT_EQ(testsupport::ReadFileText(dir / "meta.json"), R"({"uuid":")" + id +
                                                                R"(","version":"2.4.6"})"
                                                                "\n");
  }
}

// Three ways to fail: the path is a directory, the JSON is an array instead of an object, and the
// write runs out of space.
TEST(HomeTest, MetaJsonErrors) {
  tessera::Identity agent;
  testsupport::TempDir dir;
  ASSERT_EQ(mkdir((dir / "meta.json").c_str(), 0755), 0);
  kit::Error err = HandleMetaJson(dir.path(), agent, osenv::Default());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "open meta file: " + dir / "meta.json" + " fail: " + dir / "meta.json" + " is not a regular file");

  testsupport::TempDir bad;
  testsupport::WriteFileText(bad / "meta.json", "[1,2]");
  err = HandleMetaJson(bad.path(), agent, osenv::Default());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("json decode meta file: " + bad / "meta.json" + " fail: ", 0), 0) << err.Message();

  // A full disk while writing the new file: the old file is untouched.
  testsupport::TempDir full;
  testsupport::FaultEnv env;
  // Only appends to a file matching "meta.json" fail, so the code gets through reading and making
  // an id before it meets the error.
  env.Inject(testsupport::FaultEnv::Op::kAppend, ENOSPC, "meta.json");
  err = HandleMetaJson(full.path(), agent, env);
  ASSERT_TRUE(err);
  // There was no meta.json before, and the failed write must not leave a partial one under that
  // name, since the next start would read it.
  EXPECT_EQ(access((full / "meta.json").c_str(), F_OK), -1);
}

TEST(HomeTest, AgentInfoAndPidFiles) {
  testsupport::TempDir dir;
  host::Identity host;
  host.Hostname = "box";
  host.IP = "10.0.0.7";
  // An older version is planted, so the first call must count as an upgrade. That call rewrites
  // the file with 2.4.6, which turns the second call into a restart.
  testsupport::WriteFileText(dir / "agent_info.json", R"({"version":"2.4.5"})");
  ResetStartMetrics();
  ASSERT_FALSE(CreateAgentInfoFile(dir.path(), host, osenv::Default()));
  EXPECT_EQ(metric::TesseraUpgraded.Load(), 1);
  EXPECT_GT(metric::TesseraStartTimestamp.Load(), 0);
  std::string info = testsupport::ReadFileText(dir / "agent_info.json");
  const std::string head =
      "{\n\t\"hostname\": \"box\",\n\t\"ip\": \"10.0.0.7\",\n\t\"version\": \"2.4.6\",\n\t\"start_time\": \"";
  ASSERT_EQ(info.rfind(head, 0), 0) << info;
  // What remains after the fixed head is the time, 19 characters, and the 3 closing ones checked
  // below. The time itself varies, so only its length and three of its separators are tested.
  std::string when = info.substr(head.size());
  // "2006.01.02 15:04:05" then the closing quote and brace, no newline.
  ASSERT_EQ(when.size(), 19u + 3) << when;
  EXPECT_EQ(when.substr(19), "\"\n}");
  EXPECT_EQ(when[4], '.');
  EXPECT_EQ(when[10], ' ');
  EXPECT_EQ(when[13], ':');

  ResetStartMetrics();
  ASSERT_FALSE(CreateAgentInfoFile(dir.path(), host, osenv::Default()));
  EXPECT_EQ(metric::TesseraRestarted.Load(), 1);

  ASSERT_FALSE(CreatePidFile(dir.path(), osenv::Default()));
  EXPECT_EQ(testsupport::ReadFileText(dir / "pid"), std::to_string(getpid()));
  EXPECT_EQ(AgentPID, getpid());

  testsupport::FaultEnv env;
  // A failure to open the new file is reported as the "create" step.
  env.Inject(testsupport::FaultEnv::Op::kOpen, EACCES, "pid");
  kit::Error err = CreatePidFile(dir.path(), env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("create pid file: " + dir / "pid" + " fail: ", 0), 0) << err.Message();
  // The earlier pid file keeps its content, because the new text goes to its place only after it
  // has been written successfully.
  EXPECT_EQ(testsupport::ReadFileText(dir / "pid"), std::to_string(getpid()));
}

}  // namespace
}  // namespace instance
