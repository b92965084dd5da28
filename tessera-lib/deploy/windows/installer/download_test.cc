#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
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
    // A large body made as it is sent, so that the server holds none of it.
    srv.Get("/large.zip", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kLargeBody, "application/zip",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string piece(std::min<size_t>(length, 64 * 1024), '\0');
                                 for (size_t i = 0; i < piece.size(); ++i) piece[i] = LargeByte(offset + i);
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    server_.Start();
  }

  static constexpr size_t kLargeBody = size_t{48} << 20;
  static char LargeByte(size_t offset) { return static_cast<char>('a' + (offset * 7 + offset / 4096) % 26); }

  // The peak resident size of this process (VmHWM), in KiB; `reset` starts
  // it over from the present size. nullopt where the kernel offers neither.
  // No figure in sanitizer builds: they keep freed memory in quarantine and
  // shadow it, so the peak says nothing of what the download holds.
  static std::optional<long> PeakResidentKiB(bool reset) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)reset;
    return std::nullopt;
#endif
    if (reset) {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";
      clear.close();
      if (!clear) return std::nullopt;
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return std::nullopt;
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

// A body many times the staging buffer arrives whole while the process
// grows by far less than the body; one above the cap is refused and leaves
// no file.
TEST_F(DownloadTest, ALargeBodyIsStreamedToTheFile) {
  std::optional<long> before = PeakResidentKiB(true);
  ASSERT_FALSE(Download(osenv::Default(), {URL("/large.zip")}, target_));
  std::optional<long> after = PeakResidentKiB(false);
  if (before && after) {
    EXPECT_LT(*after - *before, 16 * 1024)
        << "peak grew by " << *after - *before << " KiB for a body of " << (kLargeBody >> 10) << " KiB";
  }
  std::ifstream in(target_, std::ios::binary);
  std::vector<char> buf(1 << 20);
  size_t offset = 0, wrong = 0;
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i, ++offset) wrong += buf[i] != LargeByte(offset) ? 1 : 0;
  }
  EXPECT_EQ(offset, kLargeBody);
  EXPECT_EQ(wrong, 0u);

  before = PeakResidentKiB(true);
  EXPECT_EQ(Download(osenv::Default(), {URL("/large.zip")}, target_, {.max_download_bytes = kLargeBody - 1}).Message(),
            "cannot download Windows package from any configured address");
  after = PeakResidentKiB(false);
  if (before && after) {
    EXPECT_LT(*after - *before, 16 * 1024);
  }
  EXPECT_FALSE(osenv::Default().Stat(target_));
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
