#include "common/data/qcm_metadata_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "basis/logp/captured_log_test_util.h"
#include "basis/logp/global.h"
#include "common/config.h"
#include "kit/tasks.h"
#include "kit/timer.h"
#include "testsupport/http_server.h"
#include "testsupport/log_lines.h"

namespace data {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A stand-in metadata service on 127.0.0.1: answers GET /latest/<key> from
// a table of (status, body) and counts requests. While held, it keeps every
// answer back until released (or 30 s pass).
class FakeMetadataService {
 public:
  FakeMetadataService() {
    srv_.server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      std::string target = req.target;
      std::pair<int, std::string> answer{404, "not found"};
      {
        std::unique_lock<std::mutex> l(mu_);
        targets_.push_back(target);
        ++requests_;
        changed_.notify_all();
        auto it = answers_.find(target);
        if (it != answers_.end()) answer = it->second;
        changed_.wait_for(l, std::chrono::seconds(30), [&] { return !held_; });
      }
      res.status = answer.first;
      res.set_content(answer.second, "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    srv_.Start();
  }
  // Lets held answers go before the server stops and waits for its workers.
  ~FakeMetadataService() { Hold(false); }

  void Answer(const std::string& key, int status, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    answers_["/latest/" + key] = {status, std::move(body)};
  }
  void Hold(bool held) {
    std::lock_guard<std::mutex> l(mu_);
    held_ = held;
    changed_.notify_all();
  }
  // Waits until at least n requests have arrived; false after 30 s.
  bool AwaitRequests(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return changed_.wait_for(l, std::chrono::seconds(30), [&] { return requests_ >= n; });
  }
  std::string BaseURL() const { return srv_.BaseURL() + "/"; }
  int requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  std::vector<std::string> targets() {
    std::lock_guard<std::mutex> l(mu_);
    return targets_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> targets_;
  int requests_ = 0;
  bool held_ = false;
  testsupport::LoopbackServer srv_;  // last: stopped before the state its handlers use
};

class QcmMetadataCacheTest : public ::testing::Test, protected logp::CapturedLog {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qcm-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ASSERT_FALSE(Route(dir_, "qcm-test"));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  QcmMetadataOptions Options(std::vector<std::string> keys) {
    QcmMetadataOptions o;
    o.keys = std::move(keys);
    o.base_url = service_.BaseURL();
    o.clock = &clock_;
    return o;
  }

  // The running tasks named "qcm-metadata-cache".
  static int RefreshTasks() {
    int n = 0;
    for (const kit::TaskInfo& t : kit::Tasks()) n += t.name == "qcm-metadata-cache";
    return n;
  }

  // "LEVEL [name] message" of every record so far.
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      std::vector<std::string> cols = testsupport::LogColumns(line);
      if (cols.size() >= 5) out.push_back(cols[1] + " " + cols[2] + " " + cols[4]);
    }
    return out;
  }

