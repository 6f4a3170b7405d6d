/*
 * Decides whether an IP address may be the target of an outbound fetch. IPv4 addresses are tested
 * against a table of blocked prefixes and IPv6 addresses against a second table. IPv4-mapped and
 * NAT64 IPv6 addresses are reduced to the IPv4 address in their last four bytes and judged by the
 * IPv4 table. isFetchable rejects non-public addresses first, then compares the address with this
 * host's interface addresses, which ownAddresses reads with getifaddrs and caches under a mutex
 * for five seconds. plain is the shared normalisation, so an address and an interface address
 * compare equal whatever form either came in.
 */
#include "platform/netguard/public_ip.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace wm::net {

namespace {

namespace ip = boost::asio::ip;

// A prefix as a host-order base address and a prefix length from 0 to 32.
struct V4Net {
  std::uint32_t base;
  int bits;
};

// First octet in the top byte, e.g. v4(192,168,0,1) = 0xC0A80001: the same order as
// address_v4::to_uint and ntohl output, so table entries and looked-up addresses compare directly.
constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
         (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

constexpr std::array<V4Net, 11> kBlockedV4 = {{
    {v4(127, 0, 0, 0), 8},     // loopback
    {v4(10, 0, 0, 0), 8},      // private
    {v4(172, 16, 0, 0), 12},   // private
    {v4(192, 168, 0, 0), 16},  // private
    {v4(169, 254, 0, 0), 16},  // link-local unicast
    {v4(224, 0, 0, 0), 4},     // multicast
    {v4(100, 64, 0, 0), 10},   // shared address space (carrier-grade NAT)
    {v4(0, 0, 0, 0), 8},       // "this network", unspecified
    {v4(192, 0, 0, 0), 24},    // IETF protocol assignments
    {v4(198, 18, 0, 0), 15},   // benchmarking
    {v4(240, 0, 0, 0), 4},     // reserved, limited broadcast
}};

bool inV4(std::uint32_t a, const V4Net& n) {
  std::uint32_t mask = n.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - n.bits);
  return (a & mask) == (n.base & mask);
}

bool isPublicV4(std::uint32_t a) {
  for (const auto& n : kBlockedV4) {
    if (inV4(a, n)) return false;
  }
  return true;
}

using Bytes16 = ip::address_v6::bytes_type;

struct V6Net {
  Bytes16 base;
  int bits;
};

// Whole bytes are compared first, then the leading bits of the next byte. For fe80::/10, full=1
// and rest=2, giving mask 0xC0: a second byte of 0xbf passes (0x80) but fec0's 0xc0 does not. For
// /128 rest is 0, so a[16] is never read.
bool inV6(const Bytes16& a, const V6Net& n) {
  int full = n.bits / 8;
  for (int i = 0; i < full; ++i) {
    if (a[i] != n.base[i]) return false;
  }
  int rest = n.bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[full] & mask) == (n.base[full] & mask);
}

// The function-local static is parsed once, on first use, with initialisation that C++ makes
// thread-safe.
const std::array<V6Net, 10>& blockedV6() {
  static const std::array<V6Net, 10> nets = {{
      {ip::make_address_v6("::1").to_bytes(), 128},        // loopback
      {ip::make_address_v6("::").to_bytes(), 96},          // unspecified, IPv4-compatible (deprecated)
      {ip::make_address_v6("fc00::").to_bytes(), 7},       // unique local (private)
      {ip::make_address_v6("fe80::").to_bytes(), 10},      // link-local unicast
      {ip::make_address_v6("fec0::").to_bytes(), 10},      // site-local (deprecated)
      {ip::make_address_v6("ff00::").to_bytes(), 8},       // multicast
      {ip::make_address_v6("2002::").to_bytes(), 16},      // 6to4: reaches any IPv4 address
      {ip::make_address_v6("2001::").to_bytes(), 32},      // Teredo: reaches any IPv4 address
      {ip::make_address_v6("64:ff9b:1::").to_bytes(), 48},  // local-use NAT64
      {ip::make_address_v6("100::").to_bytes(), 64},       // discard-only
  }};
  return nets;
}

