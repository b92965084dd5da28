/*
 * Recomputes expected signatures with OpenSSL and compares them with what the signer wrote into a
 * request. Most tests write out a canonical request by hand, pass it through the Ref helpers,
 * which hash it, derive the signing key and return a hex signature, and look for that value in the
 * Authorization header or the X-Signature parameter. The fixture supplies a fixed wall time and
 * one set of credentials, so dates and scopes can stand as literals. Several tests sign repeatedly
 * on one thread on purpose, because state kept between signatures could leak from one into the
 * next.
 */
#include "nuvex-sdk/base/sign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>

#include "kit/quote.h"

namespace base {
namespace {

// 2024-01-02 03:04:05 UTC.
kit::WallTime FixedWall() { return kit::WallTime(std::chrono::seconds(1704164645)); }

// Two zero-padded lower-case digits per byte, so 0x0a gives "0a" and a 32-byte digest gives 64
// characters. The comparisons are textual, so the case matters.
std::string HexOf(const unsigned char* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
  return s;
}

// Returns hex, because both the canonical request and the string to sign carry digests as text.
// Empty input is valid and gives the payload hash of a request without a body.
std::string RefSha256(const std::string& s) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return HexOf(md, len);
}

// Returns the raw 32 bytes, not hex, because each result is the key of the next step. The bytes
// may include NULs, so the length is passed to the string explicitly.
std::string RefHmac(const std::string& key, const std::string& msg) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// The signature of a canonical request, computed step by step here so that
// the signer is checked against an independent chain.
std::string RefSignature(const std::string& secret, const std::string& canonical, const std::string& region,
                         const std::string& service, const std::string& x_date = "20240102T030405Z") {
  // "20240102T030405Z" gives "20240102". The scope and the first key step must use this same day.
  const std::string day = x_date.substr(0, 8);
  std::string scope = day + "/" + region + "/" + service + "/request";
  std::string to_sign = "HMAC-SHA256\n" + x_date + "\n" + scope + "\n" + RefSha256(canonical);
  // The signing key is a chain: the secret keys the day, and each output then keys the region, the
  // service and finally "request". Any other order gives a different key. Only the last HMAC, over
  // the string to sign, becomes hex.
  std::string k = RefHmac(secret, day);
  k = RefHmac(k, region);
  k = RefHmac(k, service);
  k = RefHmac(k, "request");
  std::string sig = RefHmac(k, to_sign);
  return HexOf(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

class SignTest : public ::testing::Test {
 protected:
  // The wall time is what shows up as 20240102T030405Z in the expected values. The clock is not
  // moved by the tests, so requests signed through it share one date.
  SignTest() : clock_(kit::TimePoint(std::chrono::hours(1000)), FixedWall()) {
    creds_.AccessKeyID = "AKTEST";
    creds_.SecretAccessKey = "secret/key";
    creds_.Service = "sts";
    creds_.Region = "cn-test-1";
  }
  // The parse result is dereferenced unchecked, so `url` must be valid. The method keeps its
  // default, which the tests with a canonical request starting with "GET" rely on.
  HttpRequest Request(const std::string& url) {
    HttpRequest r;
    r.url = *Url::Parse(url);
    return r;
  }
  kit::FakeClock clock_;
  Credentials creds_;
};

TEST_F(SignTest, SigningOverABorrowedBodyEqualsSigningTheRequestsOwn) {
  HttpRequest own = Request("http://quill.example.test:8080/put_logs?topic_id=t%201");
  own.method = "POST";
  own.header.Set("x-quill-bodyrawsize", "5");
  own.header.Set("x-quill-hashkey", "");
  // Copied before the body is attached, so `borrowed` has the same method, URL and headers but a
  // null body.
  HttpRequest borrowed = own;
  own.body = std::make_shared<BytesBody>(std::make_shared<const std::string>("hello"));
  // Sign returns an error object that is true on failure, hence ASSERT_FALSE for success here and
  // in the other tests.
  ASSERT_FALSE(creds_.Sign(own, clock_));
  const std::string bytes = "hello";
  creds_.SignOverBody(borrowed, bytes, clock_);
  EXPECT_EQ(borrowed.header, own.header);
  // The topic has an escaped space, so both paths must also agree on how the query is rewritten.
  EXPECT_EQ(borrowed.url.raw_query, own.url.raw_query);
  EXPECT_EQ(borrowed.body, nullptr);  // neither read nor replaced
}

TEST_F(SignTest, AuthorizationMatchesIndependentHmacChain) {
  // The URL exercises several rules at once: unsorted keys, a repeated key, a space written as
  // "+", an escaped plus sign and an escaped space in the path.
  HttpRequest req = Request("http://sts.example.test:443/a%20b/c?b=2&a=x+y&a=1%2B1");
  req.method = "POST";
  req.header.Set("x-custom", "  v1  ");
  req.header.Set("Accept", "application/json");
  req.body = std::make_shared<BytesBody>(std::make_shared<const std::string>("hello"));
  ASSERT_FALSE(creds_.Sign(req, clock_));

  std::string body_hash = RefSha256("hello");
  // The signed query is sorted by key only: "x y" stays before "1+1" because that is the order in
  // which the two values of `a` arrived. The space is signed as %20. The value of x-custom is
  // trimmed, the missing content type is filled with the default, and Accept is left out of the
  // signed headers.
  std::string canonical =
      "POST\n"
      "/a%20b/c\n"
      "a=x%20y&a=1%2B1&b=2\n"
      "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
      "host:sts.example.test\n"
      "x-content-sha256:" +
      body_hash +
      "\n"
      "x-custom:v1\n"
      "x-date:20240102T030405Z\n"
      "\n"
      "content-type;host;x-content-sha256;x-custom;x-date\n" +
      body_hash;
  std::string want =
      "HMAC-SHA256 Credential=AKTEST/20240102/cn-test-1/sts/request, "
      "SignedHeaders=content-type;host;x-content-sha256;x-custom;x-date, Signature=" +
      RefSignature("secret/key", canonical, "cn-test-1", "sts");
  EXPECT_EQ(req.header.Get("Authorization"), want);
  // The Host header keeps its port; only the signed value drops 443.
  EXPECT_EQ(req.header.Get("Host"), "sts.example.test:443");
  EXPECT_EQ(req.header.Get("X-Date"), "20240102T030405Z");
  EXPECT_EQ(req.header.Get("X-Content-Sha256"), body_hash);
  // The URL query is rewritten sorted, with a space as "+".
  EXPECT_EQ(req.url.raw_query, "a=x+y&a=1%2B1&b=2");
  // The body can be read again.
  std::string again(16, '\0');
  // The buffer has room for more than "hello", so a count of 5 shows that the whole body is there
  // again after signing has hashed it.
  EXPECT_EQ(*req.body->Read(again), 5u);
}

// With nothing set by the caller, the signer fills in the path "/", the content type and the hash
// of an empty payload.
TEST_F(SignTest, PlainGetSignsFourHeadersAndEmptyPayload) {
  HttpRequest req = Request("http://h.test");
  ASSERT_FALSE(creds_.Sign(req, clock_));
  EXPECT_EQ(req.url.path, "/");
  EXPECT_EQ(req.header.Get("X-Content-Sha256"), RefSha256(""));
  EXPECT_EQ(req.header.Get("Content-Type"), kDefaultContentType);
  // The comma at the end of the search text pins the end of the list, so a further signed header
  // after x-date would fail the test.
  EXPECT_NE(req.header.Get("Authorization").find("SignedHeaders=content-type;host;x-content-sha256;x-date,"),
            std::string::npos);
  // Values returns null for a header that is absent, which differs from one that is present but
  // empty.
  EXPECT_EQ(req.header.Values("X-Security-Token"), nullptr);
}

// Secrets in turn on one thread (which keeps its signing context from one
// signature to the next), an empty one among them: each signature is its
// own secret's, none signed with the key before.
TEST_F(SignTest, EachSecretInTurnSignsWithItsOwnKey) {
  const std::string empty = RefSha256("");
  // The empty line after "/" is the empty query, and the one after x-date separates the headers
  // from the list of their names.
  const std::string canonical = "GET\n/\n\ncontent-type:" + std::string(kDefaultContentType) +
                                "\nhost:h.test\nx-content-sha256:" + empty +
                                "\nx-date:20240102T030405Z\n\ncontent-type;host;x-content-sha256;x-date\n" + empty;
  // An empty secret directly after a non-empty one is the telling order: OpenSSL's HMAC
  // initialisation keeps the earlier key when it is handed a null one.
  for (const std::string secret : {"secret/key", "", "another", "", "secret/key"}) {
    creds_.SecretAccessKey = secret;
    HttpRequest req = Request("http://h.test");
    ASSERT_FALSE(creds_.Sign(req, clock_));
    const std::string auth = req.header.Get("Authorization");
    // "Signature=" is ten characters long and its value ends the header, so the rest of the text
    // is the bare hex signature.
    EXPECT_EQ(auth.substr(auth.find("Signature=") + 10), RefSignature(secret, canonical, "cn-test-1", "sts"))
        << "secret " << kit::Quote(secret);
  }
}

// One thread builds its signatures in texts it keeps: a request signed
// after a larger one (more signed headers, a token, a longer path and
// query) signs only its own, exactly as it would alone.
TEST_F(SignTest, SignatureAfterALargerOneCarriesNothingOver) {
  HttpRequest big = Request("http://h.test:8080/a/long/path?z=1&y=two");
  big.method = "POST";
  for (const char* name : {"X-A", "X-B", "X-C", "X-D", "X-E", "Content-Md5"}) big.header.Set(name, "value");
  creds_.SessionToken = "token";
  big.body = std::make_shared<BytesBody>(std::make_shared<const std::string>(std::string(300, 'b')));
  ASSERT_FALSE(creds_.Sign(big, clock_));

  // Without this the second request would rightly carry a token header, and a leftover from the
  // first could not be told apart.
  creds_.SessionToken.clear();
  HttpRequest req = Request("http://h.test");
  ASSERT_FALSE(creds_.Sign(req, clock_));
  const std::string empty = RefSha256("");
  const std::string canonical = "GET\n/\n\ncontent-type:" + std::string(kDefaultContentType) +
                                "\nhost:h.test\nx-content-sha256:" + empty +
                                "\nx-date:20240102T030405Z\n\ncontent-type;host;x-content-sha256;x-date\n" + empty;
  EXPECT_EQ(req.header.Get("Authorization"),
            "HMAC-SHA256 Credential=AKTEST/20240102/cn-test-1/sts/request, "
            "SignedHeaders=content-type;host;x-content-sha256;x-date, Signature=" +
                RefSignature("secret/key", canonical, "cn-test-1", "sts"));
  EXPECT_EQ(req.header.Values("X-Security-Token"), nullptr);
}

TEST_F(SignTest, HeaderNamesAreCanonicalisedAndTokenIsSigned) {
  HttpRequest req = Request("http://h.test/");
  req.header.Set("x-date", "stale");  // replaced by the signer's own
  req.header.Set("content-type", "application/json");
  creds_.SessionToken = "tok";
  ASSERT_FALSE(creds_.Sign(req, clock_));
  EXPECT_EQ(req.header.Get("X-Date"), "20240102T030405Z");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.header.Get("X-Security-Token"), "tok");
  // Setting "x-date" must store the value under "X-Date" alone. A second entry under the raw
  // spelling would leave the stale date in the request.
  EXPECT_EQ(req.header.map().count("x-date"), 0u);
  EXPECT_NE(
      req.header.Get("Authorization").find("SignedHeaders=content-type;host;x-content-sha256;x-date;x-security-token,"),
      std::string::npos);
}

// The digests run on a context the thread keeps: one after another, of
// other kinds and lengths, each is what a one-shot digest gives.
TEST(DigestOfTest, EachDigestOnTheKeptContextIsItsOwn) {
  const EVP_MD* md5 = FetchedDigest("MD5", EVP_md5());
  const EVP_MD* sha256 = FetchedDigest("SHA256", EVP_sha256());
  const std::string long_text(100000, 'x');
  // The order of the cases matters. An empty input follows the 100000-byte one, and the algorithm
  // changes in both directions between SHA-256 with 32 bytes and MD5 with 16, so leftover data or
  // a leftover length would show.
  struct Case {
    const EVP_MD* md;
    std::string_view data;
  } cases[] = {{sha256, long_text}, {sha256, ""}, {md5, "abc"}, {sha256, "abc"}, {md5, long_text}, {md5, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(EVP_MD_get0_name(c.md)) + " of " + std::to_string(c.data.size()) + " bytes");
    unsigned char want[EVP_MAX_MD_SIZE];
    unsigned int want_len = 0;
    ASSERT_EQ(EVP_Digest(c.data.data(), c.data.size(), want, &want_len, c.md, nullptr), 1);
    unsigned char got[EVP_MAX_MD_SIZE];
    const unsigned int got_len = DigestOf(c.md, c.data, got);
    ASSERT_EQ(got_len, want_len);
    // Compared as views with explicit lengths, because a digest may contain NUL bytes.
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(got), got_len),
              std::string_view(reinterpret_cast<char*>(want), want_len));
  }
}

