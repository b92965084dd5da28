#include "pipeline/inputs/log/notices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kit/chan.h"
#include "platform/notify/notify.h"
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

  // A reader of one file's notices, as a harvester reads them: it takes
  // them by the change count it saw last and is woken by the
  // subscription's call.
  struct Reader {
    // Whether a notice came since the last one taken; takes it.
    bool Told() {
      const uint64_t changes = s->Changes()->load();
      if (changes == taken) return false;
      taken = changes;
      return true;
    }
    // Waits for a notice not taken yet, and takes it.
    bool Wait() {
      while (!Told()) {
        if (!woken.Recv()) return false;
      }
      return true;
    }
    void Drain() { (void)Told(); }

    const kit::Chan<kit::Unit> woken = kit::MakeChan<kit::Unit>(1);
    uint64_t taken = 0;
    std::unique_ptr<FileNotices::Subscription> s;
  };
  std::unique_ptr<Reader> Follow(const std::string& path) {
    auto r = std::make_unique<Reader>();
    r->s = notices_->Subscribe(path, [w = r->woken] { (void)w.TrySend(kit::Unit{}); });
    if (!r->s) return nullptr;
    return r;
  }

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
  auto sx = Follow(x);
  auto sx2 = Follow(x);
  auto sy = Follow(y);
  auto sz = Follow(z);
  ASSERT_TRUE(sx && sx2 && sy && sz);
  EXPECT_EQ(notices_->DirCount(), 2u);
  // The change counts move with every notice, taken or not, and outlive
  // their subscription.
  std::shared_ptr<const std::atomic<uint64_t>> x_changes = sx->s->Changes(), y_changes = sy->s->Changes();
  EXPECT_EQ(x_changes->load(), 0u);

  Append(x, "one\n");
  Append(x, "two\n");
  Append(z, "three\n");
  ASSERT_TRUE(sz->Wait());
  EXPECT_TRUE(sx->Told());
  EXPECT_TRUE(sx2->Told());
  EXPECT_FALSE(sy->Told());
  // Two writes, one notice waiting: the reader reads both at once.
  EXPECT_FALSE(sx->Told());
  EXPECT_GE(x_changes->load(), 1u);
  EXPECT_EQ(y_changes->load(), 0u);
  sx.reset();
  EXPECT_GE(x_changes->load(), 1u);
  // The other subscription of the file is still told.
  Append(x, "again\n");
  ASSERT_TRUE(sx2->Wait());

  // The last subscription of a directory ends its registration.
  sz.reset();
  EXPECT_EQ(notices_->DirCount(), 1u);
  Append(z, "four\n");
  Append(y, "five\n");
  ASSERT_TRUE(sy->Wait());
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
  auto sx = Follow(x);
  auto sy = Follow(y);
  ASSERT_TRUE(sx && sy);
  std::filesystem::rename(x, dir_ / "a/x.log.1");
  ASSERT_TRUE(sx->Wait());
  ASSERT_TRUE(sy->Wait());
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
  auto sx = Follow(x);
  auto sm = Follow(marker);
  auto watch = notices_->WatchDir(dir_ / "a");
  ASSERT_TRUE(sx && sm && watch);
  // Reports are handled in order: once a write to the marker was told,
  // everything before it was handled.
  const auto handled = [&] {
    sm->Drain();
    Append(marker, "m\n");
    ASSERT_TRUE(sm->Wait());
    sx->Drain();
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
    const uint64_t renames = sx->s->Renames()->load();
    c.act();
    handled();
    EXPECT_EQ(watch->Generation() != generation, c.generation);
    EXPECT_EQ(sx->s->Renames()->load() != renames, c.renamed);
  }
}

// A registered directory removed and made again is registered afresh by the
// next subscription; its subscribers were told of the removal.
TEST_F(FileNoticesTest, RemovedDirectoryIsToldAndRegisteredAgain) {
  const std::string x = dir_ / "a/x.log";
  Append(x, "");
  auto sx = Follow(x);
  ASSERT_TRUE(sx);
  std::filesystem::remove_all(dir_ / "a");
  ASSERT_TRUE(sx->Wait());
  std::filesystem::create_directory(dir_ / "a");
  Append(x, "");
  // The name is taken over whether or not the old registration's end was
  // handled yet (the file's removal may be told before the directory's).
  std::unique_ptr<Reader> again;
  ASSERT_TRUE(pipeline_test::WaitUntil([&] { return (again = Follow(x)) != nullptr; }));
  Append(x, "line\n");
  ASSERT_TRUE(again->Wait());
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
    auto sx = Follow(x);
    ASSERT_TRUE(watch && sx);
    EXPECT_FALSE(watch->Replaced());

    c.replace(dir);
    std::filesystem::create_directory(dir);
    EXPECT_TRUE(watch->Replaced());
    auto again = notices_->WatchDir(dir);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(again->Replaced());
    EXPECT_TRUE(watch->Lost());
    const uint64_t renames = sx->s->Renames()->load();
    EXPECT_GE(renames, 1u);
    sx->Drain();
    auto sy = Follow(dir + "/y.log");
    ASSERT_NE(sy, nullptr);
    EXPECT_EQ(notices_->DirCount(), 1u);

    const uint64_t generation = again->Generation();
    Append(dir + "/y.log", "line\n");
    ASSERT_TRUE(sy->Wait());
    EXPECT_NE(again->Generation(), generation);
    watch.reset();
    sx.reset();
    again.reset();
    sy.reset();
    EXPECT_EQ(notices_->DirCount(), 0u);
  }
}

