/*
 * Checks the Env interface by what callers can observe. One parameterized suite runs the same
 * steps against the real file system, a plain wrapper over it and the test double, so that code
 * tested on the double can expect the same results from the system. SetUp picks the environment
 * and a directory of its own for each test, the bodies build their paths below dir_, and Put and
 * Get do the plain writes and reads. Separate tests cover error values, layering, and matters of
 * the real system such as FIFOs, access times, symlinks and the file mode mask.
 */
#include "platform/osenv/env.h"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>

#include "platform/osenv/error.h"
#include "testsupport/fault_env.h"
#include "testsupport/matchers.h"

namespace osenv {
namespace {

using kit::ErrorKind;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testsupport::ErrorText;
using testsupport::HasKind;
using testsupport::IsOk;

// Builds a PathError over a system error and reads it back as text, kind, number and type. ENOENT
// sits one level below the outer error, so ErrnoOf has to follow the causes to find it.
TEST(ErrorTest, PathErrorPrintsOperationPathAndCause) {
  kit::Error err = NewPathError("open", "/no/such", Errno(ENOENT));
  EXPECT_EQ(err.Message(), "open /no/such: No such file or directory");
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(ErrnoOf(err), ENOENT);
  ASSERT_NE(kit::As<PathError>(err), nullptr);
  EXPECT_EQ(kit::As<PathError>(err)->op(), "open");
  EXPECT_FALSE(IsNotExist(Errno(EACCES)));
  // An error with no system number anywhere in its chain yields 0, which KindOfErrno maps to
  // kNone.
  EXPECT_EQ(ErrnoOf(kit::Error::New("plain")), 0);
  // The kind survives further wrapping.
  EXPECT_THAT(kit::Errorf("load state fail: {}", err), HasKind(ErrorKind::kNotFound));
}

TEST(ErrorTest, KindsOfErrorNumbers) {
  struct {
    int code;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, ErrorKind::kNotFound},
      {EACCES, ErrorKind::kPermission},
      {EPERM, ErrorKind::kPermission},
      {EROFS, ErrorKind::kPermission},
      {ENOSPC, ErrorKind::kNoSpace},
      {EDQUOT, ErrorKind::kNoSpace},
      {EEXIST, ErrorKind::kExists},
      {EISDIR, ErrorKind::kIsDirectory},
      {ENOTDIR, ErrorKind::kNotDirectory},
      {ENOTEMPTY, ErrorKind::kNotEmpty},
      {EWOULDBLOCK, ErrorKind::kBusy},
      {EINVAL, ErrorKind::kInvalid},
      {EIO, ErrorKind::kIO},
      {EMFILE, ErrorKind::kOther},
      {0, ErrorKind::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindOfErrno(c.code), c.kind) << c.code;
    // Zero stands for no error, so it is checked as a number only and no error value is built from
    // it.
    if (c.code != 0) {
      EXPECT_EQ(Errno(c.code).Kind(), static_cast<int>(c.kind)) << c.code;
    }
  }
}

// One contract, checked against the real file system and the test double.
struct EnvCase {
  // Becomes the last part of the test's name, as in
  // Envs/EnvContractTest.WriteModesReadAndStat/posix. It must therefore be unique among the cases
  // and hold only letters, digits and underscores.
  std::string name;
  // A function rather than a reference: the environment is made when SetUp asks for it, not when
  // the tests are registered, and the fault case can hand out a new one at each call.
  std::function<Env&()> env;
  bool real = false;  // on the real file system, in a scratch directory
};

class EnvContractTest : public ::testing::TestWithParam<EnvCase> {
 protected:
  // Calls env() exactly once per test. A second call in the fault case would delete the
  // environment that env_ points to.
  void SetUp() override {
    env_ = &GetParam().env();
    if (GetParam().real) {
      // mkdtemp writes the name it chose over the six X characters, so this has to be a writable
      // array and not a pointer to a literal.
      char tmpl[] = "/tmp/osenv_test_XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
    } else {
      dir_ = "/t";
      // Succeeds in every test because the fault case starts from a new environment each time. In
      // a reused one "/t" would exist already and CreateDir would fail with kExists.
      ASSERT_THAT(env_->CreateDir(dir_, 0755), IsOk());
    }
  }
  void TearDown() override {
    if (GetParam().real) std::filesystem::remove_all(dir_);
  }

