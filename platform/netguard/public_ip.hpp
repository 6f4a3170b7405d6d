#pragma once
// Whether an address may be the target of a server-side fetch.

#include <boost/asio/ip/address.hpp>

namespace wm::net {

// False for loopback (127.0.0.0/8, ::1), private (10/8, 172.16/12,
// 192.168/16, fc00::/7), link-local unicast (169.254/16, fe80::/10),
// link-local multicast (224.0.0.0/24, ff02::/16), unspecified (0.0.0.0, ::)
// and shared address space (100.64.0.0/10). An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d, however it is spelt) and an address under the NAT64
// prefix 64:ff9b:: are judged by the IPv4 address they carry.
bool isPublicIP(const boost::asio::ip::address& addr);

}  // namespace wm::net