// A facility driven by the test: the reports of a gathering are handed in
// on the test's thread, as the facility's task hands them in.
class DrivenNotifier final : public notify::DirNotifier {
 public:
  explicit DrivenNotifier(notify::Handlers h) : h_(std::move(h)) {}
  kit::Error Add(const std::string& dir) override {
    dirs_.insert(dir);
    return {};
  }
  kit::Error Remove(const std::string& dir) override {
    dirs_.erase(dir);
    return {};
  }
  bool Watching(const std::string& dir) override { return dirs_.count(dir) != 0; }
  kit::RecvChan<notify::Event> Events() override { return events_; }
  kit::RecvChan<kit::Error> Errors() override { return errors_; }
  kit::Error Close() override { return {}; }

  void Report(const notify::Event& ev) {
    if (ev.Gone) dirs_.erase(ev.Name);  // the registration ends with it
    h_.OnEvent(ev);
  }
  void Overflow() { h_.OnError(kit::Errorf("inotify event queue overflow, events lost")); }
  void End() { h_.OnGathered(); }
  // One gathering: its reports, then its end.
  void Gathering(const std::vector<notify::Event>& reports) {
    for (const notify::Event& ev : reports) Report(ev);
    End();
  }

 private:
  const notify::Handlers h_;
  std::set<std::string> dirs_;
  const kit::Chan<notify::Event> events_ = kit::MakeChan<notify::Event>(0);
  const kit::Chan<kit::Error> errors_ = kit::MakeChan<kit::Error>(0);
};

// FileNotices on a facility the test drives (in *driven); null when it
// cannot be made.
std::shared_ptr<FileNotices> DrivenNotices(DrivenNotifier** driven) {
  FileNoticesOptions o;
  o.Env = &osenv::Default();
  o.ReportsEveryChange = [](const std::string&) { return true; };
  o.NewNotifier = [driven](notify::Handlers h) -> kit::Result<std::unique_ptr<notify::DirNotifier>> {
    auto n = std::make_unique<DrivenNotifier>(std::move(h));
    *driven = n.get();
    return std::unique_ptr<notify::DirNotifier>(std::move(n));
  };
  auto n = NewFileNotices(std::move(o));
  return n.ok() ? *n : nullptr;
}