  // Replaces whatever the file held. A failed ASSERT returns from this helper only, so the calling
  // test is marked as failed but runs on.
  void Put(const std::string& path, std::string_view text) {
    auto f = env_->NewWritableFile(path, WriteMode::kTruncate, 0644);
    ASSERT_THAT(f, IsOk());
    ASSERT_THAT((*f)->Append(text), IsOk());
    ASSERT_THAT((*f)->Close(), IsOk());
  }
  // Uses EXPECT because a fatal assertion needs a function returning void. After a failed read the
  // caller gets an empty string, and the failure is already recorded.
  std::string Get(const std::string& path) {
    auto text = ReadFileToString(*env_, path);
    EXPECT_THAT(text, IsOk());
    return text.value_or("");
  }

  // Borrowed from the case's env function; the fixture does not delete it.
  Env* env_ = nullptr;
  std::string dir_;
};

TEST_P(EnvContractTest, WriteModesReadAndStat) {
  const std::string p = dir_ + "/a";
  Put(p, "hello");
  {
    auto f = env_->NewWritableFile(p, WriteMode::kAppend, 0644);
    ASSERT_THAT(f, IsOk());
    size_t n = 0;
    ASSERT_THAT((*f)->Append(" world", &n), IsOk());
    // Counts the bytes of this call, not of the file: " world" is 6 with its space, while the file
    // now holds 11.
    EXPECT_EQ(n, 6u);
    ASSERT_THAT((*f)->Sync(), IsOk());
    ASSERT_THAT((*f)->Close(), IsOk());
    EXPECT_THAT((*f)->Close(), IsOk());  // closing twice is harmless
  }
  EXPECT_EQ(Get(p), "hello world");
  EXPECT_THAT(env_->NewWritableFile(p, WriteMode::kCreateNew, 0644), HasKind(ErrorKind::kExists));
  // One byte over eleven: if kTruncate left the old tail in place, the read below would give
  // "xello world".
  Put(p, "x");
  EXPECT_EQ(Get(p), "x");

  auto info = env_->Stat(p);
  ASSERT_THAT(info, IsOk());
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->size, 1u);
  auto r = env_->NewReadableFile(p);
  ASSERT_THAT(r, IsOk());
  char buf[4];
  // Asks for 4 bytes of a 1-byte file. Reaching the end gives a short count, not an error.
  auto n = (*r)->ReadAt(0, buf, sizeof buf);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, 1u);
  auto same = (*r)->Stat();
  ASSERT_THAT(same, IsOk());
  // The same inode number shows that the open file and the path describe one and the same file.
  EXPECT_EQ(same->ino, info->ino);
}

TEST_P(EnvContractTest, ErrorsCarryKindsAndPaths) {
  const std::string missing = dir_ + "/missing";
  EXPECT_THAT(env_->NewReadableFile(missing), HasKind(ErrorKind::kNotFound));
  EXPECT_THAT(env_->NewReadableFile(missing), ErrorText("open " + missing + ": No such file or directory"));
  EXPECT_THAT(env_->Stat(missing), HasKind(ErrorKind::kNotFound));
  EXPECT_THAT(env_->RemoveFile(missing), HasKind(ErrorKind::kNotFound));
  EXPECT_THAT(env_->Rename(missing, dir_ + "/b"), HasKind(ErrorKind::kNotFound));
  EXPECT_THAT(env_->ListDir(missing), HasKind(ErrorKind::kNotFound));
  // Creating a file does not create its parent, so a missing directory is reported as kNotFound
  // even in a mode that creates files.
  EXPECT_THAT(env_->NewWritableFile(missing + "/x", WriteMode::kTruncate, 0644), HasKind(ErrorKind::kNotFound));
  // On Linux a plain read-only open of a directory succeeds and only the read fails with EISDIR.
  // The contract is stricter: the open itself must report it.
  EXPECT_THAT(env_->NewReadableFile(dir_), HasKind(ErrorKind::kIsDirectory));
  EXPECT_THAT(env_->CreateDir(dir_, 0755), HasKind(ErrorKind::kExists));
  Put(dir_ + "/file", "x");
  EXPECT_THAT(ReadFileToString(*env_, dir_), HasKind(ErrorKind::kIsDirectory));
  // A name that exists is fine for CreateDirs only if it is a directory; a regular file in its
  // place is an error.
  EXPECT_THAT(CreateDirs(*env_, dir_ + "/file", 0755), HasKind(ErrorKind::kNotDirectory));
  ASSERT_THAT(env_->CreateDir(dir_ + "/d", 0755), IsOk());
  Put(dir_ + "/d/x", "x");
  EXPECT_THAT(env_->RemoveDir(dir_ + "/d"), HasKind(ErrorKind::kNotEmpty));
}

