// Credentials printed by a command that a shared-file profile names
// ("credential_process"). The command line runs through "/bin/sh -c" with
// the process's environment; its standard output must carry one JSON
// document:
//
//   {"Version": 1, "AccessKeyId": "...", "SecretAccessKey": "...",
//    "SessionToken": "...", "Expiration": "2026-01-02T15:04:05Z"}
//
// Keys match exactly or else without regard to letter case. Without an
// expiration (absent or null) the keys never expire.
//
// A run waits at most Timeout for each next event (the command's end, the
// end of its output) and reads at most MaxBufSize bytes. When the wait
// times out or the output reaches the cap, the command's process group is
// killed and the pipe closed before Retrieve returns: no run leaves a
// process or a descriptor behind.
//
// A provider has no lock of its own: the credentials cache that holds it
// runs one Retrieve at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/duration.h"
#include "kit/result.h"
#include "kit/timer.h"
#include "nubivo-sdk/credentials/credentials.h"

namespace processcreds {

inline constexpr char kProviderName[] = "ProcessProvider";
inline constexpr kit::Duration kDefaultTimeout = std::chrono::minutes(1);
inline constexpr size_t kDefaultBufSize = 1024;
inline constexpr kit::Duration kDefaultDuration = std::chrono::minutes(15);

class ProcessProvider final : public sdkcredentials::Provider, public sdkcredentials::Expirer {
 public:
  explicit ProcessProvider(std::string command);

  kit::Result<sdkcredentials::Value> Retrieve() override;
  // False for keys without an expiration.
  bool IsExpired() override;
  kit::WallTime ExpiresAt() const override { return Expiry.ExpiresAt(); }
  // The expiration becomes `t`, less `window` when it is positive.
  void SetExpiration(kit::WallTime t, kit::Duration window) { Expiry.SetExpiration(t, window); }

  sdkcredentials::Expiry Expiry;
  // Default validity; kept for callers that read it.
  kit::Duration Duration = kDefaultDuration;
  // Taken off the reported expiration when positive.
  kit::Duration ExpiryWindow{};
  size_t MaxBufSize = kDefaultBufSize;
  kit::Duration Timeout = kDefaultTimeout;
  // Times the waits of a run; the system clock unless set.
  kit::Clock* Clock = nullptr;

 private:
  kit::Result<std::string> ExecuteCredentialProcess();
  kit::Error PrepareCommand();

  bool static_creds_ = false;
  std::string configured_;
  std::vector<std::string> original_command_;
  std::vector<std::string> argv_;  // rebuilt before every run
};

using Option = std::function<void(ProcessProvider&)>;

// A credentials cache over a new provider for `command`, marked for
// refresh so the first use runs the command.
std::shared_ptr<sdkcredentials::Credentials> NewCredentials(std::string command,
                                                            const std::vector<Option>& options = {});

}  // namespace processcreds
