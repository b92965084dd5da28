/*
 * Checks package addresses, entry names, extraction and verification against real ZIP files and
 * directory trees written to a temporary directory. Most failures are compared by their exact
 * message, so the wording of an error and which of several checks fires first are both fixed by
 * these tests. A typical path builds a tree, brings its checksum list up to date, zips it,
 * extracts it into a new stage and verifies that stage. Steps that change a tree after its list or
 * signature was made do so on purpose, which makes the order of the calls part of each case.
 */
#include "deploy/windows/installer/package.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/windows/installer/package_test_util.h"
#include "platform/osenv/env.h"
#include "testsupport/temp_dir.h"

namespace installer {
namespace {

// Gives an empty text for success, which lets a table row with an empty error expect a pass. Note
// the opposite senses of truth: a kit::Error is true when something failed, a kit::Result when it
// holds a value.
std::string ErrorText(const kit::Error& err) { return err.Message(); }

TEST(PackageAddressTest, TemplatesAndAddresses) {
  constexpr std::string_view kBadTemplate = "invalid package version or URL template";
  constexpr std::string_view kNotHttps =
      "package address must be an absolute HTTPS URL without credentials or fragment";
  struct Case {
    std::string tmpl, version, want, error;
  };
  // The version and the template are judged before the finished address. Two placeholders, none,
  // or a version with an empty group such as "2..4" give the first message. Every row that expects
  // kNotHttps therefore has the valid version "1" and exactly one placeholder, so that it gets as
  // far as the address check.
  const std::vector<Case> cases = {
      {"https://dl.example/tessera-{version}.zip", "2.4.6", "https://dl.example/tessera-2.4.6.zip", ""},
      {"HTTPS://dl.example:8443/{version}/p.zip", "10", "HTTPS://dl.example:8443/10/p.zip", ""},
      {"https://dl.example/{version}/{version}.zip", "2.4.6", "", std::string(kBadTemplate)},
      {"https://dl.example/p.zip", "2.4.6", "", std::string(kBadTemplate)},
      {"https://dl.example/{version}", "2.4.6-rc1", "", std::string(kBadTemplate)},
      {"https://dl.example/{version}", "v2.4.6", "", std::string(kBadTemplate)},
      {"https://dl.example/{version}", "", "", std::string(kBadTemplate)},
      {"https://dl.example/{version}", "2..4", "", std::string(kBadTemplate)},
      {"http://dl.example/{version}", "1", "", std::string(kNotHttps)},
      {"https://user@dl.example/{version}", "1", "", std::string(kNotHttps)},
      {"https://user:pw@dl.example/{version}", "1", "", std::string(kNotHttps)},
      {"https:///{version}", "1", "", std::string(kNotHttps)},
      {"https://:443/{version}", "1", "", std::string(kNotHttps)},
      {"https://dl.example/{version}#top", "1", "", std::string(kNotHttps)},
      {"https://dl.example/{version}#", "1", "", std::string(kNotHttps)},
      {"https://dl.example/a b/{version}", "1", "", std::string(kNotHttps)},
      {"https://dl.example/a\\b/{version}", "1", "", std::string(kNotHttps)},
      {"https://dl.example/{version}\n", "1", "", std::string(kNotHttps)},
      {"/relative/{version}", "1", "", std::string(kNotHttps)},
  };
  for (const Case& c : cases) {
    kit::Result<std::string> url = PackageURL(c.tmpl, c.version);
    // An empty error marks a row that must succeed; `want` is read for those rows alone.
    if (c.error.empty()) {
      ASSERT_TRUE(url) << c.tmpl << ": " << url.error().Message();
      EXPECT_EQ(*url, c.want);
    } else {
      ASSERT_FALSE(url) << c.tmpl << " " << c.version;
      EXPECT_EQ(url.error().Message(), c.error) << c.tmpl;
    }
  }
}

TEST(PackagePathTest, NamesOfTheWindowsRules) {
  struct Case {
    std::string name, want;  // want: the safe path, or the error
  };
  // Accepted names come back with back slashes, while errors quote the name with forward slashes,
  // so "\abs" is reported as "/abs". A component is reserved by its part before the first dot, in
  // any case: "con.d" and "Com1.log" are refused, but "console", "com0" and "COM10.txt" are near
  // misses that must stay allowed.
  const std::vector<Case> cases = {
      {"a\\b.txt", "a\\b.txt"},
      {"dir/sub/file", "dir\\sub\\file"},
      {"com0", "com0"},
      {"console", "console"},
      {"COM10.txt", "COM10.txt"},
      {"x/con.d/y", "reserved Windows package path \"x/con.d/y\""},
      {"aux.txt", "reserved Windows package path \"aux.txt\""},
      {"Com1.log", "reserved Windows package path \"Com1.log\""},
      {"LPT9", "reserved Windows package path \"LPT9\""},
      {"nul", "reserved Windows package path \"nul\""},
      {"", "unsafe package path \"\""},
      {"/abs", "unsafe package path \"/abs\""},
      {"\\abs", "unsafe package path \"/abs\""},
      {"C:x", "unsafe package path \"C:x\""},
      {"a//b", "unsafe package path \"a//b\""},
      {"a/", "unsafe package path \"a/\""},
      {"a/../b", "unsafe package path \"a/../b\""},
      {"./a", "unsafe package path \"./a\""},
      {"name.", "unsafe package path \"name.\""},
      {"name ", "unsafe package path \"name \""},
      {"a?b", "unsafe package path \"a?b\""},
      {"a|b", "unsafe package path \"a|b\""},
      {std::string("a\0b", 3), "unsafe package path \"a\\x00b\""},
      // The first failing component decides.
      {"aux/..", "reserved Windows package path \"aux/..\""},
      {"../aux", "unsafe package path \"../aux\""},
  };
  for (const Case& c : cases) {
    kit::Result<std::string> got = PackagePath(c.name);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.name;
  }
}

// GoogleTest builds a new fixture for each test, so the stage numbers start again at 0 and no test
// sees the stages of another.
class PackageTest : public ::testing::Test {
 protected:
  osenv::Env& env_ = osenv::Default();
  testsupport::TempDir tmp_{"package"};

