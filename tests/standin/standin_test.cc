/*
 * Tests of the loopback log service, driven over real HTTP with the agent's own signer and
 * transport. A small record list is marshalled, compressed or left as it is, and posted by one
 * shared helper that signs the request or sends it anonymously. The tests then compare the HTTP
 * answer with what the service recorded. Between them they cover accepted lists, running without
 * kept bodies, refused requests and scripted failures.
 */
#include "tests/standin/standin.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "nuvex-sdk/base/http.h"
#include "nuvex-sdk/base/sign.h"
#include "nuvex-sdk/base/transport.h"

namespace standin {
namespace {

// Time and source are fixed, so two calls with the same value build equal lists. The tests rely on
// this when they rebuild the expected list instead of keeping the one they sent.
proto::LogGroupList OneList(const std::string& value) {
  proto::LogGroupList list;
  auto g = std::make_shared<proto::LogGroup>();
  auto l = std::make_shared<proto::Log>();
  l->Time = 1700000000000;
  l->Contents.push_back({"message", value});
  g->Logs.push_back(l);
  g->Source = "10.0.0.1";
  list.LogGroups.push_back(g);
  return list;
}

std::string Lz4(const std::string& raw) {
  // LZ4_compressBound gives the worst-case size, so compression cannot run out of room; the resize
  // below cuts the buffer to the n bytes really written.
  std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))), '\0');
  int n = LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A put_logs request of `body` to `svc`, signed with `secret` (for the key
// "AK") unless empty.
base::HttpResponse SendTo(LogService& svc, const std::string& body, const std::string& raw_size,
                          const std::string& compress, const std::string& secret, const std::string& md5) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = *base::Url::Parse(svc.BaseURL() + "/put_logs?topic_id=t-1");
  req.header.Set("x-quill-bodyrawsize", raw_size);
  req.header.Set("x-quill-compresstype", compress);
  req.header.Set("Content-Type", "application/x-protobuf");
  req.header.Set("Content-MD5", md5);
  req.body = std::make_shared<base::BytesBody>(std::make_shared<const std::string>(body));
  // Signing comes after the headers and the body are set, because the signature covers them; a
  // later change would make it invalid.
  if (!secret.empty()) {
    base::Credentials c{"AK", secret, "QUILL", "cn-test", ""};
    EXPECT_FALSE(c.Sign(req));
  } else {
    req.header.Set("x-quill-anonymous-identity", "anon-1");
  }
  auto r = base::SharedTransport().Do(req, base::DoOptions{.timeout = std::chrono::seconds(10)}, osenv::Default());
  EXPECT_TRUE(r) << r.error().Message();
  // A failed transport has already been reported above; the empty response lets the caller go on
  // without dereferencing a missing result.
  return r ? *r : base::HttpResponse{};
}

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test sends to a port that was
    // never bound.
    ASSERT_TRUE(svc_.ok());
    svc_.AddKey("AK", "SK");
  }

  base::HttpResponse Send(const std::string& body, const std::string& raw_size, const std::string& compress,
                          const std::string& secret, const std::string& md5) {
    return SendTo(svc_, body, raw_size, compress, secret, md5);
  }

  LogService svc_;
};

TEST_F(StandinTest, AcceptsSignedLz4PutLogsAndDecodesTheList) {
  // The temporaries live until the string has copied the bytes, so the pointer stays valid for the
  // whole statement.
  std::string raw(reinterpret_cast<const char*>(OneList("hello").Marshal()->data()), OneList("hello").Size());
  std::string body = Lz4(raw);
  // The raw size is that of the uncompressed list, while the MD5 is taken over the compressed
  // bytes that travel.
  auto r = Send(body, std::to_string(raw.size()), "lz4", "SK", UpperHexMd5(body));
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(svc_.WaitForPutLogs(1, std::chrono::seconds(5)));
  auto put = svc_.PutLogs();
  EXPECT_EQ(put[0].topic_id, "t-1");
  EXPECT_EQ(put[0].list, OneList("hello"));
  EXPECT_EQ(put[0].request.auth, Auth::kSigned);
  // Service and region are read back from the signature's scope and match the credentials in
  // SendTo.
  EXPECT_EQ(put[0].request.service, "QUILL");
  EXPECT_EQ(put[0].request.region, "cn-test");
}