// Each dash-separated part gets one capital and lower case after it, whatever the input case. A
// name with a space is no valid header name and comes back unchanged.
TEST(CanonicalHeaderKeyTest, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"x-date", "X-Date"},
               {"CONTENT-TYPE", "Content-Type"},
               {"x-security-token", "X-Security-Token"},
               {"host", "Host"},
               {"bad name", "bad name"}};
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

// Calls GetSignRequest directly, without an HttpRequest. Port 4430 is there because a mere prefix
// match on ":443" would wrongly strip it.
TEST_F(SignTest, HostPortStrippedOnlyFor80And443) {
  struct Case {
    const char* host;
    const char* signed_host;
  } cases[] = {{"h.test:80", "h.test"},
               {"h.test:443", "h.test"},
               {"h.test:8080", "h.test:8080"},
               {"h.test", "h.test"},
               {"h.test:4430", "h.test:4430"}};
  for (const auto& c : cases) {
    SignRequest sr;
    sr.Method = "GET";
    sr.Date = FixedWall();
    sr.Path = "/";
    sr.Host = c.host;
    sr.AccessKeyID = "AK";
    sr.SecretAccessKey = "SK";
    sr.Service = "svc";
    sr.Region = "r";
    SignResult r = GetSignRequest(sr);
    std::string e = RefSha256("");
    std::string canonical = std::string("GET\n/\n\ncontent-type:") + std::string(kDefaultContentType) +
                            "\nhost:" + c.signed_host + "\nx-content-sha256:" + e +
                            "\nx-date:20240102T030405Z\n\ncontent-type;host;x-content-sha256;x-date\n" + e;
    // Only the signed value loses the port; the host handed back for sending keeps it.
    EXPECT_EQ(r.Host, c.host);
    EXPECT_NE(r.Authorization.find("Signature=" + RefSignature("SK", canonical, "r", "svc")), std::string::npos)
        << c.host;
  }
}

