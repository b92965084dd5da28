#include "common/quillapi/put_logs.h"

#include <gtest/gtest.h>

#include "basis/metric/metric_list.h"
#include "common/config.h"
#include "common/message/pb_log_group_wrapper.h"
#include "common/message/pb_log_wrapper.h"
#include "common/quillapi/quillapi_test_fixture.h"
#include "common/tessera/tessera.h"
#include "common/util/marshal_compress.h"

namespace quillapi {
namespace {

// Record i is stamped first_time + i: three records from 1700000000000 end at 1700000000002, so
// the earliest and latest times differ and a mix-up of the two headers would show.
std::shared_ptr<message::PbLogGroupWrapper> Group(int records, int64_t first_time) {
  static kit::FakeClock clock;  // outlives every group of the program
  auto setup = std::make_shared<const message::GroupSetup>(message::GroupConfig{}, clock, "10.0.0.1");
  auto g = message::NewLogGroupWrapper(std::move(setup), "/var/log/a.log", "ctx", {}, "rule-1");
  for (int i = 0; i < records; ++i) {
    auto log = std::make_shared<proto::Log>();
    log->Time = first_time + i;
    log->Contents.push_back({"message", "line " + std::to_string(i)});
    // Taken before the call below, where the order in which the arguments are evaluated is not
    // fixed and `log` may already be moved from.
    const int64_t size = log->Size();
    g->AppendLog(message::PbLogWrapper::New(std::move(log), size));
  }
  return g;
}

// A list wrapper with its body encoded as `compress` says; the body buffer
// lives in `body`.
std::shared_ptr<message::PbLogGroupListWrapper> List(int records, const std::string& compress, util::MarshalBuf& body) {
  auto l = message::NewPbLogGroupListWrapper(1);
  l->AppendLogGroup(Group(records, 1700000000000));
  auto r = util::MarshalCompressBuf(l->PbLogGroupList(), compress);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
  // one.
  EXPECT_FALSE(r.err);
  body = std::move(r.body);
  // The span is taken from `body` after the move, not from `r`, which ends with this function. The
  // caller must keep `body` alive until the list is sent.
  l->SetBody(body.span(), r.raw_length);
  return l;
}

class PutLogsTest : public QuillapiTest {
 protected:
  void SetUp() override {
    QuillapiTest::SetUp();
    // An empty error converts to false, so ASSERT_FALSE on a kit::Error here and below means
    // success. The tests compare agent_id_ with the uuid header.
    ASSERT_FALSE(tessera::InitUUID("11111111-2222-3333-4444-555555555555", agent_id_));
  }
  void TearDown() override { QuillapiTest::TearDown(); }
};

TEST_F(PutLogsTest, SendsTheListWithItsHeaders) {
  struct Case {
    const char* name;
    const char* compress;
    int records;
    std::string hash_key;
  };
  for (Case c : {Case{"lz4 with hash key", "lz4", 3, "hk-1"}, Case{"plain encoding", "none", 2, ""}}) {
    // Forgets the case before, so that exactly one put is expected in each round.
    svc_.Clear();
    util::MarshalBuf body;
    auto list = List(c.records, c.compress, body);
    // The topic has a space, a slash and a non-ASCII letter, so it must be escaped in the query,
    // come back unchanged and still match the signature.
    ASSERT_FALSE(PutLogs(*client_, "topic 1/ä", svc_.BaseURL(), c.hash_key, c.compress, *list, *tenant_)) << c.name;
    auto put = svc_.PutLogs();
    ASSERT_EQ(put.size(), 1u) << c.name;
    const auto& a = put[0].request;
    EXPECT_EQ(a.auth, standin::Auth::kSigned) << c.name;
    EXPECT_EQ(put[0].topic_id, "topic 1/ä");
    EXPECT_EQ(put[0].list, *list->PbLogGroupList()) << c.name;
    EXPECT_EQ(a.Header("x-quill-compresstype"), c.compress);
    EXPECT_EQ(a.Header("x-quill-bodyrawsize"), std::to_string(list->OriginalLength()));
    // Without compression the encoded body is the raw data, so the raw size can be checked against
    // the buffer itself.
    if (std::string(c.compress) == "none") {
      EXPECT_EQ(a.Header("x-quill-bodyrawsize"), std::to_string(body.size()));
    }
    EXPECT_EQ(a.Header("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(a.Header("x-tessera-uuid"), agent_id_.UUID);
    EXPECT_EQ(a.Header("log-count"), std::to_string(c.records));
    EXPECT_EQ(a.Header("earliest-log-time"), std::to_string(list->EarliestTimeOfLog()));
    EXPECT_EQ(a.Header("latest-log-time"), std::to_string(list->LatestTimeOfLog()));
    EXPECT_EQ(a.HasHeader("x-quill-hashkey"), !c.hash_key.empty());
    if (!c.hash_key.empty()) {
      EXPECT_EQ(a.Header("x-quill-hashkey"), c.hash_key);
    }
  }
}

TEST_F(PutLogsTest, ListWithoutCountsSendsNoCountHeaders) {
  message::PbLogGroupListWrapper list;  // Num and log times 0, not marked empty
  util::MarshalBuf body;
  auto encoded = util::MarshalCompressBuf(list.PbLogGroupList(), "lz4");
  body = std::move(encoded.body);
  list.SetBody(body.span(), encoded.raw_length);
  // The overload that takes a tenant has no check for empty lists, so a list with zero counts is
  // still sent.
  ASSERT_FALSE(PutLogs(*client_, "t-1", svc_.BaseURL(), "", "lz4", list, *tenant_));
  const standin::Arrival a = svc_.PutLogs().at(0).request;
  for (const char* h : {"log-count", "earliest-log-time", "latest-log-time", "x-quill-hashkey"}) {
    EXPECT_FALSE(a.HasHeader(h)) << h;
  }
}

// A sender's request kept from one list to the next carries nothing of
// the list before: a list with counts and a hash key, then one without,
// each signed over its own headers only.
TEST_F(PutLogsTest, AReusedRequestCarriesNoHeaderOfTheListBefore) {
  PutLogsRoom reuse;
  util::MarshalBuf body1;
  auto first = List(3, "lz4", body1);
  ASSERT_FALSE(PutLogs(*client_, "t-1", svc_.BaseURL(), "hk-1", "lz4", *first, *tenant_, &reuse));
  message::PbLogGroupListWrapper second;  // Num and log times 0
  util::MarshalBuf body2;
  auto encoded = util::MarshalCompressBuf(second.PbLogGroupList(), "none");
  body2 = std::move(encoded.body);
  second.SetBody(body2.span(), encoded.raw_length);
  // Everything differs from the first send: t-1 becomes t-2 and lz4 becomes none, while "hk-1",
  // the count of 3 and both times must disappear.
  ASSERT_FALSE(PutLogs(*client_, "t-2", svc_.BaseURL(), "", "none", second, *tenant_, &reuse));

  auto put = svc_.PutLogs();
  ASSERT_EQ(put.size(), 2u);
  EXPECT_EQ(put[0].request.Header("x-quill-hashkey"), "hk-1");
  EXPECT_EQ(put[0].request.Header("log-count"), "3");
  const standin::Arrival& a = put[1].request;
  EXPECT_EQ(a.auth, standin::Auth::kSigned);
  EXPECT_EQ(put[1].topic_id, "t-2");
  EXPECT_EQ(put[1].list, *second.PbLogGroupList());
  EXPECT_EQ(a.Header("x-quill-compresstype"), "none");
  EXPECT_EQ(a.Header("x-quill-bodyrawsize"), std::to_string(second.OriginalLength()));
  for (const char* h : {"log-count", "earliest-log-time", "latest-log-time", "x-quill-hashkey"}) {
    EXPECT_FALSE(a.HasHeader(h)) << h;
  }
}

TEST_F(PutLogsTest, EmptyListAndUnknownTenantSendNothing) {
  metric::StatusMetricsV2 status;
  credentials::ProviderMap tenants(status, {.env = osenv::Default()});
  // The counter is global and other tests may have raised it, so the test compares the difference.
  int64_t empty_count = metric::PutLogsLogGroupListIsEmpty.Load();
  auto empty = message::NewPbLogGroupListWrapper(1);
  // `tenants` is not initialized yet and the lookup would fail, so this error shows that the empty
  // check comes first.
  EXPECT_EQ(PutLogs(*client_, tenants, "11", kRegion, "t-1", svc_.BaseURL(), "lz4", *empty, ""), ErrEmptyLogGroupList);
  EXPECT_EQ(metric::PutLogsLogGroupListIsEmpty.Load(), empty_count + 1);

  credentials::Config cfg;
  auto t = std::make_shared<credentials::TenantConfig>();
  t->AccountID = 11;
  t->Region = kRegion;
  t->Endpoint = svc_.BaseURL();
  t->SecretId = kAccessKey;
  t->SecretKey = kSecretKey;
  cfg.NewMultiTenantConfig.push_back(t);
  ASSERT_FALSE(cfg.Validate());
  ASSERT_FALSE(tenants.Init(cfg));
  util::MarshalBuf body;
  auto list = List(1, "lz4", body);
  EXPECT_EQ(PutLogs(*client_, tenants, "13", kRegion, "t-1", svc_.BaseURL(), "lz4", *list, "").Message(),
            "no provider_wrapper was found for account_id: 13");
  // Covers both failures above: neither the empty list nor account 13 led to a request.
  EXPECT_TRUE(svc_.Requests().empty());
  // The same list goes out for the configured account 11, so the failure for 13 was due to the
  // account and not to the setup.
  EXPECT_FALSE(PutLogs(*client_, tenants, "11", kRegion, "t-1", svc_.BaseURL(), "lz4", *list, ""));
  EXPECT_EQ(svc_.PutLogs().size(), 1u);
}

TEST_F(PutLogsTest, RefusedListsComeBackAsServiceErrors) {
  // The answers are used in order, one for each PutLogs. A retry after the 429 would use up the
  // 403 and change what the second call returns.
  svc_.Script("/put_logs", {{429, "ExceedQuota", "slow down", std::nullopt, true},
                            {403, "KafkaTopicNotExist", "no topic", std::nullopt, true}});
  util::MarshalBuf body;
  auto list = List(1, "lz4", body);
  kit::Error e1 = PutLogs(*client_, "t-1", svc_.BaseURL(), "", "lz4", *list, *tenant_);
  kit::Error e2 = PutLogs(*client_, "t-1", svc_.BaseURL(), "", "lz4", *list, *tenant_);
  ASSERT_NE(kit::As<Error>(e1), nullptr);
  EXPECT_EQ(kit::As<Error>(e1)->HTTPCode, 429);
  EXPECT_EQ(kit::As<Error>(e2)->ErrorCode, "KafkaTopicNotExist");
  EXPECT_EQ(provider_->cleans.load(), 0);
  std::string logs = AllLogs();
  // The two refusals are logged differently: the 429 must leave no status line, while the 403 must
  // leave one.
  EXPECT_EQ(logs.find("status code is: 429"), std::string::npos);
  EXPECT_NE(logs.find("status code is: 403"), std::string::npos);
}

}  // namespace
}  // namespace quillapi