std::uint32_t lastFour(const Bytes16& b) { return v4(b[12], b[13], b[14], b[15]); }

// ::ffff:a.b.c.d is ten zero bytes followed by 0xff 0xff.
bool isMappedV4(const Bytes16& b) {
  if (b[10] != 0xff || b[11] != 0xff) return false;
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return true;
}

// Under the NAT64 prefix 64:ff9b::/32, except local-use 64:ff9b:1::/48
// (blocked as a whole).
bool isNat64(const Bytes16& b) {
  // 64:ff9b is the bytes 00 64 ff 9b. Addresses with bytes 4 and 5 equal to 00 01 (64:ff9b:1::/48)
  // return false here and so fall through to the IPv6 table.
  if (b[0] != 0x00 || b[1] != 0x64 || b[2] != 0xff || b[3] != 0x9b) return false;
  return !(b[4] == 0x00 && b[5] == 0x01);
}

// The address itself for comparisons: IPv4-mapped and NAT64 IPv6 as the IPv4
// address they carry, no scope.
ip::address plain(const ip::address& a) {
  if (a.is_v4()) return a;
  const Bytes16 b = a.to_v6().to_bytes();
  if (isMappedV4(b) || isNat64(b)) return ip::address_v4(lastFour(b));
  // Rebuilding from the bytes alone leaves the scope id at zero, so fe80::1%eth0 and fe80::1
  // compare equal.
  return ip::address_v6(b);
}

std::vector<ip::address> readOwnAddresses() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  // When getifaddrs fails the list is empty, and no address then counts as this host's own.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // s_addr is in network order; ntohl gives the host order that address_v4(uint) expects.
      out.push_back(ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      Bytes16 b{};
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, b.size());
      // Normalised here so that a mapped interface address is stored as IPv4.
      out.push_back(plain(ip::address_v6(b)));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

bool isPublicIP(const ip::address& addr) {
  if (addr.is_v4()) return isPublicV4(addr.to_v4().to_uint());
  const Bytes16 b = addr.to_v6().to_bytes();
  // A mapped or NAT64 address is judged only by the IPv4 address it carries; the IPv6 table is
  // never consulted for it.
  if (isMappedV4(b)) return isPublicV4(lastFour(b));
  if (isNat64(b)) return isPublicV4(lastFour(b));
  for (const auto& n : blockedV6()) {
    if (inV6(b, n)) return false;
  }
  return true;
}

std::vector<ip::address> ownAddresses() {
  using Clock = std::chrono::steady_clock;
  constexpr auto kFresh = std::chrono::seconds(5);
  // Shared by every caller and guarded by mu. The lock is held across getifaddrs, so concurrent
  // callers wait instead of reading the list again.
  static std::mutex mu;
  static std::vector<ip::address> cached;
  static Clock::time_point readAt;
  static bool read = false;
  std::lock_guard lk(mu);
  const auto now = Clock::now();
  // The list is read again on the first call or once the last reading is 5 s old; each caller gets
  // its own copy.
  if (!read || now - readAt >= kFresh) {
    cached = readOwnAddresses();
    readAt = now;
    read = true;
  }
  return cached;
}

bool isFetchable(const ip::address& addr) {
  // Addresses already rejected here never trigger an interface read.
  if (!isPublicIP(addr)) return false;  // no interface list needed
  return detail::isFetchableGiven(addr, ownAddresses());
}

namespace detail {

bool isFetchableGiven(const ip::address& addr, const std::vector<ip::address>& own) {
  // The public check is repeated so that this function stands alone when called with a given list.
  if (!isPublicIP(addr)) return false;
  const ip::address a = plain(addr);
  return std::none_of(own.begin(), own.end(), [&](const ip::address& o) { return plain(o) == a; });
}

}  // namespace detail

}  // namespace wm::net