  // A fresh, empty staging directory.
  std::string Stage() {
    // Counts up instead of reusing a name, because files written before a failed extraction stay
    // behind and Extract needs an empty directory.
    std::string dir = tmp_ / ("stage" + std::to_string(stages_++));
    EXPECT_FALSE(env_.CreateDir(dir, 0700));
    return dir;
  }
  bool Empty(const std::string& dir) {
    // A listing that fails counts as not empty, so a stage that has vanished cannot pass for one
    // left untouched.
    auto names = env_.ListDir(dir);
    return names && names->empty();
  }
  int stages_ = 0;
};

TEST_F(PackageTest, ZipOfSha256SumsVerifiesAfterExtraction) {
  PackageTree tree(tmp_, "pkg");
  tree.Put("share/doc/readme.txt", "nested\n");
  // Put leaves the checksum list as it was. Without this call before Zip, Verify would refuse
  // readme.txt as an unchecked file.
  tree.Sum();
  tree.Zip(tmp_ / "package.zip");

  std::string stage = Stage();
  ASSERT_FALSE(Extract(env_, tmp_ / "package.zip", stage, ""));
  EXPECT_EQ(testsupport::ReadFileText(stage + "/share/doc/readme.txt"), "nested\n");
  kit::Result<Verified> v = Verify(env_, stage, "2.4.6", "");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_FALSE(v->signature_checked);
  // The same stage has just passed, so the malformed version is the sole reason for this refusal.
  EXPECT_EQ(ErrorText(Verify(env_, stage, "2.4.6-rc1", "").error()), "invalid package version");
}

TEST_F(PackageTest, SignedPackagesAreCheckedBeforeExtraction) {
  TestKey key = MakeKey(tmp_, "release");
  TestKey other = MakeKey(tmp_, "other");
  PackageTree signed_tree(tmp_, "signed");
  signed_tree.Sign(key.private_key_path);
  signed_tree.Zip(tmp_ / "signed.zip");
  PackageTree unsigned_tree(tmp_, "unsigned");
  unsigned_tree.Zip(tmp_ / "unsigned.zip");
  PackageTree wrong_tree(tmp_, "wrong");
  wrong_tree.Sign(other.private_key_path);
  wrong_tree.Zip(tmp_ / "wrong.zip");
  // Signed, then the list changed: the signature covers the exact bytes.
  PackageTree changed_tree(tmp_, "changed");
  changed_tree.Sign(key.private_key_path);
  changed_tree.Put("extra.txt", "x");
  // Rewrites the list but leaves the signature made two steps earlier, so the archive carries a
  // signature over the former list.
  changed_tree.Sum();
  changed_tree.Zip(tmp_ / "changed.zip");

  std::string stage = Stage();
  ASSERT_FALSE(Extract(env_, tmp_ / "signed.zip", stage, key.public_pem));
  kit::Result<Verified> v = Verify(env_, stage, "2.4.6", key.public_pem);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->signature_checked);

