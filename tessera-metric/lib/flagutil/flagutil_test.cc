/*
 * Covers the four flag types, mostly by tables of input text and expected value. The array and
 * size cases build a fresh value for each row, because a Set on an array adds to what is there and
 * a failed Set on a size keeps the old value. The password cases run on the process-wide fake
 * clock and an environment of their own, so the two-second limit is checked without real waiting.
 */
#include "lib/flagutil/flagutil.h"

#include <gtest/gtest.h>

#include "lib/fasttime/fasttime_test_util.h"
#include "testsupport/fault_env.h"

namespace flagutil {
namespace {

using Strings = std::vector<std::string>;

TEST(ArrayStringTest, SplitsItemsByTable) {
  struct Case {
    std::string text;
    Strings want;
  } cases[] = {
      {"", {""}},
      {"a,b", {"a", "b"}},
      {"a,", {"a", ""}},
      {"'a,b',c", {"a,b", "c"}},
      {"{x,y},z", {"{x,y}", "z"}},
      {R"("a\"b",c)", {"a\"b", "c"}},
      {R"("a\qb",c)", {"a\\qb", "c"}},  // not a valid quoted text: quotes cut, \\ and \" undone
      {R"('it\'s',\\)", {"it's", "\\\\"}},
      {"(a,b", {"(a", "b"}},                // unclosed: no span
      {"[a,(b],c", {"[a", "(b]", "c"}},     // a nested span that never closes
      {"[a,{b,c}],d", {"[a,{b,c}]", "d"}},  // nested brackets
      {"[a,\"]\"],d", {"[a,\"]\"]", "d"}},  // a quote inside brackets
      {"\"", {"\""}},
      {"'", {"'"}},
  };
  for (const Case& c : cases) {
    ArrayString a;
    // kit::Error converts to true when it holds an error, so ASSERT_FALSE here means that Set
    // succeeded.
    ASSERT_FALSE(a.Set(c.text));
    EXPECT_EQ(a.values(), c.want) << c.text;
  }
}