TEST_P(EnvContractTest, DirectoriesRenameRemoveAndList) {
  ASSERT_THAT(CreateDirs(*env_, dir_ + "/x/y/z", 0755), IsOk());
  ASSERT_THAT(CreateDirs(*env_, dir_ + "/x/y/z/", 0755), IsOk());  // exists: fine
  Put(dir_ + "/x/a", "1");
  Put(dir_ + "/x/b", "2");
  // The target exists with "2" in it. Rename replaces it, so b then reads "1" and a is gone from
  // the listing.
  ASSERT_THAT(env_->Rename(dir_ + "/x/a", dir_ + "/x/b"), IsOk());
  EXPECT_EQ(Get(dir_ + "/x/b"), "1");
  auto list = env_->ListDir(dir_ + "/x");
  ASSERT_THAT(list, IsOk());
  std::vector<std::pair<std::string, FileType>> got;
  for (const auto& e : *list) got.emplace_back(e.name, e.type);
  // Only direct children are listed, so z below y is absent. The order of entries is not part of
  // the contract.
  EXPECT_THAT(got, UnorderedElementsAre(std::pair{std::string("b"), FileType::kRegular},
                                        std::pair{std::string("y"), FileType::kDirectory}));
  ASSERT_THAT(env_->SyncDir(dir_ + "/x"), IsOk());
  ASSERT_THAT(env_->RemoveFile(dir_ + "/x/b"), IsOk());
  ASSERT_THAT(env_->RemoveDir(dir_ + "/x/y/z"), IsOk());
  EXPECT_THAT(env_->Stat(dir_ + "/x/y/z"), HasKind(ErrorKind::kNotFound));
}

// An open directory gives every entry once (a type hint, when there is one,
// is the entry's own type), examines its entries relative to itself as
// Lstat of their paths does, and fails as ListDir and Lstat do.
TEST_P(EnvContractTest, OpenDirEntriesHintsAndLstat) {
  ASSERT_THAT(CreateDirs(*env_, dir_ + "/x/sub", 0755), IsOk());
  Put(dir_ + "/x/a", "12345");
  Put(dir_ + "/x/b", "");
  auto d = env_->OpenDir(dir_ + "/x");
  ASSERT_THAT(d, IsOk());
  std::vector<std::string> names;
  DirectoryEntry e;
  for (;;) {
    auto more = (*d)->Next(&e);
    ASSERT_THAT(more, IsOk());
    // Next has three outcomes: an error, true with e filled in, or false at the end.
    if (!*more) break;
    // Copied because e is filled again by the next call of Next.
    const std::string name(e.name);
    names.push_back(name);
    auto at = (*d)->Lstat(name);
    auto by_path = env_->Lstat(dir_ + "/x/" + name);
    ASSERT_THAT(at, IsOk()) << name;
    ASSERT_THAT(by_path, IsOk()) << name;
    EXPECT_EQ(at->type, by_path->type) << name;
    EXPECT_EQ(std::tie(at->ino, at->size, at->mtime), std::tie(by_path->ino, by_path->size, by_path->mtime)) << name;
    // The hint is optional, as a file system need not report types while listing. A missing hint
    // passes, a wrong one does not.
    if (e.type) {
      EXPECT_EQ(*e.type, at->type) << name;
    }
  }
  EXPECT_THAT(names, UnorderedElementsAre("a", "b", "sub"));
  auto more = (*d)->Next(&e);  // stays at the end
  ASSERT_THAT(more, IsOk());
  EXPECT_FALSE(*more);

  // Lstat is given the bare name, yet its error names the full path, so that it reads like the one
  // from Env::Lstat.
  EXPECT_THAT((*d)->Lstat("none"), ErrorText("lstat " + dir_ + "/x/none: No such file or directory"));
  EXPECT_EQ((*d)->Lstat("none").error().Message(), env_->Lstat(dir_ + "/x/none").error().Message());
  const std::string missing = dir_ + "/missing";
  EXPECT_THAT(env_->OpenDir(missing), ErrorText("open " + missing + ": No such file or directory"));
  EXPECT_THAT(env_->OpenDir(dir_ + "/x/a"), HasKind(ErrorKind::kNotDirectory));
}

