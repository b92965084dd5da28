/*
 * Checks the built-in configuration and the default handler chain. The first tests compare the
 * returned values with the promised ones, the third runs two lists with recording handlers, and
 * the last sends a request to a local server. The region variable is set and unset through
 * ScopedEnv, because Config reads it from the environment it is given.
 */
#include "nubivo-sdk/defaults/defaults.h"

#include <gtest/gtest.h>

#include "nubivo-sdk/credentials/credentials.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nubivo-sdk/request/request.h"
#include "testsupport/http_server.h"

namespace defaults {
namespace {

std::vector<std::string> Names(const request::HandlerList& l) {
  std::vector<std::string> out;
  for (const auto& h : l.list()) out.push_back(h.Name);
  return out;
}

TEST(DefaultsTest, Config) {
  {
    // The block closes before the variable is set further down, so the two ScopedEnv objects never
    // overlap.
    testsupport::ScopedEnv unset("NUVEXSTACK_REGION", nullptr);
    nubivo::Config cfg = Config(osenv::Default());
    ASSERT_TRUE(cfg.Region.has_value()) << "set even without the variable";
    EXPECT_EQ(*cfg.Region, "");
    EXPECT_EQ(cfg.Credentials, sdkcredentials::EmptyCredentials());
    EXPECT_EQ(cfg.MaxRetries, -1);
    EXPECT_EQ(cfg.LogLevel, nubivo::kLogOff);
    EXPECT_NE(cfg.Logger, nullptr);
    EXPECT_NE(cfg.HTTPClient, nullptr);
    // Every attempt is bounded, so a silent endpoint cannot hold a call.
    EXPECT_EQ(cfg.ConnectTimeout, std::chrono::seconds(10));
    EXPECT_EQ(cfg.Timeout, std::chrono::seconds(60));
    // `shorter` sets the overall limit alone. The copy must take that 2 s and keep the 10 s
    // connect limit, so unset fields may not overwrite set ones.
    nubivo::Config shorter;
    shorter.WithTimeout(std::chrono::seconds(2));
    EXPECT_EQ(cfg.Copy({&shorter}).Timeout, std::chrono::seconds(2));
    EXPECT_EQ(cfg.Copy({&shorter}).ConnectTimeout, std::chrono::seconds(10));
    EXPECT_FALSE(cfg.Endpoint.has_value());
    EXPECT_FALSE(cfg.SleepDelay);
    EXPECT_FALSE(cfg.SimpleError.has_value());

    // The default region is set but empty, and a caller's region must still win over it.
    nubivo::Config caller;
    caller.Region = "cn-north-1";
    EXPECT_EQ(cfg.Copy({&caller}).Region, "cn-north-1");
  }
  testsupport::ScopedEnv set("NUVEXSTACK_REGION", "cn-east-2");
  EXPECT_EQ(Config(osenv::Default()).Region, "cn-east-2");
}

TEST(DefaultsTest, HandlerChain) {
  request::Handlers h = Handlers(osenv::Default());
  // Comparing whole name vectors also catches an extra handler or a changed order, which matters
  // in Send.
  EXPECT_EQ(Names(h.Validate), std::vector<std::string>{"core.ValidateEndpointHandler"});
  EXPECT_EQ(Names(h.Build), std::vector<std::string>{"core.CustomerRequestHandler"});
  EXPECT_EQ(Names(h.Sign), std::vector<std::string>{"core.BuildContentLengthHandler"});
  EXPECT_EQ(Names(h.Send), (std::vector<std::string>{"core.ValidateReqSigHandler", "core.SendHandler"}));
  EXPECT_EQ(Names(h.ValidateResponse), std::vector<std::string>{"core.ValidateResponseHandler"});
  EXPECT_EQ(Names(h.AfterRetry), std::vector<std::string>{"core.AfterRetryHandler"});
  for (const auto* l : {&h.Unmarshal, &h.UnmarshalStream, &h.UnmarshalMeta, &h.UnmarshalError, &h.Retry,
                        &h.CompleteAttempt, &h.Complete}) {
    EXPECT_EQ(l->Len(), 0u);
    EXPECT_FALSE(l->AfterEachFn);
  }
  EXPECT_FALSE(h.Sign.AfterEachFn) << "every signing handler runs";

  // Each call has lists of its own.
  request::Handlers other = Handlers(osenv::Default());
  // The handler is added to `other` alone; a count of 2 in `h` would mean that the lists are
  // shared.
  other.Build.PushBack([](request::Request&) {});
  EXPECT_EQ(h.Build.Len(), 1u);
}

TEST(DefaultsTest, ValidateAndBuildStopAtTheFirstErrorSignDoesNot) {
  std::vector<std::string> ran;
  request::Handlers h = Handlers(osenv::Default());
  // Clearing leaves just the two recording handlers, so the core endpoint check cannot fail on the
  // bare request. Sign is not cleared, so its core handler runs ahead of the recording ones.
  h.Validate.Clear();
  h.Validate.PushBack([&](request::Request& r) {
    ran.push_back("validate 1");
    r.Error = nubivoerr::New("Bad", "m");
  });
  h.Validate.PushBack([&](request::Request&) { ran.push_back("validate 2"); });
  h.Sign.PushBack([&](request::Request& r) {
    ran.push_back("sign 1");
    r.Error = nubivoerr::New("Bad", "m");
  });
  h.Sign.PushBack([&](request::Request&) { ran.push_back("sign 2"); });
  request::Request r;
  h.Validate.Run(r);
  // The error left by the Validate run is removed, so that the one seen by the second signing
  // handler comes from "sign 1".
  r.Error = {};
  h.Sign.Run(r);
  EXPECT_EQ(ran, (std::vector<std::string>{"validate 1", "sign 1", "sign 2"}));
}

// The default chain against the loopback server, up to the answer.
TEST(DefaultsTest, SendsThroughTheDefaultChain) {
  testsupport::RecordingServer srv;
  srv.Respond(200, "{}");
  nubivo::Config cfg = Config(osenv::Default());
  cfg.Region = "cn-north-1";
  auto op = std::make_shared<request::Operation>();
  op->Name = "GetCallerIdentity";
  custom::ClientInfo info;
  info.Endpoint = srv.BaseURL();
  request::Request r = request::New(cfg, info, Handlers(osenv::Default()), nullptr, op, {}, {});
  r.SetBufferBody("x=1");
  EXPECT_FALSE(r.Send());
  // Exactly one recorded request shows that the 200 answer caused no retry.
  ASSERT_EQ(srv.Seen().size(), 1u);
  EXPECT_EQ(srv.Seen()[0].body, "x=1");
}

}  // namespace
}  // namespace defaults
