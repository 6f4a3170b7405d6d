#pragma once
// Whether an address may be the target of a server-side fetch.

#include <boost/asio/ip/address.hpp>

#include <vector>

namespace wm::net {

// False for loopback (127.0.0.0/8, ::1), private (10/8, 172.16/12,
// 192.168/16, fc00::/7), link-local unicast (169.254/16, fe80::/10),
// multicast (224.0.0.0/4, ff00::/8), "this network" (0.0.0.0/8), the
// unspecified and IPv4-compatible IPv6 addresses (::/96), shared address
// space (100.64.0.0/10), IETF protocol assignments (192.0.0.0/24),
// benchmarking (198.18.0.0/15), reserved and broadcast (240.0.0.0/4),
// site-local (fec0::/10), the IPv6 transition prefixes that reach arbitrary
// IPv4 addresses (6to4 2002::/16, Teredo 2001::/32), local-use NAT64
// (64:ff9b:1::/48) and discard-only (100::/64). An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d, however it is spelt) and an address under the NAT64
// prefix 64:ff9b::/32 (outside 64:ff9b:1::/48) are judged by the IPv4
// address they carry.
bool isPublicIP(const boost::asio::ip::address& addr);

// The addresses of this host's own interfaces (getifaddrs), IPv4-mapped
// IPv6 ones as IPv4; read again when the last reading is older than a few
// seconds.
std::vector<boost::asio::ip::address> ownAddresses();

// The check of every outbound fetch: a public address that is not one of
// this host's own (a public address on this host reaches its local services).
bool isFetchable(const boost::asio::ip::address& addr);

namespace detail {

// isFetchable against the given list of own addresses (tests).
bool isFetchableGiven(const boost::asio::ip::address& addr, const std::vector<boost::asio::ip::address>& own);

}  // namespace detail

}  // namespace wm::net
