/*
 * Checks, mostly on real files in a temporary directory, that identity follows the file and not
 * its name, that an open file reads and closes by its rules, and which errors failures give. IdOf
 * runs the whole way from Stat through NewStateIdentifier and NewState to the key; the other tests
 * compare information obtained by different routes. Tests that touch files make their own TempDir,
 * so they share no state. ASSERT stands where later lines need the value, EXPECT where the test
 * can go on.
 */
#include "common/file/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "common/file/identifier.h"
#include "platform/osenv/error.h"
#include "common/config.h"
#include "common/file/state.h"
#include "testsupport/temp_dir.h"

namespace file {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the next call looks at it. An existing file is emptied and keeps its inode.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Uses EXPECT because gtest's ASSERT macros cannot return from a function with a value. A failure
// gives "", so callers must make sure a key is not empty before comparing others with it.
std::string IdOf(const std::string& path) {
  kit::Result<std::shared_ptr<const FileInfo>> info = Stat(path, osenv::Default());
  EXPECT_TRUE(info) << info.error().Message();
  if (!info) return "";
  kit::Result<State> st =
      NewState(*info, path, "", **NewStateIdentifier(""), common::BuiltInDefaults().Checkpointer.CleanInactive);
  EXPECT_TRUE(st) << st.error().Message();
  return st ? st->Id : "";
}

TEST(FileIdentityTest, FollowsTheFileNotTheName) {
  testsupport::TempDir dir("file_test");
  const std::string a = dir / "a.log";
  Write(a, "one\n");
  const std::string id = IdOf(a);
  // Two failed lookups would both give "" and compare equal below.
  ASSERT_FALSE(id.empty());

  struct stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  // The key of the default identifier is the bare identity text, since the collection id is empty.
  EXPECT_EQ(id, StateOS::FromIndex(st.st_ino, st.st_dev).String());

  // A second name of the same file.
  fs::create_hard_link(a, dir / "hard.log");
  EXPECT_EQ(IdOf(dir / "hard.log"), id);

  // Rotation: the file moves away and keeps its identity; a new file takes
  // the old name and gets its own.
  fs::rename(a, dir / "a.log.1");
  EXPECT_EQ(IdOf(dir / "a.log.1"), id);
  Write(a, "two\n");
  // The first file still exists under "a.log.1" and "hard.log", so its inode cannot be reused for
  // the new one and the keys must differ.
  EXPECT_NE(IdOf(a), id);
}

TEST(FileIdentityTest, LstatOfALinkHasNoIdentity) {
  testsupport::TempDir dir("file_test");
  const std::string a = dir / "a.log";
  Write(a, "12345");
  fs::create_symlink(a, dir / "link.log");

  kit::Result<std::shared_ptr<const FileInfo>> link = Lstat(dir / "link.log", osenv::Default());
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_TRUE((*link)->IsSymlink());
  // Lstat describes the link itself, and a link's own inode must not become the key of a read
  // state.
  EXPECT_FALSE((*link)->HasIdentity());
  EXPECT_EQ((*link)->ModeString()[0], 'L');
  // NewState refuses information without identity, so no state can be made from the link.
  EXPECT_FALSE(NewState(*link, dir / "link.log", "", **NewStateIdentifier(""),
                        common::BuiltInDefaults().Checkpointer.CleanInactive)
                   .ok());

  // Through the link Stat sees the file.
  kit::Result<std::shared_ptr<const FileInfo>> through = Stat(dir / "link.log", osenv::Default());
  kit::Result<std::shared_ptr<const FileInfo>> plain = Lstat(a, osenv::Default());
  kit::Result<std::shared_ptr<const FileInfo>> stat = Stat(a, osenv::Default());
  // All three are checked at once because the comparisons below dereference each of them.
  ASSERT_TRUE(through && plain && stat);
  ASSERT_TRUE((*plain)->HasIdentity());
  EXPECT_EQ((*plain)->Identity(), (*stat)->Identity());
  // Stat through the link reaches the same inode as the direct path, so reading by either name
  // leads to one identity.
  EXPECT_EQ((*through)->Identity(), (*stat)->Identity());
  EXPECT_EQ((*plain)->Name(), "a.log");
  EXPECT_EQ((*plain)->Size(), 5);
  EXPECT_EQ((*plain)->Mode(), (*stat)->Mode());
  EXPECT_TRUE((*plain)->IsRegular());
  EXPECT_EQ((*plain)->ModTime(), (*stat)->ModTime());
}

// Information built from an entry of an open directory is what Lstat gives
// for its whole path: identity for a file, none for a link, and the same
// error for a name that is gone.
TEST(FileIdentityTest, LstatInfoThroughADirectoryAgreesWithLstat) {
  testsupport::TempDir dir("file_test");
  const std::string a = dir / "a.log";
  Write(a, "12345");
  fs::create_symlink(a, dir / "link.log");
  kit::Result<std::unique_ptr<osenv::Directory>> d = osenv::Default().OpenDir(dir.path());
  ASSERT_TRUE(d) << d.error().Message();

  // The two names take both branches: a regular file with identity and a link without.
  for (const std::string name : {"a.log", "link.log"}) {
    SCOPED_TRACE(name);
    kit::Result<std::shared_ptr<const FileInfo>> at = LstatInfo((*d)->Lstat(name), dir / name, name);
    kit::Result<std::shared_ptr<const FileInfo>> want = Lstat(dir / name, osenv::Default());
    ASSERT_TRUE(at);
    ASSERT_TRUE(want);
    EXPECT_EQ((*at)->Name(), (*want)->Name());
    // The text covers name, size, mode, time and identity, so one comparison catches a difference
    // in how either route fills them.
    EXPECT_EQ((*at)->String(), (*want)->String());
    EXPECT_EQ((*at)->IsSymlink(), (*want)->IsSymlink());
    // Must stop here on a mismatch: Identity() dereferences an optional, which is only allowed
    // when both sides have one.
    ASSERT_EQ((*at)->HasIdentity(), (*want)->HasIdentity());
    if ((*at)->HasIdentity()) {
      EXPECT_EQ((*at)->Identity(), (*want)->Identity());
    }
    const SysInfo& x = (*at)->Sys();
    const SysInfo& y = (*want)->Sys();
    // Ties all nine fields of SysInfo; a field added there needs adding on both sides here, or a
    // difference in it goes unnoticed.
    EXPECT_EQ(std::tie(x.dev, x.ino, x.nlink, x.mode, x.uid, x.gid, x.size, x.mtime_sec, x.mtime_nsec),
              std::tie(y.dev, y.ino, y.nlink, y.mode, y.uid, y.gid, y.size, y.mtime_sec, y.mtime_nsec));
    EXPECT_EQ(ModTimeOf(x), (*want)->ModTime());
  }

  // The directory is asked by bare name, while the whole path is passed along so that the error
  // can read the same as Lstat's.
  kit::Result<std::shared_ptr<const FileInfo>> gone = LstatInfo((*d)->Lstat("none.log"), dir / "none.log", "none.log");
  kit::Result<std::shared_ptr<const FileInfo>> want = Lstat(dir / "none.log", osenv::Default());
  ASSERT_FALSE(gone);
  ASSERT_FALSE(want);
  EXPECT_EQ(gone.error().Message(), want.error().Message());
  EXPECT_TRUE(osenv::IsNotExist(gone.error()));
}

TEST(FileIdentityTest, StatAndLstatFailures) {
  testsupport::TempDir dir("file_test");
  kit::Result<std::shared_ptr<const FileInfo>> missing = Stat(dir / "none.log", osenv::Default());
  ASSERT_FALSE(missing);
  // rfind from position 0 finds the text only at the very start, so this tests the prefix and
  // leaves the system's wording after it open.
  EXPECT_EQ(missing.error().Message().rfind("identity " + (dir / "none.log") + ": ", 0), 0u)
      << missing.error().Message();
  EXPECT_TRUE(osenv::IsNotExist(missing.error()));

  // An embedded NUL is refused as it is, not as a path error.
  kit::Result<std::shared_ptr<const FileInfo>> nul = Stat(std::string("a\0b", 3), osenv::Default());
  ASSERT_FALSE(nul);
  // The errno can be read from the error although no PathError wraps it.
  EXPECT_EQ(osenv::ErrnoOf(nul.error()), EINVAL);
  EXPECT_EQ(kit::As<osenv::PathError>(nul.error()), nullptr);

  kit::Result<std::shared_ptr<const FileInfo>> lmissing = Lstat(dir / "none.log", osenv::Default());
  ASSERT_FALSE(lmissing);
  ASSERT_NE(kit::As<osenv::PathError>(lmissing.error()), nullptr);
  EXPECT_EQ(kit::As<osenv::PathError>(lmissing.error())->op(), "lstat");
}

TEST(ReadOpenTest, OpenReadAndCompare) {
  testsupport::TempDir dir("file_test");
  const std::string a = dir / "a.log";
  Write(a, "hello world");
  kit::Result<File> f = ReadOpen(a, osenv::Default());
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Name(), a);

