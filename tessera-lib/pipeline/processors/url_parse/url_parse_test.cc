/*
 * Checks the url_parse processor from the outside: builds it from settings text, runs it on small
 * records and compares the fields left, the error returned and what was logged. Records are
 * compared as ordered lists, so both the order of the appended fields and repeated keys count.
 * Failing values are also matched against the shared sentinels with kit::Is, and against the exact
 * alarm and log line.
 */
#include "pipeline/processors/url_parse/url_parse.h"

#include <gtest/gtest.h>

#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/condition_processor.h"
#include "pipeline/processors/testing_fixture_test_util.h"
#include "pipeline/processors/util/errors.h"

namespace url_parse {
namespace {

using conditions::testing::Contents;
using conditions::testing::MakeEvent;
using conditions::testing::Record;

using processors::testing::Alarm;

// The empty body is enough: the registration function and the address of the name are template
// arguments, and Build, Load, ExpectParsed and log_ come from the base.
class UrlParseTest : public processors::testing::OneProcessorTest<Register, &kName> {};

TEST_F(UrlParseTest, ComponentsBecomeFields) {
  // x is given twice and y once, so the parse_query row shows both forms, [1 2] and 3. The %20
  // becomes a space in url_path, while url_query keeps its text undecoded.
  const std::string full = "ftp://u:p@h:8080/a%20b?x=1&x=2&y=3#f";
  const std::vector<processors::testing::ParseCase> cases = {
      {"",
       full,
       {{"url_scheme", "ftp"},
        {"url_username", "u"},
        {"url_password", "p"},
        {"url_host", "h:8080"},
        {"url_port", "8080"},
        {"url_path", "/a b"},
        {"url_query", "x=1&x=2&y=3"},
        {"url_fragment", "f"}}},
      {"parse_query: true",
       full,
       {{"url_scheme", "ftp"},
        {"url_username", "u"},
        {"url_password", "p"},
        {"url_host", "h:8080"},
        {"url_port", "8080"},
        {"url_path", "/a b"},
        {"url_query", "x=1&x=2&y=3"},
        {"url_params_x", "[1 2]"},
        {"url_params_y", "3"},
        {"url_fragment", "f"}}},
      // an empty password is still a password
      {"", "HTTP://u:@h", {{"url_scheme", "http"}, {"url_username", "u"}, {"url_password", ""}, {"url_host", "h"}}},
      {"", "http://:@h", {{"url_scheme", "http"}, {"url_password", ""}, {"url_host", "h"}}},
      {"", "http://u@h:/", {{"url_scheme", "http"}, {"url_username", "u"}, {"url_host", "h:"}, {"url_path", "/"}}},
      // a bare path
      {"parse_query: true",
       "/p?q=a+b%26c&r#x",
       {{"url_path", "/p"},
        {"url_query", "q=a+b%26c&r"},
        {"url_params_q", "a b&c"},
        {"url_params_r", ""},
        {"url_fragment", "x"}}},
      {"parse_query: true", "/p?", {{"url_path", "/p"}}},
      {"", "", {}},
      // decoding first: the escaped separators then take their part
      {"allow_decode: true",
       "http%3A%2F%2Fh%2Fa%3Fk%3Dv+w",
       {{"url_scheme", "http"}, {"url_host", "h"}, {"url_path", "/a"}, {"url_query", "k=v w"}}},
      {"", "http%3A%2F%2Fh%2Fa", {{"url_path", "http://h/a"}}},
  };
  ExpectParsed("field: m", cases);
}

TEST_F(UrlParseTest, SourceField) {
  auto keep = Build("{field: m, keep_source: true}");
  message::Event ev = MakeEvent({{"m", "/p"}, {"url_path", "old"}});
  EXPECT_FALSE(keep->Run(&ev).Err);
  // no duplicate-key check: the old field stays beside the new one
  EXPECT_EQ(Contents(ev), (Record{{"m", "/p"}, {"url_path", "old"}, {"url_path", "/p"}}));

  // The same processor now gets a record without `m`: both x fields must survive, and the event
  // handed back must be the one passed in.
  ev = MakeEvent({{"x", "1"}, {"x", "2"}});
  processors::RunResult r = keep->Run(&ev);
  EXPECT_EQ(r.Event, &ev);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(Contents(ev), (Record{{"x", "1"}, {"x", "2"}}));
}

TEST_F(UrlParseTest, Failures) {
  struct Case {
    std::string settings;
    std::string value;
    const kit::Error* want_err;
    Record want;          // after the record's other field
    std::string message;  // alarm and line alike
  };
  const std::vector<Case> cases = {
      {"allow_decode: true",
       "/a%zz",
       &procutil::ErrDecodeUrlFail,
       {},
       R"(decode url fail, url is: /a%zz, error is: invalid URL escape "%zz")"},
      {"allow_decode: true, keep_source: true",
       "/a%2",
       &procutil::ErrDecodeUrlFail,
       {{"m", "/a%2"}},
       R"(decode url fail, url is: /a%2, error is: invalid URL escape "%2")"},
      {"",
       "http://h:x/",
       &procutil::ErrParseUrlFail,
       {},
       R"(parse url fail, url is: http://h:x/, error is: parse "http://h:x/": invalid port ":x" after host)"},
      {"",
       ":x",
       &procutil::ErrParseUrlFail,
       {},
       R"(parse url fail, url is: :x, error is: parse ":x": missing protocol scheme)"},
      // the fields up to the query stay; no parameter and no fragment
      {"parse_query: true",
       "http://h/p?a=1&b=%zz#f",
       &procutil::ErrParseUrlQueryFail,
       {{"url_scheme", "http"}, {"url_host", "h"}, {"url_path", "/p"}, {"url_query", "a=1&b=%zz"}},
       R"(parse url query fail, url query is: a=1&b=%zz, error is: invalid URL escape "%zz")"},
      {"parse_query: true",
       "/p?a=1;b=2",
       &procutil::ErrParseUrlQueryFail,
       {{"url_path", "/p"}, {"url_query", "a=1;b=2"}},
       "parse url query fail, url query is: a=1;b=2, error is: invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings + " " + c.value);
    // Alarms and lines of the row before would otherwise fail the exact comparisons below.
    log_.Clear();
    auto p = Build("{field: m" + (c.settings.empty() ? "" : ", " + c.settings) + "}");
    message::Event ev = MakeEvent({{"m", c.value}, {"x", "1"}});
    processors::RunResult r = p->Run(&ev);
    EXPECT_EQ(r.Event, &ev);
    EXPECT_TRUE(kit::Is(r.Err, *c.want_err)) << r.Err.Message();
    Record want = c.want;
    if (!want.empty() && want.front().first == "m") {
      want.insert(want.begin() + 1, {"x", "1"});
    } else {
      want.insert(want.begin(), {"x", "1"});
    }
    EXPECT_EQ(Contents(ev), want);
    EXPECT_EQ(log_.Alarms(), (std::vector<Alarm>{{"PARSE_LOG_FAILED_ALARM", c.message}}));
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{c.message});
  }
  // The same value parses without decoding.
  auto p = Build("{field: m}");
  // Without allow_decode the bad escape is met by the URL parse, so the error is ErrParseUrlFail,
  // not ErrDecodeUrlFail.
  message::Event ev = MakeEvent({{"m", "/a%zz"}});
  EXPECT_TRUE(kit::Is(p->Run(&ev).Err, procutil::ErrParseUrlFail));
  ev = MakeEvent({{"m", "/a%"}});
  EXPECT_TRUE(kit::Is(p->Run(&ev).Err, procutil::ErrParseUrlFail));
  // %25 is a valid escape for the percent sign and is decoded once, giving /a%.
  ev = MakeEvent({{"m", "/a%25"}});
  EXPECT_FALSE(p->Run(&ev).Err);
  EXPECT_EQ(Contents(ev), (Record{{"url_path", "/a%"}}));
}

TEST_F(UrlParseTest, Settings) {
  auto p = Build("{field: uri}");
  EXPECT_EQ(p->String(), "url_parse=[field=uri, allow_decode=false, keep_source=false, parse_query=false]");
  // Processor and Number are separate bases, so the cast goes across the object and gives null if
  // the class stops deriving from Number.
  EXPECT_EQ(dynamic_cast<processors::Number*>(p.get())->Num(), 10);
  EXPECT_EQ(Build("{field: uri, allow_decode: true, keep_source: true, parse_query: true}")->String(),
            "url_parse=[field=uri, allow_decode=true, keep_source=true, parse_query=true]");
  auto guarded = Build("{field: m, when: {equals: {t: j}}}");
  EXPECT_NE(dynamic_cast<processors::ConditionProcessor*>(guarded.get()), nullptr);
  // A missing key and an empty one fail alike. The message gains a prefix naming the processor,
  // yet kit::Is must still find the sentinel beneath it.
  for (const char* s : {"{}", "{field: '', parse_query: true}"}) {
    kit::Error err = Load(s).error();
    EXPECT_EQ(err.Message(), "fail to unpack the url_parse configuration: field is empty") << s;
    EXPECT_TRUE(kit::Is(err, procutil::ErrFieldEmpty)) << s;
  }
}

}  // namespace
}  // namespace url_parse
