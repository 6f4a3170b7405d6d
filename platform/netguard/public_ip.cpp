#include "platform/netguard/public_ip.hpp"

#include <array>
#include <cstdint>

namespace wm::net {

namespace {

namespace ip = boost::asio::ip;

struct V4Net {
  std::uint32_t base;
  int bits;
};

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
         (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

constexpr std::array<V4Net, 8> kBlockedV4 = {{
    {v4(127, 0, 0, 0), 8},     // loopback
    {v4(10, 0, 0, 0), 8},      // private
    {v4(172, 16, 0, 0), 12},   // private
    {v4(192, 168, 0, 0), 16},  // private
    {v4(169, 254, 0, 0), 16},  // link-local unicast
    {v4(224, 0, 0, 0), 24},    // link-local multicast
    {v4(100, 64, 0, 0), 10},   // shared address space (carrier-grade NAT)
    {v4(0, 0, 0, 0), 32},      // unspecified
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

const std::array<V6Net, 5>& blockedV6() {
  static const std::array<V6Net, 5> nets = {{
      {ip::make_address_v6("::1").to_bytes(), 128},    // loopback
      {ip::make_address_v6("::").to_bytes(), 128},     // unspecified
      {ip::make_address_v6("fc00::").to_bytes(), 7},   // unique local (private)
      {ip::make_address_v6("fe80::").to_bytes(), 10},  // link-local unicast
      {ip::make_address_v6("ff02::").to_bytes(), 16},  // link-local multicast
  }};
  return nets;
}

std::uint32_t lastFour(const Bytes16& b) { return v4(b[12], b[13], b[14], b[15]); }

}  // namespace

bool isPublicIP(const ip::address& addr) {
  if (addr.is_v4()) return isPublicV4(addr.to_v4().to_uint());
  const Bytes16 b = addr.to_v6().to_bytes();
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  if (mapped) return isPublicV4(lastFour(b));
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) return isPublicV4(lastFour(b));
  for (const auto& n : blockedV6()) {
    if (inV6(b, n)) return false;
  }
  return true;
}

}  // namespace wm::net
