/*
 * Exercises the host identity rules against FakeSystem, whose environment, look-ups and interface
 * list are plain maps and vectors, and finally against the real machine. HostTest routes log
 * records into a private directory so that tests can compare messages as well as results, since a
 * fallback succeeds and shows its cause only in the log. The fixture's id_ and settings_ carry
 * over between calls within one test, so a value seen after a second call may be left from the
 * first. kit::Error is true on failure, hence ASSERT_FALSE around calls that must succeed.
 */
#include "common/host/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "basis/config/config.h"
#include "basis/logp/captured_log_test_util.h"
#include "basis/logp/global.h"
#include "common/config.h"

namespace host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A made-up machine.
class FakeSystem final : public System {
 public:
  std::map<std::string, std::string> env;
  kit::Result<std::string> hostname = std::string("node-1");
  std::map<std::string, std::vector<IPAddr>> dns;
  std::vector<InterfaceAddr> ifaddrs;
  // When set, InterfaceAddrs fails with it and ifaddrs is not returned; InterfaceByName still
  // searches ifaddrs.
  kit::Error ifaddrs_err;

  std::optional<std::string> Getenv(const std::string& name) const override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  kit::Result<std::string> Hostname() const override { return hostname; }
  kit::Result<std::vector<IPAddr>> LookupHost(const std::string& name) const override {
    auto it = dns.find(name);
    if (it == dns.end()) return kit::Errorf("lookup {}: no such host", name);
    return it->second;
  }
  kit::Result<std::vector<InterfaceAddr>> InterfaceAddrs() const override {
    if (ifaddrs_err) return ifaddrs_err;
    return ifaddrs;
  }
  // An interface exists when at least one entry carries its name, with or without an address, so
  // AddLink alone is enough.
  kit::Error InterfaceByName(const std::string& name) const override {
    for (const auto& a : ifaddrs) {
      if (a.interface == name) return {};
    }
    return kit::Error::New("no such network interface");
  }

  // Text that ParseIP refuses would be stored as no address, the same entry AddLink makes, so a
  // typing slip shows only as a missing address.
  void Add(const std::string& ifname, const char* ip) { ifaddrs.push_back({ifname, ParseIP(ip)}); }
  void AddLink(const std::string& ifname) { ifaddrs.push_back({ifname, std::nullopt}); }
};

// A dual-stack machine: lo, eth0 (IPv4 and IPv6), bond0 (IPv4), ens5 (IPv4).
FakeSystem DualStack() {
  FakeSystem s;
  s.AddLink("lo");
  s.AddLink("eth0");
  s.Add("lo", "127.0.0.1");
  s.Add("eth0", "192.0.2.2");
  s.Add("bond0", "198.51.100.9");
  s.Add("ens5", "203.0.113.5");
  s.Add("lo", "::1");
  s.Add("eth0", "fd00::2");
  return s;
}

