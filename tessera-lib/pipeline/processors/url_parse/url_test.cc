/*
 * Tests the URL parser on its own, without a processor or record. Parse is fed tables of texts
 * that must give certain components or an exact error message, Port is given host texts, and
 * ParseQuery raw queries. Show flattens a parsed Url into one line, so a row wants a single string
 * and a mismatch shows all components at once.
 */
#include "pipeline/processors/url_parse/url.h"

#include <gtest/gtest.h>

namespace url_parse {
namespace {

// Every component in one line, for comparison.
std::string Show(const Url& u) {
  // A dash marks a URL without user information, and the colon is added only with has_password, so
  // `u`, `u:` and no user at all print differently.
  std::string user = "-";
  if (u.user) user = u.user->username + (u.user->has_password ? ":" + u.user->password : "");
  return "scheme=" + u.scheme + " opaque=" + u.opaque + " user=" + user + " host=" + u.host + " path=" + u.path +
         " query=" + u.raw_query + " fragment=" + u.fragment;
}

TEST(UrlTest, Components) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://u:p@h:8080/a%20b?x=1&x=2&y=3#f",
       "scheme=ftp opaque= user=u:p host=h:8080 path=/a b query=x=1&x=2&y=3 fragment=f"},
      {"HTTPS://Example.com", "scheme=https opaque= user=- host=Example.com path= query= fragment="},
      {"http://u:@h/", "scheme=http opaque= user=u: host=h path=/ query= fragment="},
      {"http://u@h", "scheme=http opaque= user=u host=h path= query= fragment="},
      {"http://:p@h", "scheme=http opaque= user=:p host=h path= query= fragment="},
      // the last '@' ends the user information; escapes in it are decoded
      {"http://a@b%40c@h/", "scheme=http opaque= user=a@b@c host=h path=/ query= fragment="},
      {"http://[::1]:9000/x", "scheme=http opaque= user=- host=[::1]:9000 path=/x query= fragment="},
      {"http://h:/x", "scheme=http opaque= user=- host=h: path=/x query= fragment="},
      // '+' is kept in the path, decoded escapes may hold '?' and '#'
      {"/a+b%3F%23?q=%20+#frag%20x", "scheme= opaque= user=- host= path=/a+b?# query=q=%20+ fragment=frag x"},
      {"a/b", "scheme= opaque= user=- host= path=a/b query= fragment="},
      {"//h/p", "scheme= opaque= user=- host=h path=/p query= fragment="},
      {"///p", "scheme= opaque= user=- host= path=///p query= fragment="},
      {"file:///etc/x", "scheme=file opaque= user=- host= path=/etc/x query= fragment="},
      {"mailto:a@b?subject=x", "scheme=mailto opaque=a@b user=- host= path= query=subject=x fragment="},
      {"?only=query", "scheme= opaque= user=- host= path= query=only=query fragment="},
      {"", "scheme= opaque= user=- host= path= query= fragment="},
      // a first character that cannot begin a scheme: a path
      {"1a/b:c", "scheme= opaque= user=- host= path=1a/b:c query= fragment="},
      {"h\xc3\xa9llo", "scheme= opaque= user=- host= path=h\xc3\xa9llo query= fragment="},
      {"http://h\xc3\xa9.example/p", "scheme=http opaque= user=- host=h\xc3\xa9.example path=/p query= fragment="},
  };
  for (const auto& [text, want] : cases) {
    auto u = Parse(text);
    // Stops the test on failure, as the next line reads the value of the result.
    ASSERT_TRUE(u.ok()) << text << ": " << u.error().Message();
    EXPECT_EQ(Show(*u), want) << text;
  }
}

TEST(UrlTest, NotAUrl) {
  // An empty second text marks a value that must parse. `1:2` fails because its colon stands in
  // the first path segment, whereas `./a:b` has a slash before it. The messages quote the input
  // with control characters escaped, so a newline appears as a backslash and an n.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"1:2", R"(parse "1:2": first path segment in URL cannot contain colon)"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"./a:b", ""},  // the colon is not in the first segment
      {"x\ny", R"(parse "x\ny": invalid control character in URL)"},
      {"http://h\x7f/", R"(parse "http://h\x7f/": invalid control character in URL)"},
      {"a%zz", R"(parse "a%zz": invalid URL escape "%zz")"},
      {"/a%2", R"(parse "/a%2": invalid URL escape "%2")"},
      {"http://h/#%x", R"(parse "http://h/#%x": invalid URL escape "%x")"},
      {"http://h:80a/", R"(parse "http://h:80a/": invalid port ":80a" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://h h/", R"(parse "http://h h/": invalid character " " in host name)"},
      {"http://a b@h/", R"(parse "http://a b@h/": invalid userinfo)"},
      {"http://a%zz@h/", R"(parse "http://a%zz@h/": invalid URL escape "%zz")"},
  };
  for (const auto& [text, want] : cases) {
    auto u = Parse(text);
    if (want.empty()) {
      EXPECT_TRUE(u.ok()) << text;
      continue;
    }
    ASSERT_FALSE(u.ok()) << text;
    EXPECT_EQ(u.error().Message(), want);
  }
}

TEST(UrlTest, Port) {
  // The port follows the last colon outside brackets: `a:b:7` gives 7, while the colons in `[::1]`
  // give none. A colon with nothing after it counts as no port.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"h:8080", "8080"}, {"h", ""}, {"h:", ""}, {"[::1]:90", "90"}, {"[::1]", ""}, {"a:b:7", "7"}, {"", ""},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(Port(host), want) << host;
}

TEST(UrlTest, Query) {
  // Values are grouped by name in order of first appearance, so x collects 1, 2 and 3=4, the last
  // split at its first equals sign. The empty piece in && adds nothing, but `=v` gives a parameter
  // with an empty name, and `flag` one with an empty value.
  auto params = ParseQuery("x=1&y=a+b%21&x=2&&flag&=v&e=&x=3=4");
  ASSERT_TRUE(params.ok()) << params.error().Message();
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const Param& p : *params) got.emplace_back(p.name, p.values);
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"x", {"1", "2", "3=4"}}, {"y", {"a b!"}}, {"flag", {""}}, {"", {"v"}}, {"e", {""}},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ParseQuery("")->empty());

  EXPECT_EQ(ParseQuery("a=1;b=2").error().Message(), "invalid semicolon separator in query");
  EXPECT_EQ(ParseQuery("a=1&b=%zz").error().Message(), "invalid URL escape \"%zz\"");
  // Names are unescaped too, so a bad escape there fails the query as one in a value does.
  EXPECT_EQ(ParseQuery("%g=1").error().Message(), "invalid URL escape \"%g\"");
}

}  // namespace
}  // namespace url_parse