  struct Case {
    std::string zip, error;
  };
  for (const Case& c : std::vector<Case>{
           {"unsigned.zip", "unsigned package: SHA256SUMS.sig is missing"},
           {"wrong.zip", "package signature does not match SHA256SUMS"},
           {"changed.zip", "package signature does not match SHA256SUMS"},
       }) {
    // A stage for each archive, so that the emptiness check below speaks of this archive alone.
    std::string s = Stage();
    EXPECT_EQ(ErrorText(Extract(env_, tmp_ / c.zip, s, key.public_pem)), c.error) << c.zip;
    EXPECT_TRUE(Empty(s)) << c.zip << ": nothing is extracted from a package refused by its signature";
  }
  // A staged directory is held to the same key.
  EXPECT_EQ(ErrorText(Verify(env_, wrong_tree.dir(), "2.4.6", key.public_pem).error()),
            "package signature does not match SHA256SUMS");
  EXPECT_TRUE(
      Verify(env_, unsigned_tree.dir(), "2.4.6", key.public_pem).error().Message().starts_with("unsigned package: "));
  // "sig" is no valid signature either; the message shows that an unreadable key is reported
  // first.
  EXPECT_EQ(ErrorText(CheckSignature("data", "sig", "not a key")), "package public key is not a PEM public key");
}

TEST_F(PackageTest, HostileArchivesAreRefused) {
  const std::string tail = "package too large";
  struct Case {
    std::vector<ZipEntry> entries;
    std::string error;
  };
  // The octal modes carry the Unix file type: 040755 is a directory and 0120777 a symbolic link.
  // Names are compared without regard to case or a trailing slash, so "x/" and "x" collide, and
  // the error names the second entry of the pair. Since the first entry of such a pair is
  // acceptable by itself, the empty stage proves that checking ends before writing begins.
  const std::vector<Case> cases = {
      {{{"Dir/", "", 040755}, {"dir/", "", 040755}}, "duplicate or linked ZIP entry: dir/"},
      {{{"x/", "", 040755}, {"x", "data"}}, "duplicate or linked ZIP entry: x"},
      {{{"A.txt", "1"}, {"a.TXT", "2"}}, "duplicate or linked ZIP entry: a.TXT"},
      {{{"link", "/etc/passwd", 0120777}}, "duplicate or linked ZIP entry: link"},
      {{{"../evil", "x"}}, "unsafe package path \"../evil\""},
      {{{"a/../../evil", "x"}}, "unsafe package path \"a/../../evil\""},
      {{{"/etc/evil", "x"}}, "unsafe package path \"/etc/evil\""},
      {{{"C:\\evil", "x"}}, "unsafe package path \"C:/evil\""},
      {{{"ok/aux.txt", "x"}}, "reserved Windows package path \"ok/aux.txt\""},
      {{{"trailing.", "x"}}, "unsafe package path \"trailing.\""},
  };
  for (const Case& c : cases) {
    WriteZip(tmp_ / "hostile.zip", c.entries);
    std::string stage = Stage();
    EXPECT_EQ(ErrorText(Extract(env_, tmp_ / "hostile.zip", stage, "")), c.error);
    EXPECT_TRUE(Empty(stage)) << c.error << ": the whole archive is checked before anything is written";
  }
}

TEST_F(PackageTest, ExtractionNamesDirectoriesAndBoundsData) {
  // The back slash in the first name separates directories, and no entry exists for "a" itself, so
  // the extraction has to create that parent.
  WriteZip(tmp_ / "good.zip", {{"a\\b.txt", "ab"}, {"empty/", "", 040755}, {"c.txt", std::string(1000, 'c')}});
  std::string stage = Stage();
  ASSERT_FALSE(Extract(env_, tmp_ / "good.zip", stage, ""));
  EXPECT_EQ(testsupport::ReadFileText(stage + "/a/b.txt"), "ab");
  auto empty = env_.Stat(stage + "/empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsDir());

  // Uncompressed data over the bound stops the extraction (a ZIP bomb).
  EXPECT_EQ(ErrorText(Extract(env_, tmp_ / "good.zip", Stage(), "", {.max_extracted_bytes = 1001})),
            "package too large when extracted: c.txt");

  // A flipped byte of stored data fails the reader's CRC check.
  WriteZip(tmp_ / "crc.zip", {{"data.txt", "0123456789abcdef"}});
  std::string bytes = testsupport::ReadFileText(tmp_ / "crc.zip");
  // The text can be found in the archive because the entry is stored without compression.
  size_t at = bytes.find("0123456789abcdef");
  ASSERT_NE(at, std::string::npos);
  // Replaces a byte in place, so sizes and offsets stay valid and the checksum is the one thing
  // that disagrees.
  bytes[at] = 'X';
  testsupport::WriteFileText(tmp_ / "crc.zip", bytes);
  kit::Error crc = Extract(env_, tmp_ / "crc.zip", Stage(), "");
  EXPECT_EQ(ErrorText(crc), "read ZIP entry data.txt: CRC error");
}

TEST_F(PackageTest, ChecksumListRules) {
  PackageTree tree(tmp_, "rules");
  const std::string list = testsupport::ReadFileText(tree.dir() + "/SHA256SUMS");
  const std::string first = list.substr(0, list.find('\n') + 1);  // the line of PCRE-LICENSE.txt
  // Changes just the first 64 characters, the digest of the first line. Given the whole list, it
  // yields one upper-case digest among lower-case ones.
  auto upper = [](std::string s) {
    for (size_t i = 0; i < 64; ++i) s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    return s;
  };
  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  // A well-formed digest for the added lines, so that the name or the separator after it is what
  // gets refused.
  std::string digest = first.substr(0, 64);
  struct Case {
    std::string name, list, error;  // error empty: verifies
  };
  // A line is 64 hexadecimal digits, two spaces and a name, which is why substr(0, 66) keeps
  // everything before the name. The list already ends in a line end, so one more makes a blank
  // line. The list and its signature count as names already taken, in any case, hence "duplicate"
  // for lines that mention them once. The "wrong digest" row replaces the first line's digest and
  // keeps the rest.
  const std::vector<Case> cases = {
      {"upper-case digests", upper(list), ""},
      {"CR LF line ends", crlf(list), ""},
      {"no final line end", list.substr(0, list.size() - 1), ""},
      {"asterisk form", list + digest + " *PCRE-LICENSE.txt\n", "invalid SHA256SUMS entry"},
      {"blank line at the end", list + "\n", "invalid SHA256SUMS entry"},
      {"blank line first", "\n" + list, "invalid SHA256SUMS entry"},
      {"short line", list + "abc\n", "invalid SHA256SUMS entry"},
      {"not hexadecimal", "g" + list.substr(1), "invalid hexadecimal digit in SHA256SUMS entry"},
      {"names itself", list + digest + "  sha256sums\n", "duplicate checksum path"},
      {"names its signature", list + digest + "  SHA256SUMS.sig\n", "duplicate checksum path"},
      {"same path in another case", list + upper(first).substr(0, 66) + "pcre-license.TXT\n",
       "duplicate checksum path"},
      {"unsafe path", list + digest + "  ../x\n", "unsafe package path \"../x\""},
      {"wrong digest", std::string(64, '0') + first.substr(64) + list.substr(first.size()),
       "checksum mismatch: PCRE-LICENSE.txt"},
      {"line too long", list + std::string(70 * 1024, 'a') + "\n", "SHA256SUMS line too long"},
  };
  for (const Case& c : cases) {
    // Only the list changes between rows; the package files stay as they were built.
    testsupport::WriteFileText(tree.dir() + "/SHA256SUMS", c.list);
    kit::Result<Verified> v = Verify(env_, tree.dir(), "2.4.6", "");
    EXPECT_EQ(v ? "" : v.error().Message(), c.error) << c.name;
  }
  // Kept out of the table because just the file name in the message is checked, not its full
  // wording.
  testsupport::WriteFileText(tree.dir() + "/SHA256SUMS", list + digest + "  missing.txt\n");
  kit::Result<Verified> missing = Verify(env_, tree.dir(), "2.4.6", "");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("missing.txt"), std::string::npos) << missing.error().Message();
}

TEST_F(PackageTest, UnlistedFilesComeBeforeMissingRequiredOnes) {
  PackageTree tree(tmp_, "order");
  // A nested SHA256SUMS is an ordinary file that must be listed.
  tree.Put("sub/SHA256SUMS", "x");
  EXPECT_EQ(ErrorText(Verify(env_, tree.dir(), "2.4.6", "").error()), "unchecked package file: sub\\SHA256SUMS");
  tree.Sum();
  ASSERT_TRUE(Verify(env_, tree.dir(), "2.4.6", ""));

  ASSERT_FALSE(env_.RemoveFile(tree.dir() + "/PCRE-LICENSE.txt"));
  // Drops the removed file from the list too. List and tree agree again, which leaves the required
  // names as the one check that can fail.
  tree.Sum();
  EXPECT_EQ(ErrorText(Verify(env_, tree.dir(), "2.4.6", "").error()),
            "missing verified package file: PCRE-LICENSE.txt");
  // No Sum follows, so the tree now has both an unlisted file and a missing required one, and the
  // unlisted file must be reported.
  tree.Put("extra.txt", "unlisted");
  EXPECT_EQ(ErrorText(Verify(env_, tree.dir(), "2.4.6", "").error()), "unchecked package file: extra.txt");

  // Links and special files never pass.
  PackageTree linked(tmp_, "linked");
  // The link points at a regular file of the same package, and is still refused for being a link.
  ASSERT_TRUE(Shell("ln -s tessera.exe " + linked.dir() + "/alias.exe"));
  EXPECT_EQ(ErrorText(Verify(env_, linked.dir(), "2.4.6", "").error()),
            "linked package entry: " + linked.dir() + "/alias.exe");
  EXPECT_EQ(ErrorText(FileSum(env_, linked.dir()).error()), "not a regular package file: " + linked.dir());
}

TEST_F(PackageTest, ProgramsReportTheVersion) {
  PackageTree tree(tmp_, "versions");
  ASSERT_FALSE(VerifyVersions(tree.dir(), "2.4.6"));
  // The programs run in the order of kVersionPrograms, so the first one is named although the
  // others would fail as well.
  EXPECT_EQ(ErrorText(VerifyVersions(tree.dir(), "2.4.7")), "unexpected executable version: tessera.exe");

  struct Case {
    std::string script, error;  // error empty: passes
  };
  // These scripts stand in for the second program, so tessera.exe has to pass before they run. The
  // whole trimmed output must match, hence the refusal of extra words around the right version; a
  // nonzero exit status fails even with the right output, and text on standard error does not
  // count. In the last row the background sleep inherits the script's output, so ending the script
  // alone would leave that output open.
  const std::vector<Case> cases = {
      {"printf 'tessera-2.4.6\\r\\n'", ""},
      {"echo tesserad version tessera-2.4.6", "unexpected executable version: tesserad.exe"},
      {"echo tessera-2.4.6; exit 3", "unexpected executable version: tesserad.exe"},
      {"echo tessera-2.4.6 >&2", "unexpected executable version: tesserad.exe"},
      // A program that never ends is killed at the limit, its children too.
      {"sleep 600 & exec sleep 600", "unexpected executable version: tesserad.exe"},
  };
  for (const Case& c : cases) {
    tree.Put("tesserad.exe", "#!/bin/sh\n" + c.script + "\n");
    // The limit of 300 ms keeps the row that sleeps for 600 s short.
    EXPECT_EQ(ErrorText(VerifyVersions(tree.dir(), "2.4.6", std::chrono::milliseconds(300))), c.error) << c.script;
  }
  // The last row left a program that does not end. It is replaced by one that passes, so the run
  // reaches the third program, whose absence gives the same message as a wrong version.
  tree.Put("tesserad.exe", "#!/bin/sh\necho tessera-2.4.6\n");
  ASSERT_FALSE(env_.RemoveFile(tree.dir() + "/tessera_installer.exe"));
  EXPECT_EQ(ErrorText(VerifyVersions(tree.dir(), "2.4.6")), "unexpected executable version: tessera_installer.exe");
}

}  // namespace
}  // namespace installer
