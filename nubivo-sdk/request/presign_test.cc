/*
 * Covers presigning and the page-by-page walk without a network: a Sign handler writes a fixed
 * query, and a Send handler answers from a table of pages. Requests are built through New with a
 * retryer that allows no retries, so a failure shows up at the first attempt. The deprecation
 * notices are logged once per process, which ties the paging tests together: only the last one
 * sets a logger.
 */
#include <gtest/gtest.h>

#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nubivo-sdk/request/request.h"

namespace request {
namespace {

class NoRetry final : public Retryer {
 public:
  int MaxRetries() const override { return 0; }
  kit::Duration RetryRules(Request&) const override { return {}; }
  bool ShouldRetry(Request&) const override { return false; }
};

class Lines final : public nubivo::Logger {
 public:
  // Keeps the first value of a call; at(0) throws if there is none.
  void Log(const std::vector<std::string>& values) override { lines.push_back(values.at(0)); }
  std::vector<std::string> lines;
};

// Gives the code of an SDK error, the message of another error and "" for no error, so one
// comparison serves for all three.
std::string Code(const kit::Error& err) {
  const auto* sdk = nubivoerr::AsError(err);
  return sdk ? sdk->Code() : (err ? err.Message() : "");
}

TEST(PresignTest, SignsACopy) {
  auto op = std::make_shared<Operation>();
  op->Name = "GetObject";
  op->HTTPMethod = "GET";
  int before_presign = 0;
  op->BeforePresignFn = [&](Request&) {
    ++before_presign;
    return kit::Error();
  };
  Handlers h;
  h.Sign.PushBackNamed({"sign", [](Request& r) {
                          // Overwrites the whole query, which makes the expected URL simply the
                          // endpoint, "?" and this text.
                          r.HTTPRequest.url.raw_query = "X-Signature=sig";
                          r.SignedHeaderVals.Set("Host", "h");
                        }});
  custom::ClientInfo info;
  info.Endpoint = "https://example.test";
  Request r = New({}, info, h, std::make_shared<NoRetry>(), op, {}, {});
  // Set to the opposite of what Presign uses on its copy, so the check below can tell whether the
  // change leaked back.
  r.NotHoist = true;

  for (kit::Duration bad : {kit::Duration{}, -kit::Duration(std::chrono::seconds(1))}) {
    auto url = r.Presign(bad);
    ASSERT_FALSE(url);
    EXPECT_EQ(Code(url.error()), "InvalidPresignExpireError");
    EXPECT_EQ(nubivoerr::AsError(url.error())->Message(), "presigned URL requires an expire duration greater than 0");
  }
  // Both bad durations were turned away before the hook.
  EXPECT_EQ(before_presign, 0);

  auto url = r.Presign(std::chrono::minutes(15));
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://example.test?X-Signature=sig");
  EXPECT_EQ(before_presign, 1);
  // The request itself is left as it was, except for the HTTP request the
  // signing wrote into.
  EXPECT_FALSE(r.IsPresigned());
  EXPECT_TRUE(r.NotHoist);
  EXPECT_EQ(r.Handlers.Sign.Len(), 1u);
  EXPECT_EQ(r.Operation, op);
  // The signed query did come back from the copy, although the expiry did not.
  EXPECT_EQ(r.HTTPRequest.url.raw_query, "X-Signature=sig");

  auto with_headers = r.PresignRequest(std::chrono::minutes(1));
  ASSERT_TRUE(with_headers);
  // The value was written by the Sign handler and travels out through the copy's SignedHeaderVals.
  EXPECT_EQ(with_headers->SignedHeaders.Get("Host"), "h");

  // `r` shares this operation through its pointer, so the new hook applies to the existing
  // request. Its error comes back unchanged.
  op->BeforePresignFn = [](Request&) { return kit::Error::New("not allowed"); };
  EXPECT_EQ(r.Presign(std::chrono::minutes(1)).error().Message(), "not allowed");
}

// A table of pages behind a marker: each page names the next one.
struct PageTable {
  // Keyed by the marker that asks for the page; "" is the first page.
  std::map<std::string, nubivoutil::Json> pages;
  std::vector<std::string> asked;

