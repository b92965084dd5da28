#include "testsupport/fault_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "testsupport/matchers.h"
#include "testsupport/vars_env.h"

namespace testsupport {
namespace {

using kit::ErrorKind;
using Op = FaultEnv::Op;
using ::testing::ElementsAre;

// The content at `path`, or "<none>" when there is no such file.
std::string Content(FaultEnv& env, const std::string& path) {
  auto text = osenv::ReadFileToString(env, path);
  return text ? *text : "<none>";
}

kit::Error Write(FaultEnv& env, const std::string& path, std::string_view text, bool sync) {
  auto f = env.NewWritableFile(path, osenv::WriteMode::kAppend, 0644);
  if (!f) return f.error();
  if (auto err = (*f)->Append(text)) return err;
  if (sync) {
    if (auto err = (*f)->Sync()) return err;
  }
  return (*f)->Close();
}

TEST(FaultEnvTest, CrashKeepsOnlyWhatWasMadeDurable) {
  FaultEnv env;
  ASSERT_THAT(env.CreateDir("/d", 0755), IsOk());
  ASSERT_THAT(env.SyncDir("/"), IsOk());
  ASSERT_THAT(Write(env, "/d/synced", "kept", true), IsOk());
  ASSERT_THAT(Write(env, "/d/unsynced", "lost", false), IsOk());
  ASSERT_THAT(env.SyncDir("/d"), IsOk());
  ASSERT_THAT(Write(env, "/d/synced", " and lost", false), IsOk());
  ASSERT_THAT(Write(env, "/d/new", "lost", true), IsOk());  // data synced, name not
  env.Crash();
  EXPECT_EQ(Content(env, "/d/synced"), "kept");
  EXPECT_EQ(Content(env, "/d/unsynced"), "");  // the name survived, the data did not
  EXPECT_EQ(Content(env, "/d/new"), "<none>");
}

TEST(FaultEnvTest, RenamesAndRemovalsNeedTheDirectorySynced) {
  FaultEnv env;
  ASSERT_THAT(env.CreateDir("/d", 0755), IsOk());
  env.PutDurable("/d/a", "A");
  env.PutDurable("/d/b", "B");
  ASSERT_THAT(env.Rename("/d/a", "/d/b"), IsOk());
  ASSERT_THAT(env.RemoveFile("/d/b") /* the renamed one */, IsOk());
  EXPECT_EQ(Content(env, "/d/a"), "<none>");
  env.Crash();
  EXPECT_EQ(Content(env, "/d/a"), "A");
  EXPECT_EQ(Content(env, "/d/b"), "B");
  ASSERT_THAT(env.Rename("/d/a", "/d/b"), IsOk());
  ASSERT_THAT(env.SyncDir("/d"), IsOk());
  env.Crash();
  EXPECT_EQ(Content(env, "/d/a"), "<none>");
  EXPECT_EQ(Content(env, "/d/b"), "A");
}

TEST(FaultEnvTest, InjectedFailuresHitTheNamedOperation) {
  FaultEnv env;
  env.PutDurable("/f", "");
  env.Inject(Op::kSync, EIO, "/f");
  env.Inject(Op::kAppend, ENOSPC, "", /*skip=*/1);
  env.Inject(Op::kOpen, EACCES, "/secret");
  auto f = env.NewWritableFile("/f", osenv::WriteMode::kAppend, 0644);
  ASSERT_THAT(f, IsOk());
  EXPECT_THAT((*f)->Append("one"), IsOk());
  EXPECT_THAT((*f)->Append("two"), HasKind(ErrorKind::kNoSpace));
  EXPECT_THAT((*f)->Append("three"), IsOk());  // fired once
  EXPECT_THAT((*f)->Sync(), ErrorText("sync /f: Input/output error"));
  EXPECT_THAT((*f)->Sync(), IsOk());
  EXPECT_THAT(env.NewWritableFile("/secret", osenv::WriteMode::kTruncate, 0600), HasKind(ErrorKind::kPermission));
  EXPECT_EQ(Content(env, "/f"), "onethree");
  EXPECT_THAT(env.Log(), ElementsAre("open /f", "append /f 3", "append /f 3 FAILED", "append /f 5", "sync /f FAILED",
                                     "sync /f", "open /secret FAILED"));
}

TEST(FaultEnvTest, FullDiskWritesWhatFits) {
  FaultEnv env;
  env.SetFreeSpace(5);
  auto f = env.NewWritableFile("/f", osenv::WriteMode::kTruncate, 0644);
  ASSERT_THAT(f, IsOk());
  size_t n = 99;
  EXPECT_THAT((*f)->Append("abc", &n), IsOk());
  EXPECT_EQ(n, 3u);
  EXPECT_THAT((*f)->Append("defg", &n), HasKind(ErrorKind::kNoSpace));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(Content(env, "/f"), "abcde");
}

TEST(FaultEnvTest, StopAfterFailsEverythingUntilTheCrash) {
  FaultEnv env;
  env.StopAfter(2);
  auto f = env.NewWritableFile("/f", osenv::WriteMode::kTruncate, 0644);  // 1
  ASSERT_THAT(f, IsOk());
  EXPECT_THAT((*f)->Append("x"), IsOk());  // 2
  EXPECT_THAT((*f)->Sync(), HasKind(ErrorKind::kIO));
  EXPECT_THAT(env.SyncDir("/"), HasKind(ErrorKind::kIO));
  env.Crash();
  EXPECT_THAT((*f)->Append("y"), ErrorText("write /f: Bad file descriptor"));  // a file of the old run
  EXPECT_EQ(Content(env, "/f"), "<none>");
  EXPECT_THAT(env.SyncDir("/"), IsOk());
}

// A listing fails only where a fault of its own kind names it, both as a
// list and as an open directory; neither kAny nor StopAfter touches it.
TEST(FaultEnvTest, ListingFailsOnlyWhereNamed) {
  FaultEnv env;
  ASSERT_THAT(env.CreateDir("/a", 0755), IsOk());
  ASSERT_THAT(env.CreateDir("/b", 0755), IsOk());
  env.Inject(Op::kList, EACCES, "/a", 0, -1);
  EXPECT_THAT(env.ListDir("/a"), ErrorText("open /a: Permission denied"));
  EXPECT_THAT(env.OpenDir("/a"), HasKind(ErrorKind::kPermission));
  EXPECT_THAT(env.ListDir("/b"), IsOk());
  env.ClearFaults();
  env.Inject(Op::kAny, EIO, "", 0, -1);
  env.StopAfter(0);
  EXPECT_THAT(env.ListDir("/a"), IsOk());
  EXPECT_THAT(env.OpenDir("/b"), IsOk());
  EXPECT_THAT(env.Log(), ElementsAre("mkdir /a", "mkdir /b", "list /a FAILED", "list /a FAILED"));
}

// A read fails or comes short only on the files a fault names; neither kAny
// nor StopAfter touches reads. Whole-file reads still see every byte of a
// file whose reads come short.
TEST(FaultEnvTest, ReadsFailOrComeShortWhereNamed) {
  FaultEnv env;
  env.PutDurable("/bad", "0123456789");
  env.PutDurable("/slow", "0123456789");
  env.Inject(Op::kRead, EIO, "/bad", /*skip=*/1);
  auto f = env.NewReadableFile("/bad");
  ASSERT_THAT(f, IsOk());
  char buf[16];
  EXPECT_THAT((*f)->Read(buf, 4), IsOk());  // skipped
  EXPECT_THAT((*f)->Read(buf, 4), ErrorText("read /bad: Input/output error"));
  EXPECT_THAT((*f)->ReadAt(0, buf, 4), IsOk());  // fired once
  env.Inject(Op::kRead, EIO, "/bad", 0, -1);
  EXPECT_THAT(osenv::ReadFileToString(env, "/bad"), HasKind(ErrorKind::kIO));

  env.ShortReads(3, "/slow");
  auto s = env.NewReadableFile("/slow");
  ASSERT_THAT(s, IsOk());
  auto n = (*s)->Read(buf, sizeof buf);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(std::string(buf, *n), "012");
  n = (*s)->ReadAt(8, buf, sizeof buf);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(std::string(buf, *n), "89");
  EXPECT_EQ(Content(env, "/slow"), "0123456789");

  env.ClearFaults();
  env.Inject(Op::kAny, EIO, "", 0, -1);
  env.StopAfter(0);
  EXPECT_EQ(Content(env, "/bad"), "0123456789");
  EXPECT_THAT(env.Log(), ElementsAre());
}

// Variables are the layer's own: unset until Set, the empty value kept
// apart from an unset one, the process's never seen; files are those of
// the wrapped environment.
TEST(VarsEnvTest, VariablesAreTheLayersOwn) {
  FaultEnv files;
  files.PutDurable("/f", "text");
  VarsEnv env(files);
  EXPECT_EQ(env.Getenv("PATH"), std::nullopt);
  EXPECT_EQ(VarsEnv().Getenv("PATH"), std::nullopt);
  env.Set("A", "1");
  env.Set("EMPTY", "");
  env.Set("A", "2");
  env.Set("B", "3");
  env.Unset("B");
  EXPECT_EQ(env.Getenv("A"), "2");
  EXPECT_EQ(env.Getenv("EMPTY"), "");
  EXPECT_EQ(env.Getenv("B"), std::nullopt);
  EXPECT_EQ(files.Getenv("A"), std::nullopt);
  EXPECT_EQ(osenv::ReadFileToString(env, "/f").value_or(""), "text");
}

}  // namespace
}  // namespace testsupport