  char buf[16] = {};
  // Takes 5 of the 11 bytes and moves the position to 5, which the Seek below relies on.
  kit::Result<size_t> n = f->Read(buf, 5);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello");
  // Asks for 16 bytes at offset 6, where only 5 remain: a short count is a success, not an error.
  n = f->ReadAt(buf, sizeof buf, 6);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "world");
  kit::Result<int64_t> pos = f->Seek(0, SEEK_CUR);
  ASSERT_TRUE(pos);
  // Still 5: ReadAt did not move the position. Seeking by 0 from SEEK_CUR only reports it.
  EXPECT_EQ(*pos, 5);

  kit::Result<std::shared_ptr<const FileInfo>> info = Stat(a, osenv::Default());
  ASSERT_TRUE(info);
  kit::Result<bool> same = SameHandle(**info, nullptr, *f);
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  kit::Result<std::shared_ptr<const FileInfo>> from_handle = InfoFromHandle(*f);
  ASSERT_TRUE(from_handle);
  EXPECT_EQ((*from_handle)->Identity(), (*info)->Identity());
  // The File keeps the full path as its name, but information made from it carries the base name.
  EXPECT_EQ((*from_handle)->Name(), "a.log");

  // Other programs may rename the file while it is open; a new file under
  // the name is another file.
  fs::rename(a, dir / "a.log.1");
  Write(a, "new");
  kit::Result<std::shared_ptr<const FileInfo>> fresh = Stat(a, osenv::Default());
  ASSERT_TRUE(fresh);
  // The descriptor still refers to the renamed file, while `fresh` describes the one now at the
  // old path.
  same = SameHandle(**fresh, info->get(), *f);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);

  // Plain information cannot be compared by identity.
  fs::create_symlink(a, dir / "link");
  kit::Result<std::shared_ptr<const FileInfo>> link = Lstat(dir / "link", osenv::Default());
  ASSERT_TRUE(link);
  // An error and not "false": without an identity the question has no answer.
  EXPECT_FALSE(SameHandle(**link, nullptr, *f).ok());

  EXPECT_TRUE(f->Close().ok());
  // Close leaves the File invalid, so both calls below fail with an error instead of asking a
  // stale descriptor.
  EXPECT_FALSE(f->valid());
  EXPECT_FALSE(InfoFromHandle(*f).ok());
  EXPECT_FALSE(SameHandle(**info, nullptr, *f).ok());
}

