#include "daemon/daemon/change_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "daemon/daemon/daemon_test_util.h"
#include "deploy/windows/installer/upgrade_worker.h"
#include "kit/version.h"

namespace tesseradaemon {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileText;
using testsupport::WriteFileText;

// Parts compare as numbers, so 2.4.10 is above 2.4.9 though it sorts lower as text. A signed part
// is read with its sign: 2.-1 is below 2.0, and 2.+1 equals 2.1. A part with trailing letters
// counts as 0 as a whole, not by its leading digits, so 2.1a equals 2.0 and not 2.1.
TEST(CompareVersionsTest, NumericDottedComparison) {
  struct Case {
    std::string_view a, b;
    int want;
  } cases[] = {
      {"2.4.6", "2.4.6", 0}, {"2.4.6", "2.4.6.0", 0}, {"2.4.10", "2.4.9", 1}, {"2.4", "2.4.6", -1},
      {"2.x", "2.0", 0},     {"2.5.0", "2.4.6", 1},   {"", "0", 0},           {"3", "2.99.99", 1},
      {"2.-1", "2.0", -1},   {"2.+1", "2.1", 0},      {"2.1a", "2.0", 0},     {"10.0", "9.0", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row also covers the opposite order; a row
    // of 0 must stay 0 both ways.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ChangeVersionDataTest, OneMemberALineIndentedByATab) {
  ChangeVersionData d{"2026-12-18T10:00:00.5+08:00", "ap-x", "ap-y", "2.4.6", "2.5.0"};
  // The whole text is compared, so key order, the tabs and the absence of a newline after the
  // closing brace are all fixed here.
  EXPECT_EQ(MarshalChangeVersionData(d),
            "{\n\t\"start_time\": \"2026-12-18T10:00:00.5+08:00\",\n\t\"quill_region\": \"ap-x\",\n"
            "\t\"obrix_region\": \"ap-y\",\n\t\"current_version\": \"2.4.6\",\n\t\"target_version\": \"2.5.0\"\n}");
  // A target read from the operation file may hold any bytes.
  d.TargetVersion = "2.\xff";
  // The single byte FF becomes the three bytes EF BF BD, the UTF-8 form of U+FFFD, so the file
  // stays valid JSON text.
  EXPECT_NE(MarshalChangeVersionData(d).find("\"target_version\": \"2.\xef\xbf\xbd\""), std::string::npos);
}

// An empty `tmpl` selects the built-in addresses and an empty `err` means success. The region rule
// belongs to the built-in addresses alone: the row with region "Ap" succeeds because its template
// has no region to fill in, while "Ap-x" without a template is refused.
TEST(WindowsUpgradeURLsTest, TemplateOrBuiltInAddresses) {
  common::VersionChange settings;
  // Two templates that use the regions in different places show that each placeholder gets its own
  // region and that the result keeps the order of the settings.
  settings.PackageURLTemplates = {"https://a.{quill_region}.example/{obrix_region}/T{version}.zip",
                                  "https://b.{obrix_region}.example/T{version}.zip"};
  struct Case {
    std::string version;
    PackageRegions regions;
    std::string tmpl;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"2.5.0",
       {"ap-x", "ap-y"},
       "",
       {"https://a.ap-x.example/ap-y/T2.5.0.zip", "https://b.ap-y.example/T2.5.0.zip"},
       ""},
      {"2.5.0", {"Ap", "ap"}, "https://mirror.example/p/{version}.zip", {"https://mirror.example/p/2.5.0.zip"}, ""},
      {"2.5.0", {"ap", "ap"}, "https://mirror.example/p.zip", {}, "invalid package version or URL template"},
      {"2.5.0", {"ap", "ap"}, "http://mirror.example/{version}.zip", {}, "*"},
      {"2.5.0-rc1",
       {"ap", "ap"},
       "https://mirror.example/{version}.zip",
       {},
       "invalid package version or URL template"},
      {"2.5.0", {"Ap-x", "ap"}, "", {}, "invalid package Region"},
      {"2.5.0", {"ap", "ap_y"}, "", {}, "invalid package Region"},
      {"2.5.0", {"", "ap"}, "", {}, "invalid package Region"},
      {"2.5.0", {"ap-", "ap"}, "", {}, "invalid package Region"},
      {"abc", {"ap", "ap"}, "", {}, "invalid package version or URL template"},
  };
  for (const auto& c : cases) {
    auto got = WindowsUpgradeURLs(settings, c.version, c.regions, c.tmpl);
    if (c.err.empty()) {
      // The assertion must come before the dereference below, since an error result holds no list
      // to compare.
      ASSERT_TRUE(got.ok()) << c.tmpl << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.version << " " << c.regions.quill << " " << c.tmpl;
      // "*" stands for an error of any wording: the http address must be refused, but its message
      // is not fixed here.
      if (c.err != "*") {
        EXPECT_EQ(got.error().Message(), c.err);
      }
    }
  }
  // The built-in addresses: one per domain, each checked by the installer's
  // rules.
  auto defaults = WindowsUpgradeURLs(common::VersionChange{}, "2.5.0", {"ap-x", "ap-y"}, "");
  ASSERT_TRUE(defaults.ok()) << defaults.error().Message();
  // Default settings carry three domains, and the checks below hold for each address, so a domain
  // added to or dropped from the defaults has to be matched here.
  ASSERT_EQ(defaults->size(), 3u);
  for (const auto& url : *defaults) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    EXPECT_NE(url.find("ap-x"), std::string::npos) << url;
    EXPECT_NE(url.find("ap-y"), std::string::npos) << url;
    EXPECT_NE(url.find("/windows/amd64/Tessera2.5.0.zip"), std::string::npos) << url;
  }
}

// The two region lists map differently. A region of the first list, t2, gives the test environment
// for both packages; one of the second, s1, gives env2 for quill but still env for obrix. A region
// in neither list maps to itself.
TEST(MapRegionTest, TestRegionsGoToTheTestEnvironment) {
  common::VersionChange s;
  s.TestRegions = {"t1", "t2"};
  s.SecondTestRegions = {"s1"};
  s.TestEnvironment = "env";
  s.SecondTestEnvironment = "env2";
  struct Case {
    std::string region, quill, obrix;
  } cases[] = {{"t2", "env", "env"}, {"s1", "env2", "env"}, {"ap-x", "ap-x", "ap-x"}};
  for (const auto& c : cases) {
    PackageRegions got = MapRegion(s, c.region);
    EXPECT_EQ(got.quill, c.quill) << c.region;
    EXPECT_EQ(got.obrix, c.obrix) << c.region;
  }
  // With default settings t1 is in no test list, so it comes back unchanged: the mapping rests on
  // the settings, not on names built into the code.
  EXPECT_EQ(MapRegion(common::VersionChange{}, "t1").quill, "t1");
}

TEST(RecordWindowsUpgradeFailureTest, NeverOverwritesAResult) {
  testsupport::TempDir dir("record");
  const std::string op = dir / "7.change_version";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> before;  // suffix, content
    std::string want_fail;                                    // "": no fail file
  } cases[] = {
      {"no result", {}, "Windows upgrade process failed: exit status 3; inspect the operation log"},
      {"installer's own fail", {{".fail", "own"}}, "own"},
      {"success", {{".success", "installed tessera-2.5.0"}}, ""},
  };
  for (const auto& c : cases) {
    // The rows share one operation path, so a result left by the row before would count as already
    // present and stop the write under test.
    fs::remove(op + ".fail");
    fs::remove(op + ".success");
    for (const auto& [suffix, text] : c.before) WriteFileText(op + suffix, text);
    // An error object is true when it holds an error. Finding a result already there is not an
    // error, so all three rows expect false.
    EXPECT_FALSE(RecordWindowsUpgradeFailure(osenv::Default(), op, "exit status 3")) << c.what;
    EXPECT_EQ(fs::exists(op + ".fail"), !c.want_fail.empty()) << c.what;
    // For the success row this relies on the helper giving empty text for a file that does not
    // exist; the line above tells an absent file from an empty one.
    EXPECT_EQ(ReadFileText(op + ".fail"), c.want_fail) << c.what;
  }
  fs::remove(op + ".fail");
  // The directory does not exist, so the fail file cannot be written, and the caller has to learn
  // of it through the returned error.
  EXPECT_TRUE(RecordWindowsUpgradeFailure(osenv::Default(), dir / "missing/7.change_version", "exit status 1"));
}

