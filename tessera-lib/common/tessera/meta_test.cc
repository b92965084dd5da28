/*
 * Checks the exact text of the encoded record, what decoding accepts and leaves alone, and how the
 * file is read and replaced. The fixture tests work on real files in a temporary directory, while
 * the last test uses an in-memory style of environment that can fail a chosen step and simulate a
 * crash. Messages are compared as text, so rewording an error in the code means changing it here.
 */
#include "common/tessera/meta.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/osenv/env.h"
#include "testsupport/fault_env.h"
#include "testsupport/matchers.h"
#include "testsupport/temp_dir.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

class MetaFileTest : public ::testing::Test {
 protected:
  // Only the path is prepared. No file exists yet, so each test decides what is found there.
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = (dir_ / "meta.json").string();
  }
  // Reads in binary mode so that the comparison sees the exact bytes, final newline included.
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Put(const std::string& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }

  testsupport::TempDir tmp_{"meta-test"};
  fs::path dir_;
  std::string path_;
};

TEST(EncodeMeta, CompactObjectKeysInOrderThenNewline) {
  Meta m{"8c1f0e52-5b8e-4a4f-9f6e-2a7c3b1d0e9f", "2.4.6"};
  EXPECT_EQ(*EncodeMeta(m), "{\"uuid\":\"8c1f0e52-5b8e-4a4f-9f6e-2a7c3b1d0e9f\",\"version\":\"2.4.6\"}\n");
  // Quote, backslash and line break are escaped, and the empty version is still written as a key.
  EXPECT_EQ(*EncodeMeta(Meta{"a\"b\\c\n", ""}), "{\"uuid\":\"a\\\"b\\\\c\\n\",\"version\":\"\"}\n");
}

// The file goes through the same configuration as every other agent record:
// HTML-sensitive characters escaped, invalid UTF-8 replaced, and it reads
// back to what was written.
TEST(EncodeMeta, CompatibleEscapingAndRoundTrip) {
  Meta m{"<a&b>\u2028", "bad\xff"};
  kit::Result<std::string> text = EncodeMeta(m);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "{\"uuid\":\"\\u003ca\\u0026b\\u003e\\u2028\",\"version\":\"bad\\ufffd\"}\n");
  Meta back;
  ASSERT_FALSE(DecodeMeta(*text, &back));
  // The invalid byte was replaced on writing, so the record reads back with U+FFFD in its place
  // and not with the original byte.
  EXPECT_EQ(back, (Meta{"<a&b>\u2028", "bad\ufffd"}));
}

TEST(DecodeMeta, Cases) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    Meta want;
  };
  // The version is filled in beforehand, so a case that should leave a field alone can be told
  // from one that clears it.
  const Meta start{"", "2.4.6"};
  const Case cases[] = {
      {"full", R"({"uuid":"u1","version":"2.4.5"})", true, {"u1", "2.4.5"}},
      {"extra keys ignored", R"({"uuid":"u1","other":[1,2],"version":"1.0"})", true, {"u1", "1.0"}},
      {"missing uuid keeps it", R"({"version":"2.4.5"})", true, {"", "2.4.5"}},
      {"missing version keeps it", R"({"uuid":"u1"})", true, {"u1", "2.4.6"}},
      {"empty text", "", true, start},
      {"blank text", " \n\t", true, start},
      {"null", "null", true, start},
      {"null field", R"({"uuid":null})", true, start},
      {"trailing content after first value", "{\"uuid\":\"u1\"}\ngarbage", true, {"u1", "2.4.6"}},
      {"not an object", "[1]", false, start},
      {"text instead of object", "\"u1\"", false, start},
      {"number uuid", R"({"uuid":5})", false, start},
      {"truncated", R"({"uuid":"u1)", false, start},
      {"syntax", "{uuid}", false, start},
  };
  for (const auto& c : cases) {
    Meta m = start;
    kit::Error err = DecodeMeta(c.text, &m);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.Message();
    // After a failure the record may be partly written, so its content is compared only for the
    // cases that succeed.
    if (c.ok) {
      EXPECT_EQ(m, c.want) << c.name;
    }
  }
}

TEST_F(MetaFileTest, WriteThenReadRoundTrip) {
  Meta m{"8c1f0e52-5b8e-4a4f-9f6e-2a7c3b1d0e9f", "2.4.6"};
  ASSERT_FALSE(WriteMetaFile(path_, m, osenv::Default()));
  EXPECT_EQ(Slurp(path_), *EncodeMeta(m));
  EXPECT_FALSE(fs::exists(path_ + ".new"));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask can only be read by setting a new one, so it is put back at once. With a mask of 022
  // the expected mode is 0644, with 077 it is 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  // The version starts with another value, so equality proves that the read replaced it.
  Meta back{"", "x"};
  auto r = ReadMetaFile(path_, &back, osenv::Default());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(back, m);
}