TEST_F(SignTest, QueryForm) {
  HttpRequest req = Request("http://h.test/p?b=1&b=2&a=x%20y");
  creds_.SessionToken = "tok";
  auto q = creds_.SignUrl(req, clock_);
  ASSERT_TRUE(q) << q.error().Message();
  // ParseQuery decodes the values, so they compare with plain text. It also drops pairs with a
  // bare semicolon, so the lists can only be found here if SignUrl escaped theirs.
  Values got = ParseQuery(*q);
  std::string listed =
      "X-Algorithm;X-Credential;X-Date;X-NotSignBody;X-Security-Token;X-SignedHeaders;X-SignedQueries;a;b";
  // Upper case sorts before lower case in byte order, so the X- names precede `a` and `b`.
  // X-Signature is not listed, as it cannot cover itself.
  EXPECT_EQ(got["X-SignedQueries"], std::vector<std::string>{listed});
  EXPECT_EQ(got["X-Credential"], std::vector<std::string>{"AKTEST/20240102/cn-test-1/sts/request"});
  EXPECT_EQ(got["b"], (std::vector<std::string>{"1", "2"}));
  // Only the last value of "b" is signed; no header, no body.
  std::string canonical =
      "GET\n/p\nX-Algorithm=HMAC-SHA256&X-Credential=AKTEST%2F20240102%2Fcn-test-1%2Fsts%2Frequest"
      "&X-Date=20240102T030405Z&X-NotSignBody=&X-Security-Token=tok&X-SignedHeaders="
      "&X-SignedQueries=" +
      QueryEscape(listed) + "&a=x%20y&b=2\n\n\n\n" + RefSha256("");
  // The four newlines before the payload hash end the query, the empty header block, the separator
  // line and the empty list of signed names.
  EXPECT_EQ(got["X-Signature"], std::vector<std::string>{RefSignature("secret/key", canonical, "cn-test-1", "sts")});
  // The request itself is left unchanged.
  EXPECT_EQ(req.url.raw_query, "b=1&b=2&a=x%20y");
  EXPECT_TRUE(req.header.empty());
}