class HostTest : public ::testing::Test, protected logp::CapturedLog {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("host-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ASSERT_FALSE(Route(dir_, "host-test"));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  // The identity Init and the Get* functions fill: empty at the start.
  Identity id_;
  // The agent's settings host reads: daemon-set mode and the disabled source.
  common::Config settings_;
};

// Each row gives ip and label, the exact error or none, and the split and joined labels. The rows
// cover both ends of the length rule, empty pieces from stray commas, capitals, spaces, a final
// line feed and bytes outside ASCII.
TEST(IpLabelConfigValidate, Table) {
  struct Case {
    std::string ip, label;
    std::string err;  // empty: valid
    std::vector<std::string> labels;
    std::string joined;
  };
  const std::string l128(128, 'a');
  const std::string l129(129, 'a');
  const Case cases[] = {
      {"", "", "", {}, ""},
      {"10.0.0.5", "a1", "ip: 10.0.0.5 and label: a1 are configured at the same time", {}, ""},
      {"10.0.0.5", "", "", {}, ""},
      {"fd00::2", "", "", {}, ""},
      {"::ffff:10.1.2.3", "", "", {}, ""},
      {"10.0.0.300", "", "invalid ip: 10.0.0.300", {}, ""},
      {"host.example", "", "invalid ip: host.example", {}, ""},
      {"", "web,db", "", {"web", "db"}, "web db"},
      {"", "a_b-c9", "", {"a_b-c9"}, "a_b-c9"},
      {"", "ab", "", {"ab"}, "ab"},
      {"", l128, "", {l128}, l128},
      {"", "web,", "invalid label: ", {}, ""},
      {"", ",web", "invalid label: ", {}, ""},
      {"", "web,,db", "invalid label: ", {}, ""},
      {"", "Web", "invalid label: Web", {}, ""},
      {"", "web,Db", "invalid label: Db", {}, ""},
      {"", "a", "invalid label: a", {}, ""},
      {"", l129, "invalid label: " + l129, {}, ""},
      {"", "web db", "invalid label: web db", {}, ""},
      {"", " web", "invalid label:  web", {}, ""},
      {"", "web\n", "invalid label: web\n", {}, ""},
      {"",
       "w\xc3\xa9"
       "b",
       "invalid label: w\xc3\xa9"
       "b",
       {},
       ""},
      {"",
       "w\xff"
       "b",
       "invalid label: w\xff"
       "b",
       {},
       ""},
  };
  for (const auto& c : cases) {
    IpLabelConfig cfg{c.ip, c.label, "", {}, ""};
    kit::Error err = cfg.Validate();
    SCOPED_TRACE("ip=" + c.ip + " label=" + c.label);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(cfg.labels, c.labels);
      EXPECT_EQ(cfg.label, c.joined);
    } else {
      // labels and label are not compared here, since Validate may already have filled them with
      // the refused pieces.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.err);
    }
  }
}

TEST_F(HostTest, InitFromSectionTree) {
  FakeSystem sys = DualStack();
  auto tree = config::NewConfigFrom("label: web,db\nip_policy: ens5\n");
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_FALSE(Init(tree->get(), sys, settings_, id_));
  EXPECT_EQ(id_.IP, "203.0.113.5");
  EXPECT_EQ(id_.SourceIP, "203.0.113.5");
  EXPECT_EQ(id_.Hostname, "node-1");
  EXPECT_EQ(id_.Label, "web,db");
  EXPECT_EQ(id_.JoinedLabel, "web db");
  EXPECT_THAT(id_.Labels, ElementsAre("web", "db"));
  EXPECT_THAT(Messages(),
              ElementsAre("INFO host ip is: 203.0.113.5", "INFO host name is: node-1", "INFO host label is: [web db]"));
  // The records come from the logger named "host".
  ASSERT_FALSE(sink_->Lines().empty());
  EXPECT_THAT(sink_->Lines()[0], HasSubstr("\t[host]\t"));
}

TEST_F(HostTest, InitFixedIpAndDisabledSource) {
  FakeSystem sys = DualStack();
  settings_.Advance.DisableSource = true;
  auto tree = config::NewConfigFrom("ip: 10.0.0.5\n");
  ASSERT_TRUE(tree);
  ASSERT_FALSE(Init(tree->get(), sys, settings_, id_));
  EXPECT_EQ(id_.IP, "10.0.0.5");
  EXPECT_EQ(id_.SourceIP, "");
  EXPECT_TRUE(id_.Labels.empty());
}

TEST_F(HostTest, InitWithoutSectionUsesAnyInterface) {
  FakeSystem sys = DualStack();
  ASSERT_FALSE(Init(nullptr, sys, settings_, id_));
  EXPECT_EQ(id_.IP, "192.0.2.2");
  EXPECT_EQ(id_.SourceIP, "192.0.2.2");
}

