#include "platform/netguard/guard.hpp"
#include "platform/netguard/public_ip.hpp"

#include "internal/base/async.hpp"
#include "internal/base/run_co_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace wm::net {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

TEST(IsPublicIP, AddressTable) {
  struct Row {
    const char* addr;
    bool pub;
  };
  const Row rows[] = {
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"169.254.169.254", false},
      {"224.0.0.251", false},
      {"224.0.1.1", false},  // multicast, all of 224.0.0.0/4
      {"239.255.255.250", false},
      {"223.255.255.255", true},
      {"0.0.0.0", false},
      {"0.1.2.3", false},  // "this network", 0.0.0.0/8
      {"1.0.0.0", true},
      {"192.0.0.8", false},  // IETF protocol assignments, 192.0.0.0/24
      {"192.0.0.255", false},
      {"192.0.1.0", true},
      {"198.18.0.1", false},  // benchmarking, 198.18.0.0/15
      {"198.19.255.255", false},
      {"198.17.255.255", true},
      {"198.20.0.0", true},
      {"240.0.0.1", false},  // reserved, 240.0.0.0/4
      {"255.255.255.255", false},
      {"198.51.100.2", true},  // documentation range: the address tests use for a "public" host
      {"8.8.8.8", true},
      {"::1", false},
      {"::", false},
      {"fc00::1", false},
      {"fdff:ffff::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},  // site-local, fec0::/10
      {"feff::1", false},
      {"ff02::1", false},
      {"ff05::1", false},  // multicast, all of ff00::/8
      {"ff0e::1", false},
      {"2001:4860::8888", true},
      {"2002:7f00:1::1", false},  // 6to4 (here carrying 127.0.0.1), 2002::/16
      {"2002:808:808::1", false},
      {"2003::1", true},
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", false},  // Teredo, 2001::/32
      {"2001:1::1", true},
      {"::7f00:1", false},  // IPv4-compatible, ::/96
      {"::8.8.8.8", false},
      {"::1:0:0:1", true},
      {"64:ff9b:1::a00:1", false},  // local-use NAT64, 64:ff9b:1::/48
      {"64:ff9b:1::808:808", false},
      {"100::1", false},  // discard-only, 100::/64
      // IPv4-mapped, in any spelling
      {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:7f00:1", false},
      {"0:0:0:0:0:ffff:7f00:0001", false},
      {"::FFFF:100.64.0.1", false},
      {"::ffff:a9fe:a9fe", false},
      {"::ffff:8.8.8.8", true},
      // NAT64 prefix: judged by the embedded IPv4 address
      {"64:ff9b::a00:1", false},
      {"64:ff9b::127.0.0.1", false},
      {"64:ff9b::100.64.0.1", false},
      {"64:ff9b::808:808", true},
      {"64:ff9b:0:0:1::7f00:1", false},  // anywhere under 64:ff9b::/32 but the local-use /48
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.addr);
    EXPECT_EQ(isPublicIP(ip::make_address(r.addr)), r.pub);
  }
}

TEST(IsFetchable, OwnAddressesAreRefusedInEverySpelling) {
  // A public address this host has on one of its interfaces reaches the
  // host's own services like loopback does.
  const std::vector<ip::address> own = {ip::make_address("203.0.113.7"), ip::make_address("2001:db8::7"),
                                        ip::make_address("127.0.0.1")};
  struct Row {
    const char* addr;
    bool fetchable;
  };
  const Row rows[] = {
      {"203.0.113.7", false},
      {"::ffff:203.0.113.7", false},
      {"::ffff:cb00:7107", false},
      {"64:ff9b::203.0.113.7", false},
      {"2001:db8::7", false},
      {"2001:db8:0:0:0:0:0:7", false},
      {"203.0.113.8", true},
      {"2001:db8::8", true},
      {"10.0.0.1", false},  // not own, still not public
      {"8.8.8.8", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.addr);
    EXPECT_EQ(detail::isFetchableGiven(ip::make_address(r.addr), own), r.fetchable);
    EXPECT_TRUE(detail::isFetchableGiven(ip::make_address(r.addr), {}) == isPublicIP(ip::make_address(r.addr)));
  }
}

TEST(IsFetchable, ReadsThisHostsInterfaces) {
  auto own = ownAddresses();
  EXPECT_NE(std::find(own.begin(), own.end(), ip::make_address("127.0.0.1")), own.end());
  for (const auto& a : own) {
    SCOPED_TRACE(a.to_string());
    EXPECT_FALSE(isFetchable(a));
  }
}

