/*
 * Answers the machine queries with POSIX calls and turns their results into owned values or
 * errors. Name look-ups and interface listing both walk a list allocated by the C library, convert
 * its entries through FromSockaddr and free the list before returning.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/osenv/env.h"
#include "platform/osenv/error.h"
#include "common/host/system.h"

namespace host {

namespace {

// Takes the error number by value, so callers read errno before any formatting can change it.
kit::Error Errno(const char* what, int err) { return kit::Errorf("{}: {}", what, osenv::Errno(err)); }

std::optional<IPAddr> FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IPAddr ip;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    ip.len = 4;
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    ip.len = 16;
    return ip;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PosixSystem::Getenv(const std::string& name) const { return env_.Getenv(name); }

kit::Result<std::string> PosixSystem::Hostname() const {
  char buf[HOST_NAME_MAX + 1];
  if (gethostname(buf, sizeof buf) != 0) return Errno("gethostname", errno);
  // POSIX does not promise a terminator when the name is truncated, so one is forced into the last
  // byte.
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

kit::Result<std::vector<IPAddr>> PosixSystem::LookupHost(const std::string& name) const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno rather than in the return code.
    if (rc == EAI_SYSTEM) return Errno("lookup", errno);
    return kit::Errorf("lookup {}: {}", name, gai_strerror(rc));
  }
  std::vector<IPAddr> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    auto ip = FromSockaddr(p->ai_addr);
    if (ip) out.push_back(*ip);
  }
  freeaddrinfo(res);
  if (out.empty()) return kit::Errorf("lookup {}: no such host", name);
  return out;
}

kit::Result<std::vector<InterfaceAddr>> PosixSystem::InterfaceAddrs() const {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Errno("getifaddrs", errno);
  std::vector<InterfaceAddr> out;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    InterfaceAddr a;
    a.interface = p->ifa_name ? p->ifa_name : "";
    // Only entries that carry an address with its mask count as
    // interface addresses; link-layer entries stay without one.
    if (p->ifa_netmask != nullptr) a.ip = FromSockaddr(p->ifa_addr);
    out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

kit::Error PosixSystem::InterfaceByName(const std::string& name) const {
  // Interface indexes start at 1; 0 reports failure.
  if (name.empty() || if_nametoindex(name.c_str()) == 0) return kit::Error::New("no such network interface");
  return {};
}

}  // namespace host
