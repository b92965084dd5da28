#include "pipeline/inputs/log/fileinfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/file/file.h"
#include "kit/errors.h"
#include "testsupport/log_lines.h"
#include "pipeline/inputs/log/log_test_util.h"

namespace loginput {
namespace {

using testing::CapturedLog;
using testing::ProcessFileInfo;
using testing::TempDir;
using testing::WriteFile;

std::string Canonical(const std::string& p) { return std::filesystem::canonical(p).string(); }

class FileInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "a.log", "line\n");
    WriteFile(dir_ / "empty.log", "");
    std::filesystem::create_directory(dir_ / "sub");
    std::filesystem::create_symlink(dir_ / "a.log", dir_ / "link.log");
    std::filesystem::create_symlink(dir_ / "sub", dir_ / "dirlink");
    std::filesystem::create_symlink(dir_ / "empty.log", dir_ / "emptylink");
    std::filesystem::create_symlink(dir_ / "gone.log", dir_ / "dangling");
  }

  TempDir dir_{"fileinfo"};
  CapturedLog log_;
};

// Which paths become candidates, and the line a skipped one leaves.
TEST_F(FileInfoTest, BuildsOrSkips) {
  struct Case {
    std::string name;
    bool enable_symlinks;
    bool want;
    std::string actual;  // the read path of a candidate
    std::string line;    // the debug line of a skipped path
  };
  const std::vector<Case> cases = {
      {"a.log", true, true, dir_ / "a.log", ""},
      {"empty.log", true, false, "", "skip file: " + (dir_ / "empty.log") + " as it is directory or empty file"},
      {"sub", true, false, "", "skip file: " + (dir_ / "sub") + " as it is directory or empty file"},
      {"missing.log", true, false, "", "skip file: " + (dir_ / "missing.log") + " as lstat it fail: "},
      {"link.log", true, true, Canonical(dir_ / "a.log"), ""},
      {"link.log", false, false, "", "skip file: " + (dir_ / "link.log") + " as it is a symlink"},
      {"dirlink", true, false, "",
       "skip file: " + (dir_ / "dirlink") + " -> " + Canonical(dir_ / "sub") + " as it is directory or empty file"},
      {"emptylink", true, false, "",
       "skip file: " + (dir_ / "emptylink") + " -> " + Canonical(dir_ / "empty.log") +
           " as it is directory or empty file"},
      {"dangling", true, false, "", "skip file: " + (dir_ / "dangling") + " as resolve_symlink it fail: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.enable_symlinks ? "" : " (links off)"));
    CapturedLog log;
    FileInfoOptions opts = ProcessFileInfo();
    opts.EnableSymlinks = c.enable_symlinks;
    const std::string path = dir_ / c.name;
    FileInfoPtr fi = NewFileInfo(log.logger, path, opts);
    ASSERT_EQ(fi != nullptr, c.want);
    if (!c.want) {
      EXPECT_EQ(log.Count(c.line), 1) << ::testing::PrintToString(log.sink->Lines());
      continue;
    }
    EXPECT_EQ(fi->OriginalFilename, path);
    EXPECT_EQ(fi->ActualFilename, c.actual);
    const bool link = c.name == "link.log";
    EXPECT_EQ(fi->IsSymlink, link);
    EXPECT_EQ(fi->OriginalFileInfo->IsSymlink(), link);
    ASSERT_TRUE(fi->ActualFileInfo->HasIdentity());
    EXPECT_EQ(fi->ActualFileInfo->Size(), 5);
    // The identity is the one of the file that is read.
    EXPECT_TRUE(fi->ActualFileInfo->Identity().IsSame((*file::Stat(dir_ / "a.log", osenv::Default()))->Identity()));
    EXPECT_FALSE(fi->FirstScan);
    EXPECT_EQ(fi->Config, nullptr);
    PutFileInfo(opts.Pool, std::move(fi));
  }
}

// The lines of `log` at `level` that hold `text`.
int CountAt(const CapturedLog& log, std::string_view level, std::string_view text) {
  int n = 0;
  for (const std::string& line : log.sink->Lines()) {
    const std::vector<std::string> cols = testsupport::LogColumns(line);
    n += cols.size() >= 5 && cols[1] == level && cols[4].find(text) != std::string::npos;
  }
  return n;
}

// A link loop or a link to a device is skipped with its debug line at every
// pass, and says so once at info level, so an operator sees why the file
// is not collected; once per path of the skip reports handed, whatever the
// logger (a reloaded input has a new one), and again with new reports.
// Other skipped links stay at debug level.
TEST_F(FileInfoTest, LinkLoopsAndDeviceLinksAreReportedOncePerPath) {
  std::filesystem::create_symlink("self.log", dir_ / "self.log");
  std::filesystem::create_symlink("pong.log", dir_ / "ping.log");
  std::filesystem::create_symlink("ping.log", dir_ / "pong.log");
  std::filesystem::create_symlink("/dev/null", dir_ / "null.log");
  struct Case {
    std::string name;
    std::string debug;  // the skip's debug line
    std::string info;   // its info line; empty: none
  } const cases[] = {
      {"self.log", "skip file: " + (dir_ / "self.log") + " as resolve_symlink it fail: too many links in",
       "skip file: " + (dir_ / "self.log") + " as it is a symlink loop, it is not collected: too many links in " +
           (dir_ / "self.log")},
      {"ping.log", "skip file: " + (dir_ / "ping.log") + " as resolve_symlink it fail: too many links in",
       "skip file: " + (dir_ / "ping.log") + " as it is a symlink loop, it is not collected: "},
      {"null.log", "skip file: " + (dir_ / "null.log") + " -> /dev/null as it is directory or empty file",
       "skip file: " + (dir_ / "null.log") + " -> /dev/null as it links to a device, it is not collected"},
      {"dangling", "skip file: " + (dir_ / "dangling") + " as resolve_symlink it fail: ", ""},
      {"emptylink", "skip file: " + (dir_ / "emptylink") + " -> ", ""},
      {"dirlink", "skip file: " + (dir_ / "dirlink") + " -> ", ""},
  };
  FileInfoOptions opts = ProcessFileInfo();
  opts.Reported = std::make_shared<SkipReports>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog first;
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(NewFileInfo(first.logger, dir_ / c.name, opts), nullptr);
    EXPECT_EQ(CountAt(first, "DEBUG", c.debug), 3) << ::testing::PrintToString(first.sink->Lines());
    EXPECT_EQ(CountAt(first, "INFO", c.info.empty() ? "skip file:" : c.info), c.info.empty() ? 0 : 1)
        << ::testing::PrintToString(first.sink->Lines());
    CapturedLog reloaded;
    EXPECT_EQ(NewFileInfo(reloaded.logger, dir_ / c.name, opts), nullptr);
    EXPECT_EQ(CountAt(reloaded, "DEBUG", c.debug), 1);
    EXPECT_EQ(CountAt(reloaded, "INFO", "skip file:"), 0);
    CapturedLog fresh;
    FileInfoOptions fresh_opts = opts;
    fresh_opts.Reported = std::make_shared<SkipReports>();
    EXPECT_EQ(NewFileInfo(fresh.logger, dir_ / c.name, fresh_opts), nullptr);
    EXPECT_EQ(CountAt(fresh, "INFO", c.info.empty() ? "skip file:" : c.info), c.info.empty() ? 0 : 1);
  }
}

