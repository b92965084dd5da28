#include "platform/notify/notify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/matchers.h"
#include "testsupport/temp_dir.h"

namespace notify {
namespace {

using testsupport::ErrorText;
using testsupport::IsOk;

// The next event about `name`, skipping those about other entries (a write
// of a new file reports its creation and its writes).
Event NextAbout(DirNotifier& n, const std::string& name) {
  for (;;) {
    std::optional<Event> ev = n.Events().Recv();
    if (!ev) return {};
    if (ev->Name == name) return *ev;
  }
}

// Creations, writes, removals and the registered directory's removal arrive
// named by the registered directory; the removal ends the registration by
// itself.
TEST(DirNotifierTest, ReportsCreatedWrittenAndGone) {
  testsupport::TempDir tmp("notify");
  const std::string dir = tmp / "d";
  std::filesystem::create_directory(dir);
  auto n = NewDirNotifier();
  ASSERT_THAT(n, IsOk());
  ASSERT_THAT((*n)->Add(dir), IsOk());
  EXPECT_TRUE((*n)->Watching(dir));

  testsupport::WriteFileText(dir + "/a.log", "x");
  Event created = NextAbout(**n, dir + "/a.log");
  EXPECT_TRUE(created.Created);
  EXPECT_FALSE(created.Gone);
  // A file moved in is created; lines appended to it only report writes.
  testsupport::WriteFileText(tmp / "b.log", "");
  std::filesystem::rename(tmp / "b.log", dir + "/b.log");
  EXPECT_TRUE(NextAbout(**n, dir + "/b.log").Created);
  {
    std::ofstream out(dir + "/b.log", std::ios::app);
    out << "more\n";
  }
  Event written = NextAbout(**n, dir + "/b.log");
  EXPECT_TRUE(written.Written);
  EXPECT_FALSE(written.Created);
  EXPECT_FALSE(written.Moved);
  // Moved in was moved too; moved out is only moved.
  std::filesystem::rename(dir + "/b.log", dir + "/c.log");
  Event moved_in = NextAbout(**n, dir + "/c.log");
  EXPECT_TRUE(moved_in.Created && moved_in.Moved);
  std::filesystem::rename(dir + "/c.log", tmp / "c.log");
  Event moved_out = NextAbout(**n, dir + "/c.log");
  EXPECT_TRUE(moved_out.Moved);
  EXPECT_FALSE(moved_out.Created || moved_out.Written);
  // A mode changed is an attribute.
  testsupport::WriteFileText(dir + "/d.log", "");
  std::filesystem::permissions(dir + "/d.log", std::filesystem::perms::owner_read);
  Event touched = NextAbout(**n, dir + "/d.log");
  while (touched.Created || touched.Written) touched = NextAbout(**n, dir + "/d.log");
  EXPECT_TRUE(touched.Attributes);
  // A removed entry is removed only.
  std::filesystem::remove(dir + "/d.log");
  Event removed = NextAbout(**n, dir + "/d.log");
  while (!removed.Removed && removed.Attributes) removed = NextAbout(**n, dir + "/d.log");
  EXPECT_TRUE(removed.Removed);
  EXPECT_FALSE(removed.Created || removed.Written || removed.Moved);

  std::filesystem::remove_all(dir);
  Event gone = NextAbout(**n, dir);
  EXPECT_TRUE(gone.Gone);
  EXPECT_FALSE((*n)->Watching(dir));
  EXPECT_THAT((*n)->Close(), IsOk());
}

// Reports handed to handlers are made one after another in one event:
// each carries its own name and flags, nothing of the report before (a long
// name, a directory gone) left over.
TEST(DirNotifierTest, HandlersGetEachReportWhole) {
  testsupport::TempDir tmp("notify");
  const std::string one = tmp / "one-with-a-long-name";
  const std::string two = tmp / "two";
  std::filesystem::create_directory(one);
  std::filesystem::create_directory(two);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> seen;
  Handlers h;
  h.OnEvent = [&](const Event& ev) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(ev);
    cv.notify_all();
  };
  auto n = NewDirNotifier(h);
  ASSERT_THAT(n, IsOk());
  ASSERT_THAT((*n)->Add(one), IsOk());
  ASSERT_THAT((*n)->Add(two), IsOk());
  auto await = [&](auto pred) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return std::any_of(seen.begin(), seen.end(), pred); });
  };

  testsupport::WriteFileText(one + "/a-rather-long-file-name.log", "x");
  testsupport::WriteFileText(two + "/b", "");
  std::filesystem::remove_all(one);
  ASSERT_TRUE(await([&](const Event& ev) { return ev.Gone; }));
  {
    std::ofstream out(two + "/b", std::ios::app);
    out << "more\n";
  }
  ASSERT_TRUE(await([&](const Event& ev) { return ev.Name == two + "/b" && ev.Written; }));
  EXPECT_THAT((*n)->Close(), IsOk());

  bool gone_seen = false;
  for (const Event& ev : seen) {
    const bool known = ev.Name == one + "/a-rather-long-file-name.log" || ev.Name == two + "/b" || ev.Name == one;
    EXPECT_TRUE(known) << ev.Name;
    if (ev.Gone) {
      gone_seen = true;
      EXPECT_EQ(ev.Name, one);
      EXPECT_FALSE(ev.Created || ev.Written || ev.Moved || ev.Attributes || ev.Removed);
    } else if (gone_seen && ev.Name == two + "/b") {
      // After the directory gone: the write of the other one, and only it.
      EXPECT_TRUE(ev.Written);
      EXPECT_FALSE(ev.Created || ev.Moved || ev.Removed);
    }
    if (ev.Name == one) {
      EXPECT_TRUE(ev.Gone);
    }
  }
}

