// The quill output against the loopback stand-in of the log service: real
// put_logs requests, signed, LZ4 bodies decoded by the stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "basis/logp/captured_log_test_util.h"
#include "common/credentials/provider_map.h"
#include "common/quillapi/put_logs.h"
#include "common/quillapi/request.h"
#include "pipeline/outputs/quill/output.h"
#include "pipeline/outputs/quill/quill_test_util.h"
#include "tests/standin/standin.h"

namespace quill {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAK = "AKQUILL";
constexpr const char* kSK = "SKQUILL";

// Static keys; counts how often the request core made it forget them.
class CountingProvider final : public credcommon::Provider {
 public:
  // Counts the call but keeps the keys, so the retry after a 403 is signed with the same pair and
  // goes through.
  void Clean() override { cleans.fetch_add(1); }
  std::string Name() const override { return "CountingProvider"; }
  kit::Result<credcommon::Value> Retrieve() override {
    credcommon::Value v;
    v.AccessKeyID = kAK;
    v.SecretAccessKey = kSK;
    return v;
  }
  // Atomic because the five workers of the random-failure test share this provider through one
  // tenant.
  std::atomic<int> cleans{0};
};

standin::Scripted Answer(int status, std::string code, std::string message = "") {
  standin::Scripted a;
  a.status = status;
  a.error_code = std::move(code);
  a.error_message = std::move(message);
  return a;
}

// Sets no error code, so the output sees an error status with a body that is not a service error.
standin::Scripted HtmlAnswer(int status, std::string body) {
  standin::Scripted a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

class QuillStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.ok());
    svc_.AddKey(kAK, kSK);
    credentials::TenantConfig t;
    t.Region = "cn-test";
    t.Endpoint = svc_.BaseURL();
    tenant_ = std::make_shared<credentials::ProviderWrapper>(provider_, t, status_);
    ctx_ = ctx::NewPipelineContext("1001", "cn-test", "topic-s", status_, log_.logger);
    acker_ = std::make_unique<TestAcker>(ctx_, clock_);
  }
  void TearDown() override {
    acker_.reset();
    client_.transport().CloseIdleConnections();
  }

  // Options sending with put_logs for the test's tenant, through `hook`
  // first when given.
  Options MakeOptions(std::function<void()> hook = nullptr) {
    Options o;
    o.clock = &clock_;
    o.delays = Delays{1s, 10s, 1s};
    o.quota = resource::Quota({}, quota_);
    o.rate_limiters = &limiters_;
    o.config = &cfg_;
    // The sender borrows the fixture through `this` and keeps a copy of `hook`. The hook runs on
    // the publishing thread just before the request, so an answer it scripts is queued before that
    // request leaves.
    o.sender = std::make_shared<FuncSender>(
        [this, hook](const message::PbLogGroupListWrapper& list, const std::string& hash_key) {
          if (hook) hook();
          return quillapi::PutLogs(client_, ctx_->TopicID, svc_.BaseURL(), hash_key, "lz4", list, *tenant_);
        });
    return o;
  }

  // Fills `tenants` with the static keys of account 1001 in the test's
  // region, sending to the stand-in.
  kit::Error InitTenants(credentials::ProviderMap& tenants) {
    credentials::Config cfg;
    auto t = std::make_shared<credentials::TenantConfig>();
    t->AccountID = 1001;
    t->Region = "cn-test";
    t->Endpoint = svc_.BaseURL();
    t->SecretId = kAK;
    t->SecretKey = kSK;
    cfg.NewMultiTenantConfig.push_back(t);
    if (kit::Error err = cfg.Validate()) return err;
    return tenants.Init(cfg);
  }

  kit::FakeClock clock_;
  standin::LogService svc_;
  // The log-service client the outputs send through.
  quillapi::Client client_;
  logp::MemoryLogger log_{"pipeline"};
  std::shared_ptr<CountingProvider> provider_ = std::make_shared<CountingProvider>();
  std::shared_ptr<metric::AccountStatus> status_ = std::make_shared<metric::AccountStatus>("1001", clock_);
  std::shared_ptr<credentials::ProviderWrapper> tenant_;
  std::shared_ptr<ctx::PipelineContext> ctx_;
  std::unique_ptr<TestAcker> acker_;
  // The random-failure test drains this queue after all 10,000 batches, so it must hold their
  // returns until then; an amount that did not fit would be missing from the sum.
  kit::Chan<int64_t> quota_ = kit::MakeChan<int64_t>(100000);
  ratelimiter::RateLimiterMap limiters_;
  common::Config cfg_;
  outputs::OutputContext octx_;
};

