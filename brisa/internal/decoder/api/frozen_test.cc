// The decoding operations of the frozen configurations.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "brisa/api.h"
#include "brisa/internal/decoder/errors/errors.h"

namespace brisa {
namespace {

TEST(FrozenDecode, OnlyWhiteSpaceMayFollowTheValue) {
  Value v;
  EXPECT_FALSE(CompatConfig.Unmarshal("{}  \n", &v));
  EXPECT_TRUE(v.is_object());
  kit::Error e = CompatConfig.Unmarshal("{} x", &v);
  const auto* se = kit::As<errors::SyntaxError>(e);
  ASSERT_NE(se, nullptr) << e.Message();
  EXPECT_EQ(se->Code, types::kErrInvalidChar);
  EXPECT_EQ(se->Pos, 3);
  EXPECT_FALSE(CompatConfig.UnmarshalFromString("[1, 2]\t", &v));
  EXPECT_TRUE(CompatConfig.UnmarshalFromString("", &v));
}

TEST(FrozenDecode, ConfigurationBitsReachTheDecoder) {
  // The agent's configuration copies strings and corrects invalid UTF-8.
  Value v;
  ASSERT_FALSE(CompatConfig.Unmarshal("\"a\xff\"", &v));
  EXPECT_EQ(v, Value("a\xEF\xBF\xBD"));

  Config c;
  c.UseNumber = true;
  ASSERT_FALSE(c.Froze().Unmarshal("[12.50]", &v));
  ASSERT_TRUE(v.is_array());
  EXPECT_EQ((*v.if_array())[0].if_number()->text, "12.50");

  Config both;
  both.UseNumber = true;
  both.UseInt64 = true;
  EXPECT_EQ(both.Froze().Unmarshal("1", &v).Message(), api::kBothNumberModes);
  BytesReader r("1");
  EXPECT_EQ(both.Froze().NewDecoder(&r).DecodeInto(&v).Message(), api::kBothNumberModes);
}

// A file of values read the way the checkpoint loader does: while More,
// Decode; a failed Decode ends the loop.
TEST(FrozenDecode, ReadAFileOfValues) {
  BytesReader r("{\"id\":1}\n{\"id\":2}\n{\"id\":\n");
  auto d = CompatConfig.NewDecoder(&r);
  std::vector<Value> got;
  kit::Error last;
  while (d.More()) {
    Value v;
    last = d.DecodeInto(&v);
    if (last) continue;
    got.push_back(v);
  }
  EXPECT_EQ(got.size(), 2u);
  const auto* se = kit::As<errors::SyntaxError>(last);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, types::kErrEOF);
}

// Stream decoders on several threads share the buffer pool.
TEST(FrozenDecode, ConcurrentStreamsShareThePool) {
  std::string text;
  for (int i = 0; i < 2000; i++) {
    text += "{\"n\":" + std::to_string(i) + ",\"s\":\"" + std::string(i % 300, 'x') + "\"}\n";
  }
  std::vector<std::thread> ts;
  std::vector<int> counts(8, 0);
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      BytesReader r(text);
      auto d = CompatConfig.NewDecoder(&r);
      Value v;
      while (d.More() && d.DecodeInto(&v).ok()) {
        if (v.Find("n")->AsDouble() != counts[t]) return;
        counts[t]++;
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int c : counts) EXPECT_EQ(c, 2000);
}

}  // namespace
}  // namespace brisa
