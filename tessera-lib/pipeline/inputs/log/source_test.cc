#include "pipeline/inputs/log/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "testsupport/fault_env.h"
#include "testsupport/matchers.h"

namespace loginput {
namespace {

using ::testing::HasSubstr;

constexpr const char* kPath = "/f.log";
constexpr int64_t kKeep = 16;

class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { Put(""); }

  // Empties the file and writes `content` into it (the same file).
  void Put(const std::string& content, const std::string& path = kPath) {
    auto f = env_.NewWritableFile(path, osenv::WriteMode::kTruncate, 0644);
    ASSERT_THAT(f, testsupport::IsOk());
    ASSERT_THAT((*f)->Append(content), testsupport::IsOk());
    ASSERT_THAT((*f)->Close(), testsupport::IsOk());
  }
  void Add(const std::string& content, const std::string& path = kPath) {
    auto f = env_.NewWritableFile(path, osenv::WriteMode::kAppend, 0644);
    ASSERT_THAT(f, testsupport::IsOk());
    ASSERT_THAT((*f)->Append(content), testsupport::IsOk());
    ASSERT_THAT((*f)->Close(), testsupport::IsOk());
  }

  file::File Open(const std::string& path = kPath) {
    auto f = file::ReadOpen(path, env_);
    EXPECT_THAT(f, testsupport::IsOk());
    return std::move(*f);
  }

  // Reads until the source answers an error, in reads of `room` bytes, after
  // telling it the file's size as a reader does after a wait: the bytes
  // read and that error.
  std::pair<std::string, kit::Error> ReadAll(FileSource& src, size_t room, const std::string& path = kPath) {
    kit::Result<osenv::FileInfo> info = env_.Stat(path);
    EXPECT_THAT(info, testsupport::IsOk());
    src.KnownSize(static_cast<int64_t>(info->size));
    std::string out;
    std::string buf(room, '\0');
    for (;;) {
      size_t got = 0;
      kit::Error err = src.Read(buf.data(), buf.size(), &got);
      out.append(buf.data(), got);
      if (err) return {out, err};
      EXPECT_GT(got, 0u);
    }
  }

  testsupport::FaultEnv env_;
};

// What the file holds when the source reads again decides: bytes added
// after what it read come out; the same bytes before the read position,
// however the file got them, pass; other bytes there, or a file that ends
// before the position, are a truncation, and the position stays. Reads of
// any room, and reads the file gives short, check the same.
TEST_F(FileSourceTest, ReadsOnOrFindsTheFileTruncated) {
  const std::string first = std::string(40, 'a') + "0123456789abcdef\n";  // 57 bytes
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string want;  // the bytes read after the change
    bool truncated;
  };
  const Case cases[] = {
      {"appended", [&] { Add("more\n"); }, "more\n", false},
      {"written again with the same bytes, and more", [&] { Put(first + "more\n"); }, "more\n", false},
      {"written again, past the position, with other bytes before it",
       [&] { Put(std::string(40, 'a') + "0123456789abcdeX\n" + "more\n"); }, "", true},
      {"written again, a byte changed at the first checked byte",
       [&] {
         std::string changed = first;
         changed[first.size() - kKeep] = 'X';
         Put(changed + "more\n");
       },
       "", true},
      {"cut below the position", [&] { Put(first.substr(0, 50)); }, "", true},
      {"cut one byte short of the position", [&] { Put(first.substr(0, first.size() - 1)); }, "", true},
      {"emptied", [&] { Put(""); }, "", true},
      {"unchanged", [] {}, "", false},
  };
  for (size_t short_reads : {size_t{0}, size_t{3}}) {
    for (size_t room : {size_t{5}, size_t{4096}}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << ", room " << room << ", short reads " << short_reads);
        env_.ShortReads(short_reads == 0 ? SIZE_MAX : short_reads);
        Put(first);
        file::File f = Open();
        FileSource src(&f, 0, kKeep);
        auto [read, end] = ReadAll(src, room);
        EXPECT_EQ(read, first);
        EXPECT_TRUE(kit::Is(end, reader::ErrEOF)) << end.Message();
        EXPECT_EQ(src.Checked(), static_cast<size_t>(kKeep));
        c.change();
        auto [more, err] = ReadAll(src, room);
        EXPECT_EQ(more, c.want);
        if (c.truncated) {
          EXPECT_TRUE(kit::Is(err, ErrTruncated)) << err.Message();
          EXPECT_THAT(err.Message(), HasSubstr("read position 57"));
          EXPECT_EQ(src.Position(), static_cast<int64_t>(first.size()));
        } else {
          EXPECT_TRUE(kit::Is(err, reader::ErrEOF)) << err.Message();
          EXPECT_EQ(src.Position(), static_cast<int64_t>(first.size() + c.want.size()));
        }
      }
    }
  }
}

// The first read from a position the source did not read up to (a stored
// state's, or after a skip) has nothing to compare; the check after it
// compares what that read found, and takes the bytes before as it finds
// them for the checks to come.
TEST_F(FileSourceTest, FirstReadFromAPositionIsUnchecked) {
  Put("0123456789");
  file::File f = Open();
  FileSource src(&f, 4, kKeep);
  EXPECT_EQ(src.Checked(), 0u);
  auto [read, end] = ReadAll(src, 4096);
  EXPECT_EQ(read, "456789");
  EXPECT_EQ(src.Checked(), 10u);
  Put("0123xxxxxxABC");
  EXPECT_TRUE(kit::Is(ReadAll(src, 4096).second, ErrTruncated));
  src.MoveTo(10);
  EXPECT_EQ(src.Checked(), 0u);
  auto [rest, err] = ReadAll(src, 4096);
  EXPECT_EQ(rest, "ABC");
  EXPECT_TRUE(kit::Is(err, reader::ErrEOF)) << err.Message();
  EXPECT_EQ(src.Checked(), 13u);

  // No check at all.
  FileSource unchecked(&f, 0, 0);
  EXPECT_EQ(ReadAll(unchecked, 4096).first, "0123xxxxxxABC");
  const std::string other = "other bytes altogether";
  Put(other);
  EXPECT_EQ(ReadAll(unchecked, 4096).first, other.substr(13));
}

