/*
 * Checks a scratch directory from creation to removal, using an inner scope to trigger the
 * destructors.
 */
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, FreshResolvedAndRemovedWithItsContent) {
  std::string kept;
  {
    TempDir a("td"), b("td");
    // Copied out because a is gone when the path is checked again.
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_EQ(fs::canonical(a.path()).string(), a.path());
    EXPECT_EQ(fs::path(a.path()).filename().string().rfind("td-", 0), 0u);
    EXPECT_EQ(a / "x", a.path() + "/x");
    fs::create_directories(a / "sub/deeper");
    // The temporary stream closes at the end of this statement, leaving a non-empty nested tree
    // for removal.
    std::ofstream(a / "sub/deeper/f") << "data";
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace testsupport
