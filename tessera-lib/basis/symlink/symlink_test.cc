#include "basis/symlink/symlink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/osenv/error.h"
#include "testsupport/temp_dir.h"

namespace basissymlink {
namespace {

using filepath::Flavor;
namespace fs = std::filesystem;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A Windows volume set in memory: drives, directories, files and links, each
// name with the letter case it was created with and an optional short name.
// Names are matched without regard to case, by long or short name.
class FakeWindowsFS final : public FS {
 public:
  FakeWindowsFS() { Dir("C:\\"); }

  Flavor flavor() const override { return Flavor::kWindows; }

  // Creates the directories along `path` (the drive included).
  void Dir(const std::string& path) { Make(path, nullptr); }
  // A link at `path` (parents created) whose stored target is `target`.
  void Link(const std::string& path, const std::string& target) { Make(path, &target); }
  // Gives the existing element at `path` a short name.
  void Short(const std::string& path, const std::string& short_name) {
    Walk w = Find(path);
    ASSERT_TRUE(w.node) << path;
    w.node->short_name = short_name;
  }
  void SetCwd(std::string cwd) { cwd_ = std::move(cwd); }

  kit::Result<Entry> Examine(const std::string& path) const override {
    Walk w = Find(path);
    if (!w.node) return osenv::NewPathError("Lstat", path, osenv::Errno(w.error));
    return w.node->link ? Entry::kLink : Entry::kOther;
  }
  kit::Result<std::string> Readlink(const std::string& path) const override {
    Walk w = Find(path);
    if (!w.node) return osenv::NewPathError("readlink", path, osenv::Errno(w.error));
    if (!w.node->link) return osenv::NewPathError("readlink", path, osenv::Errno(EINVAL));
    return w.node->target;
  }
  kit::Result<std::string> Getwd() const override { return cwd_; }
  kit::Result<std::string> ToShort(const std::string& path) const override {
    Walk w = Find(path);
    if (!w.node) return osenv::NewPathError("GetShortPathName", path, osenv::Errno(w.error));
    return w.short_path;
  }
  kit::Result<std::string> ToLong(const std::string& path) const override {
    Walk w = Find(path);
    if (!w.node) return osenv::NewPathError("GetLongPathName", path, osenv::Errno(w.error));
    return w.long_path;
  }

 private:
  struct Node {
    std::string name;
    std::string short_name;
    bool link = false;
    std::string target;
    std::vector<std::unique_ptr<Node>> children;

    Node* Child(const std::string& elem) const {
      for (const auto& c : children) {
        if (Upper(c->name) == Upper(elem) || (!c->short_name.empty() && Upper(c->short_name) == Upper(elem))) {
          return c.get();
        }
      }
      return nullptr;
    }
  };
  struct Walk {
    Node* node = nullptr;
    int error = ENOENT;
    std::string long_path;   // stored case, the drive as given
    std::string short_path;  // short names where there are some
  };

