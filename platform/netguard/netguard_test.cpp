#include "platform/netguard/guard.hpp"
#include "platform/netguard/public_ip.hpp"

#include "internal/base/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace wm::net {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

template <class T>
T runCo(asio::io_context& io, awaitable<T> aw) {
  std::optional<T> out;
  auto body = [&]() -> awaitable<void> { out.emplace(co_await std::move(aw)); };
  asio::co_spawn(io, body, [](std::exception_ptr ep) {
    if (ep) std::rethrow_exception(ep);
  });
  io.run();
  io.restart();
  return std::move(*out);
}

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
      {"224.0.1.1", true},
      {"0.0.0.0", false},
      {"8.8.8.8", true},
      {"::1", false},
      {"::", false},
      {"fc00::1", false},
      {"fdff:ffff::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"ff02::1", false},
      {"ff05::1", true},
      {"2001:4860::8888", true},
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
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.addr);
    EXPECT_EQ(isPublicIP(ip::make_address(r.addr)), r.pub);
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
  // A closed port: the error comes from the connect, after the check.
  tcp::acceptor closed(io, tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  std::string p = std::to_string(closed.local_endpoint().port());
  closed.close();
  detail::AddressCheck all = [](const ip::address&) { return true; };
  auto got = runCo(io, detail::dialChecked("tcp", "127.0.0.1:" + p, all, std::chrono::seconds(2)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text.rfind("dial 127.0.0.1:" + p + ": ", 0), 0u) << got.error().text;
}

}  // namespace
}  // namespace wm::net