// The version-change watch of a daemon over a scratch home, with the
// stand-in installer beside it (unless a test removes it) and the
// configuration given as YAML.
class ChangeVersionTest : public DaemonFixture {
 protected:
  // All the members are filled in because a section with only an endpoint fails to unpack, as a
  // row further down expects. The region goes in unchecked, so tests can pass invalid ones.
  static std::string QuillConfig(const std::string& region) {
    return "output:\n  quill:\n    region: " + region +
           "\n    endpoint: quill.example\n    secret_id: id\n    secret_key: key\n";
  }

  void SetUp() override {
    // The daemon looks for the installer in this directory, so the copy has to be in place before
    // a tick launches anything.
    fs::copy_file(TESSERA_TEST_INSTALLER, dir_ / installer::kInstallerProgram);
    MakeWith(QuillConfig("ap-x"));
  }

  // Builds a new daemon over the same scratch directory. A test may call it repeatedly: operation
  // files, worker directories and the collected log lines of earlier daemons stay, so such tests
  // use new numbers or compare counts.
  void MakeWith(const std::string& yaml, ChangeVersionOptions o = {}, common::Daemon settings = {}) {
    auto tree = config::C::New();
    ASSERT_FALSE(tree->Merge(yaml));
    o.raw_config = tree;
    // A version left at its default is that of the build and would change with it. Fixing it at
    // 2.4.6 keeps the rows about equal, older and newer targets meaningful; a test that needs
    // another version sets its own.
    if (o.version_text == kit::VersionText()) o.version_text = "tessera-2.4.6";
    // A new channel drops ends nobody has received yet; a leftover one would let the next wait
    // return before its own installer has ended.
    upgrades_ = kit::MakeChan<kit::Unit>(64);
    Make({"ready"}, settings, [this, o](Deps& d) {
      d.change_version = o;
      d.on_upgrade_ended = [this] { upgrades_.Send(kit::Unit{}); };
    });
    // The tests call the tick without the watch loop, so the preparation has to be done here.
    daemon_->PrepareChangeVersion();
  }