TEST_F(HostTest, InitErrors) {
  FakeSystem sys = DualStack();
  struct Case {
    std::string yaml;
    std::string err;
  };
  const Case cases[] = {
      {"ip: 10.0.0.5\nlabel: a1\n", "init host info fail: ip: 10.0.0.5 and label: a1 are configured at the same time"},
      {"ip: nope\n", "init host info fail: invalid ip: nope"},
      {"label: Web\n", "init host info fail: invalid label: Web"},
  };
  // id_ is shared by the rows; each fails inside the unpack, before Init writes to it, which the
  // check after the loop confirms.
  for (const auto& c : cases) {
    auto tree = config::NewConfigFrom(c.yaml);
    ASSERT_TRUE(tree);
    kit::Error err = Init(tree->get(), sys, settings_, id_);
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_EQ(err.Message(), c.err);
  }
  EXPECT_EQ(id_.IP, "");  // nothing set on the way

  // A machine whose interfaces cannot be listed, and one without a name.
  FakeSystem broken = DualStack();
  // With no fixed IP, GetIP needs the interface list to pick a family, so the listing error is
  // what Init returns.
  broken.ifaddrs_err = kit::Error::New("netlink: permission denied");
  kit::Error err = Init(nullptr, broken, settings_, id_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "init host info fail: netlink: permission denied");

  FakeSystem nameless = DualStack();
  // The IP is settled first and succeeds here, so the failure comes from GetHostname. It is logged
  // without the "init host info fail" prefix and returned with it.
  nameless.hostname = kit::Error::New("gethostname: bad address");
  err = Init(nullptr, nameless, settings_, id_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "init host info fail: gethostname: bad address");
  EXPECT_THAT(Messages(), ::testing::Contains("ERROR get hostname fail: gethostname: bad address"));
}

