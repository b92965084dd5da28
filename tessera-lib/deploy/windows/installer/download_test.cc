#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "deploy/windows/installer/package.h"
#include "deploy/windows/installer/package_test_util.h"
#include "platform/osenv/env.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

namespace installer {
namespace {

// A loopback HTTPS server with a certificate for 127.0.0.1 that the
// download trusts through kPackageCAFileEnv.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    setenv(kPackageCAFileEnv, (tmp_ / "cert.pem").c_str(), 1);
    unsetenv("HTTPS_PROXY");
    unsetenv("https_proxy");
    auto& srv = server_.server();
    srv.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
    });
    srv.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      followed_ = true;
      res.set_content("not this one", "application/zip");
    });
    srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    srv.Get("/package.zip", [this](const httplib::Request& req, httplib::Response& res) {
      ++served_;
      stale_gone_ = !osenv::Default().Stat(target_);
      own_headers_ = req.has_header("User-Agent") || req.has_header("Accept");
      res.set_content(std::string(1000, 'z'), "application/zip");
    });
    server_.Start();
  }
  ~DownloadTest() override { unsetenv(kPackageCAFileEnv); }

  std::string URL(const std::string& path) const { return server_.BaseURL() + path; }

  testsupport::TempDir tmp_{"download"};
  std::string target_ = tmp_ / "package.zip";
  bool certificate_made_ = MakeCertificate(tmp_);
  std::atomic<bool> followed_{false};
  std::atomic<int> served_{0};
  std::atomic<bool> stale_gone_{false};
  std::atomic<bool> own_headers_{true};
  testsupport::LoopbackServer server_{tmp_ / "cert.pem", tmp_ / "key.pem"};
};

TEST_F(DownloadTest, TheNextAddressServesAfterARefusedRedirect) {
  testsupport::WriteFileText(target_, "stale partial file");
  ASSERT_FALSE(Download(osenv::Default(), {URL("/redirect"), URL("/missing"), URL("/package.zip")}, target_));
  EXPECT_EQ(testsupport::ReadFileText(target_), std::string(1000, 'z'));
  EXPECT_FALSE(followed_) << "a redirect is never followed";
  EXPECT_TRUE(stale_gone_) << "a failed attempt's file is removed before the next address";
  EXPECT_FALSE(own_headers_) << "a plain GET carries no fields of the program's own";
  auto info = osenv::Default().Stat(target_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u);
}

TEST_F(DownloadTest, FailuresAndRefusedAddresses) {
  constexpr std::string_view kNone = "cannot download Windows package from any configured address";
  struct Case {
    std::string name;
    std::vector<std::string> urls;
    PackageLimits limits;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no address", {}, {}, std::string(kNone)},
      {"every address fails", {URL("/redirect"), URL("/missing")}, {}, std::string(kNone)},
      {"over the download bound", {URL("/package.zip")}, {.max_download_bytes = 999}, std::string(kNone)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Download(osenv::Default(), c.urls, target_, c.limits).Message(), c.error) << c.name;
    EXPECT_FALSE(osenv::Default().Stat(target_)) << c.name;
  }
  // One plain HTTP address refuses the whole list before anything is fetched.
  int served = served_;
  EXPECT_EQ(Download(osenv::Default(), {URL("/package.zip"), "http://127.0.0.1:1/package.zip"}, target_).Message(),
            "package address must be an absolute HTTPS URL without credentials or fragment");
  EXPECT_EQ(served_, served);

  // Without the test authority the server's certificate is not trusted.
  unsetenv(kPackageCAFileEnv);
  EXPECT_EQ(Download(osenv::Default(), {URL("/package.zip")}, target_).Message(), kNone);
}

}  // namespace
}  // namespace installer