  kit::FakeClock clock_;  // outlives the refresh tasks of every test
  FakeMetadataService service_;
  std::filesystem::path dir_;
};

TEST_F(QcmMetadataCacheTest, RefreshStoresValuesAndKeepsOldOnFailure) {
  service_.Answer("instance_id", 200, "ins-123\n");
  service_.Answer("availability_zone", 200, "zone-1");
  QcmMetadataCache cache(Options({"instance_id", "region_id", "availability_zone"}));
  EXPECT_EQ(cache.Get("instance_id"), "");
  EXPECT_EQ(cache.String(), "");

  cache.RefreshCache();
  EXPECT_EQ(cache.Get("instance_id"), "ins-123\n");  // the body as it came, line break included
  EXPECT_EQ(cache.Get("region_id"), "");
  EXPECT_EQ(cache.Get("availability_zone"), "zone-1");
  EXPECT_EQ(cache.String(), "availability_zone: zone-1\ninstance_id: ins-123\n\n");
  // A 404 is logged twice: by the fetch and by the refresh.
  EXPECT_THAT(Records(),
              ElementsAre("ERROR [qcm-metadata-cache] Failed to get QCM metadata from region_id, status code: 404",
                          "ERROR [qcm-metadata-cache] Failed to get QCM metadata from region_id, error: failed to "
                          "get QCM metadata from region_id, status code: 404"));

  // A later failure leaves the earlier value; a later success replaces it.
  service_.Answer("instance_id", 500, "boom");
  service_.Answer("availability_zone", 200, "zone-2");
  cache.RefreshCache();
  EXPECT_EQ(cache.Get("instance_id"), "ins-123\n");
  EXPECT_EQ(cache.Get("availability_zone"), "zone-2");
  EXPECT_EQ(service_.requests(), 6);
}

TEST_F(QcmMetadataCacheTest, TransportFailuresAndOversizedBodies) {
  QcmMetadataOptions opts = Options({"slow"});
  opts.timeout = std::chrono::milliseconds(50);
  service_.Answer("slow", 200, "late");
  service_.Hold(true);  // the answer comes only once the client has given up
  QcmMetadataCache cache(opts);
  auto v = cache.GetQcmMetadata("slow");
  service_.Hold(false);
  ASSERT_FALSE(v);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_THAT(Records()[0], ::testing::StartsWith("ERROR [qcm-metadata-cache] Failed to get QCM metadata from slow, "
                                                  "error: get " +
                                                  service_.BaseURL() + "latest/slow: "));

  // The oversized body gets a client with time to read it, also on a slow
  // (sanitizer) build.
  QcmMetadataOptions patient = Options({"huge"});
  patient.timeout = std::chrono::seconds(60);
  QcmMetadataCache patient_cache(patient);
  service_.Answer("huge", 200, std::string((1 << 20) + 1, 'x'));
  auto huge = patient_cache.GetQcmMetadata("huge");
  ASSERT_FALSE(huge);
  EXPECT_EQ(Records().back(),
            "ERROR [qcm-metadata-cache] Failed to read QCM metadata from huge, error: response body exceeds 1048576 "
            "bytes");

  QcmMetadataOptions closed = Options({"instance_id"});
  closed.base_url = "http://127.0.0.1:1/";
  QcmMetadataCache nowhere(closed);
  EXPECT_FALSE(nowhere.GetQcmMetadata("instance_id"));
}

TEST_F(QcmMetadataCacheTest, KeysStayInsideTheMetadataPath) {
  service_.Answer("placement/zone", 200, "z");
  QcmMetadataCache cache(Options({"placement/zone", "a b?c#d"}));
  cache.RefreshCache();
  EXPECT_EQ(cache.Get("placement/zone"), "z");
  EXPECT_THAT(service_.targets(), ElementsAre("/latest/placement/zone", "/latest/a%20b%3Fc%23d"));
}

TEST_F(QcmMetadataCacheTest, StartRefreshesAtOnceThenOncePerInterval) {
  service_.Answer("instance_id", 200, "ins-1");
  QcmMetadataOptions opts = Options({"instance_id"});
  opts.interval = 10s;
  QcmMetadataCache cache(opts);
  // Readers run alongside the refresh task and only ever see whole values.
  std::jthread reader([&](std::stop_token st) {
    while (!st.stop_requested()) {
      std::string v = cache.Get("instance_id");
      EXPECT_TRUE(v.empty() || v == "ins-1" || v == "ins-2") << v;
      cache.String();
      std::this_thread::yield();
    }
  });
  std::jthread task([&](std::stop_token st) { cache.Start(st); });

  // The first refresh runs at once; the task arms its timer once it is done.
  ASSERT_TRUE(clock_.AwaitPending(1, 30s));
  EXPECT_EQ(service_.requests(), 1);
  EXPECT_EQ(cache.Get("instance_id"), "ins-1");

  service_.Answer("instance_id", 200, "ins-2");
  for (int n = 2; n <= 4; ++n) {
    SCOPED_TRACE(n);
    clock_.Advance(opts.interval - 1ns);
    EXPECT_EQ(clock_.PendingTimers(), 1u);  // still waiting for its tick
    EXPECT_EQ(service_.requests(), n - 1);
    clock_.Advance(1ns);
    ASSERT_TRUE(clock_.AwaitPending(1, 30s));  // refreshed, waiting again
    EXPECT_EQ(service_.requests(), n);
  }
  EXPECT_EQ(cache.Get("instance_id"), "ins-2");

  // A refresh that takes 2.5 intervals: the ticks that fell inside it are
  // dropped, and the next one keeps the phase of the first refresh.
  service_.Hold(true);
  clock_.Advance(opts.interval);  // the tick at 40 s
  ASSERT_TRUE(service_.AwaitRequests(5));
  clock_.Advance(opts.interval * 5 / 2);  // the answer comes at 65 s
  service_.Hold(false);
  ASSERT_TRUE(clock_.AwaitPending(1, 30s));
  EXPECT_EQ(service_.requests(), 5);
  clock_.Advance(5s - 1ns);  // the next tick is at 70 s
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  EXPECT_EQ(service_.requests(), 5);
  clock_.Advance(1ns);
  ASSERT_TRUE(clock_.AwaitPending(1, 30s));
  EXPECT_EQ(service_.requests(), 6);

  // A stop ends the wait at once; the timer goes with the task and nothing
  // runs afterwards.
  task.request_stop();
  task.join();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(10 * opts.interval);
  EXPECT_EQ(service_.requests(), 6);
}

TEST_F(QcmMetadataCacheTest, StopDuringARefreshEndsTheTaskAfterIt) {
  service_.Answer("instance_id", 200, "ins-1");
  QcmMetadataOptions opts = Options({"instance_id"});
  opts.interval = 10s;
  QcmMetadataCache cache(opts);
  std::jthread task([&](std::stop_token st) { cache.Start(st); });
  ASSERT_TRUE(clock_.AwaitPending(1, 30s));
  service_.Answer("instance_id", 200, "ins-2");
  service_.Hold(true);
  clock_.Advance(opts.interval);
  ASSERT_TRUE(service_.AwaitRequests(2));
  task.request_stop();
  service_.Hold(false);
  task.join();
  EXPECT_EQ(cache.Get("instance_id"), "ins-2");  // the refresh under way completes
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(10 * opts.interval);
  EXPECT_EQ(service_.requests(), 2);
}

TEST_F(QcmMetadataCacheTest, NonPositiveIntervalFallsBackToOneMinute) {
  service_.Answer("instance_id", 200, "ins-1");
  struct Case {
    kit::Duration interval;
    const char* shown;
  };
  for (const Case& c : {Case{0s, "0s"}, Case{-5s, "-5s"}}) {
    SCOPED_TRACE(c.shown);
    QcmMetadataOptions opts = Options({"instance_id"});
    opts.interval = c.interval;
    QcmMetadataCache cache(opts);
    const int before = service_.requests();
    std::jthread task([&](std::stop_token st) { cache.Start(st); });
    ASSERT_TRUE(clock_.AwaitPending(1, 30s));
    EXPECT_EQ(service_.requests(), before + 1);
    clock_.Advance(1min - 1ns);
    EXPECT_EQ(clock_.PendingTimers(), 1u);
    EXPECT_EQ(service_.requests(), before + 1);  // no busy loop
    clock_.Advance(1ns);
    ASSERT_TRUE(service_.AwaitRequests(before + 2));
    ASSERT_TRUE(clock_.AwaitPending(1, 30s));
    EXPECT_EQ(service_.requests(), before + 2);
    task.request_stop();
    task.join();
    EXPECT_EQ(Records().back(), std::string("WARN [qcm-metadata-cache] qcm_meta.interval must be positive, got ") +
                                    c.shown + "; refreshing every 1m0s");
  }
}

TEST(QcmMetadataOptionsTest, TheSectionGivesTheKeysAndTheInterval) {
  common::QcmMeta section;
  section.QcmMetaKey = {"region_id", "placement/zone"};
  section.Interval = 30s;
  const QcmMetadataOptions opts = OptionsOf(section);
  EXPECT_THAT(opts.keys, ElementsAre("region_id", "placement/zone"));
  EXPECT_EQ(opts.interval, kit::Duration(30s));
  EXPECT_EQ(opts.base_url, kQcmMetadataBaseURL);
}

TEST_F(QcmMetadataCacheTest, StartRefreshRunsTheTaskUntilItsStop) {
  service_.Answer("region_id", 200, "ap-1");
  auto cache = std::make_shared<QcmMetadataCache>(Options({"region_id"}));
  const std::weak_ptr<QcmMetadataCache> held = cache;
  kit::Task task = StartRefresh(cache);
  ASSERT_TRUE(clock_.AwaitPending(1, 30s));  // the first refresh is done
  EXPECT_EQ(cache->Get("region_id"), "ap-1");
  EXPECT_EQ(RefreshTasks(), 1);
  // The task keeps the cache it refreshes.
  cache.reset();
  EXPECT_FALSE(held.expired());
  task.RequestStop();
  task.Join();
  EXPECT_EQ(RefreshTasks(), 0);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_EQ(service_.requests(), 1);
}

}  // namespace
}  // namespace data