// The end of each gathering is told after its reports: a report made while
// the task gathers after a read (reports keep coming) is handed on with the
// next gathering, and that gathering's end follows it.
TEST(DirNotifierTest, EachGatheringEndsAfterItsReports) {
  testsupport::TempDir tmp("notify");
  std::mutex mu;
  std::condition_variable cv;
  // The names reported, "" for the end of a gathering.
  std::vector<std::string> seen;
  Handlers h;
  h.OnEvent = [&](const Event& ev) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(ev.Name);
  };
  h.OnGathered = [&] {
    std::lock_guard<std::mutex> l(mu);
    seen.emplace_back();
    cv.notify_all();
  };
  h.Gather = std::chrono::milliseconds(20);
  auto n = NewDirNotifier(h);
  ASSERT_THAT(n, IsOk());
  ASSERT_THAT((*n)->Add(tmp.path()), IsOk());
  // Whether `name` was reported, and a gathering ended after it.
  auto ended_after = [&](const std::string& name) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] {
      auto at = std::find(seen.begin(), seen.end(), name);
      return at != seen.end() && std::find(at, seen.end(), std::string()) != seen.end();
    });
  };
  for (int i = 0; i < 5; ++i) {
    const std::string name = tmp / ("f" + std::to_string(i));
    testsupport::WriteFileText(name, "x");
    ASSERT_TRUE(ended_after(name)) << name;
  }
  EXPECT_THAT((*n)->Close(), IsOk());
}

TEST(DirNotifierTest, RegistrationErrors) {
  testsupport::TempDir tmp("notify");
  testsupport::WriteFileText(tmp / "file", "");
  auto n = NewDirNotifier();
  ASSERT_THAT(n, IsOk());
  EXPECT_THAT((*n)->Add(tmp / "missing"),
              ErrorText("inotify_add_watch " + (tmp / "missing") + ": No such file or directory"));
  EXPECT_THAT((*n)->Add(tmp / "file"), ErrorText("inotify_add_watch " + (tmp / "file") + ": Not a directory"));
  EXPECT_THAT((*n)->Remove(tmp.path()), ErrorText("can't remove non-existent inotify watch for: " + tmp.path()));
  ASSERT_THAT((*n)->Add(tmp.path()), IsOk());
  ASSERT_THAT((*n)->Remove(tmp.path()), IsOk());
  EXPECT_FALSE((*n)->Watching(tmp.path()));
  EXPECT_THAT((*n)->Close(), IsOk());
}

// Only file systems whose every write passes through this kernel are said
// to report every change; what cannot be examined is not.
TEST(DirNotifierTest, ReportsEveryChangeOnlyOfLocalFileSystems) {
  EXPECT_FALSE(ReportsEveryChange("/proc"));
  testsupport::TempDir tmp("notify");
  EXPECT_FALSE(ReportsEveryChange(tmp / "missing"));
  EXPECT_TRUE(ReportsEveryChange("/dev/shm") || !std::filesystem::exists("/dev/shm"));
}

}  // namespace
}  // namespace notify
