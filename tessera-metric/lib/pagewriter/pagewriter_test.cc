#include "lib/pagewriter/pagewriter.h"

#include <gtest/gtest.h>

#include <string>

namespace pagewriter {
namespace {

// Collects writes; fails every write from the `fail_at`th on (0: never).
class TestOutput : public Output {
 public:
  explicit TestOutput(int fail_at = 0) : fail_at_(fail_at) {}
  kit::Error Write(std::string_view b) override {
    ++writes_;
    if (fail_at_ > 0 && writes_ >= fail_at_) return kit::Error::New("connection reset");
    got += b;
    return {};
  }
  std::string got;

 private:
  int fail_at_;
  int writes_ = 0;
};

TEST(PageWriterTest, JSONString) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"<b>&'x'>", R"("\u003cb>&\u0027x\u0027>")"},
      {std::string("\x1b\x01\x1f", 3) + std::string(1, '\0'), R"("\u001b\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"Grüße 日本", "\"Grüße 日本\""},
      {"\xff\xfe", "\"\xff\xfe\""},  // not UTF-8: bytes kept as they are
  };
  for (const Case& k : cases) {
    EXPECT_EQ(JSONString(k.in), k.want) << k.in;
  }
}

TEST(PageWriterTest, Channels) {
  TestOutput out;
  {
    Pooled w(out);
    w->W("<td a=\"1\">");
    w->E(R"(<a href="x">Tom & Jerry's</a>)");
    w->D(-42);
    w->J("it's <x>");
    w->EJ("it's <x> \"q\"");
    w->W("</td>");
    EXPECT_FALSE(w->error());
  }
  EXPECT_EQ(out.got,
            "<td a=\"1\">&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;-42"
            R"("it\u0027s \u003cx>")"
            R"(&quot;it\u0027s \u003cx&gt; \&quot;q\&quot;&quot;</td>)");
}

// After the first failed write nothing more reaches the output, and a
// writer taken from the pool afterwards starts clean.
TEST(PageWriterTest, FirstWriteErrorStopsThePage) {
  TestOutput failing(2);
  {
    Pooled w(failing);
    w->W("one");
    w->W("two");
    w->W("three");
    w->E("four");
    EXPECT_EQ(w->error().Message(), "connection reset");
  }
  EXPECT_EQ(failing.got, "one");
  TestOutput fine;
  {
    Pooled w(fine);
    w->W("again");
    EXPECT_FALSE(w->error());
  }
  EXPECT_EQ(fine.got, "again");
}

}  // namespace
}  // namespace pagewriter