TEST_F(FileInfoTest, EmptyFileBecomesCandidateOnceItHasContent) {
  EXPECT_EQ(NewFileInfo(log_.logger, dir_ / "empty.log", ProcessFileInfo()), nullptr);
  WriteFile(dir_ / "empty.log", "x");
  FileInfoPtr fi = NewFileInfo(log_.logger, dir_ / "empty.log", ProcessFileInfo());
  ASSERT_NE(fi, nullptr);
  EXPECT_EQ(fi->ActualFileInfo->Size(), 1);
}

// A link whose target resolves but cannot be examined.
TEST_F(FileInfoTest, UnreadableLinkTargetIsSkipped) {
  FileInfoOptions opts = ProcessFileInfo();
  opts.Resolve = [this](std::string_view) -> kit::Result<std::string> { return dir_ / "vanished.log"; };
  EXPECT_EQ(NewFileInfo(log_.logger, dir_ / "link.log", opts), nullptr);
  EXPECT_EQ(log_.Count("skip file: " + (dir_ / "link.log") + " -> " + (dir_ / "vanished.log") + " as stat it fail: "),
            1);
}

// A candidate given back comes out of the pool with nothing of its past use.
TEST_F(FileInfoTest, PutClearsEveryField) {
  FileInfoPool pool = NewFileInfoPool();
  FileInfoOptions opts = ProcessFileInfo();
  opts.Pool = &pool;
  for (int i = 0; i < 3; ++i) {
    FileInfoPtr fi = NewFileInfo(log_.logger, dir_ / "link.log", opts);
    ASSERT_NE(fi, nullptr);
    const FileInfo* used = fi.get();
    fi->Config = std::make_shared<model::PipelineConfig>();
    fi->Pathinfo = model::PathInfo{};
    fi->Pathinfo->HostPath = "/h";
    fi->FirstScan = true;
    PutFileInfo(&pool, std::move(fi));
    EXPECT_EQ(pool.Idle(), 1u);
    FileInfoPtr again = GetFileInfo(&pool);
    EXPECT_EQ(again.get(), used);  // the same candidate, from the pool
    EXPECT_TRUE(again->OriginalFilename.empty());
    EXPECT_TRUE(again->ActualFilename.empty());
    EXPECT_EQ(again->OriginalFileInfo, nullptr);
    EXPECT_EQ(again->ActualFileInfo, nullptr);
    EXPECT_FALSE(again->IsSymlink);
    EXPECT_EQ(again->Config, nullptr);
    EXPECT_FALSE(again->Pathinfo.has_value());
    EXPECT_FALSE(again->FirstScan);
    PutFileInfo(&pool, std::move(again));
  }
  PutFileInfo(&pool, nullptr);  // ignored
  EXPECT_EQ(pool.Idle(), 1u);
}