  static std::vector<std::string> Elements(const std::string& rest) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : rest) {
      if (c == '\\' || c == '/') {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
  }

  Walk Find(std::string path) const {
    Walk w;
    std::string prefix;
    if (path.rfind("\\\\?\\", 0) == 0) {
      prefix = "\\\\?\\";
      path.erase(0, 4);
    }
    std::string drive_text;  // as it is printed back
    std::string drive_key;
    if (path.size() >= 2 && path[1] == ':') {
      drive_text = drive_key = path.substr(0, 2);
      path.erase(0, 2);
    } else if (prefix.empty() && !path.empty() && (path[0] == '\\' || path[0] == '/')) {
      drive_key = cwd_.substr(0, 2);  // rooted on the current drive
    } else {
      return w;  // relative paths and shares are not kept here
    }
    auto drive = drives_.find(Upper(drive_key));
    if (drive == drives_.end()) return w;
    // ".." is lexical here: the walks only pass paths whose elements before
    // it are real directories.
    std::vector<std::string> elems;
    for (std::string& e : Elements(path)) {
      if (e == ".") continue;
      if (e == "..") {
        if (!elems.empty()) elems.pop_back();
        continue;
      }
      elems.push_back(std::move(e));
    }
    Node* n = drive->second.get();
    w.long_path = w.short_path = prefix + drive_text;
    for (const std::string& e : elems) {
      if (n->link) {
        w.error = ENOTDIR;  // links are resolved by the walks, never inside a lookup
        return w;
      }
      Node* c = n->Child(e);
      if (!c) return w;
      n = c;
      w.long_path += "\\" + c->name;
      w.short_path += "\\" + (c->short_name.empty() ? e : c->short_name);
    }
    if (elems.empty() && !path.empty()) {
      w.long_path += "\\";
      w.short_path += "\\";
    }
    w.node = n;
    return w;
  }

  void Make(const std::string& path, const std::string* target) {
    std::unique_ptr<Node>& drive = drives_[Upper(path.substr(0, 2))];
    if (!drive) drive = std::make_unique<Node>();
    Node* n = drive.get();
    std::vector<std::string> elems = Elements(path.substr(2));
    for (size_t i = 0; i < elems.size(); ++i) {
      Node* c = n->Child(elems[i]);
      if (!c) {
        n->children.push_back(std::make_unique<Node>());
        c = n->children.back().get();
        c->name = elems[i];
      }
      n = c;
    }
    if (target) {
      n->link = true;
      n->target = *target;
    }
  }

  std::map<std::string, std::unique_ptr<Node>> drives_;
  std::string cwd_ = "C:\\";
};

struct WalkCase {
  std::string path;
  std::string want;      // empty: an error is expected
  std::string want_err;  // a text the error must contain
};

// Checks what EvalSymlinks gave for c.
void ExpectWalk(const WalkCase& c, const kit::Result<std::string>& got) {
  if (c.want.empty()) {
    ASSERT_FALSE(got) << c.path << " gave " << *got;
    EXPECT_NE(got.error().Message().find(c.want_err), std::string::npos) << got.error().Message();
  } else {
    ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST(SymlinkWindowsTest, EvalSymlinks) {
  FakeWindowsFS w;
  w.Dir("C:\\Windows\\System32");
  w.Dir("C:\\Program Files\\app\\logs");
  w.Short("C:\\Program Files", "PROGRA~1");
  w.Dir("D:\\data\\v2");
  w.Link("C:\\logs\\current", "D:\\data\\v2");           // absolute target
  w.Link("C:\\logs\\rel", "..\\Windows");                // relative to the link's directory
  w.Link("C:\\logs\\rooted", "\\Program Files\\app");    // rooted on the current drive
  w.Link("C:\\logs\\short", "C:\\PROGRA~1\\app\\logs");  // through a short name
  w.Link("C:\\logs\\chain", "current");                  // a link to a link
  w.Link("C:\\logs\\self", "C:\\logs\\self");            // a loop
  w.Link("C:\\logs\\ping", "pong");
  w.Link("C:\\logs\\pong", "ping");

  const WalkCase cases[] = {
      {"c:\\windows\\system32", "C:\\Windows\\System32", ""},
      {"C:/Windows/System32/", "C:\\Windows\\System32", ""},
      {"C:\\logs\\current\\x\\..", "", "Lstat D:\\data\\v2\\x"},  // x does not exist
      {"C:\\logs\\current", "D:\\data\\v2", ""},
      {"C:\\logs\\chain", "D:\\data\\v2", ""},
      {"C:\\logs\\rel\\System32", "C:\\Windows\\System32", ""},
      {"C:\\logs\\rooted\\logs", "\\Program Files\\app\\logs", ""},  // stays on the current drive
      {"C:\\logs\\short", "C:\\Program Files\\app\\logs", ""},
      {"\\\\?\\c:\\logs\\current", "D:\\data\\v2", ""},  // an absolute target replaces the prefix too
      {"\\\\?\\c:\\windows", "\\\\?\\C:\\Windows", ""},
      {"C:\\logs\\self", "", "too many links in C:\\logs\\self"},
      {"C:\\logs\\ping", "", "too many links in C:\\logs\\ping"},
      {"C:\\nope\\a.log", "", "Lstat C:\\nope"},
  };
  for (const WalkCase& c : cases) ExpectWalk(c, EvalSymlinks(c.path, w));
}

TEST(SymlinkWindowsTest, WalkTakesSharesAndLongPathVolumesWhole) {
  FakeWindowsFS w;
  w.Dir("C:\\a");
  // The volume after the long-path prefix is not examined.
  kit::Result<std::string> got = WalkSymlinks("\\\\?\\C:\\a", w);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "\\\\?\\C:\\a");
  // A share is one volume; its files are then examined under it.
  got = WalkSymlinks("\\\\server\\share\\a.log", w);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("Lstat \\\\server\\share\\a.log"), std::string::npos) << got.error().Message();
}

TEST(SymlinkWindowsTest, FollowSymlinkInScopeStaysUnderRoot) {
  FakeWindowsFS w;
  w.Dir("C:\\host\\var\\log\\app");
  w.Dir("C:\\var\\log");
  w.Link("C:\\host\\var\\log\\abs", "C:\\var\\log\\app");   // absolute: taken from the root
  w.Link("C:\\host\\var\\log\\up", "..\\..\\..\\..\\etc");  // ".." cannot leave the root
  w.Link("C:\\host\\var\\log\\loop", "loop");
  w.SetCwd("C:\\host");

  const WalkCase cases[] = {
      {"C:/host/var/log/app/a.log", "C:\\host\\var\\log\\app\\a.log", ""},  // a missing file is kept
      {"C:\\host\\var\\log\\abs\\a.log", "C:\\host\\var\\log\\app\\a.log", ""},
      {"C:\\host\\var\\log\\up\\x", "C:\\host\\etc\\x", ""},
      {"C:\\host", "C:\\host", ""},
      {"var\\log\\app", "C:\\host\\var\\log\\app", ""},  // made absolute first
      {"C:\\other\\a.log", "", "evalSymlinksInScope: C:\\other\\a.log is not in C:\\host"},
      {"C:\\hostile\\a.log", "", "evalSymlinksInScope: ile\\a.log is not in C:\\host"},
      {"C:\\host\\var\\log\\loop", "", "evalSymlinksInScope: too many links in C:\\host\\var\\log\\loop"},
  };
  for (const WalkCase& c : cases) {
    kit::Result<std::string> got = FollowSymlinkInScope(c.path, "C:/host", w);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.path << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.want_err);
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
}

TEST(SymlinkWindowsTest, IsAbs) {
  EXPECT_TRUE(basissymlink::IsAbs(Flavor::kWindows, "C:\\x"));
  EXPECT_TRUE(basissymlink::IsAbs(Flavor::kWindows, "\\x"));
  EXPECT_TRUE(basissymlink::IsAbs(Flavor::kWindows, "\\\\server\\share"));
  EXPECT_FALSE(basissymlink::IsAbs(Flavor::kWindows, "C:x"));
  EXPECT_FALSE(basissymlink::IsAbs(Flavor::kWindows, "x\\y"));
  EXPECT_FALSE(basissymlink::IsAbs(Flavor::kWindows, ""));
  EXPECT_TRUE(basissymlink::IsAbs(Flavor::kPosix, "/x"));
  EXPECT_FALSE(basissymlink::IsAbs(Flavor::kPosix, "\\x"));
}

class SymlinkPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "real/sub");
    fs::create_directories(dir_ / "host/var/log/app");
    std::ofstream(dir_ / "real/sub/a.log") << "x";
    fs::create_symlink(dir_ / "real", dir_ / "abs");  // absolute target
    fs::create_symlink("real/sub", dir_ / "rel");     // relative target
    fs::create_symlink("rel", dir_ / "chain");        // a link to a link
    fs::create_symlink("self", dir_ / "self");        // a loop
    fs::create_symlink("pong", dir_ / "ping");
    fs::create_symlink("ping", dir_ / "pong");
    fs::create_symlink("/var/log/app", dir_ / "host/var/log/inner");  // absolute inside the root
    fs::create_symlink("../../../../../etc", dir_ / "host/var/log/up");
    fs::create_symlink("loop", dir_ / "host/var/log/loop");
  }
  testsupport::TempDir dir_{"symlink_test"};
  // The host's file system.
  const EnvFS host_{osenv::Default()};
};