// The reports of one gathering tell each subscription once, however many
// named its file, and with a rename if any of them may have given its name
// to another file: a write followed by a removal, a file made again under
// the name, a rename in the directory, the directory gone. A subscription
// ended before the gathering's end is not told; one gathering after
// another tells again. Reports lost (the facility's queue overflowed) are
// told to every subscription at once.
TEST(FileNoticesGatheringTest, EachSubscriptionIsToldOncePerGatheringWithWhatAnyReportAsked) {
  testsupport::TempDir tmp("notices");
  const std::string dir = tmp / "a";
  std::filesystem::create_directory(dir);
  const std::string x = dir + "/x.log", y = dir + "/y.log", z = dir + "/z.log";
  using notify::Event;
  const auto written = [](const std::string& name) { return Event{.Name = name, .Written = true}; };
  const auto made = [](const std::string& name) { return Event{.Name = name, .Created = true}; };
  const auto removed = [](const std::string& name) { return Event{.Name = name, .Removed = true}; };
  struct Told {
    int times;
    bool renamed;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<Event>> gatherings;
    Told x, y;
  };
  const Case cases[] = {
      {"writes to one file", {{written(x), written(x), written(x)}}, {1, false}, {0, false}},
      {"a write, then the file's mode changed",
       {{written(x), Event{.Name = x, .Attributes = true}}},
       {1, false},
       {0, false}},
      {"a write, then the file removed", {{written(x), removed(x)}}, {1, true}, {0, false}},
      {"the file removed, then made and written again", {{removed(x), made(x), written(x)}}, {1, true}, {0, false}},
      {"a write, then a file nobody follows renamed",
       {{written(x), Event{.Name = z, .Moved = true}}},
       {1, true},
       {1, true}},
      {"a file moved in over the followed one",
       {{written(y), Event{.Name = x, .Created = true, .Moved = true}}},
       {1, true},
       {1, true}},
      {"a write, then the directory gone", {{written(x), Event{.Name = dir, .Gone = true}}}, {1, true}, {1, true}},
      {"writes to other files", {{written(z), written(y), written(z)}}, {0, false}, {1, false}},
      {"two gatherings", {{written(x)}, {written(x), written(y)}}, {2, false}, {1, false}},
  };
  // Subscriptions of x and y in a directory of the facility driven.
  struct Fixture {
    explicit Fixture(const std::string& x, const std::string& y) {
      notices = DrivenNotices(&driven);
      if (!notices) return;
      sx = notices->Subscribe(x, [this] { ++woken_x; });
      sy = notices->Subscribe(y, [this] { ++woken_y; });
      if (!sx || !sy) return;
      x_changes = sx->Changes();
      x_renames = sx->Renames();
      y_changes = sy->Changes();
      y_renames = sy->Renames();
    }
    ~Fixture() {
      sx.reset();
      sy.reset();
      if (notices) notices->Stop();
    }
    bool Ok() const { return driven != nullptr && x_changes != nullptr; }
    DrivenNotifier* driven = nullptr;
    std::shared_ptr<FileNotices> notices;
    int woken_x = 0, woken_y = 0;
    std::unique_ptr<FileNotices::Subscription> sx, sy;
    std::shared_ptr<const std::atomic<uint64_t>> x_changes, x_renames, y_changes, y_renames;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(x, y);
    ASSERT_TRUE(f.Ok());
    for (const std::vector<Event>& reports : c.gatherings) f.driven->Gathering(reports);
    EXPECT_EQ(f.woken_x, c.x.times);
    EXPECT_EQ(f.x_changes->load(), static_cast<uint64_t>(c.x.times));
    EXPECT_EQ(f.x_renames->load() != 0, c.x.renamed);
    EXPECT_EQ(f.woken_y, c.y.times);
    EXPECT_EQ(f.y_changes->load(), static_cast<uint64_t>(c.y.times));
    EXPECT_EQ(f.y_renames->load() != 0, c.y.renamed);
  }
  {
    SCOPED_TRACE("a subscription ended before the gathering's end");
    Fixture f(x, y);
    ASSERT_TRUE(f.Ok());
    f.driven->Report(written(x));
    f.driven->Report(removed(x));
    f.driven->Report(written(y));
    f.sx.reset();
    f.driven->End();
    EXPECT_EQ(f.woken_x, 0);
    EXPECT_EQ(f.x_changes->load(), 0u);
    EXPECT_EQ(f.woken_y, 1);
  }
  {
    // The directory's registration ends with them, and the reports kept
    // about its files go with it.
    SCOPED_TRACE("every subscription of the directory ended before the gathering's end");
    Fixture f(x, y);
    ASSERT_TRUE(f.Ok());
    f.driven->Report(written(x));
    f.driven->Report(written(y));
    f.sx.reset();
    f.sy.reset();
    EXPECT_EQ(f.notices->DirCount(), 0u);
    f.driven->End();
    EXPECT_EQ(f.woken_x + f.woken_y, 0);
    // Registered again, the directory's reports are told as before.
    auto again = f.notices->Subscribe(x, [&f] { ++f.woken_x; });
    ASSERT_NE(again, nullptr);
    f.driven->Gathering({written(x)});
    EXPECT_EQ(f.woken_x, 1);
  }
  {
    SCOPED_TRACE("reports lost amid a gathering");
    Fixture f(x, y);
    ASSERT_TRUE(f.Ok());
    f.driven->Report(written(x));
    f.driven->Overflow();
    EXPECT_GE(f.woken_x, 1);
    EXPECT_GE(f.woken_y, 1);
    EXPECT_NE(f.x_renames->load(), 0u);
    EXPECT_NE(f.y_renames->load(), 0u);
    f.driven->End();
  }
}

// A directory of many followed files, some names followed twice, their
// subscriptions ended in an order apart from the one they came in: a
// report still tells every subscription of the file it names, and no other.
TEST(FileNoticesGatheringTest, ManyNamesInOneDirectoryEachToldAlone) {
  testsupport::TempDir tmp("notices");
  const std::string dir = tmp / "a";
  std::filesystem::create_directory(dir);
  DrivenNotifier* driven = nullptr;
  std::shared_ptr<FileNotices> notices = DrivenNotices(&driven);
  ASSERT_NE(notices, nullptr);
  constexpr int kFiles = 300;
  std::vector<int> woken(2 * kFiles, 0);
  std::vector<std::unique_ptr<FileNotices::Subscription>> subs(2 * kFiles);
  const auto name = [&](int i) { return dir + "/f" + std::to_string(i) + ".log"; };
  for (int i = 0; i < kFiles; ++i) {
    subs[i] = notices->Subscribe(name(i), [&woken, i] { ++woken[i]; });
    // Every fifth name twice.
    if (i % 5 == 0) subs[kFiles + i] = notices->Subscribe(name(i), [&woken, i] { ++woken[kFiles + i]; });
  }
  // Every third one ends, from the last to the first.
  for (int i = 2 * kFiles - 1; i >= 0; --i) {
    if (i % 3 == 0) subs[i].reset();
  }
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(name(i));
    std::vector<int> before = woken;
    driven->Gathering({notify::Event{.Name = name(i), .Written = true}});
    for (int j = 0; j < 2 * kFiles; ++j) {
      const bool named = j % kFiles == i && subs[j] != nullptr;
      ASSERT_EQ(woken[j] - before[j], named ? 1 : 0) << "subscription " << j;
    }
  }
  subs.clear();
  EXPECT_EQ(notices->DirCount(), 0u);
  notices->Stop();
}

}  // namespace
}  // namespace loginput
