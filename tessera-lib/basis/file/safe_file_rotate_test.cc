/*
 * Two fixtures check the replacement from different sides. SafeFileRotateTest works in a real
 * temporary directory and looks at the resulting files and errors. AtomicReplaceTest passes a
 * FaultEnv instead, which can stop after a number of steps, fail a chosen operation or run out of
 * space. Its crash tests then read the target back, where a torn file equals neither kOld nor
 * kNew.
 */
#include "basis/file/safe_file_rotate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/fault_env.h"
#include "testsupport/matchers.h"
#include "testsupport/temp_dir.h"

namespace basisfile {
namespace {

namespace fs = std::filesystem;

class SafeFileRotateTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // A file that cannot be opened reads as "", which differs from every text expected here.
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testsupport::TempDir tmp_{"safe_rotate_test"};
  std::string dir_;
};

TEST_F(SafeFileRotateTest, ReplacesTheTarget) {
  std::string target = dir_ + "/meta.json", temp = dir_ + "/meta.json.tmp";
  Write(target, "old");
  Write(temp, "new");
  ASSERT_TRUE(SafeFileRotate(osenv::Default(), target, temp).ok());
  EXPECT_EQ(Read(target), "new");
  EXPECT_FALSE(fs::exists(temp));
  // Also when there is no target yet.
  Write(temp, "newer");
  fs::remove(target);
  ASSERT_TRUE(SafeFileRotate(osenv::Default(), target, temp).ok());
  EXPECT_EQ(Read(target), "newer");
}

TEST_F(SafeFileRotateTest, MissingTemporaryIsALinkError) {
  std::string target = dir_ + "/meta.json", temp = dir_ + "/absent.tmp";
  Write(target, "old");
  // The target exists but the temporary does not: the flush is skipped and the rename itself
  // reports ENOENT.
  kit::Error err = SafeFileRotate(osenv::Default(), target, temp);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "rename " + temp + " " + target + ": No such file or directory");
  const LinkError* link = kit::As<LinkError>(err);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->op, "rename");
  EXPECT_EQ(link->old_path, temp);
  EXPECT_EQ(link->new_path, target);
  EXPECT_EQ(link->err_no, ENOENT);
  EXPECT_TRUE(kit::IsKind(err, kit::ErrorKind::kNotFound));
  EXPECT_EQ(Read(target), "old");
}

