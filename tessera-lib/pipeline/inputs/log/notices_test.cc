#include "pipeline/inputs/log/notices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "pipeline/pipeline_test_util.h"
#include "testsupport/matchers.h"
#include "testsupport/temp_dir.h"

namespace loginput {
namespace {

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

class FileNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileNoticesOptions o;
    o.Env = &osenv::Default();
    o.ReportsEveryChange = [this](const std::string& dir) { return dir != remote_; };
    o.MaxDirs = 2;
    auto n = NewFileNotices(std::move(o));
    ASSERT_THAT(n, testsupport::IsOk());
    notices_ = std::move(*n);
    std::filesystem::create_directory(dir_ / "a");
    std::filesystem::create_directory(dir_ / "b");
    std::filesystem::create_directory(dir_ / "c");
    remote_ = dir_ / "remote";
  }
  void TearDown() override { notices_->Stop(); }

  // Whether a notice waits on `s` now.
  static bool Told(const FileNotices::Subscription& s) { return s.C().TryRecv().has_value(); }

  testsupport::TempDir dir_{"notices"};
  std::string remote_;
  std::shared_ptr<FileNotices> notices_;
};

// A write is told to the subscriptions of the file written and of no other
// file; reports are handled in order, so once a later write was told, an
// earlier one about another file would have been as well.
TEST_F(FileNoticesTest, WritesAreToldToTheirFileOnly) {
  const std::string x = dir_ / "a/x.log", y = dir_ / "a/y.log", z = dir_ / "b/z.log";
  Append(x, "");
  Append(y, "");
  Append(z, "");
  auto sx = notices_->Subscribe(x);
  auto sx2 = notices_->Subscribe(x);
  auto sy = notices_->Subscribe(y);
  auto sz = notices_->Subscribe(z);
  ASSERT_TRUE(sx && sx2 && sy && sz);
  EXPECT_EQ(notices_->DirCount(), 2u);
  // The change counts move with every notice, taken or not, and outlive
  // their subscription.
  std::shared_ptr<const std::atomic<uint64_t>> x_changes = sx->Changes(), y_changes = sy->Changes();
  EXPECT_EQ(x_changes->load(), 0u);

  Append(x, "one\n");
  Append(x, "two\n");
  Append(z, "three\n");
  ASSERT_TRUE(sz->C().Recv().has_value());
  EXPECT_TRUE(Told(*sx));
  EXPECT_TRUE(Told(*sx2));
  EXPECT_FALSE(Told(*sy));
  // Two writes, one notice waiting: the reader reads both at once.
  EXPECT_FALSE(Told(*sx));
  EXPECT_GE(x_changes->load(), 1u);
  EXPECT_EQ(y_changes->load(), 0u);
  sx.reset();
  EXPECT_GE(x_changes->load(), 1u);
  // The other subscription of the file is still told.
  Append(x, "again\n");
  ASSERT_TRUE(sx2->C().Recv().has_value());

  // The last subscription of a directory ends its registration.
  sz.reset();
  EXPECT_EQ(notices_->DirCount(), 1u);
  Append(z, "four\n");
  Append(y, "five\n");
  ASSERT_TRUE(sy->C().Recv().has_value());
  sx2.reset();
  EXPECT_EQ(notices_->DirCount(), 1u);
  sy.reset();
  EXPECT_EQ(notices_->DirCount(), 0u);
}

// A rename in a directory is told to every file of it: the file a reader
// follows may be the one that now goes by another name.
TEST_F(FileNoticesTest, RenamesAreToldToTheWholeDirectory) {
  const std::string x = dir_ / "a/x.log", y = dir_ / "a/y.log";
  Append(x, "");
  Append(y, "");
  auto sx = notices_->Subscribe(x);
  auto sy = notices_->Subscribe(y);
  ASSERT_TRUE(sx && sy);
  std::filesystem::rename(x, dir_ / "a/x.log.1");
  ASSERT_TRUE(sx->C().Recv().has_value());
  ASSERT_TRUE(sy->C().Recv().has_value());
}

// No subscription where notices cannot be trusted or had: a file system
// that does not report every change, past the directory limit, a missing
// directory, a stopped FileNotices.
TEST_F(FileNoticesTest, NoSubscriptionWithoutTrustworthyNotices) {
  std::filesystem::create_directory(remote_);
  EXPECT_EQ(notices_->Subscribe(remote_ + "/x.log"), nullptr);
  EXPECT_EQ(notices_->Subscribe(dir_ / "missing/x.log"), nullptr);
  auto a = notices_->Subscribe(dir_ / "a/x.log");
  auto b = notices_->Subscribe(dir_ / "b/x.log");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(notices_->Subscribe(dir_ / "c/x.log"), nullptr);  // a third directory
  EXPECT_NE(notices_->Subscribe(dir_ / "a/y.log"), nullptr);  // a directory registered already
  notices_->Stop();
  EXPECT_EQ(notices_->Subscribe(dir_ / "a/z.log"), nullptr);
  // Subscriptions may outlive the stop.
  a.reset();
  b.reset();
}