// Nothing but the request, the credentials and the date enters a signature; a random part would
// make these two differ.
TEST_F(SignTest, SameSecondSameSignature) {
  HttpRequest a = Request("http://h.test/x?q=1");
  HttpRequest b = Request("http://h.test/x?q=1");
  ASSERT_FALSE(creds_.Sign(a, clock_));
  ASSERT_FALSE(creds_.Sign(b, clock_));
  EXPECT_EQ(a.header.Get("Authorization"), b.header.Get("Authorization"));
}

TEST_F(SignTest, EachSignatureIsOfItsOwnSecretDayRegionAndService) {
  // Signed one after another on one thread, as a sender signs: a change of
  // any input of the signing key gives the signature of the new inputs,
  // and going back gives the first one again.
  struct Case {
    const char* name;
    std::string secret, region, service;
    kit::Duration later;
  };
  // Up to "the next day", each row after the repeat changes a single input from the row before, so
  // a stale signing key points at the input that was overlooked. The last row returns every input
  // to its first value.
  const Case cases[] = {
      {"first", "secret/key", "cn-test-1", "sts", {}},
      {"same again", "secret/key", "cn-test-1", "sts", {}},
      {"another secret", "other/key", "cn-test-1", "sts", {}},
      {"another region", "other/key", "cn-test-2", "sts", {}},
      {"another service", "other/key", "cn-test-2", "quill", {}},
      {"the next day", "other/key", "cn-test-2", "quill", std::chrono::hours(24)},
      {"back to the first", "secret/key", "cn-test-1", "sts", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so the fixture's credentials stay as they are for the next row.
    Credentials creds = creds_;
    creds.SecretAccessKey = c.secret;
    creds.Region = c.region;
    creds.Service = c.service;
    kit::FakeClock clock(kit::TimePoint(std::chrono::hours(1000)), FixedWall() + c.later);
    HttpRequest req = Request("http://h.test/");
    ASSERT_FALSE(creds.Sign(req, clock));
    // Read back from the request, because the "next day" row signs with 20240103T030405Z and the
    // reference must derive its key from that day.
    const std::string x_date = req.header.Get("X-Date");
    const std::string canonical = "GET\n/\n\ncontent-type:" + std::string(kDefaultContentType) +
                                  "\nhost:h.test\nx-content-sha256:" + RefSha256("") + "\nx-date:" + x_date +
                                  "\n\ncontent-type;host;x-content-sha256;x-date\n" + RefSha256("");
    const std::string auth = req.header.Get("Authorization");
    EXPECT_EQ(auth.substr(auth.rfind("Signature=") + 10),
              RefSignature(c.secret, canonical, c.region, c.service, x_date));
  }
}

// Delivers one byte and then fails, so the error arrives after part of the body has been read. The
// buffer passed to Read must not be empty.
class FailingBody : public Body {
 public:
  kit::Result<size_t> Read(std::span<char> out) override {
    if (sent_) return kit::Error::New("connection reset");
    sent_ = true;
    out[0] = 'x';
    return size_t{1};
  }
  bool sent_ = false;
};

TEST_F(SignTest, UnreadableBodyFailsSigning) {
  HttpRequest req = Request("http://h.test/");
  req.method = "POST";
  req.body = std::make_shared<FailingBody>();
  kit::Error err = creds_.Sign(req, clock_);
  ASSERT_TRUE(err);
  // Searches for the cause inside the message, which leaves the signer free to add context around
  // it.
  EXPECT_NE(err.Message().find("connection reset"), std::string::npos);
  // A failed signing must not leave an Authorization header that covers only part of the body.
  EXPECT_TRUE(req.header.Get("Authorization").empty());
}

// "b=%zz" goes for its bad escape and "c;d=2" goes whole for its semicolon. A bare "e" becomes a
// key with an empty value, "=3" a value under the empty key, and "x+y" decodes to "x y".
TEST(QueryCodingTest, ParseDropsMalformedPairs) {
  Values v = ParseQuery("a=1&b=%zz&c;d=2&e&=3&f=x+y");
  EXPECT_EQ(v, (Values{{"a", {"1"}}, {"e", {""}}, {"", {"3"}}, {"f", {"x y"}}}));
}

}  // namespace
}  // namespace base