TEST_F(FileInfoTest, IsSameFile) {
  auto info = file::Stat(dir_ / "a.log", osenv::Default());
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(IsSameFile(dir_ / "a.log", **info, osenv::Default()));
  // Under another name it is still the same file.
  EXPECT_TRUE(IsSameFile(dir_ / "link.log", **info, osenv::Default()));
  // Information without identity (a link's own) never matches.
  auto link_info = file::Lstat(dir_ / "link.log", osenv::Default());
  ASSERT_TRUE(link_info.ok());
  EXPECT_FALSE(IsSameFile(dir_ / "link.log", **link_info, osenv::Default()));
  // Renamed away and a new file at the old path: no longer the same file.
  std::filesystem::rename(dir_ / "a.log", dir_ / "a.log.1");
  EXPECT_FALSE(IsSameFile(dir_ / "a.log", **info, osenv::Default()));
  WriteFile(dir_ / "a.log", "new\n");
  EXPECT_FALSE(IsSameFile(dir_ / "a.log", **info, osenv::Default()));
  EXPECT_TRUE(IsSameFile(dir_ / "a.log.1", **info, osenv::Default()));
}

// A volume without file identities is worth a warning, within the send
// limit; every other failure is a debug line.
TEST(LogFileInfoErrorTest, WarnsOnlyForVolumesWithoutIdentityWithinTheLimit) {
  CapturedLog log;
  int asked = 0;
  auto two_per_second = [&asked] { return ++asked <= 2; };
  const kit::Error unsupported = kit::Errorf("identity x.log: {}", file::ErrUnsupportedWindowsFileSystem);
  for (int i = 0; i < 5; ++i) LogFileInfoError(log.logger, unsupported, "skip file: x.log", two_per_second);
  LogFileInfoError(log.logger, kit::Error::New("no such file"), "skip file: y.log", two_per_second);
  int warns = 0, debugs = 0;
  for (const std::string& l : log.sink->Lines()) {
    if (l.find("skip file: x.log") != std::string::npos) warns += l.find("WARN") != std::string::npos;
    if (l.find("skip file: y.log") != std::string::npos) debugs += l.find("DEBUG") != std::string::npos;
  }
  EXPECT_EQ(warns, 2);
  EXPECT_EQ(log.Count("skip file: x.log"), 2);
  EXPECT_EQ(debugs, 1);
  EXPECT_EQ(asked, 5);  // only the identity failures ask
}

}  // namespace
}  // namespace loginput
