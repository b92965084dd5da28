// The machine facts the host identity is built from: environment variables,
// the host name, name look-ups and network interface addresses.
//
// System is an interface so that the identity rules can be exercised against
// a made-up machine (an IPv6-only host, a missing interface); DefaultSystem()
// is the real machine and lives for the whole process. Implementations must
// be safe to call from several threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/host/ip.h"
#include "kit/result.h"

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

// The real machine.
const System& DefaultSystem();

}  // namespace host