TEST(ReadOpenTest, Failures) {
  testsupport::TempDir dir("file_test");
  // An empty path fails at once as "not found".
  kit::Result<File> empty = ReadOpen("", osenv::Default());
  ASSERT_FALSE(empty);
  EXPECT_EQ(osenv::ErrnoOf(empty.error()), ENOENT);
  ASSERT_NE(kit::As<osenv::PathError>(empty.error()), nullptr);
  EXPECT_EQ(kit::As<osenv::PathError>(empty.error())->op(), "open");
  EXPECT_EQ(kit::As<osenv::PathError>(empty.error())->path(), "");

  kit::Result<File> missing = ReadOpen(dir / "none.log", osenv::Default());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("open " + (dir / "none.log") + ": ", 0), 0u);
  EXPECT_TRUE(osenv::IsNotExist(missing.error()));

  fs::create_directory(dir / "sub");
  kit::Result<File> directory = ReadOpen(dir / "sub", osenv::Default());
  ASSERT_FALSE(directory);
  // The open itself succeeds for a directory; the error comes from the type check after it.
  EXPECT_EQ(osenv::ErrnoOf(directory.error()), EISDIR);

  // The length 3 keeps the NUL and the "b" in the string; built from the literal alone it would be
  // just "a".
  EXPECT_EQ(osenv::ErrnoOf(ReadOpen(std::string("a\0b", 3), osenv::Default()).error()), EINVAL);
}

