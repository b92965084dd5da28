/*
 * Checks how address text is parsed and printed, how addresses are classed, and which address the
 * picking functions choose. Inputs are written as text and go through ParseIP, so the
 * classification and picking tests depend on the parser too. The lists are made up in the tests,
 * which keeps the results independent of the machine's own interfaces.
 */
#include "common/host/ip.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(ParseIP, CanonicalText) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: not an address
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:10.1.2.3", "10.1.2.3"},  // IPv4-mapped prints in IPv4 form
      {"::FFFF:0a01:0203", "10.1.2.3"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // longest run wins
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // ... and the later, longer one
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},         // tie: the first run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group is written out
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"::1.2.3.4", "::102:304"},
      {"", nullptr},
      {"10.0.0", nullptr},
      {"10.0.0.256", nullptr},
      {"010.0.0.1", nullptr},
      {" 10.0.0.1", nullptr},
      {"10.0.0.1 ", nullptr},
      {"fe80::1%eth0", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"example.com", nullptr},
      {"10.0.0.1/24", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.in;
      continue;
    }
    // Stops the test here on a failed parse, because the next line dereferences the optional.
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.want) << c.in;
  }
  // Longer than any address text, with a NUL inside: refused, not truncated.
  EXPECT_FALSE(ParseIP(std::string_view("10.0.0.1\0garbage", 16)).has_value());
  // All digits but no separator, so neither address form matches however long the text is.
  EXPECT_FALSE(ParseIP(std::string(100, '1')).has_value());
}

TEST(IPAddr, FormsAndLoopback) {
  EXPECT_TRUE(ParseIP("127.0.0.1")->IsLoopback());
  EXPECT_TRUE(ParseIP("127.255.0.9")->IsLoopback());
  EXPECT_TRUE(ParseIP("::ffff:127.0.0.1")->IsLoopback());
  EXPECT_TRUE(ParseIP("::1")->IsLoopback());
  // Differs from ::1 only in the last byte, so the whole address has to be compared.
  EXPECT_FALSE(ParseIP("::2")->IsLoopback());
  EXPECT_FALSE(ParseIP("128.0.0.1")->IsLoopback());
  EXPECT_TRUE(ParseIP("1.2.3.4")->HasIPv4Form());
  EXPECT_TRUE(ParseIP("::ffff:1.2.3.4")->HasIPv4Form());
  // Dotted text alone does not give an IPv4 form: without the ffff group this is plain IPv6,
  // printed above as ::102:304.
  EXPECT_FALSE(ParseIP("::1.2.3.4")->HasIPv4Form());
  EXPECT_FALSE(ParseIP("fd00::2")->HasIPv4Form());
}

// Each text must be a valid address, since the parse result is dereferenced unchecked.
std::vector<IPAddr> Addrs(std::initializer_list<const char*> texts) {
  std::vector<IPAddr> out;
  for (const char* t : texts) out.push_back(*ParseIP(t));
  return out;
}

TEST(FirstValidIP, PicksFirstNonLoopbackOfFamily) {
  auto addrs = Addrs({"127.0.0.1", "::1", "fe80::1", "::ffff:10.1.2.3", "192.0.2.7"});
  EXPECT_EQ(*FirstValidIP(addrs, kFamilyIPv4), "10.1.2.3");
  // Link-local addresses are accepted; only ::1 is passed over here.
  EXPECT_EQ(*FirstValidIP(addrs, kFamilyIPv6), "fe80::1");

  auto v4only = Addrs({"127.0.0.1", "192.0.2.7"});
  auto r = FirstValidIP(v4only, kFamilyIPv6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "get valid IPv6 address fail");

  auto loop = Addrs({"127.0.0.1", "::1"});
  r = FirstValidIP(loop, kFamilyIPv4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "get valid IPv4 address fail");
  // The vector type is spelled out because a bare {} would fit both overloads.
  EXPECT_FALSE(FirstValidIP(std::vector<IPAddr>{}, kFamilyIPv4));
}

TEST(FirstValidIP, InterfaceEntriesWithoutAddressAreSkipped) {
  std::vector<InterfaceAddr> addrs = {
      {"eth0", std::nullopt},  // link-layer entry
      {"lo", ParseIP("127.0.0.1")},
      {"eth0", ParseIP("fd00::2")},
      {"eth0", ParseIP("192.0.2.2")},
  };
  EXPECT_EQ(*FirstValidIP(addrs, kFamilyIPv4), "192.0.2.2");
  EXPECT_EQ(*FirstValidIP(addrs, kFamilyIPv6), "fd00::2");
  EXPECT_EQ(PreferredFamily(addrs), kFamilyIPv4);

  std::vector<InterfaceAddr> v6only = {
      {"lo", ParseIP("127.0.0.1")},
      {"lo", ParseIP("::1")},
      {"eth0", std::nullopt},
      {"eth0", ParseIP("fd00::2")},
  };
  EXPECT_EQ(PreferredFamily(v6only), kFamilyIPv6);
  EXPECT_EQ(*FirstValidIP(v6only, PreferredFamily(v6only)), "fd00::2");
}

}  // namespace
}  // namespace host