TEST_F(SymlinkPosixTest, EvalSymlinks) {
  const std::string d = dir_.path();
  const WalkCase cases[] = {
      {d + "/real/sub/a.log", d + "/real/sub/a.log", ""},
      {d + "//real/./sub/", d + "/real/sub", ""},
      {d + "/abs/sub/a.log", d + "/real/sub/a.log", ""},
      {d + "/rel/a.log", d + "/real/sub/a.log", ""},
      {d + "/chain/a.log", d + "/real/sub/a.log", ""},
      {d + "/rel/../sub/a.log", d + "/real/sub/a.log", ""},  // ".." after a link goes up from its target
      {d + "/self", "", "too many links in " + d + "/self"},
      {d + "/ping/x", "", "too many links in " + d + "/ping/x"},
      {d + "/real/missing/a.log", "", "lstat " + d + "/real/missing"},
      {d + "/real/sub/a.log/x", "", "lstat " + d + "/real/sub/a.log/x"},
  };
  for (const WalkCase& c : cases) ExpectWalk(c, EvalSymlinks(c.path, host_));
  // A loop is an error callers can tell from others.
  for (const std::string& loop : {d + "/self", d + "/ping/x"}) {
    kit::Result<std::string> got = EvalSymlinks(loop, host_);
    ASSERT_FALSE(got) << loop;
    EXPECT_TRUE(kit::Is(got.error(), ErrTooManyLinks)) << loop;
  }
  kit::Result<std::string> in_scope = FollowSymlinkInScope(d + "/host/var/log/loop", d + "/host", host_);
  ASSERT_FALSE(in_scope);
  EXPECT_TRUE(kit::Is(in_scope.error(), ErrTooManyLinks));
  EXPECT_FALSE(kit::Is(EvalSymlinks(d + "/real/missing", host_).error(), ErrTooManyLinks));
  // A missing element is a not-exist error callers can test for.
  kit::Result<std::string> missing = EvalSymlinks(d + "/real/missing", host_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(osenv::IsNotExist(missing.error()));
}

TEST_F(SymlinkPosixTest, DeepPathsAreNotLinkLoops) {
  // More elements than the link limit, none of them a link.
  std::string deep = dir_.path();
  std::string rel;
  for (int i = 0; i < 300; ++i) rel += "./";
  rel += "real/sub/a.log";
  kit::Result<std::string> got = EvalSymlinks(deep + "/" + rel, host_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, deep + "/real/sub/a.log");
}

TEST_F(SymlinkPosixTest, FollowSymlinkInScope) {
  const std::string root = dir_ / "host";
  const WalkCase cases[] = {
      {root + "/var/log/app/a.log", root + "/var/log/app/a.log", ""},
      {root + "/var/log/inner/a.log", root + "/var/log/app/a.log", ""},
      {root + "/var/log/up/passwd", root + "/etc/passwd", ""},
      {root + "/../real", "", "evalSymlinksInScope: " + dir_.path() + "/real is not in " + root},
      {root + "/var/log/loop", "", "evalSymlinksInScope: too many links in " + root + "/var/log/loop"},
      {root, root, ""},
  };
  for (const WalkCase& c : cases) {
    kit::Result<std::string> got = FollowSymlinkInScope(c.path, root, host_);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.path << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.want_err);
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
  // The root of the file system as scope keeps absolute paths as they are.
  kit::Result<std::string> got = EvalSymlinksInScope(dir_ / "real/sub", "/", host_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, dir_ / "real/sub");
}

TEST_F(SymlinkPosixTest, HostNameFormsAreIdentity) {
  kit::Result<std::string> s = ToShort(dir_ / "real/sub", host_);
  kit::Result<std::string> l = ToLong(dir_ / "real/sub", host_);
  ASSERT_TRUE(s && l);
  EXPECT_EQ(*s, dir_ / "real/sub");
  EXPECT_EQ(*l, dir_ / "real/sub");
}

}  // namespace
}  // namespace basissymlink
