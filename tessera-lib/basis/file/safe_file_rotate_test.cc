#include "basis/file/safe_file_rotate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace basisfile {
namespace {

namespace fs = std::filesystem;

class SafeFileRotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/safe_rotate_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

TEST_F(SafeFileRotateTest, ReplacesTheTarget) {
  std::string target = dir_ + "/meta.json", temp = dir_ + "/meta.json.tmp";
  Write(target, "old");
  Write(temp, "new");
  ASSERT_TRUE(SafeFileRotate(target, temp).ok());
  EXPECT_EQ(Read(target), "new");
  EXPECT_FALSE(fs::exists(temp));
  // Also when there is no target yet.
  Write(temp, "newer");
  fs::remove(target);
  ASSERT_TRUE(SafeFileRotate(target, temp).ok());
  EXPECT_EQ(Read(target), "newer");
}

TEST_F(SafeFileRotateTest, MissingTemporaryIsALinkError) {
  std::string target = dir_ + "/meta.json", temp = dir_ + "/absent.tmp";
  Write(target, "old");
  kit::Error err = SafeFileRotate(target, temp);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "rename " + temp + " " + target + ": No such file or directory");
  const LinkError* link = kit::As<LinkError>(err);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->op, "rename");
  EXPECT_EQ(link->old_path, temp);
  EXPECT_EQ(link->new_path, target);
  EXPECT_EQ(link->err_no, ENOENT);
  EXPECT_EQ(Read(target), "old");
}

}  // namespace
}  // namespace basisfile