// Without bodies (the benchmarks' setting) the hook still sees the decoded
// records, but the kept arrivals hold none: a long run does not keep every
// record it received.
TEST(StandinWithoutBodiesTest, HookGetsTheListAndNothingKeepsIt) {
  LogService svc(Options{.keep_bodies = false});
  ASSERT_TRUE(svc.ok());
  svc.AddKey("AK", "SK");
  std::mutex mu;
  std::vector<proto::LogGroupList> seen;
  // The hook runs on a server thread, hence the mutex around the list it shares with the test.
  svc.OnPutLogs([&](const PutLogsArrival& p) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(p.list);
  });
  std::string raw(reinterpret_cast<const char*>(OneList("hello").Marshal()->data()), OneList("hello").Size());
  std::string body = Lz4(raw);
  auto r = SendTo(svc, body, std::to_string(raw.size()), "lz4", "SK", UpperHexMd5(body));
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(svc.WaitForPutLogs(1, std::chrono::seconds(5)));
  auto put = svc.PutLogs();
  EXPECT_EQ(put[0].topic_id, "t-1");
  EXPECT_EQ(put[0].raw_size, static_cast<int64_t>(raw.size()));
  EXPECT_EQ(put[0].request.auth, Auth::kSigned);
  EXPECT_TRUE(put[0].request.body.empty());
  EXPECT_TRUE(put[0].list.LogGroups.empty());
  // The hook ran before the request was answered.
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], OneList("hello"));
}

TEST_F(StandinTest, RejectsWhatTheServiceRejects) {
  std::string raw(reinterpret_cast<const char*>(OneList("x").Marshal()->data()), OneList("x").Size());
  std::string body = Lz4(raw);
  std::string lower_md5 = UpperHexMd5(body);
  for (char& c : lower_md5) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string body, raw_size, compress, secret, md5;
    int status;
    const char* code;
  };
  // Each case spoils one thing in an otherwise acceptable request. One byte too many in the raw
  // size no longer fits the LZ4 block. The three 0xff bytes have a matching size and MD5, but as
  // protobuf they are a varint that never ends, so only the decoding fails.
  std::vector<Case> cases = {
      {"wrong secret", body, std::to_string(raw.size()), "lz4", "other", UpperHexMd5(body), 403,
       "SignatureDoesNotMatch"},
      {"lower-case md5", body, std::to_string(raw.size()), "lz4", "SK", lower_md5, 400, "InvalidContentMD5"},
      {"wrong raw size", body, std::to_string(raw.size() + 1), "lz4", "SK", UpperHexMd5(body), 400, "PostBodyInvalid"},
      {"not a list", "\xff\xff\xff", "3", "none", "SK", UpperHexMd5("\xff\xff\xff"), 400, "PostBodyInvalid"},
  };
  for (const auto& c : cases) {
    auto r = Send(c.body, c.raw_size, c.compress, c.secret, c.md5);
    EXPECT_EQ(r.status, c.status) << c.name;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.value("errorCode", ""), c.code) << c.name;
    EXPECT_EQ(j.value("httpCode", 0), c.status) << c.name;
  }
  EXPECT_TRUE(svc_.PutLogs().empty());
}

TEST_F(StandinTest, ScriptedFailuresComeFirstThenNormalAnswers) {
  svc_.Script("/put_logs", {{503, "ServiceUnavailable", "busy", std::nullopt, true},
                            {429, "ExceedQuota", "slow down", std::nullopt, true}});
  svc_.Script("", {{403, "KafkaTopicNotExist", "", std::nullopt, false}});
  std::string raw(reinterpret_cast<const char*>(OneList("x").Marshal()->data()), OneList("x").Size());
  std::vector<int> got;
  // Requests one and two use up the path's own script (503, 429), the third falls back to the
  // any-path entry (403), and the fourth finds nothing left and gets 200.
  for (int i = 0; i < 4; ++i) got.push_back(Send(raw, std::to_string(raw.size()), "none", "", UpperHexMd5(raw)).status);
  EXPECT_EQ(got, (std::vector<int>{503, 429, 403, 200}));
  EXPECT_EQ(svc_.ScriptLeft(), 0u);
  auto seen = svc_.Requests("/put_logs");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].auth, Auth::kAnonymous);
  EXPECT_EQ(seen[0].anonymous_identity, "anon-1");
  EXPECT_EQ(seen[2].error_code, "KafkaTopicNotExist");
  // Scripted failures are recorded as requests but not as accepted lists, so four requests leave
  // one list.
  EXPECT_EQ(svc_.PutLogs().size(), 1u);
}

}  // namespace
}  // namespace standin