// A checked read may fill all the room it was given, as an unchecked one
// does: the reader's buffer grows while reads fill it (a file far behind
// its writer), and a read after a wait is checked.
TEST_F(FileSourceTest, ACheckedReadFillsItsRoom) {
  Put("first line\n");
  file::File f = Open();
  FileSource src(&f, 0, kKeep);
  EXPECT_TRUE(kit::Is(ReadAll(src, 4096).second, reader::ErrEOF));
  Add(std::string(8192, 'b'));
  std::string buf(4096, '\0');
  size_t got = 0;
  ASSERT_THAT(src.Read(buf.data(), buf.size(), &got), testsupport::IsOk());
  EXPECT_EQ(got, buf.size());
  EXPECT_EQ(buf, std::string(4096, 'b'));
  ASSERT_THAT(src.Read(buf.data(), buf.size(), &got), testsupport::IsOk());
  EXPECT_EQ(got, buf.size());
  EXPECT_EQ(src.Position(), 11 + 8192);
}

// Checked reads of several sources on one thread, in rooms below and
// beyond the memory a thread keeps for them, each see their own file's
// bytes: what one read left in that memory never passes for another
// file's check bytes or lines.
TEST_F(FileSourceTest, CheckedReadsOfManySourcesOnOneThreadSeeTheirOwnFile) {
  for (size_t room : {size_t{4096}, size_t{100000}}) {
    SCOPED_TRACE(::testing::Message() << "room " << room);
    const std::string a = "/a.log";
    const std::string b = "/b.log";
    Put(std::string(40, 'a') + "\n", a);
    Put(std::string(40, 'b') + "\n", b);
    file::File fa = Open(a);
    file::File fb = Open(b);
    FileSource sa(&fa, 0, kKeep);
    FileSource sb(&fb, 0, kKeep);
    ASSERT_TRUE(kit::Is(ReadAll(sa, room, a).second, reader::ErrEOF));
    ASSERT_TRUE(kit::Is(ReadAll(sb, room, b).second, reader::ErrEOF));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      Add("a" + std::to_string(i) + "\n", a);
      Add("bb" + std::to_string(i) + "\n", b);
      EXPECT_EQ(ReadAll(sa, room, a).first, "a" + std::to_string(i) + "\n");
      EXPECT_EQ(ReadAll(sb, room, b).first, "bb" + std::to_string(i) + "\n");
    }
    // b refilled past its position with other bytes: only b is cut.
    Put(std::string(200, 'x'), b);
    Add("a-last\n", a);
    std::pair<std::string, kit::Error> rb = ReadAll(sb, room, b);
    EXPECT_TRUE(kit::Is(rb.second, ErrTruncated)) << rb.second.Message();
    EXPECT_EQ(ReadAll(sa, room, a).first, "a-last\n");
  }
}

// The read right after one that gave bytes and came short answers the end
// of the file without reading only where the owner knows the file ends at
// the position with nothing changed since; any other read asks the file
// (here: meets the read fault injected), the one after an end answered
// (after a wait) included, and that one still finds a refill of the bytes
// before the position.
TEST_F(FileSourceTest, ReadAfterAShortReadAtAKnownEndAsksNoFile) {
  struct Case {
    const char* name;
    std::optional<int64_t> end;  // what the owner knows; -1: the position
    size_t room;                 // of the first read
    bool reads;                  // whether the second read asks the file
  };
  for (const Case& c :
       {Case{"at the known end", -1, 64, false}, Case{"end not known", std::nullopt, 64, true},
        Case{"the file was found larger", 100, 64, true}, Case{"the first read filled its room", -1, 8, true}}) {
    SCOPED_TRACE(c.name);
    Put("0123456789\n");
    file::File f = Open();
    FileSource src(&f, 0, kKeep);
    std::optional<int64_t> end;
    src.KnownEndBy([&] { return end; });
    std::string buf(c.room, '\0');
    size_t got = 0;
    ASSERT_THAT(src.Read(buf.data(), buf.size(), &got), testsupport::IsOk());
    end = c.end && *c.end < 0 ? std::optional<int64_t>(src.Position()) : c.end;
    env_.Inject(testsupport::FaultEnv::Op::kRead, EIO, kPath);
    kit::Error err = src.Read(buf.data(), buf.size(), &got);
    env_.ClearFaults();
    if (c.reads) {
      EXPECT_FALSE(kit::Is(err, reader::ErrEOF)) << err.Message();
      EXPECT_TRUE(err) << "the file was not asked";
      continue;
    }
    EXPECT_TRUE(kit::Is(err, reader::ErrEOF)) << err.Message();
    // Answered the end, the next read asks the file, and compares what lies
    // before the position: refilled since, it is a truncation.
    end = src.Position();
    Put("abcdefghij\nmore\n");
    err = src.Read(buf.data(), buf.size(), &got);
    EXPECT_TRUE(kit::Is(err, ErrTruncated)) << err.Message();
  }
}

}  // namespace
}  // namespace loginput