TEST_P(EnvContractTest, LocksExcludeUntilReleased) {
  const std::string p = dir_ + "/lock";
  auto first = env_->LockFile(p);
  ASSERT_THAT(first, IsOk());
  // The second attempt comes from the same process and must still be refused. Classic POSIX record
  // locks would not do, since they belong to the process and would be granted again.
  EXPECT_THAT(env_->LockFile(p), HasKind(ErrorKind::kBusy));
  // Destroying the lock object is what releases the lock; there is no separate call for it.
  first->reset();
  EXPECT_THAT(env_->LockFile(p), IsOk());
}

INSTANTIATE_TEST_SUITE_P(Envs, EnvContractTest,
                         ::testing::Values(EnvCase{"posix", []() -> Env& { return Default(); }, true},
                                           EnvCase{"wrapper",
                                                   []() -> Env& {
                                                     // Static, because the returned reference has to
                                                     // outlive this call.
                                                     static EnvWrapper env(Default());
                                                     return env;
                                                   },
                                                   true},
                                           EnvCase{"fault",
                                                   []() -> Env& {
                                                     static testsupport::FaultEnv* env = nullptr;
                                                     // Ends the environment of the test before, which
                                                     // makes references from earlier calls invalid. On
                                                     // the first call the pointer is null and the delete
                                                     // does nothing.
                                                     delete env;
                                                     env = new testsupport::FaultEnv;
                                                     return *env;
                                                   }}),
                         [](const auto& info) { return info.param.name; });

// A layer over another Env changes the calls it overrides and forwards
// every other one, so it stacks on whatever it wraps.
TEST(EnvWrapperTest, ForwardsWhatItDoesNotOverride) {
  class ReadOnly final : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    kit::Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path, WriteMode, uint32_t) override {
      // Answers without reaching the wrapped environment. EROFS supplies both the text checked
      // below and the kind kPermission.
      return PathErrno("open", path, EROFS);
    }
  };
  testsupport::FaultEnv base;
  base.PutDurable("/f", "text");
  ReadOnly env(base);
  EXPECT_EQ(&env.target(), &base);
  EXPECT_THAT(env.NewWritableFile("/g", WriteMode::kTruncate, 0644), ErrorText("open /g: Read-only file system"));
  EXPECT_THAT(ReadFileToString(env, "/f"), IsOk());
  ASSERT_THAT(env.CreateDir("/d", 0755), IsOk());
  // Asks the base directly, which proves that the directory was made there and not in the layer.
  EXPECT_THAT(base.Stat("/d"), IsOk());
  ASSERT_THAT(env.Rename("/f", "/d/f"), IsOk());
  EXPECT_EQ(ReadFileToString(base, "/d/f").value_or(""), "text");
  auto dir = env.OpenDir("/d");
  ASSERT_THAT(dir, IsOk());
  DirectoryEntry e;
  EXPECT_THAT((*dir)->Next(&e), IsOk());
  EXPECT_EQ(e.name, "f");
  auto lock = env.LockFile("/d/lock");
  ASSERT_THAT(lock, IsOk());
  // The lock was taken through the layer but is held in the base, so both see the same exclusion.
  // It lasts as long as the variable lock.
  EXPECT_THAT(base.LockFile("/d/lock"), HasKind(ErrorKind::kBusy));
  EXPECT_EQ(env.Getenv("PATH"), std::nullopt);  // the fault env has none
}

// The real environment's variables are the process's.
TEST(PosixEnvTest, GetenvReadsTheProcessEnvironment) {
  const char* path = ::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(Default().Getenv("PATH"), std::string(path));
  // An unset variable gives no value, which callers can tell from one set to an empty string.
  EXPECT_EQ(Default().Getenv("TESSERA_SURELY_UNSET_VARIABLE"), std::nullopt);
}

TEST(PosixEnvTest, FifoIsNotBlockingAndIsNoRegularFile) {
  char tmpl[] = "/tmp/osenv_fifo_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits until a writer comes. None ever does here, so a
  // blocking open would hang the test.
  auto f = Default().NewReadableFile(fifo);
  ASSERT_THAT(f, IsOk());
  auto info = (*f)->Stat();
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->type, FileType::kFifo);
  EXPECT_THAT(ReadFileToString(Default(), fifo), ErrorText(fifo + " is not a regular file"));
  std::filesystem::remove_all(dir);
}

