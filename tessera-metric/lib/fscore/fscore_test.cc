/*
 * Checks the choice between file and address, and the exact error text of each failure. Files come
 * from a temporary directory and real GETs go to a loopback server, while failures that are hard
 * to provoke on a network come from small fetch functions written in place.
 */
#include "lib/fscore/fscore.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "kit/quote.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

namespace fscore {
namespace {

TEST(IsHTTPURLTest, ByTable) {
  struct Case {
    std::string_view path;
    bool want;
  } cases[] = {
      {"http://h/x", true},  {"https://h", true},  {"http://u:p@h:80/", true}, {"http:///x", false},
      {"HTTP://h/x", false}, {"ftp://h/x", false}, {"/etc/x", false},          {"C:\\x", false},
      {"file:///x", false},  {"https://", false},
  };
  // The scheme is matched in lower case only, and an address without a host is treated as a file
  // path.
  for (const Case& c : cases) EXPECT_EQ(IsHTTPURL(c.path), c.want) << c.path;
}

TEST(ReadFileOrHTTPTest, ReadsFiles) {
  testsupport::TempDir dir;
  testsupport::WriteFileText(dir / "x", "content\n");
  Source src{&osenv::Default(), nullptr};
  EXPECT_EQ(*ReadFileOrHTTP(src, dir / "x"), "content\n");
  kit::Result<std::string> missing = ReadFileOrHTTP(src, dir / "none");
  ASSERT_FALSE(missing.ok());
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // system's own wording open.
  EXPECT_EQ(missing.error().Message().rfind("cannot read " + kit::Quote(dir / "none") + ": ", 0), 0u)
      << missing.error().Message();
  // Nothing is contacted here: the missing fetch function is noticed before any request.
  kit::Result<std::string> no_transport = ReadFileOrHTTP(src, "http://127.0.0.1:1/x");
  EXPECT_EQ(no_transport.error().Message(), "cannot fetch \"http://127.0.0.1:1/x\": no HTTP transport");
  kit::Result<std::string> no_env = ReadFileOrHTTP(Source{nullptr, nullptr}, dir / "x");
  EXPECT_EQ(no_env.error().Message(), "cannot read " + kit::Quote(dir / "x") + ": no file environment");
}

TEST(ReadFileOrHTTPTest, FetchesAddresses) {
  // Longer than the 4096 bytes that an error quotes, so the check below proves the cut. The
  // handler refers to it, and being declared before the server it also outlives it.
  std::string big(5000, 'b');
  testsupport::LoopbackServer srv;
  srv.server().Get("/ok",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("body", "text/plain"); });
  srv.server().Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(big, "text/plain");
  });
  srv.Start();
  // The process's own fetch: a GET through the HTTP transport.
  Source src{nullptr, TransportFetcher()};
  EXPECT_EQ(*ReadFileOrHTTP(src, srv.BaseURL() + "/ok"), "body");

  const std::string url = srv.BaseURL() + "/missing";
  kit::Result<std::string> r = ReadFileOrHTTP(src, url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unexpected status code when fetching " + kit::Quote(url) +
                                     ": 404, expecting 200; response: \"" + std::string(4096, 'b') + "\"");

  Source failing{nullptr, [](const std::string&) -> kit::Result<HTTPResponse> { return kit::Errorf("refused"); }};
  EXPECT_EQ(ReadFileOrHTTP(failing, "https://h/x").error().Message(), "cannot fetch \"https://h/x\": refused");
  // Status 200 with half a body: the partial text must be dropped and the read error returned.
  Source torn{nullptr, [](const std::string&) -> kit::Result<HTTPResponse> {
                return HTTPResponse{200, "par", kit::Errorf("unexpected EOF")};
              }};
  EXPECT_EQ(ReadFileOrHTTP(torn, "https://h/x").error().Message(), "cannot read \"https://h/x\": unexpected EOF");
}

}  // namespace
}  // namespace fscore
