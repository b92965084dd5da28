/*
 * Checks the remote-write encoding from three sides: the exact bytes, the length promised by Size,
 * and the fields protoc reads back from those bytes. Whole requests go through MarshalProtobuf,
 * while the short-buffer test calls MarshalToSizedBuffer on one series. The decoding checks need a
 * shell and a protoc binary on the PATH.
 */
#include "lib/prompbmarshal/prompbmarshal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "testsupport/temp_dir.h"

namespace prompbmarshal {
namespace {

std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", c);
  }
  return out;
}

// What `protoc --decode_raw` reads in the bytes.
std::string DecodeRaw(const std::string& bytes) {
  // The bytes go through a file because a pipe opened with "r" can only be read.
  testsupport::TempDir dir;
  testsupport::WriteFileText(dir / "in.bin", bytes);
  // Merging stderr into the output lets a decoding failure show up in the returned text, where the
  // bulk test looks for "Failed".
  const std::string cmd = "protoc --decode_raw < " + (dir / "in.bin") + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(MarshalTest, VectorsByTable) {
  struct Case {
    std::string name;
    WriteRequest wr;
    std::string hex;
    std::string decoded;  // protoc --decode_raw of the same bytes
  } cases[] = {
      {"empty request", {}, "", ""},
      {"empty series", {{TimeSeries{}}}, "0A 00", "1: \"\"\n"},
      {"empty label and sample",
       {{TimeSeries{{Label{}}, {Sample{}}}}},
       "0A 04 0A 00 12 00",
       "1 {\n  1: \"\"\n  2: \"\"\n}\n"},
      {"the 24-byte vector",
       {{TimeSeries{{Label{"a", "b"}}, {Sample{1.0, 1000}}}}},
       "0A 16 0A 06 0A 01 61 12 01 62 12 0C 09 00 00 00 00 00 00 F0 3F 10 E8 07",
       "1 {\n  1 {\n    1: \"a\"\n    2: \"b\"\n  }\n  2 {\n    1: 0x3ff0000000000000\n    2: 1000\n  }\n}\n"},
      {"NaN written, -0 not",
       {{TimeSeries{{}, {Sample{std::numeric_limits<double>::quiet_NaN(), 0}, Sample{-0.0, 0}}}}},
       "0A 0D 12 09 09 00 00 00 00 00 00 F8 7F 12 00",
       "1 {\n  2 {\n    1: 0x7ff8000000000000\n  }\n  2: \"\"\n}\n"},
      {"timestamp -1 in 10 bytes",
       {{TimeSeries{{}, {Sample{0, -1}}}}},
       "0A 0D 12 0B 10 FF FF FF FF FF FF FF FF FF 01",
       "1 {\n  2 {\n    2: 18446744073709551615\n  }\n}\n"},
      {"value only name",
       {{TimeSeries{{Label{"", "v"}}, {}}}},
       "0A 05 0A 03 12 01 76",
       "1 {\n  1 {\n    2: \"v\"\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    c.wr.MarshalProtobuf(&out);
    EXPECT_EQ(Hex(out), c.hex) << c.name;
    EXPECT_EQ(out.size(), c.wr.Size()) << c.name;
    EXPECT_EQ(DecodeRaw(out), c.decoded) << c.name;
  }
}

TEST(MarshalTest, LongTextsAndManyRecordsMatchTheirSize) {
  WriteRequest wr;
  for (int i = 0; i < 50; i++) {
    TimeSeries ts;
    // Names of 200 to 249 bytes need a two-byte length, since one varint byte holds at most 127.
    ts.Labels.push_back({"__name__", std::string(200 + i, 'n')});
    ts.Labels.push_back({"job", "j" + std::to_string(i)});
    for (int k = 0; k < 20; k++) ts.Samples.push_back({k * 0.5, int64_t{1700000000000} + k});
    wr.Timeseries.push_back(ts);
  }
  std::string out = "prefix";
  wr.MarshalProtobuf(&out);
  ASSERT_EQ(out.size(), 6 + wr.Size());
  EXPECT_EQ(out.substr(0, 6), "prefix") << "bytes already there stay in front";
  const std::string decoded = DecodeRaw(out.substr(6));
  EXPECT_EQ(decoded.find("Failed"), std::string::npos) << decoded.substr(0, 200);
  // The label of the last series shows that decoding got through to the final record.
  EXPECT_NE(decoded.find("2: \"j49\""), std::string::npos);
}

TEST(MarshalTest, ShortBufferFailsWithoutWriting) {
  TimeSeries ts{{Label{"a", "b"}}, {Sample{1.0, 1000}}};
  std::string buf(ts.Size() + 3, '.');
  // The series takes 22 bytes: 8 for the label and 14 for the sample, each with its tag and
  // length. The window starts 3 bytes in and is 21 long, so any stray write would replace a dot.
  kit::Result<size_t> n = ts.MarshalToSizedBuffer(std::span<char>(buf.data() + 3, ts.Size() - 1));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(),
            "marshal remote-write record fail: buffer of 21 bytes is shorter than the record's 22 bytes");
  EXPECT_EQ(buf, std::string(buf.size(), '.'));
  // Now all 25 bytes are offered; the encoding fills the last 22 and leaves the first three dots.
  n = ts.MarshalToSizedBuffer(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 22u);
  EXPECT_EQ(buf.substr(0, 3), "...") << "written at the end of the buffer";
  EXPECT_EQ(Label{}.Size(), 0u);
  // The zero value is left out, so one tag byte and the two-byte varint of 128 remain.
  EXPECT_EQ((Sample{0, 128}.Size()), 3u);
}

}  // namespace
}  // namespace prompbmarshal