TEST(ArrayStringTest, AccumulatesAndPrintsAsItReads) {
  kit::FlagSet fs("t");
  ArrayString* a = NewArrayString(fs, "f", "items");
  EXPECT_EQ(fs.Lookup("f")->def_value, "");
  ASSERT_FALSE(fs.Parse({"-f=a", "-f", "b,c"}));
  EXPECT_EQ(a->values(), (Strings{"a", "b", "c"}));
  EXPECT_EQ(a->GetOptionalArg(1), "b");
  EXPECT_EQ(a->GetOptionalArg(3), "");

  ArrayString two;
  ASSERT_FALSE(two.Set("x"));
  EXPECT_EQ(two.GetOptionalArg(3), "x") << "a one-item list serves every index";
  // Adds three items to the "x" already there. Only these need quotes when printed: one has a
  // comma, one a quote and one a line break, while "x" stays bare.
  ASSERT_FALSE(two.Set(R"("a,b","q\"t","l\nf")"));
  EXPECT_EQ(two.String(), R"(x,"a,b","q\"t","l\nf")");
  // Reading the printed text into an empty list must give the same items, which ties the quoting
  // in String to the splitting in Set.
  ArrayString back;
  ASSERT_FALSE(back.Set(two.String()));
  EXPECT_EQ(back.values(), two.values());
}

TEST(ArrayBoolTest, ReadsItemsByTable) {
  struct Case {
    std::string text;
    std::vector<bool> want;
    bool fails;
  } cases[] = {
      {"true,,0", {true, false, false}, false},
      {"", {false}, false},
      {"T,FALSE,1", {true, false, true}, false},
      {"yes", {}, true},
      {"1,yes", {true}, true},  // items before the bad one stay
  };
  for (const Case& c : cases) {
    ArrayBool a;
    kit::Error err = a.Set(c.text);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.text;
    EXPECT_EQ(a.values(), c.want) << c.text;
  }
  ArrayBool a;
  ASSERT_FALSE(a.Set("1,0"));
  EXPECT_EQ(a.String(), "true,false");
  EXPECT_TRUE(a.IsBoolFlag());
  // With two items an index past the end gives false; only a one-item list, as below, answers for
  // every index.
  EXPECT_FALSE(a.GetOptionalArg(3));
  ArrayBool one;
  ASSERT_FALSE(one.Set("t"));
  EXPECT_TRUE(one.GetOptionalArg(3));
  EXPECT_EQ(a.Set("yes").Message(), "parse bool \"yes\" fail: invalid syntax");
}

TEST(BytesTest, ParsesSizesByTable) {
  struct Case {
    std::string text;
    int64_t n;
    std::string str;  // String() afterwards; the old value stays on failure
    bool fails;
  } cases[] = {
      {"2mib", 2097152, "2MiB", false}, {"1gib", 1073741824, "1GiB", false},
      {"5kb", 5000, "5KB", false},      {"1.5KiB", 1536, "1.5KiB", false},
      {"0.5KB", 500, "0.5KB", false},   {"1e3", 1000, "1E3", false},
      {"100", 100, "100", false},       {"", 0, "", false},
      {"abc", 42, "42", true},          {"KB", 42, "42", true},
      {"inf", 42, "42", true},          {"0x10", 42, "42", true},
      {"10000000TiB", 42, "42", true},  // beyond the 64-bit range
      {"-1.9", -1, "-1.9", false},
  };
  for (const Case& c : cases) {
    // Starting from 42 makes a failure visible: number and text must both still be 42. Among the
    // good rows, "1.5KiB" is 1.5 * 1024 = 1536, and 10000000TiB is about 1.1e19, above the limit
    // of about 9.2e18.
    Bytes b(42);
    EXPECT_EQ(static_cast<bool>(b.Set(c.text)), c.fails) << c.text;
    EXPECT_EQ(b.IntN(), c.n) << c.text;
    EXPECT_EQ(b.String(), c.str) << c.text;
  }
  kit::FlagSet fs("t");
  NewBytes(fs, "size", 1024, "a size");
  // The default's text comes from the constructor, which prints the plain number without a suffix.
  EXPECT_EQ(fs.Lookup("size")->def_value, "1024");
  EXPECT_EQ(fs.Lookup("size")->usage,
            "a size\nSupports the following optional suffixes for `size` values: KB, MB, GB, TB, KiB, MiB, GiB, TiB");
}

// Replaces the whole content of `path`, so a second call acts as a changed secret. A failed ASSERT
// leaves only this helper, and the calling test runs on.
void WriteFile(osenv::Env& env, const std::string& path, std::string_view text) {
  auto f = env.NewWritableFile(path, osenv::WriteMode::kTruncate, 0644);
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE((*f)->Append(text));
  ASSERT_FALSE((*f)->Close());
}

TEST(PasswordTest, RereadsItsFileAtMostEveryTwoSeconds) {
  // Starts the library clock before the first Get, so that the refresh limit is reckoned from the
  // fake time and not from 0.
  fasttime::TestClock();
  testsupport::FaultEnv env;
  ASSERT_FALSE(env.CreateDir("/s", 0755));
  WriteFile(env, "/s/pw.txt", "one\n");
  kit::FlagSet fs("t");
  // Built directly and not through NewPassword, which offers no way to pass a source. The missing
  // fetch function does not matter, as the path is a file.
  Password* pw = fs.Var(std::make_unique<Password>("pw", fscore::Source{&env, nullptr}), "pw", "a secret");
  ASSERT_FALSE(fs.Parse({"-pw=file:///s/pw.txt"}));
  EXPECT_EQ(pw->String(), "secret");
  EXPECT_EQ(fs.Lookup("pw")->value->String(), "secret");
  EXPECT_EQ(pw->Get(), "one\n") << "the whole file, line end kept";

  WriteFile(env, "/s/pw.txt", "two");
  // The first Get set the limit two seconds ahead: one second on, the cache still answers, and the
  // next second makes the new content due.
  fasttime::Advance(std::chrono::seconds(1));
  EXPECT_EQ(pw->Get(), "one\n") << "read again within two seconds";
  fasttime::Advance(std::chrono::seconds(1));
  EXPECT_EQ(pw->Get(), "two");

  ASSERT_FALSE(env.RemoveFile("/s/pw.txt"));
  fasttime::Advance(std::chrono::seconds(2));
  testing::internal::CaptureStderr();
  // The first Get fails to read, logs and keeps "two"; the second falls inside the new two-second
  // limit and does not try again.
  EXPECT_EQ(pw->Get(), "two");
  EXPECT_EQ(pw->Get(), "two");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("flagutil: fall back to the previous password for -pw, since failed to re-read it from "
                     "\"/s/pw.txt\": cannot read \"/s/pw.txt\": "),
            std::string::npos)
      << err;
  // Searches again from just behind the first match, so a second log line would be found.
  EXPECT_EQ(err.find("fall back", err.find("fall back") + 1), std::string::npos) << "one line per two seconds";

  // Plain text clears the source path, so Get returns it without looking for the removed file.
  ASSERT_FALSE(pw->Set("plain"));
  EXPECT_EQ(pw->Get(), "plain");
  EXPECT_EQ(pw->String(), "secret");
}

TEST(PasswordTest, SourcesAndHelp) {
  // Without a fetch function the read fails in Get, which then keeps the random placeholder that
  // Set stored.
  Password pw("p", fscore::Source{nullptr, nullptr});
  ASSERT_FALSE(pw.Set("https://example.invalid/pw"));
  EXPECT_EQ(pw.Get().size(), 64u) << "a random value until the source is read";
  kit::FlagSet fs("t");
  Password* p = NewPassword(fs, "authKey", "The key.");
  EXPECT_EQ(p->Name(), "authKey");
  // The registered default is the value's text form, so the help shows "secret" and not the value.
  EXPECT_EQ(fs.Lookup("authKey")->def_value, "secret");
  EXPECT_NE(fs.Lookup("authKey")->usage.find("-authKey=file:///abs/path"), std::string::npos);
}

}  // namespace
}  // namespace flagutil