TEST(ReadOpenTest, AFifoWithoutWriterDoesNotBlock) {
  testsupport::TempDir dir("file_test");
  const std::string p = dir / "pipe";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  kit::Result<File> f = ReadOpen(p, osenv::Default());
  // Reaching this line is the main point: a blocking open of the pipe would wait for a writer and
  // hang the test.
  ASSERT_TRUE(f) << f.error().Message();
  char c;
  kit::Result<size_t> n = f->Read(&c, 1);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 0u);  // no writer: end of file
}

TEST(IsRemovedTest, RemovedButOpen) {
  testsupport::TempDir dir("file_test");
  const std::string a = dir / "a.log";
  Write(a, "x");
  kit::Result<File> f = ReadOpen(a, osenv::Default());
  ASSERT_TRUE(f);
  // The file has one name, so its link count is 1; it falls to 0 only when the last name is
  // removed.
  EXPECT_FALSE(IsRemoved(*f));
  fs::rename(a, dir / "b.log");
  EXPECT_FALSE(IsRemoved(*f));  // renamed is not removed
  fs::remove(dir / "b.log");
  // The open descriptor keeps the inode alive with a link count of 0, which is what IsRemoved
  // looks for.
  EXPECT_TRUE(IsRemoved(*f));
  // Still readable until closed.
  char c;
  kit::Result<size_t> n = f->ReadAt(&c, 1, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);

  // A File without a descriptor answers false, as there is nothing to ask.
  EXPECT_FALSE(IsRemoved(File()));
  // The descriptor goes to `moved`, so `f` turns invalid and answers false although the file is
  // gone; only the new owner sees the removal.
  File moved = std::move(*f);
  EXPECT_FALSE(IsRemoved(*f));
  EXPECT_TRUE(IsRemoved(moved));
}

TEST(ErrUnsupportedWindowsFileSystemTest, FoundInTheChain) {
  kit::Error err = osenv::NewPathError("identity", "E:\\a.log",
                                       kit::Errorf("{} \"FAT32\"; require NTFS", ErrUnsupportedWindowsFileSystem));
  // The sentinel sits two levels down, inside the formatted error that the path error wraps, and
  // must still be found so that callers need not compare texts.
  EXPECT_TRUE(kit::Is(err, ErrUnsupportedWindowsFileSystem));
  EXPECT_EQ(err.Message(), "identity E:\\a.log: unsupported Windows file system \"FAT32\"; require NTFS");
}

}  // namespace
}  // namespace file