// A file the process owns is read without a new access time: a file
// written and read again every second would otherwise have its inode
// written back with every read.
TEST(PosixEnvTest, ReadsOfAnOwnFileKeepItsAccessTime) {
  char tmpl[] = "/tmp/osenv_atime_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, path = dir + "/f";
  {
    auto w = Default().NewWritableFile(path, WriteMode::kTruncate, 0644);
    ASSERT_THAT(w, IsOk());
    ASSERT_THAT((*w)->Append("line\n"), IsOk());
    ASSERT_THAT((*w)->Close(), IsOk());
  }
  // An access time before the last write: the next read would renew it
  // (also where the file system renews access times only when they lag).
  const timespec times[2] = {{::time(nullptr) - 3600, 0}, {0, UTIME_OMIT}};
  // UTIME_OMIT keeps the modification time of the write just made, so the access time ends up an
  // hour older than it.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto f = Default().NewReadableFile(path);
  ASSERT_THAT(f, IsOk());
  char buf[8];
  // The read has to deliver data, here the 5 bytes of "line\n", or an unchanged access time would
  // prove nothing.
  auto n = (*f)->ReadAt(0, buf, sizeof buf);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, 5u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
  std::filesystem::remove_all(dir);
}

// What the file system's entries tell about links and special files, and
// names the system could not be asked about.
TEST(PosixEnvTest, OpenDirTypesLinksAndBadNames) {
  char tmpl[] = "/tmp/osenv_dir_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir + "/sub");
  std::filesystem::create_symlink(dir + "/sub", dir + "/link");
  auto d = Default().OpenDir(dir + "/");
  ASSERT_THAT(d, IsOk());
  const std::map<std::string, FileType> want = {
      {"fifo", FileType::kFifo}, {"sub", FileType::kDirectory}, {"link", FileType::kSymlink}};
  std::map<std::string, FileType> got;
  DirectoryEntry e;
  // Stops at the end and also on an error; entries lost to an error then show up as a difference
  // between got and want.
  for (auto more = (*d)->Next(&e); more.ok() && *more; more = (*d)->Next(&e)) {
    auto info = (*d)->Lstat(e.name);  // the link itself, not followed
    ASSERT_THAT(info, IsOk());
    got[std::string(e.name)] = info->type;
    if (e.type) {
      EXPECT_EQ(*e.type, info->type) << e.name;
    }
  }
  EXPECT_EQ(got, want);
  // ListDir reads the same entries.
  auto list = Default().ListDir(dir);
  ASSERT_THAT(list, IsOk());
  std::map<std::string, FileType> listed;
  for (const DirEntry& entry : *list) listed[entry.name] = entry.type;
  EXPECT_EQ(listed, want);

  // A system call takes the name as a C string and would stop at the NUL, answering for "a"
  // instead. Such a name must be refused.
  EXPECT_THAT((*d)->Lstat(std::string_view("a\0b", 3)), HasKind(ErrorKind::kInvalid));
  // Linux limits a name to 255 bytes, so this one fails with ENAMETOOLONG, which is kInvalid. The
  // directory was opened with a trailing slash, yet the message has a single separator.
  EXPECT_THAT((*d)->Lstat(std::string(5000, 'n')), ErrorText(StartsWith("lstat " + dir + "/nnn")));
  EXPECT_THAT(Default().OpenDir(std::string("a\0b", 3)), HasKind(ErrorKind::kInvalid));
  std::filesystem::remove_all(dir);
}

// Entry paths as Directory failures name them.
TEST(EntryPathTest, JoinsWithOneSeparator) {
  EXPECT_EQ(EntryPath("/a", "x"), "/a/x");
  EXPECT_EQ(EntryPath("/a/", "x"), "/a/x");
  EXPECT_EQ(EntryPath("/", "x"), "/x");
  // The current directory, written "." or left empty, adds no prefix, so the entry stays a plain
  // relative name.
  EXPECT_EQ(EntryPath(".", "x"), "x");
  EXPECT_EQ(EntryPath("", "x"), "x");
  EXPECT_EQ(EntryPath("a/b", "x"), "a/b/x");
}

TEST(PosixEnvTest, NewFilesTakeTheModeBeforeTheMask) {
  char tmpl[] = "/tmp/osenv_mode_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The mask belongs to the whole process. It is set to a known value for one call and restored
  // before any assertion can leave the test.
  mode_t old = ::umask(022);
  auto f = Default().NewWritableFile(dir + "/f", WriteMode::kCreateNew, 0666);
  ::umask(old);
  ASSERT_THAT(f, IsOk());
  auto info = Default().Stat(dir + "/f");
  ASSERT_THAT(info, IsOk());
  // 0666 without the bits of 022 is 0644. The mode holds permission bits only, with no file type
  // mixed in.
  EXPECT_EQ(info->mode, 0644u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace osenv