TEST_F(MetaFileTest, RewriteReplacesWholeFileAndStaleTempFile) {
  // The old file is more than 500 bytes long, so any remainder of it after the short new content
  // would show in the comparison.
  Put(path_, std::string(500, ' ') + R"({"uuid":"old","version":""})");
  Put(path_ + ".new", "left over from a crash, much longer than the new content ..........");
  Meta m{"new", "2.4.6"};
  ASSERT_FALSE(WriteMetaFile(path_, m, osenv::Default()));
  EXPECT_EQ(Slurp(path_), *EncodeMeta(m));
  EXPECT_FALSE(fs::exists(path_ + ".new"));
}

TEST_F(MetaFileTest, MissingFileIsNotAnError) {
  Meta m{"keep", "keep"};
  auto r = ReadMetaFile(path_, &m, osenv::Default());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(m, (Meta{"keep", "keep"}));
}

TEST_F(MetaFileTest, EmptyFileLeavesRecord) {
  Put(path_, "");
  Meta m{"", "2.4.6"};
  // An empty file gives true, unlike a missing one, although the record stays unchanged in both
  // cases.
  auto r = ReadMetaFile(path_, &m, osenv::Default());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(m, (Meta{"", "2.4.6"}));
}

TEST_F(MetaFileTest, DirectoryIsRefused) {
  fs::create_directory(path_);
  Meta m;
  auto r = ReadMetaFile(path_, &m, osenv::Default());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open meta file: " + path_ + " fail: " + path_ + " is not a regular file");
}

TEST_F(MetaFileTest, FifoIsRefusedWithoutBlocking) {
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a plain
  // blocking open would hang this test.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0);
  Meta m;
  auto r = ReadMetaFile(path_, &m, osenv::Default());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("is not a regular file"), std::string::npos);
}

TEST_F(MetaFileTest, CorruptFileIsADecodeError) {
  Put(path_, R"({"uuid":"abc)");
  Meta m;
  auto r = ReadMetaFile(path_, &m, osenv::Default());
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can only match at the start, so this checks the prefix and
  // leaves the decoder's own wording open.
  EXPECT_EQ(r.error().Message().rfind("json decode meta file: " + path_ + " fail: ", 0), 0u) << r.error().Message();
}

TEST_F(MetaFileTest, WriteIntoMissingDirectoryFailsAndNamesTempFile) {
  // The parent directory does not exist, so the write already fails on creating the temporary
  // file, and the message names that file.
  std::string p = (dir_ / "absent" / "meta.json").string();
  auto err = WriteMetaFile(p, Meta{"u", "v"}, osenv::Default());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("create new meta file: " + p + ".new fail: ", 0), 0u) << err.Message();
}

// Each failing step has its own words, keeps the old meta.json, and a
// crash right after it restarts with the old content.
TEST(MetaFileFaultTest, FailingStepsKeepTheOldFile) {
  using Op = testsupport::FaultEnv::Op;
  const std::string path = "/data/meta.json", tmp = path + ".new";
  const std::string old_text = "{\"uuid\":\"old\",\"version\":\"2.4.5\"}\n";
  struct {
    Op op;
    int err;
    std::string want;
  } cases[] = {
      {Op::kOpen, EACCES, "create new meta file: " + tmp + " fail: open " + tmp + ": Permission denied"},
      {Op::kAppend, ENOSPC, "json encode new meta file: " + tmp + " fail: write " + tmp + ": No space left on device"},
      {Op::kSync, EIO, "sync new meta file: " + tmp + " fail: sync " + tmp + ": Input/output error"},
      {Op::kClose, EIO, "close new meta file: " + tmp + " fail: close " + tmp + ": Input/output error"},
      {Op::kRename, EACCES,
       "safe file rotate new meta file: " + path + " fail: rename " + tmp + " " + path + ": Permission denied"},
      {Op::kSyncDir, EIO, "safe file rotate new meta file: " + path + " fail: sync /data: Input/output error"},
  };
  for (const auto& c : cases) {
    // Each case gets its own environment, so an injected failure or leftover file cannot affect
    // the next one.
    testsupport::FaultEnv env;
    ASSERT_THAT(env.CreateDir("/data", 0755), testsupport::IsOk());
    // The old content is stored as already durable, so it is what the simulated crash falls back
    // to.
    env.PutDurable(path, old_text);
    env.Inject(c.op, c.err);
    EXPECT_THAT(WriteMetaFile(path, Meta{"new", "2.4.6"}, env), testsupport::ErrorText(c.want));
    // For the directory sync case the rename has already happened, yet it was not made durable, so
    // the crash brings the old file back.
    env.Crash();
    Meta m;
    auto r = ReadMetaFile(path, &m, env);
    ASSERT_THAT(r, testsupport::IsOk());
    EXPECT_EQ(m, (Meta{"old", "2.4.5"})) << c.want;
  }
}

}  // namespace
}  // namespace tessera