TEST_F(QuillStandinTest, TheLz4BodyDecodesToTheBatch) {
  Output out(0, ctx_, svc_.BaseURL(), MakeOptions());
  auto g1 = Group(clock_, 3, 200);
  auto g2 = Group(clock_, 5, 120, "rule-2");
  // The null group must leave no trace: the expected list is built from g1 and g2 alone, and the
  // record count is 3 + 5 = 8.
  message::Batch b = MakeBatch(1, {g1, nullptr, g2}, "shard-7");
  ASSERT_FALSE(out.Publish(octx_, b));

  auto expect = message::NewPbLogGroupListWrapper(2);
  expect->AppendLogGroup(g1);
  expect->AppendLogGroup(g2);
  auto put = svc_.PutLogs();
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].compress_type, "lz4");
  EXPECT_EQ(put[0].topic_id, "topic-s");
  EXPECT_EQ(put[0].list, *expect->PbLogGroupList());
  EXPECT_EQ(put[0].raw_size, expect->PbLogGroupList()->Size());
  EXPECT_EQ(put[0].request.auth, standin::Auth::kSigned);
  EXPECT_EQ(put[0].request.Header("x-quill-hashkey"), "shard-7");
  EXPECT_EQ(put[0].request.Header("log-count"), "8");
  EXPECT_TRUE(acker_->Handbacks(1).at(0).acked);
}

// The output the registered factory makes compresses the body as the
// configuration says and the request names that same compression, so the
// service decodes the body to the batch whatever the setting.
TEST_F(QuillStandinTest, TheRegisteredOutputsBodyMatchesItsCompressionHeader) {
  metric::StatusMetricsV2 status;
  credentials::ProviderMap tenants(status, {.env = osenv::Default()});
  ASSERT_FALSE(InitTenants(tenants));
  // Runs on across both rounds because the acknowledger keeps the earlier hand-backs: the second
  // round publishes number 2 and finds it at index 1.
  uint64_t seq = 0;
  for (const char* compress : {"lz4", "none"}) {
    // Forgets the previous round's request, so that exactly one is expected in each round.
    svc_.Clear();
    cfg_.Output.QUILL.CompressType = compress;
    outputs::Registry registry;
    // MakeOptions brings a sender that names lz4. The "none" round can therefore pass only if the
    // factory sends through its own put_logs sender instead.
    Register(registry, MakeOptions(), client_, tenants);
    auto out = registry.Load(0, kName, ctx_, svc_.BaseURL());
    ASSERT_TRUE(out.ok()) << compress;
    auto g = Group(clock_, 4, 100);
    ASSERT_FALSE((*out)->Publish(octx_, MakeBatch(++seq, {g}))) << compress;

    auto expect = message::NewPbLogGroupListWrapper(1);
    expect->AppendLogGroup(g);
    auto put = svc_.PutLogs();
    ASSERT_EQ(put.size(), 1u) << compress;
    EXPECT_EQ(put[0].compress_type, compress);
    EXPECT_EQ(put[0].list, *expect->PbLogGroupList()) << compress;
    EXPECT_EQ(put[0].request.auth, standin::Auth::kSigned) << compress;
    EXPECT_TRUE(acker_->Handbacks(seq).at(seq - 1).acked) << compress;
  }
}

TEST_F(QuillStandinTest, RefusedCredentialsAreForgottenAndTheSendRetried) {
  svc_.Script("/put_logs", {Answer(403, "InvalidAccessKeyId", "unknown key")});
  Output out(0, ctx_, svc_.BaseURL(), MakeOptions());
  kit::Error err;
  // The 403 makes the output back off on the fake clock, so something has to move that clock while
  // Publish runs; a direct call would hang.
  DriveClock(clock_, 1s, [&] { err = out.Publish(octx_, MakeBatch(1, {Group(clock_, 2)})); });
  ASSERT_FALSE(err);
  EXPECT_EQ(provider_->cleans.load(), 1);
  EXPECT_EQ(svc_.PutLogs().size(), 1u);
  EXPECT_TRUE(log_.Has("credentials refused"));
  EXPECT_TRUE(acker_->Handbacks(1).at(0).acked);
}

TEST_F(QuillStandinTest, RegisteredOutputSendsForTheTenantOfItsAccount) {
  metric::StatusMetricsV2 status;
  credentials::ProviderMap tenants(status, {.env = osenv::Default()});
  ASSERT_FALSE(InitTenants(tenants));
  outputs::Registry registry;
  Register(registry, MakeOptions(), client_, tenants);
  // The tenant is found by the context's account "1001" and region "cn-test", the same two values
  // InitTenants registers.
  auto out = registry.Load(2, kName, ctx_, svc_.BaseURL());
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_FALSE((*out)->Publish(octx_, MakeBatch(5, {Group(clock_, 4)})));
  auto put = svc_.PutLogs();
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].request.access_key_id, kAK);
  EXPECT_EQ(acker_->Handbacks(1).at(0).seq, 5u);
}