TEST(GuardPublicHost, Hosts) {
  struct Row {
    const char* host;
    const char* error;  // nullptr: passes; "": refused, text depends on the resolver
  };
  const Row rows[] = {
      {"", "no host"},
      {"[]", "no host"},
      {"127.0.0.1", "non-public address"},
      {"[::1]", "non-public address"},
      {"::ffff:127.0.0.1", "non-public address"},
      {"[::ffff:7f00:1]", "non-public address"},
      {"[64:ff9b::a9fe:a9fe]", "non-public address"},
      {"100.64.0.1", "non-public address"},
      {"localhost", "non-public address"},
      // resolved by DNS when there is one, else unresolvable: refused either way
      {"localhost.", ""},
      {"LOCALHOST", "non-public address"},
      // spellings the system resolver reads as 127.0.0.1
      {"127.1", "non-public address"},
      {"2130706433", "non-public address"},
      {"0x7f.0.0.1", "non-public address"},
      {"host.invalid", "unresolvable host"},
      {"8.8.8.8", nullptr},
      {"[2001:4860::8888]", nullptr},
  };
  asio::io_context io;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.host);
    auto got = runCo(io, guardPublicHost(r.host));
    if (r.error == nullptr) {
      ASSERT_TRUE(got) << got.error().text;
      ASSERT_EQ(got->size(), 1u);
      EXPECT_TRUE(isPublicIP(got->front()));
    } else {
      ASSERT_FALSE(got);
      if (*r.error != 0) EXPECT_EQ(got.error().text, r.error);
    }
  }
}

TEST(SplitHostPort, Forms) {
  struct Row {
    const char* in;
    const char* host;  // nullptr: error
    const char* port;
  };
  const Row rows[] = {
      {"example.com:443", "example.com", "443"},
      {"[::1]:80", "::1", "80"},
      {"1.2.3.4:0", "1.2.3.4", "0"},
      {"example.com", nullptr, nullptr},
      {"::1:80", nullptr, nullptr},
      {"[::1]", nullptr, nullptr},
      {"[::1:80", nullptr, nullptr},
      {"a]:80", nullptr, nullptr},
      {"host:http", nullptr, nullptr},
      {"host:65536", nullptr, nullptr},
      {"host:", nullptr, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = splitHostPort(r.in);
    if (r.host == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->first, r.host);
      EXPECT_EQ(got->second, r.port);
    }
  }
}

class DialTest : public ::testing::Test {
 protected:
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(ip::make_address("127.0.0.1"), 0)};
  std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }
};

TEST_F(DialTest, RefusesNonPublicTargets) {
  struct Row {
    std::string network;
    std::string address;
    const char* error;  // "": refused, text depends on the resolver
  };
  const Row rows[] = {
      {"tcp", "127.0.0.1:" + port(), "blocked non-public address"},
      {"tcp", "[::1]:" + port(), "blocked non-public address"},
      {"tcp", "[::ffff:127.0.0.1]:" + port(), "blocked non-public address"},
      {"tcp", "0.0.0.0:" + port(), "blocked non-public address"},
      {"tcp", "localhost:" + port(), "non-public address"},
      {"tcp4", "localhost.:" + port(), ""},
      {"tcp", "127.1:" + port(), "non-public address"},
      {"tcp", "host.invalid:80", "unresolvable host"},
      {"tcp", "localhost", "missing port in address"},
      {"tcp", "::1:80", "too many colons in address"},
      {"udp", "8.8.8.8:53", "unsupported network udp"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.network + " " + r.address);
    auto got = runCo(io, guardedDial(r.network, r.address));
    ASSERT_FALSE(got);
    if (*r.error != 0) EXPECT_EQ(got.error().text, r.error);
  }
}

TEST_F(DialTest, DialsTheCheckedAddressWithTheOriginalPort) {
  // With a check that lets loopback through, the dial reaches the listener:
  // the name was resolved once and its checked answer dialled.
  std::vector<ip::address> seen;
  detail::AddressCheck record = [&](const ip::address& a) {
    seen.push_back(a);
    return a.is_v4();
  };
  auto got = runCo(io, detail::dialChecked("tcp4", "localhost:" + port(), record, std::chrono::seconds(2)));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->remote_endpoint().address(), ip::make_address("127.0.0.1"));
  EXPECT_EQ(got->remote_endpoint().port(), acceptor.local_endpoint().port());
  ASSERT_FALSE(seen.empty());
  for (const auto& a : seen) EXPECT_TRUE(a.is_v4());

  // A check that fails for any one of the answers stops the dial.
  detail::AddressCheck none = [](const ip::address&) { return false; };
  auto refused = runCo(io, detail::dialChecked("tcp", "localhost:" + port(), none, std::chrono::seconds(2)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "non-public address");
}

TEST_F(DialTest, ConnectErrorNamesTheAddress) {
  // A port bound but not listening refuses the connection; the error comes
  // from the connect, after the check. The socket stays bound for the whole
  // test, so no other test can start listening there.
  tcp::socket bound(io, tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  std::string p = std::to_string(bound.local_endpoint().port());
  detail::AddressCheck all = [](const ip::address&) { return true; };
  auto got = runCo(io, detail::dialChecked("tcp", "127.0.0.1:" + p, all, std::chrono::seconds(2)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text.rfind("dial 127.0.0.1:" + p + ": ", 0), 0u) << got.error().text;
}

}  // namespace
}  // namespace wm::net
