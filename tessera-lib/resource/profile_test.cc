/*
 * Checks the heap report for its opening tag, and file replacement on a real temporary directory:
 * content, mode, links, leftovers and the error text.
 */
#include "resource/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/temp_dir.h"

namespace resource {
namespace {

namespace fs = std::filesystem;

// Truncates and writes in place, following links, which is just what ReplaceFile must not do.
void Write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProfileTest, HeapProfileIsTheLibraryReport) {
  kit::Result<std::string> text = HeapProfile();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("<malloc"), std::string::npos);
}

TEST(ProfileTest, ReplaceFilePutsTheWholeFileInPlace) {
  testsupport::TempDir tmp("replace-test");
  fs::path dir = tmp.path();
  const std::string path = (dir / "heap.pprof").string();
  ASSERT_FALSE(ReplaceFile(osenv::Default(), path, "first"));
  EXPECT_EQ(Read(path), "first");
  // Much longer than the first content, so a partial write or a remainder of the old text would
  // show.
  ASSERT_FALSE(ReplaceFile(osenv::Default(), path, std::string(100000, 'x')));
  EXPECT_EQ(Read(path), std::string(100000, 'x'));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // A link planted under the name is replaced, not followed.
  fs::remove(path);
  Write(dir / "target", "keep");
  fs::create_symlink(dir / "target", path);
  ASSERT_FALSE(ReplaceFile(osenv::Default(), path, "new"));
  // Writing through the link would have changed this file.
  EXPECT_EQ(Read(dir / "target"), "keep");
  EXPECT_FALSE(fs::is_symlink(path));
  // Nothing but the two files is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

  // The parent directory does not exist, and ReplaceFile is expected to fail rather than create
  // it.
  kit::Error err = ReplaceFile(osenv::Default(), (dir / "missing" / "heap.pprof").string(), "x");
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // system's own wording open.
  EXPECT_EQ(err.Message().rfind("create " + (dir / "missing" / "heap.pprof").string() + ": ", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace resource