// 10,000 batches through five outputs while the stand-in answers a random
// share of the requests with failures of every kind: each batch is handed
// back exactly once, every record is either received once or counted as
// dropped, and all quota comes back.
TEST_F(QuillStandinTest, EveryBatchIsHandedBackExactlyOnceUnderRandomFailures) {
  constexpr int kBatches = 10000;
  constexpr int kWorkers = 5;
  const std::vector<standin::Scripted> failures = {
      Answer(500, "InternalServerError"),
      Answer(429, "ExceedQPSLimit"),
      Answer(403, "SignatureDoesNotMatch"),
      Answer(404, "TopicNotExist"),
      Answer(400, "LogSizeTooLarge"),
      Answer(400, "InvalidArgument", "bad x-quill-bodyrawsize"),
      HtmlAnswer(502, "<html>bad gateway</html>"),
  };
  std::mutex rng_mu;
  std::mt19937 rng(20261217);
  // Scripts a failure for 15 of 100 draws. The script is shared, so the answer may reach another
  // worker's request than the one that drew it; the checks below therefore hold for the totals,
  // not per worker. The lock is needed because five threads use one generator.
  auto hook = [&] {
    std::lock_guard<std::mutex> lock(rng_mu);
    if (std::uniform_int_distribution<int>(0, 99)(rng) < 15) {
      svc_.Script("/put_logs", {failures[std::uniform_int_distribution<size_t>(0, failures.size() - 1)(rng)]});
    }
  };
  std::vector<std::unique_ptr<Output>> outs;
  for (int i = 0; i < kWorkers; ++i)
    outs.push_back(std::make_unique<Output>(i, ctx_, svc_.BaseURL(), MakeOptions(hook)));

  std::vector<message::Batch> batches;
  int64_t total_held = 0;
  for (int i = 0; i < kBatches; ++i) {
    auto g = Group(clock_, 2, 60 + i % 50);
    // Summed before publishing, to compare with the quota that has come back at the end.
    total_held += g->HeldSize();
    batches.push_back(MakeBatch(static_cast<uint64_t>(i + 1), {g}));
  }
  std::atomic<int> next{0};
  std::atomic<int> finished{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // fetch_add hands each index to one worker, so a batch handed back twice can only be the
      // output's doing.
      for (int i; (i = next.fetch_add(1)) < kBatches;) {
        if (kit::Error err = outs[w]->Publish(octx_, batches[i])) errors.fetch_add(1);
      }
      finished.fetch_add(1);
    });
  }
  while (finished.load() < kWorkers) {
    // Workers that back off sleep on the fake clock, so this loop must run until all have
    // finished; joining first would hang. Each step is 10 s, the longest back-off, and so covers
    // any sleep already armed.
    if (clock_.AwaitPending(1, 2ms)) clock_.Advance(10s);
  }
  for (auto& t : workers) t.join();

  // The output context is never closed, so failures are retried without limit and no batch may end
  // with the close timeout.
  EXPECT_EQ(errors.load(), 0);
  std::map<uint64_t, int> seen;
  for (const auto& h : acker_->Handbacks(kBatches)) {
    EXPECT_TRUE(h.acked);
    ++seen[h.seq];
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kBatches));
  for (const auto& [seq, n] : seen) ASSERT_EQ(n, 1) << "batch " << seq;

  int64_t received = 0;
  for (const auto& p : svc_.PutLogs()) {
    for (const auto& g : p.list.LogGroups) received += static_cast<int64_t>(g->Logs.size());
  }
  // Each batch holds two records. One that is refused as a whole and then again as a one-record
  // list counts as dropped; its sibling can still be received, so the two counts must add up to
  // 20,000.
  EXPECT_EQ(received + status_->SendDropLogCount.load(), 2 * kBatches);
  EXPECT_EQ(status_->SendSuccessfulLogCount.load(), received);
  // Makes sure that failures did occur, as the totals above would also hold in a run without them.
  EXPECT_GT(status_->SendFailedReqs.load(), 0);
  int64_t returned = 0;
  while (auto v = quota_.TryRecv()) returned += *v;
  EXPECT_EQ(returned, total_held);
}

}  // namespace
}  // namespace quill