  std::string Ops() const { return dir_ / "data/ops"; }
  std::string Op(int n, std::string_view suffix = "") const {
    return Ops() + "/" + std::to_string(n) + ".change_version" + std::string(suffix);
  }
  // Takes effect for installers started afterwards; a later call replaces the words for the next
  // launch.
  void Script(const std::string& words) { WriteFileText(dir_ / "test-installer", words); }
  // One tick; when it launched an installer, waits until that has ended.
  void TickAndWait() {
    const int launched = log_.Count("start Windows upgrade process: ");
    daemon_->ChangeVersionTick();
    // Without this check a tick that launches nothing would leave the receive below waiting for an
    // end that never comes. A failed assertion leaves only this helper, and the calling test goes
    // on.
    ASSERT_EQ(log_.Count("start Windows upgrade process: "), launched + 1) << log_.sink->Contents();
    (void)upgrades_.Recv();
  }
  std::set<std::string> Workers() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      std::string name = e.path().filename().string();
      if (name.rfind("upgrade-worker-", 0) == 0) out.insert(name);
    }
    return out;
  }
  std::vector<std::string> Lines(const std::string& path) const {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  kit::Chan<kit::Unit> upgrades_ = kit::MakeChan<kit::Unit>(64);
};

// Follows one launch through everything it leaves behind: the worker directory, the argument list,
// the session, the log and the data record.
TEST_F(ChangeVersionTest, LaunchesTheInstallerCopyInANewSession) {
  ChangeVersionOptions o;
  o.cpu = "50%";
  o.memory = "1G";
  o.package_url_template = "https://127.0.0.1:8443/p/{version}.zip";
  o.package_public_key = "/etc/tessera/package.pem";
  MakeWith(QuillConfig("ap-x"), o);
  Script("args session print=unpacking success");
  WriteFileText(Op(7), "tessera-2.5.0\n");
  TickAndWait();

  EXPECT_EQ(ReadFileText(Op(7, ".success")), "installed tessera-2.5.0");
  EXPECT_FALSE(fs::exists(Op(7, ".fail")));
  const std::set<std::string> workers = Workers();
  ASSERT_EQ(workers.size(), 1u);
  const std::string worker = dir_ / *workers.begin();
  // Owner-only access, mode 0700: other users can neither read nor replace the installer copy that
  // is about to run.
  EXPECT_EQ(fs::status(worker).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string copy = worker + "/" + installer::kInstallerProgram;
  // The order matters, as the lists are compared whole. The first entry is the copy in the worker
  // directory, not the installer beside the daemon, and the address already has 2.5.0 in place of
  // its placeholder.
  EXPECT_EQ(Lines(dir_ / "installer-args"),
            (std::vector<std::string>{copy, "run-upgrade", "--version", "2.5.0", "--install-directory", dir_.path(),
                                      "--home", dir_.path(), "--cpu", "50%", "--memory", "1G", "--operation-path",
                                      Op(7), "--package-public-key", "/etc/tessera/package.pem", "--url",
                                      "https://127.0.0.1:8443/p/2.5.0.zip"}));
  // Its own session and group: the daemon's end or its group's does not
  // reach it.
  std::istringstream session(ReadFileText(dir_ / "installer-session"));
  pid_t pid = 0, group = 0, sid = 0;
  session >> pid >> group >> sid;
  EXPECT_GT(pid, 0);
  // A process whose group and session ids both equal its own id leads a new session. The daemon
  // runs inside the test process, so comparing with this process's session shows the two are
  // apart.
  EXPECT_EQ(group, pid);
  EXPECT_EQ(sid, pid);
  EXPECT_NE(::getsid(0), sid);
  // Its output went to the operation's log, created owner-only.
  EXPECT_EQ(ReadFileText(Op(7, ".log")), "unpacking\nunpacking\n");
  struct stat st {};
  ASSERT_EQ(::stat(Op(7, ".log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string data = ReadFileText(Op(7, ".data"));
  // Both regions are ap-x because the configured region is in no test list. The start time varies
  // from run to run, so only its key and place at the front are checked, below.
  EXPECT_NE(data.find("\n\t\"quill_region\": \"ap-x\",\n\t\"obrix_region\": \"ap-x\",\n\t\"current_version\": "
                      "\"2.4.6\",\n\t\"target_version\": \"2.5.0\"\n}"),
            std::string::npos)
      << data;
  EXPECT_EQ(data.rfind("{\n\t\"start_time\": \"", 0), 0u) << data;
}

// Surrounding blanks are dropped and the word before the hyphen may be anything, but a text with
// no hyphen, or with a second one, is refused before any launch. A target equal to the current
// version gets neither a data file nor a result.
TEST_F(ChangeVersionTest, OperationContentAndVersions) {
  struct Case {
    const char* content;
    bool launched;
    std::string fail;  // the fail file's text; "" none
  } cases[] = {
      {"tessera-2.5.0\n", true, ""},
      {"other-2.5.0", true, ""},
      {"tessera-2.4", true, ""},  // an older version is allowed
      {"  tessera-2.5.1 \r\n", true, ""},
      {"tessera-2.5.0-rc1\n", false, "invalid version: tessera-2.5.0-rc1\n"},
      {"2.5.0", false, "invalid version: 2.5.0"},
      {"tessera-2.4.6.0", false, ""},  // the daemon's own version
      {"tessera-2.4.6", false, ""},
  };
  Script("success");
  int n = 0;
  for (const auto& c : cases) {
    // Only the newest operation is looked at, so each row needs a higher number than the last.
    ++n;
    WriteFileText(Op(n), c.content);
    if (c.launched) {
      TickAndWait();
    } else {
      daemon_->ChangeVersionTick();
    }
    EXPECT_EQ(fs::exists(Op(n, ".success")), c.launched) << c.content;
    EXPECT_EQ(fs::exists(Op(n, ".data")), c.launched) << c.content;
    if (c.fail.empty()) {
      EXPECT_FALSE(fs::exists(Op(n, ".fail"))) << c.content;
    } else {
      // The message quotes the file's content as read, including its newline, which is why the rc1
      // row expects one at the end.
      EXPECT_EQ(ReadFileText(Op(n, ".fail")), "read change_version agent_ops file: " + Op(n) + " fail: " + c.fail)
          << c.content;
    }
  }
  // The equal target stays pending: a line at every tick, and no launch.
  const std::string equal = "tessera current version: 2.4.6 is equal to target version: 2.4.6, not allow";
  EXPECT_EQ(log_.Count(equal), 1);
  daemon_->ChangeVersionTick();
  EXPECT_EQ(log_.Count(equal), 2);
  EXPECT_FALSE(fs::exists(Op(n, ".success")) || fs::exists(Op(n, ".fail")));
}

// Each row must stop the tick before it reaches the operation files: one log line, nothing
// detected, nothing written.
TEST_F(ChangeVersionTest, NothingIsReadOrWrittenWhereChangesAreNotAllowed) {
  struct Case {
    std::string yaml;
    std::string line;
    std::string version_text = "tessera-2.4.6";
  } cases[] = {
      {"enable_change_version: false\n", "tessera disallow change_version"},
      {"oldagent:\n  deploy_in_container: true\n", "tessera disallow change_version"},
      {"oldagent:\n  is_sidecar: true\n", "tessera disallow change_version"},
      {"in_container: true\n", "tessera disallow change_version"},
      {"sidecar_mode: true\n", "tessera disallow change_version"},
      {"daemonset_mode: true\n", "tessera disallow change_version"},
      {"docker_mode: true\n", "tessera disallow change_version"},
      {"", "determine change_version region fail: get output.quill config fail: "},
      {"output:\n  quill:\n    endpoint: e\n",
       "determine change_version region fail: unpack output.quill config fail: "},
      {QuillConfig("ap-x"), "tessera current version is invalid: tessera-2.4.6-beta", "tessera-2.4.6-beta"},
  };
  Script("success");
  for (const auto& c : cases) {
    ChangeVersionOptions o;
    o.version_text = c.version_text;
    // Rows about a flag get a valid region added, so that the flag alone can stop the tick. The
    // empty row and those starting with "output" are left as they are, since their own region
    // settings are what is tested.
    MakeWith(c.yaml + (c.yaml.rfind("output", 0) == 0 || c.yaml.empty() ? "" : QuillConfig("ap-x")), o);
    WriteFileText(Op(3), "tessera-2.5.0");
    // The log is shared by all rows and several expect the same line, so the count is compared
    // with the one before the tick.
    const int before = log_.Count(c.line);
    daemon_->ChangeVersionTick();
    EXPECT_EQ(log_.Count(c.line), before + 1) << c.yaml;
    EXPECT_FALSE(log_.Has("detect change_version agent_ops file")) << c.yaml;
    // The one entry is the operation file the test wrote itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(Ops()), fs::directory_iterator()), 1) << c.yaml;
    EXPECT_TRUE(Workers().empty()) << c.yaml;
  }
  // Absent or not a flag: allowed.
  for (const char* yaml : {"", "enable_change_version: maybe\n", "docker_mode: maybe\n"}) {
    MakeWith(std::string(yaml) + QuillConfig("ap-x"));
    WriteFileText(Op(4), "tessera-2.5.0");
    TickAndWait();
    EXPECT_TRUE(fs::exists(Op(4, ".success"))) << yaml;
    // Removing the result makes operation 4 pending again for the next daemon; with it in place
    // nothing would be launched.
    fs::remove(Op(4, ".success"));
  }
}

TEST_F(ChangeVersionTest, OnlyTheNewestOperationIsLookedAt) {
  Script("success");
  WriteFileText(Op(7), "tessera-2.5.0");
  // 12 is newer than 7 only when the numbers are compared as numbers; as text "12" sorts before
  // "7".
  WriteFileText(Op(12), "tessera-2.6.0");
  TickAndWait();
  EXPECT_EQ(ReadFileText(Op(12, ".success")), "installed tessera-2.6.0");
  EXPECT_FALSE(fs::exists(Op(7, ".data")));
  // With 12 finished, 7 is never taken up.
  daemon_->ChangeVersionTick();
  EXPECT_FALSE(fs::exists(Op(7, ".data")) || fs::exists(Op(7, ".success")) || fs::exists(Op(7, ".fail")));
}

TEST_F(ChangeVersionTest, ASecondOperationWaitsWhileAnInstallerRuns) {
  const std::string fifo = dir_ / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Script("wait=" + fifo + " success");
  WriteFileText(Op(7), "tessera-2.5.0");
  daemon_->ChangeVersionTick();
  // The tick returns while the installer is still running, with the data file already written.
  ASSERT_TRUE(fs::exists(Op(7, ".data")));
  WriteFileText(Op(12), "tessera-2.6.0");
  daemon_->ChangeVersionTick();
  daemon_->ChangeVersionTick();
  // While the lock is held a tick leaves the new operation untouched, so it can still be taken up
  // later.
  EXPECT_FALSE(fs::exists(Op(12, ".data")));
  EXPECT_EQ(Workers().size(), 1u);
  // The installer ends; the next tick takes up the newest operation.
  std::ofstream(fifo).close();
  (void)upgrades_.Recv();
  EXPECT_EQ(ReadFileText(Op(7, ".success")), "installed tessera-2.5.0");
  // The old words would make the second installer wait on the pipe again, with nobody left to open
  // it.
  Script("success");
  TickAndWait();
  EXPECT_EQ(ReadFileText(Op(12, ".success")), "installed tessera-2.6.0");
  // A worker directory stays after its installer has ended, so two launches leave two.
  EXPECT_EQ(Workers().size(), 2u);
}

// A launch that fails must leave its reason in the fail file, leave no worker directory and free
// the lock. The version 2.5a passes the reading of the operation and is refused only when the
// addresses are built.
TEST_F(ChangeVersionTest, LaunchFailuresBecomeTheFailFile) {
  struct Case {
    const char* what;
    std::string region;
    std::string tmpl;
    std::string content;
    std::string fail;
  } cases[] = {
      {"template without {version}", "ap-x", "https://mirror.example/p.zip", "tessera-2.5.0",
       "invalid package version or URL template"},
      {"version not dotted numbers", "ap-x", "", "tessera-2.5a", "invalid package version or URL template"},
      {"region with a capital letter", "Ap-x", "", "tessera-2.5.0", "invalid package Region"},
      {"region with an underscore", "ap_x", "", "tessera-2.5.0", "invalid package Region"},
  };
  Script("success");
  int n = 0;
  for (const auto& c : cases) {
    ChangeVersionOptions o;
    o.package_url_template = c.tmpl;
    MakeWith(QuillConfig(c.region), o);
    WriteFileText(Op(++n), c.content);
    // A plain tick, since no installer starts and no end would arrive to wait for.
    daemon_->ChangeVersionTick();
    EXPECT_EQ(ReadFileText(Op(n, ".fail")), c.fail) << c.what;
    EXPECT_TRUE(log_.Has("start change_version fail: " + c.fail)) << c.what;
    EXPECT_TRUE(Workers().empty()) << c.what;
  }
  // No installer beside the daemon: its status error, and no worker
  // directory; the lock is free again for the next operation.
  MakeWith(QuillConfig("ap-x"));
  fs::remove(dir_ / installer::kInstallerProgram);
  WriteFileText(Op(++n), "tessera-2.5.0");
  daemon_->ChangeVersionTick();
  EXPECT_NE(ReadFileText(Op(n, ".fail")).find(dir_ / installer::kInstallerProgram), std::string::npos);
  EXPECT_TRUE(Workers().empty());
  fs::copy_file(TESSERA_TEST_INSTALLER, dir_ / installer::kInstallerProgram);
  // A link in place of the operation's log is not followed.
  fs::create_symlink(dir_ / "elsewhere", Op(++n, ".log"));
  WriteFileText(Op(n), "tessera-2.5.0");
  daemon_->ChangeVersionTick();
  EXPECT_NE(ReadFileText(Op(n, ".fail")).find(Op(n, ".log")), std::string::npos);
  // The link's target does not exist; following the link while creating the log would have made
  // it.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_TRUE(Workers().empty());
  WriteFileText(Op(++n), "tessera-2.5.0");
  // A launch succeeds with the same daemon whose two launches before failed, which shows that a
  // failure does not keep the lock.
  TickAndWait();
  EXPECT_EQ(ReadFileText(Op(n, ".success")), "installed tessera-2.5.0");
}

// An unsuccessful end without a result gets a fail file from the daemon, while the installer's own
// words are kept. A killed installer is reported as 128 plus the signal number: 128 + 9 = 137. An
// end with status 0 and no result leaves the operation pending.
TEST_F(ChangeVersionTest, AnInstallerEndingWithoutAResult) {
  struct Case {
    const char* script;
    std::string fail;  // "": no result at all
  } cases[] = {
      {"fail=own-words exit=1", "own-words"},
      {"kill", "Windows upgrade process failed: exit status 137; inspect the operation log"},
      {"exit=3", "Windows upgrade process failed: exit status 3; inspect the operation log"},
      {"exit=0", ""},  // put off: launched again on a later tick
  };
  int n = 0;
  for (const auto& c : cases) {
    Script(c.script);
    WriteFileText(Op(++n), "tessera-2.5.0");
    TickAndWait();
    EXPECT_FALSE(fs::exists(Op(n, ".success"))) << c.script;
    EXPECT_EQ(ReadFileText(Op(n, ".fail")), c.fail) << c.script;
  }
  // The attempt put off is made again with a new worker directory.
  const size_t workers = Workers().size();
  Script("print=again success");
  TickAndWait();
  EXPECT_EQ(ReadFileText(Op(n, ".success")), "installed tessera-2.5.0");
  EXPECT_EQ(Workers().size(), workers + 1);
  // The log is appended to across attempts, but the first attempt printed nothing, so only the
  // second one's lines are there.
  EXPECT_EQ(ReadFileText(Op(n, ".log")), "again\nagain\n");
}

TEST_F(ChangeVersionTest, TheWatchLooksOnceAMinute) {
  // An equal target is never launched and never finished, so every look leaves exactly one
  // countable line.
  WriteFileText(Op(5), "tessera-2.4.6");
  kit::Task watch = kit::Go("test/change_version", [this] { daemon_->WatchChangeVersion(); });
  // Waits until the watch is blocked on its timer; moving the clock earlier could pass unnoticed
  // and leave the test waiting for a tick.
  ASSERT_TRUE(clock_.AwaitPending(1, std::chrono::seconds(30)));
  EXPECT_TRUE(log_.Has("watch change_version agent_ops file started"));
  EXPECT_TRUE(log_.Has("change_version_log path pattern is: " + Ops() + "/%d.change_version.log"));
  // The first look comes after a full interval, not at the start.
  EXPECT_FALSE(log_.Has("detect change_version agent_ops file"));
  for (int i = 1; i <= 2; ++i) {
    clock_.Advance(std::chrono::minutes(1));  // the default check interval
    // Other watches may report on the same channel, so their names are skipped. If the channel is
    // closed, the fallback value ends the loop.
    while (ticks_.Recv().value_or("change_version") != "change_version") {
    }
    EXPECT_EQ(log_.Count("is equal to target version: 2.4.6"), i);
  }
  // The watch runs until shutdown, so joining it first would wait forever.
  daemon_->Shutdown();
  watch.Join();
  EXPECT_TRUE(log_.Has("watch change_version agent_ops file finished"));
}

TEST_F(ChangeVersionTest, TheDaemonsEndLeavesARunningInstallerAlone) {
  const std::string fifo = dir_ / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With the daemon alive, this ending, status 1 without a result, would be turned into a fail
  // file.
  Script("wait=" + fifo + " exit=1");
  WriteFileText(Op(7), "tessera-2.5.0");
  daemon_->ChangeVersionTick();
  ASSERT_TRUE(fs::exists(Op(7, ".data")));
  // The installer is still waiting on the pipe, which is opened only afterwards, so this also
  // requires that the daemon's end does not wait for the installer's.
  daemon_.reset();
  std::ofstream(fifo).close();
  EXPECT_FALSE(fs::exists(Op(7, ".fail")));
}

}  // namespace
}  // namespace tesseradaemon
