// Sessions: where every use of the SDK starts. A session joins the SDK's
// default configuration, the caller's configurations, the NUVEXSTACK_
// environment variables and the shared configuration and credential files
// into one configuration, settles the credentials, the endpoint-config
// file and an optional CA bundle, and keeps the handler lists every
// service client starts from.
//
// Precedence, first match wins:
//   region       caller's non-empty region; NUVEXSTACK_REGION;
//                NUVEXSTACK_DEFAULT_REGION (shared config on); the
//                profile's region (shared config on)
//   credentials  caller's credentials; environment keys (no Profile
//                option); the profile (source profile, keys, credential
//                process, credential source); a chain that fails on use
//
// A CA bundle gives the session a transport of its own that trusts only
// the bundle's authorities; the process's shared transport and other
// sessions are not touched.
//
// A session is built in one call and only read afterwards: Copy and
// ClientConfig may run on one session from several threads. Its copies
// share the credentials cache, transport and logger.
#pragma once

#include <initializer_list>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/result.h"
#include "nubivo-sdk/client/client.h"
#include "nubivo-sdk/credentials/credentials.h"
#include "nubivo-sdk/nubivo/config.h"
#include "nubivo-sdk/request/handlers.h"
#include "platform/osenv/env.h"

namespace session {

enum class SharedConfigState : int {
  // The shared-config switch from NUVEXSTACK_SDK_LOAD_CONFIG.
  kModeFromEnvironment = 0,
  kModeOff = 1,
  kModeOn = 2,
};

struct Options {
  nubivo::Config Config;
  // The profile of the shared files; empty leaves it to the environment.
  std::string Profile;
  SharedConfigState SharedConfigMode = SharedConfigState::kModeFromEnvironment;
  // When present (even empty), the shared files to read instead of the
  // default ones, later files overriding earlier ones.
  std::optional<std::vector<std::string>> ConfigFiles;
  // PEM certificates the session's transport trusts instead of the
  // system's; NUVEXSTACK_CA_BUNDLE names a file otherwise.
  std::shared_ptr<std::istream> CABundle;
  // The lists to start from; all empty: the default lists.
  request::Handlers Handlers;
};

class Session final : public client::ConfigProvider {
 public:
  nubivo::Config Config;
  request::Handlers Handlers;
  // The variables and files it was made with, which its clients' default
  // endpoints read too; set by NewSessionWithOptions, kept by Copy.
  osenv::Env* OSEnv = nullptr;

  // A new session over a copy of this one's configuration with `cfgs`
  // merged in, and copies of its handler lists.
  Session Copy(std::initializer_list<const nubivo::Config*> cfgs = {}) const;

  // The configuration of a client of `service_name`: endpoint (given,
  // else from the endpoint-config file when that is on, else the default
  // one) with its scheme, signing region. When the endpoint-config file
  // cannot resolve the service, every request of the client fails with
  // that error.
  client::Config ClientConfig(const std::string& service_name,
                              std::initializer_list<const nubivo::Config*> cfgs = {}) const override;
  // As ClientConfig, without resolving an unset endpoint.
  client::Config ClientConfigNoResolveEndpoint(std::initializer_list<const nubivo::Config*> cfgs = {}) const;
};

// `env` holds the variables and files the session and its clients read
// (their settings, the shared files, their requests' proxy); it must outlive
// them.
kit::Result<std::shared_ptr<Session>> NewSession(osenv::Env& env,
                                                 std::initializer_list<const nubivo::Config*> cfgs = {});
kit::Result<std::shared_ptr<Session>> NewSessionWithOptions(osenv::Env& env, Options opts);

// A provider that only fails, with Err.
class CredProviderError final : public sdkcredentials::Provider {
 public:
  explicit CredProviderError(kit::Error err) : Err(std::move(err)) {}
  kit::Result<sdkcredentials::Value> Retrieve() override { return Err; }
  bool IsExpired() override { return true; }

  kit::Error Err;
};

}  // namespace session
