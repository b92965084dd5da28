/*
 * Checks the descriptor calls on real files in a temporary directory: exclusive creation, reads at
 * chosen offsets, and the text and error numbers of failures.
 */
#include "platform/osenv/descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/osenv/error.h"
#include "testsupport/temp_dir.h"

namespace osenv {
namespace {

TEST(DescriptorTest, OpensCreatesAndReadsAtOffsets) {
  testsupport::TempDir dir;
  const std::string path = dir / "out.log";
  kit::Result<int> fd = OpenDescriptor(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  ASSERT_EQ(::write(*fd, "hello world", 11), 11);
  char buf[16] = {};
  // Offset 6 is just past "hello ", so 5 of the 11 bytes remain and the 16-byte buffer is only
  // partly filled.
  kit::Result<size_t> got = ReadDescriptorAt(*fd, 6, buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), "world");
  // Offset 11 equals the file's size: the end of the file is a count of 0, not an error.
  got = ReadDescriptorAt(*fd, 11, buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 0u);
  // A second exclusive creation finds the file.
  kit::Result<int> again = OpenDescriptor(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(ErrnoOf(again.error()), EEXIST);
  ::close(*fd);
}

TEST(DescriptorTest, FailuresNameThePathAndKeepTheNumber) {
  testsupport::TempDir dir;
  kit::Result<int> fd = OpenDescriptor(dir / "missing", O_RDONLY | O_CLOEXEC);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().Message(), "open " + (dir / "missing") + ": No such file or directory");
  EXPECT_TRUE(IsNotExist(fd.error()));
  char c;
  // No open file has descriptor -1, so the kernel answers EBADF.
  kit::Result<size_t> got = ReadDescriptorAt(-1, 0, &c, 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(ErrnoOf(got.error()), EBADF);
}

}  // namespace
}  // namespace osenv