TEST_F(HostTest, PolicyTable) {
  struct Case {
    const char* name;
    std::string policy;
    std::map<std::string, std::string> env;
    bool daemonset;
    std::string want_ip;
    std::vector<std::string> want_logs;
  };
  const Case cases[] = {
      {"env with IPv4", "env:MY_IP", {{"MY_IP", "10.9.8.7"}}, false, "10.9.8.7", {}},
      {"env name trimmed, mapped address", "env: MY_IP ", {{"MY_IP", "::ffff:10.1.2.3"}}, false, "10.1.2.3", {}},
      {"env with IPv6, canonical", "env:MY_IP", {{"MY_IP", "FD00:0:0::7"}}, false, "fd00::7", {}},
      {"env unset",
       "env:MY_IP",
       {},
       false,
       "192.0.2.2",
       {"ERROR get ip by environment variable `MY_IP` fail: get invalid ip:  from environment variable MY_IP"}},
      {"env not an ip",
       "env:MY_IP",
       {{"MY_IP", "ten"}},
       false,
       "192.0.2.2",
       {"ERROR get ip by environment variable `MY_IP` fail: get invalid ip: ten from environment variable MY_IP"}},
      {"env without name",
       "env:  ",
       {},
       false,
       "192.0.2.2",
       {"ERROR get ip by environment variable `` fail: empty environment variable name"}},
      {"interface name", "bond0", {}, false, "198.51.100.9", {}},
      {"missing interface",
       "wlan9",
       {},
       false,
       "192.0.2.2",
       {"ERROR get ip by notwork interface `wlan9` fail: get specific network interface by name: wlan9 fail: no "
        "such network interface"}},
      {"interface with loopback only",
       "lo",
       {},
       false,
       "192.0.2.2",
       {"ERROR get ip by notwork interface `lo` fail: get valid IPv4 address fail"}},
      {"empty policy", "", {}, false, "192.0.2.2", {}},
      {"daemon set NODE_IP as written",
       "",
       {{"NODE_IP", "10.0.0.01"}},
       true,
       "192.0.2.2",
       {"ERROR get invalidate ip: 10.0.0.01 from environment variables NODE_IP"}},
      {"daemon set NODE_IP", "", {{"NODE_IP", "10.0.0.1"}}, true, "10.0.0.1", {}},
      {"daemon set NODE_IP IPv6 kept as written", "", {{"NODE_IP", "FD00::9"}}, true, "FD00::9", {}},
      {"daemon set NODE_IP unset",
       "",
       {},
       true,
       "192.0.2.2",
       {"ERROR get invalidate ip:  from environment variables NODE_IP"}},
      {"stateful set flag", "", {{"IS_STS_FLAG", "true"}, {"NODE_IP", "10.0.0.3"}}, false, "10.0.0.3", {}},
      {"stateful set flag T", "", {{"IS_STS_FLAG", "T"}, {"NODE_IP", "10.0.0.3"}}, false, "10.0.0.3", {}},
      {"stateful set flag false", "", {{"IS_STS_FLAG", "0"}, {"NODE_IP", "10.0.0.3"}}, false, "192.0.2.2", {}},
      {"stateful set flag unreadable", "", {{"IS_STS_FLAG", "yes"}, {"NODE_IP", "10.0.0.3"}}, false, "192.0.2.2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys = DualStack();
    sys.env = c.env;
    settings_.DaemonsetMode = c.daemonset;
    // Messages pile up across rows; without this the exact comparison below would also see the
    // earlier rows' records.
    Clear();
    // A value no row expects, so a GetIP that succeeds without setting the IP is noticed.
    id_.IP = "unset";
    kit::Error err = GetIP(c.policy, sys, settings_.DaemonsetMode, id_);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(id_.IP, c.want_ip);
    EXPECT_EQ(Messages(), c.want_logs);
  }
}

TEST_F(HostTest, HostnamePolicyFallsBackThroughEth0AndBond0) {
  FakeSystem sys = DualStack();
  sys.dns["node-1"] = {*ParseIP("127.0.1.1"), *ParseIP("10.20.30.40")};
  ASSERT_FALSE(GetIP("hostname", sys, settings_.DaemonsetMode, id_));
  EXPECT_EQ(id_.IP, "10.20.30.40");
  EXPECT_TRUE(Messages().empty());

  // The same name now has no addresses, so the look-up fails and eth0 is tried next; the single
  // record shows that the search stopped there.
  sys.dns.clear();
  ASSERT_FALSE(GetIP("hostname", sys, settings_.DaemonsetMode, id_));
  EXPECT_EQ(id_.IP, "192.0.2.2");  // eth0
  EXPECT_THAT(Messages(), ElementsAre("ERROR get ip by hostname fail: look up ip of hostname: node-1 fail: "
                                      "lookup node-1: no such host"));

  Clear();
  // The look-up cannot even start without a host name, and eth0 is absent, so bond0 answers before
  // ens5 is considered.
  FakeSystem no_eth0;
  no_eth0.Add("lo", "127.0.0.1");
  no_eth0.Add("bond0", "198.51.100.9");
  no_eth0.Add("ens5", "203.0.113.5");
  no_eth0.hostname = kit::Error::New("uname failed");
  ASSERT_FALSE(GetIP("hostname", no_eth0, settings_.DaemonsetMode, id_));
  EXPECT_EQ(id_.IP, "198.51.100.9");
  EXPECT_THAT(Messages(),
              ElementsAre("ERROR get ip by hostname fail: get hostname fail: uname failed",
                          "ERROR get ip by notwork interface `eth0` fail: get specific network interface by name: "
                          "eth0 fail: no such network interface"));

  Clear();
  // The host name look-up, eth0 and bond0 fail in turn, one record each, and the search over all
  // interfaces then skips lo and finds ens5.
  FakeSystem neither;
  neither.Add("lo", "127.0.0.1");
  neither.Add("ens5", "203.0.113.5");
  ASSERT_FALSE(GetIP("hostname", neither, settings_.DaemonsetMode, id_));
  EXPECT_EQ(id_.IP, "203.0.113.5");
  EXPECT_EQ(Messages().size(), 3u);
  EXPECT_EQ(Messages()[2],
            "ERROR get ip by notwork interface `bond0` fail: get specific network interface by name: bond0 fail: no "
            "such network interface");
}

// The machine's one IPv4 address is loopback, which does not count towards the family, so
// PreferredFamily answers IPv6 and "::1" is passed over for 2001:db8::5.
TEST_F(HostTest, IPv6OnlyMachine) {
  FakeSystem sys;
  sys.AddLink("eth0");
  sys.Add("lo", "127.0.0.1");
  sys.Add("lo", "::1");
  sys.Add("eth0", "2001:db8::5");
  ASSERT_FALSE(GetIP("", sys, settings_.DaemonsetMode, id_));
  EXPECT_EQ(id_.IP, "2001:db8::5");

  // The hostname's IPv4 address does not fit the family.
  sys.dns["node-1"] = {*ParseIP("10.0.0.1"), *ParseIP("2001:db8::77")};
  ASSERT_FALSE(GetIP("hostname", sys, settings_.DaemonsetMode, id_));
  EXPECT_EQ(id_.IP, "2001:db8::77");

  FakeSystem loop_only;
  loop_only.Add("lo", "127.0.0.1");
  loop_only.Add("lo", "::1");
  id_.IP = "kept";
  kit::Error err = GetIP("", loop_only, settings_.DaemonsetMode, id_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "get valid IPv6 address fail");
  EXPECT_EQ(id_.IP, "kept");
  EXPECT_THAT(Messages(), ::testing::Contains("ERROR get any validate ip fail: get valid IPv6 address fail"));
}

// Takes three steps on one machine: NODE_NAME is ignored outside daemon-set mode, used inside it,
// and passed over again when empty.
TEST_F(HostTest, GetHostnameInDaemonSetMode) {
  FakeSystem sys = DualStack();
  sys.env["NODE_NAME"] = "worker-7";
  ASSERT_FALSE(GetHostname(sys, settings_.DaemonsetMode, id_));
  EXPECT_EQ(id_.Hostname, "node-1");  // not in daemon-set mode

  settings_.DaemonsetMode = true;
  ASSERT_FALSE(GetHostname(sys, settings_.DaemonsetMode, id_));
  EXPECT_EQ(id_.Hostname, "worker-7");

  sys.env["NODE_NAME"] = "";
  ASSERT_FALSE(GetHostname(sys, settings_.DaemonsetMode, id_));
  EXPECT_EQ(id_.Hostname, "node-1");
}

// The real machine: loopback exists, other interfaces are whatever they are.
TEST_F(HostTest, RealMachine) {
  const PosixSystem real(osenv::Default());
  // lo is expected to exist with loopback addresses alone, so this call gets past the name check
  // and fails at the address choice. The next call fails at the name check, with a different
  // message.
  auto lo = GetByName("lo", kFamilyIPv4, real);
  ASSERT_FALSE(lo);
  EXPECT_EQ(lo.error().Message(), "get valid IPv4 address fail");

  auto none = GetByName("no-such-if0", kFamilyIPv4, real);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "get specific network interface by name: no-such-if0 fail: no such network interface");

  auto addrs = real.InterfaceAddrs();
  ASSERT_TRUE(addrs);
  bool saw_loopback = false;
  for (const auto& a : *addrs) saw_loopback |= a.ip && a.ip->IsLoopback();
  EXPECT_TRUE(saw_loopback);

  int family = PreferredFamily(*addrs);
  auto any = GetAnyValidateIP(family, real);
  // A machine with nothing but loopback has no such address, so these checks run just when one was
  // found.
  if (any) {
    auto ip = ParseIP(*any);
    ASSERT_TRUE(ip);
    EXPECT_FALSE(ip->IsLoopback());
    EXPECT_EQ(ip->HasIPv4Form(), family == kFamilyIPv4);
    // An empty policy goes to any interface unless the environment has a true IS_STS_FLAG, so it
    // must agree with the direct call.
    ASSERT_FALSE(GetIP("", real, settings_.DaemonsetMode, id_));
    EXPECT_EQ(id_.IP, *any);
  }

  ::setenv("TESSERA_HOST_TEST_IP", "::ffff:10.1.2.3", 1);
  ASSERT_FALSE(GetIP("env: TESSERA_HOST_TEST_IP", real, settings_.DaemonsetMode, id_));
  EXPECT_EQ(id_.IP, "10.1.2.3");
  ::unsetenv("TESSERA_HOST_TEST_IP");
  // The variable is unset again, so GetIP falls back to any interface; without a usable address it
  // would return an error, hence the condition.
  if (any) {
    ASSERT_FALSE(GetIP("env: TESSERA_HOST_TEST_IP", real, settings_.DaemonsetMode, id_));
    EXPECT_EQ(id_.IP, *any);
  }

  ASSERT_FALSE(GetHostname(real, settings_.DaemonsetMode, id_));
  EXPECT_FALSE(id_.Hostname.empty());
}

}  // namespace
}  // namespace host