  Handlers MakeHandlers() {
    Handlers h;
    // The handler captures `this`, so the table must stay in place and outlive the requests made
    // from it.
    h.Send.PushBackNamed({"page", [this](Request& r) {
                            const auto& params = std::any_cast<const nubivoutil::Json&>(r.Params);
                            // A missing Marker reads as "", the first page.
                            std::string marker = params.value("Marker", "");
                            asked.push_back(marker);
                            // Throws for a marker that is not in the table, so a walk that goes
                            // too far cannot pass unnoticed.
                            r.Data = pages.at(marker);
                          }});
    return h;
  }
};

// Without a logger the notices are skipped and their process-wide flags stay unset, which the
// notice test further down relies on.
Request PagedRequest(PageTable& t, std::shared_ptr<Paginator> p, std::shared_ptr<nubivo::Logger> logger = nullptr) {
  auto op = std::make_shared<Operation>();
  op->Name = "ListKeys";
  op->Paginator = std::move(p);
  custom::ClientInfo info;
  info.Endpoint = "https://example.test";
  nubivo::Config cfg;
  cfg.Logger = std::move(logger);
  return New(cfg, info, t.MakeHandlers(), std::make_shared<NoRetry>(), op,
             nubivoutil::Json{{"Limit", 2}, {"Marker", ""}}, nubivoutil::Json::object());
}

TEST(PagingTest, WalksATableOfPages) {
  auto paginator = std::make_shared<Paginator>();
  paginator->InputTokens = {"Marker"};
  paginator->OutputTokens = {"NextMarker"};
  paginator->TruncationToken = "Truncated";
  struct Case {
    const char* name;
    std::map<std::string, nubivoutil::Json> pages;
    std::vector<std::string> want_asked;
  } cases[] = {
      {"three pages",
       {{"", {{"Keys", {"a", "b"}}, {"Truncated", true}, {"NextMarker", "m1"}}},
        {"m1", {{"Keys", {"c", "d"}}, {"Truncated", true}, {"NextMarker", "m2"}}},
        {"m2", {{"Keys", {"e"}}, {"Truncated", false}, {"NextMarker", "m3"}}}},
       {"", "m1", "m2"}},
      {"empty next marker ends", {{"", {{"Keys", {"a"}}, {"Truncated", true}, {"NextMarker", ""}}}}, {""}},
      {"missing truncation flag ends", {{"", {{"Keys", {"a"}}, {"NextMarker", "m1"}}}}, {""}},
      {"null truncation flag ends", {{"", {{"Keys", {"a"}}, {"Truncated", nullptr}, {"NextMarker", "m1"}}}}, {""}},
  };
  // In the first case the page "m2" still names "m3", but its false flag ends the walk; "m3" is
  // not in the table. The other cases end after one page, through an empty marker or a missing or
  // null flag, even where a next marker is given.
  for (const auto& c : cases) {
    PageTable t;
    t.pages = c.pages;
    Request r = PagedRequest(t, paginator);
    std::vector<std::string> keys;
    std::vector<bool> last;
    EXPECT_FALSE(r.EachPage([&](const std::any& data, bool is_last) {
      for (const auto& k : std::any_cast<const nubivoutil::Json&>(data).at("Keys")) keys.push_back(k);
      last.push_back(is_last);
      return true;
    })) << c.name;
    EXPECT_EQ(t.asked, c.want_asked) << c.name;
    ASSERT_FALSE(last.empty()) << c.name;
    EXPECT_TRUE(last.back()) << c.name;
    // Together with the check above, this pins the last-page flag to the final call alone.
    EXPECT_EQ(std::count(last.begin(), last.end(), true), 1) << c.name;
  }

  // The callback may stop early.
  PageTable t;
  t.pages = cases[0].pages;
  Request r = PagedRequest(t, paginator);
  int calls = 0;
  // Returns true for the first page and false for the second, so "m2" is never requested.
  EXPECT_FALSE(r.EachPage([&](const std::any&, bool) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(t.asked, (std::vector<std::string>{"", "m1"}));
  // The next page carries a copy of the parameters with the marker set.
  PageTable t2;
  t2.pages = cases[0].pages;
  Request first = PagedRequest(t2, paginator);
  // The tokens are read from Data, so the page has to be fetched before NextPage can find one.
  ASSERT_FALSE(first.Send());
  auto next = first.NextPage();
  ASSERT_TRUE(next);
  // Limit is carried over; only the marker differs.
  EXPECT_EQ(std::any_cast<const nubivoutil::Json&>(next->Params), (nubivoutil::Json{{"Limit", 2}, {"Marker", "m1"}}));
  EXPECT_EQ(std::any_cast<const nubivoutil::Json&>(first.Params).at("Marker"), "");
}

TEST(PagingTest, WithoutPaginatorOnePageAndEachNoticeOnce) {
  auto lines = std::make_shared<Lines>();
  PageTable t;
  t.pages = {{"", {{"Keys", {"a"}}}}};
  // With no paginator there are no tokens whatever Data holds, so HasNextPage and NextPage can be
  // called before anything is sent.
  Request r = PagedRequest(t, nullptr, lines);
  EXPECT_FALSE(r.HasNextPage());
  // Three calls, but only the first logs.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(r.NextPage());
  int calls = 0;
  // EachPage calls HasNextPage internally, whose notice is already used up, so this adds only its
  // own line.
  EXPECT_FALSE(r.EachPage([&](const std::any&, bool last) {
    ++calls;
    EXPECT_TRUE(last);
    return true;
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(t.asked.size(), 1u);
  // The order follows the first use of each method above. Another test in this process that paged
  // with a logger beforehand would take these lines away.
  EXPECT_EQ(lines->lines,
            (std::vector<std::string>{
                "Request.HasNextPage deprecated. Use Pagination type for configurable pagination of API operations",
                "Request.NextPage deprecated. Use Pagination type for configurable pagination of API operations",
                "Request.EachPage deprecated. Use Pagination type for configurable pagination of API operations"}));
}

}  // namespace
}  // namespace request