// A write to a followed file is its readers' business and moves no
// generation of its directory; anything else does. What may have made the
// path name another file moves the rename count of its subscriptions, a
// write or a mode changed does not.
TEST_F(FileNoticesTest, WritesToFollowedFilesMoveNoGeneration) {
  // The marker lies in another directory: what happens in the first never
  // tells it, so its notice means its write was handled, and everything
  // before it.
  const std::string x = dir_ / "a/x.log", other = dir_ / "a/other.log", marker = dir_ / "b/marker.log";
  Append(x, "");
  Append(other, "");
  Append(marker, "");
  auto sx = notices_->Subscribe(x);
  auto sm = notices_->Subscribe(marker);
  auto watch = notices_->WatchDir(dir_ / "a");
  ASSERT_TRUE(sx && sm && watch);
  // Reports are handled in order: once a write to the marker was told,
  // everything before it was handled.
  const auto handled = [&] {
    while (sm->C().TryRecv()) {
    }
    Append(marker, "m\n");
    ASSERT_TRUE(sm->C().Recv().has_value());
    while (sx->C().TryRecv()) {
    }
  };
  handled();
  struct Case {
    const char* what;
    std::function<void()> act;
    bool generation;
    bool renamed;
  };
  const Case cases[] = {
      {"a write to the followed file", [&] { Append(x, "line\n"); }, false, false},
      {"a write to a file nobody follows", [&] { Append(other, "line\n"); }, true, false},
      {"the followed file's mode changed",
       [&] {
         std::filesystem::permissions(x, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
       },
       true, false},
      {"a file made under another name", [&] { Append(dir_ / "a/new.log", ""); }, true, false},
      {"the followed file removed", [&] { std::filesystem::remove(x); }, true, true},
      {"a file made under the followed name", [&] { Append(x, ""); }, true, true},
      {"another file renamed", [&] { std::filesystem::rename(other, dir_ / "a/other.log.1"); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t generation = watch->Generation();
    const uint64_t renames = sx->Renames()->load();
    c.act();
    handled();
    EXPECT_EQ(watch->Generation() != generation, c.generation);
    EXPECT_EQ(sx->Renames()->load() != renames, c.renamed);
  }
}

// A registered directory removed and made again is registered afresh by the
// next subscription; its subscribers were told of the removal.
TEST_F(FileNoticesTest, RemovedDirectoryIsToldAndRegisteredAgain) {
  const std::string x = dir_ / "a/x.log";
  Append(x, "");
  auto sx = notices_->Subscribe(x);
  ASSERT_TRUE(sx);
  std::filesystem::remove_all(dir_ / "a");
  ASSERT_TRUE(sx->C().Recv().has_value());
  std::filesystem::create_directory(dir_ / "a");
  Append(x, "");
  // The name is taken over whether or not the old registration's end was
  // handled yet (the file's removal may be told before the directory's).
  std::unique_ptr<FileNotices::Subscription> again;
  ASSERT_TRUE(pipeline_test::WaitUntil([&] { return (again = notices_->Subscribe(x)) != nullptr; }));
  Append(x, "line\n");
  ASSERT_TRUE(again->C().Recv().has_value());
}

// A directory replaced under its name while its old registration lives on
// reports nothing of the new one: removed while a file opened under it is
// open (the removed directory stays on the disk until that file is closed,
// and so does its registration), or moved away (still watched where it
// went). A watch of the name says it was replaced; the next watch or
// subscription of the name takes it over: the old watches are lost, the
// old subscribers told, and the new directory's changes are reported.
TEST_F(FileNoticesTest, ReplacedDirectoryIsTakenOverByTheNextWatch) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> replace;
  };
  const Case cases[] = {
      {"removed with a file under it open", [](const std::string& dir) { std::filesystem::remove_all(dir); }},
      {"moved away", [](const std::string& dir) { std::filesystem::rename(dir, dir + ".old"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ / c.name;
    std::filesystem::create_directory(dir);
    const std::string x = dir + "/x.log";
    Append(x, "");
    // Keeps the file open, as its harvester does.
    std::ifstream open_file(x);
    ASSERT_TRUE(open_file.is_open());
    auto watch = notices_->WatchDir(dir);
    auto sx = notices_->Subscribe(x);
    ASSERT_TRUE(watch && sx);
    EXPECT_FALSE(watch->Replaced());

    c.replace(dir);
    std::filesystem::create_directory(dir);
    EXPECT_TRUE(watch->Replaced());
    auto again = notices_->WatchDir(dir);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(again->Replaced());
    EXPECT_TRUE(watch->Lost());
    const uint64_t renames = sx->Renames()->load();
    EXPECT_GE(renames, 1u);
    while (sx->C().TryRecv()) {
    }
    auto sy = notices_->Subscribe(dir + "/y.log");
    ASSERT_NE(sy, nullptr);
    EXPECT_EQ(notices_->DirCount(), 1u);

    const uint64_t generation = again->Generation();
    Append(dir + "/y.log", "line\n");
    ASSERT_TRUE(sy->C().Recv().has_value());
    EXPECT_NE(again->Generation(), generation);
    watch.reset();
    sx.reset();
    again.reset();
    sy.reset();
    EXPECT_EQ(notices_->DirCount(), 0u);
  }
}

}  // namespace
}  // namespace loginput