TEST_F(SafeFileRotateTest, WriteFileAtomicOnDiskLeavesNoTemporary) {
  std::string target = dir_ + "/state.json";
  Write(target, "old");
  ASSERT_THAT(WriteFileAtomic(osenv::Default(), target, "new"), testsupport::IsOk());
  EXPECT_EQ(Read(target), "new");
  // Counting entries finds a leftover temporary whatever its generated name; the one entry is the
  // target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

using testsupport::FaultEnv;
using Op = FaultEnv::Op;

class AtomicReplaceTest : public ::testing::Test {
 protected:
  // A fresh file system holding the old content durably.
  void SetUp() override {
    env_ = std::make_unique<FaultEnv>();
    ASSERT_THAT(env_->CreateDir("/data", 0755), testsupport::IsOk());
    env_->PutDurable(kTarget, kOld);
  }
  std::string Target() {
    auto text = osenv::ReadFileToString(*env_, kTarget);
    return text ? *text : "<none>";
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    auto list = env_->ListDir("/data");
    if (list) {
      for (const auto& e : *list) out.push_back(e.name);
    }
    return out;
  }

  static constexpr const char* kTarget = "/data/meta.json";
  static constexpr const char* kOld = "{\"uuid\":\"old\"}\n";
  static constexpr const char* kNew = "{\"uuid\":\"new\",\"version\":\"2.4.6\"}\n";
  // Held by pointer so that a test can call SetUp again and get a whole new environment for its
  // next round.
  std::unique_ptr<FaultEnv> env_;
};

// The machine stops after each step in turn; whatever was done, a restart
// finds the old or the new content, whole, and once the call returned
// success, the new one.
TEST_F(AtomicReplaceTest, CrashAfterAnyStepLeavesOldOrNewContent) {
  for (const bool own_temp : {true, false}) {
    int steps = 0;
    for (int stop = 0;; ++stop) {
      // gtest has already run SetUp once; each round repeats it so that the steps and crash of the
      // round before leave no trace.
      SetUp();
      ReplaceOptions opts;
      if (!own_temp) opts.temp_path = std::string(kTarget) + ".new";
      env_->StopAfter(stop);
      kit::Error err = WriteFileAtomic(*env_, kTarget, kNew, opts);
      // The crash comes before the read, so Target sees what survived and not what was merely
      // written.
      env_->Crash();
      std::string got = Target();
      EXPECT_TRUE(got == kOld || got == kNew) << "stop " << stop << ": " << got;
      if (!err) {
        EXPECT_EQ(got, kNew) << "stop " << stop;
        // The first stop value that lets the call succeed equals the number of steps it takes: at
        // 5 the directory flush is still cut off, at 6 all have run.
        steps = stop;
        break;
      }
      ASSERT_LT(stop, 50) << "never succeeds";
    }
    // create, write, sync, close, rename, sync of the directory
    EXPECT_EQ(steps, 6) << "own temp " << own_temp;
  }
}

TEST_F(AtomicReplaceTest, StepsInOrder) {
  ReplaceOptions opts;
  opts.temp_path = "/data/meta.json.new";
  ASSERT_THAT(WriteFileAtomic(*env_, kTarget, "x", opts), testsupport::IsOk());
  // The mkdir entry comes from SetUp. The exact list also pins the directory flush after the
  // rename.
  EXPECT_THAT(env_->Log(),
              ::testing::ElementsAre("mkdir /data", "open /data/meta.json.new", "append /data/meta.json.new 1",
                                     "sync /data/meta.json.new", "close /data/meta.json.new",
                                     "rename /data/meta.json.new /data/meta.json", "syncdir /data"));
}

// Each failure keeps the old content, names its step and leaves no
// temporary file of its own behind.
TEST_F(AtomicReplaceTest, FailuresReportTheirStepAndKeepTheOldContent) {
  struct Case {
    Op op;
    int err;
    ReplaceStep step;
    kit::ErrorKind kind;
  } cases[] = {
      {Op::kOpen, EACCES, ReplaceStep::kCreate, kit::ErrorKind::kPermission},
      {Op::kAppend, ENOSPC, ReplaceStep::kWrite, kit::ErrorKind::kNoSpace},
      {Op::kSync, EIO, ReplaceStep::kSync, kit::ErrorKind::kIO},
      {Op::kClose, EIO, ReplaceStep::kClose, kit::ErrorKind::kIO},
      {Op::kRename, EACCES, ReplaceStep::kRotate, kit::ErrorKind::kPermission},
  };
  for (const auto& c : cases) {
    SetUp();
    env_->Inject(c.op, c.err);
    // No temp_path is given, so WriteFileAtomic makes its own temporary and has to remove it.
    kit::Error err = WriteFileAtomic(*env_, kTarget, kNew);
    ASSERT_TRUE(err) << static_cast<int>(c.step);
    const auto* rep = kit::As<ReplaceError>(err);
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(rep->step(), c.step);
    // The kind is found through the wrapping: a failed rename is a system error inside a LinkError
    // inside a ReplaceError.
    EXPECT_THAT(err, testsupport::HasKind(c.kind));
    EXPECT_EQ(Target(), kOld);
    EXPECT_EQ(Names(), std::vector<std::string>{"meta.json"}) << static_cast<int>(c.step);
    env_->ClearFaults();
  }
}

TEST_F(AtomicReplaceTest, FullDiskMidWriteNeverTearsTheTarget) {
  // kNew takes 33 bytes, so 7 free bytes cannot hold it and the append fails before any rename.
  env_->SetFreeSpace(7);
  kit::Error err = WriteFileAtomic(*env_, kTarget, kNew);
  EXPECT_THAT(err, testsupport::HasKind(kit::ErrorKind::kNoSpace));
  EXPECT_EQ(Target(), kOld);
  env_->Crash();
  EXPECT_EQ(Target(), kOld);
}

}  // namespace
}  // namespace basisfile
