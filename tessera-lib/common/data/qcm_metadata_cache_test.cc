#include "common/data/qcm_metadata_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "basis/logp/captured_log_test_util.h"
#include "basis/logp/global.h"
#include "common/config.h"
#include "kit/tasks.h"
#include "testsupport/http_server.h"
#include "testsupport/log_lines.h"

namespace data {
namespace {

using ::testing::ElementsAre;

// A stand-in metadata service on 127.0.0.1: answers GET /latest/<key> from
// a table of (status, body) and counts requests.
class FakeMetadataService {
 public:
  FakeMetadataService() {
    srv_.server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      requests_.fetch_add(1);
      std::string target = req.target;
      std::pair<int, std::string> answer{404, "not found"};
      int delay_ms = 0;
      {
        std::lock_guard<std::mutex> l(mu_);
        targets_.push_back(target);
        auto it = answers_.find(target);
        if (it != answers_.end()) answer = it->second;
        delay_ms = delay_ms_;
      }
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      res.status = answer.first;
      res.set_content(answer.second, "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    srv_.Start();
  }

  void Answer(const std::string& key, int status, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    answers_["/latest/" + key] = {status, std::move(body)};
  }
  void SetDelay(int ms) {
    std::lock_guard<std::mutex> l(mu_);
    delay_ms_ = ms;
  }
  std::string BaseURL() const { return srv_.BaseURL() + "/"; }
  int requests() const { return requests_.load(); }
  std::vector<std::string> targets() {
    std::lock_guard<std::mutex> l(mu_);
    return targets_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> targets_;
  int delay_ms_ = 0;
  std::atomic<int> requests_{0};
  testsupport::LoopbackServer srv_;  // last: stopped before the state its handlers use
};

class QcmMetadataCacheTest : public ::testing::Test, protected logp::CapturedLog {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qcm-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ASSERT_FALSE(Route(dir_, "qcm-test"));
  }
  void TearDown() override {
    common::InitGlobalConfig();
    std::filesystem::remove_all(dir_);
  }

  QcmMetadataOptions Options(std::vector<std::string> keys) const {
    QcmMetadataOptions o;
    o.keys = std::move(keys);
    o.base_url = service_.BaseURL();
    return o;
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
  service_.SetDelay(250);
  QcmMetadataCache cache(opts);
  auto v = cache.GetQcmMetadata("slow");
  ASSERT_FALSE(v);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_THAT(Records()[0], ::testing::StartsWith("ERROR [qcm-metadata-cache] Failed to get QCM metadata from slow, "
                                                   "error: get " + service_.BaseURL() + "latest/slow: "));
  service_.SetDelay(0);

  service_.Answer("huge", 200, std::string((1 << 20) + 1, 'x'));
  auto huge = cache.GetQcmMetadata("huge");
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

TEST_F(QcmMetadataCacheTest, StartRefreshesAtOnceThenEveryInterval) {
  service_.Answer("instance_id", 200, "ins-1");
  QcmMetadataOptions opts = Options({"instance_id"});
  opts.interval = std::chrono::milliseconds(20);
  QcmMetadataCache cache(opts);
  std::jthread task([&](std::stop_token st) { cache.Start(st); });
  for (int i = 0; i < 5000 && service_.requests() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(service_.requests(), 3);
  EXPECT_EQ(cache.Get("instance_id"), "ins-1");
  // Readers run alongside the refresh task.
  service_.Answer("instance_id", 200, "ins-2");
  for (int i = 0; i < 5000 && cache.Get("instance_id") != "ins-2"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(cache.Get("instance_id"), "ins-2");
  task.request_stop();
  task.join();
  int after_stop = service_.requests();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(service_.requests(), after_stop);
}

TEST_F(QcmMetadataCacheTest, NonPositiveIntervalFallsBackToOneMinute) {
  QcmMetadataOptions opts = Options({"instance_id"});
  opts.interval = kit::Duration(0);
  QcmMetadataCache cache(opts);
  std::jthread task([&](std::stop_token st) { cache.Start(st); });
  for (int i = 0; i < 5000 && service_.requests() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(service_.requests(), 1);  // no busy loop
  task.request_stop();
  task.join();
  EXPECT_EQ(Records().front(),
            "WARN [qcm-metadata-cache] qcm_meta.interval must be positive, got 0s; refreshing every 1m0s");
}

TEST_F(QcmMetadataCacheTest, InitWithoutEnableStaysEmpty) {
  common::GlobalConfig.QcmMeta.Enable = false;
  InitQcmMetadataCache();
  ASSERT_NE(GlobalQcmMetadataCache, nullptr);
  EXPECT_EQ(GlobalQcmMetadataCache->Get("instance_id"), "");
  EXPECT_EQ(GlobalQcmMetadataCache->String(), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(service_.requests(), 0);
}

TEST_F(QcmMetadataCacheTest, InitWithEnableStartsTheTask) {
  service_.Answer("region_id", 200, "ap-1");
  QcmMetadataOptions opts = Options({"region_id"});
  InitQcmMetadataCache(true, opts);
  ASSERT_NE(GlobalQcmMetadataCache, nullptr);
  for (int i = 0; i < 5000 && GlobalQcmMetadataCache->Get("region_id").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(GlobalQcmMetadataCache->Get("region_id"), "ap-1");
  auto refresh_tasks = [] {
    int n = 0;
    for (const kit::TaskInfo& t : kit::Tasks()) n += t.name == "qcm-metadata-cache";
    return n;
  };
  EXPECT_EQ(refresh_tasks(), 1);
  // Making the cache again stops and joins the previous refresh task; the
  // last one is stopped at exit.
  InitQcmMetadataCache(false, opts);
  EXPECT_EQ(refresh_tasks(), 0);
}

}  // namespace
}  // namespace data
