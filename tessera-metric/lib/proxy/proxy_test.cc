/*
 * Checks proxy address parsing, the choice of Proxy-Authorization value, and the promauth settings
 * that proxy requests rely on. The tests feed authorization through a getAuthHeaderCached
 * callback, which lets them supply a fixed value or a failure without real credentials. Each case
 * uses a fresh URL and request, so headers cannot carry over.
 */
#include "lib/proxy/proxy.h"

#include <gtest/gtest.h>

namespace proxy {
namespace {

promauth::Config WithAuth(std::string value) {
  promauth::Config ac;
  // Captures by copy, since the callback outlives this function's parameter.
  ac.getAuthHeaderCached = [value]() -> kit::Result<std::string> { return value; };
  return ac;
}

TEST(ProxyURLTest, ProxyAuthorizationByTable) {
  struct Case {
    std::string url, settings_auth;
    std::optional<std::string> want;
  } cases[] = {
      {"http://u:p@proxy:3128", "", "Basic dTpw"},      {"http://u@proxy:3128", "Bearer t", "Basic dQ=="},
      {"http://:p@proxy:3128", "Bearer t", "Bearer t"},  // no user name
      {"https://proxy", "Bearer t", "Bearer t"},        {"https://proxy", "", std::nullopt},
  };
  // u:p is three bytes and encodes to dTpw; u alone needs padding and gives dQ==. A user in the
  // address beats Bearer t, a password without a user does not, and with neither source no header
  // is set.
  for (const Case& c : cases) {
    URL u;
    ASSERT_FALSE(u.Parse(c.url)) << c.url;
    promauth::Request req;
    ASSERT_FALSE(u.SetHeaders(WithAuth(c.settings_auth), req));
    // Looked up in lower case although it was set as Proxy-Authorization, so the lookup must
    // ignore case.
    EXPECT_EQ(req.Header("proxy-authorization"), c.want) << c.url;
    EXPECT_EQ(req.Header("Authorization"), std::nullopt) << "the proxy never sets the server's header";
  }
  promauth::Config failing;
  failing.getAuthHeaderCached = []() -> kit::Result<std::string> { return kit::Errorf("token expired"); };
  URL u;
  promauth::Request req;
  EXPECT_EQ(u.SetHeaders(failing, req).Message(), "cannot obtain Proxy-Authorization headers: token expired");
}

TEST(ProxyURLTest, ParsesAndChecksTheScheme) {
  URL absent;
  EXPECT_FALSE(absent.IsHTTPOrHTTPS());
  EXPECT_EQ(absent.String(), "");
  struct Case {
    std::string text, err;
    bool http;
  } cases[] = {
      {"http://p:1", "", true},
      {"https://p", "", true},
      {"socks5://p:1080", "", false},
      {"tls+socks5://p", "", false},
      {"ftp://p",
       "cannot parse proxy_url=\"ftp://p\" unsupported scheme format=\"ftp\", valid schemes: [http https socks5 tls+socks5]",
       false},
      {"p:1", "cannot parse proxy_url=\"p:1\": parse \"p:1\": missing protocol scheme", false},
  };
  // A rejected address leaves the fresh URL absent, so it reads as empty text and as not HTTP.
  for (const Case& c : cases) {
    URL u;
    EXPECT_EQ(u.Parse(c.text).Message(), c.err) << c.text;
    EXPECT_EQ(u.IsHTTPOrHTTPS(), c.http) << c.text;
    EXPECT_EQ(u.String(), c.err.empty() ? c.text : "") << c.text;
  }
}

TEST(PromauthConfigTest, SetsHeadersAndPrintsDigestsOnly) {
  promauth::Config ac = WithAuth("Bearer secret-token");
  // Host goes to the request's host field instead of the header list. The names x-a and X-A mean
  // one header, so the later value 2 wins and also replaces the 0 already in the request.
  ac.headers = {{"Host", "h"}, {"x-a", "1"}, {"X-A", "2"}};
  ac.authHeaderDigest = "digest(auth)";
  ac.headersDigest = "digest(headers)";
  ac.tlsMinVersion = 771;
  promauth::Request req{"orig", {{"X-A", "0"}}};
  ASSERT_FALSE(ac.SetHeaders(req, true));
  EXPECT_EQ(req.host, "h");
  EXPECT_EQ(req.headers,
            (std::vector<std::pair<std::string, std::string>>{{"X-A", "2"}, {"Authorization", "Bearer secret-token"}}));
  // Prints the headers as configured, with their spelling and repeats, unlike the merged list set
  // on the request.
  EXPECT_EQ(ac.HeadersNoAuthString(), "Host: h\r\nx-a: 1\r\nX-A: 2\r\n");
  // Only digests may appear here: neither the token nor the header values show up in the text.
  EXPECT_EQ(ac.String(),
            "AuthHeader=digest(auth), Headers=digest(headers), TLSRootCA=, TLSCert=, TLSServerName=, "
            "TLSInsecureSkipVerify=false, TLSMinVersion=771");

  promauth::Config named;
  named.tlsServerName = "tls.name";
  promauth::Request r2{"orig", {}};
  ASSERT_FALSE(named.SetHeaders(r2, true));
  // Without a Host header, the TLS server name replaces the request's host.
  EXPECT_EQ(r2.host, "tls.name");
  EXPECT_TRUE(r2.headers.empty()) << "no provider: no Authorization";
  EXPECT_EQ(named.HeadersNoAuthString(), "");
  EXPECT_EQ(promauth::CanonicalHeaderKey("x-forwarded-FOR"), "X-Forwarded-For");
}

}  // namespace
}  // namespace proxy
