// The machine facts the host identity is built from: environment variables,
// the host name, name look-ups and network interface addresses.
//
// System is an interface so that the identity rules can be exercised against
// a made-up machine (an IPv6-only host, a missing interface); PosixSystem is
// the real machine. Implementations must be safe to call from several
// threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/host/ip.h"
#include "kit/result.h"
#include "platform/osenv/env.h"

namespace host {

class System {
 public:
  virtual ~System() = default;

  // The value of an environment variable; nullopt when it is not set.
  virtual std::optional<std::string> Getenv(const std::string& name) const = 0;
  // The operating system's host name.
  virtual kit::Result<std::string> Hostname() const = 0;
  // The addresses a host name resolves to, in resolver order.
  virtual kit::Result<std::vector<IPAddr>> LookupHost(const std::string& name) const = 0;
  // Every address entry of every network interface, in interface order.
  virtual kit::Result<std::vector<InterfaceAddr>> InterfaceAddrs() const = 0;
  // Fails when no network interface has that name.
  virtual kit::Error InterfaceByName(const std::string& name) const = 0;
};

// The real machine; its environment variables are those of `env`, which
// must outlive it.
class PosixSystem final : public System {
 public:
  explicit PosixSystem(osenv::Env& env) : env_(env) {}

  std::optional<std::string> Getenv(const std::string& name) const override;
  kit::Result<std::string> Hostname() const override;
  kit::Result<std::vector<IPAddr>> LookupHost(const std::string& name) const override;
  kit::Result<std::vector<InterfaceAddr>> InterfaceAddrs() const override;
  kit::Error InterfaceByName(const std::string& name) const override;

 private:
  osenv::Env& env_;
};

}  // namespace host
