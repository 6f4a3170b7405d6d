/*
 * Wraps OpenSSL's RAND_bytes to produce raw bytes, hex strings and decimal digits. bytes ends the
 * process through fatalf when the source fails, so hex and digits never see a failure.
 */
#include "internal/base/random.hpp"

#include "internal/base/log.hpp"

#include <openssl/rand.h>

namespace wm::random {

bool fill(void* buf, size_t n) {
  return n == 0 || RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) == 1;
}

std::string bytes(size_t n) {
  std::string out(n, '\0');
  if (!fill(out.data(), n)) log::fatalf("vexlo-webmail: secure random source failed");
  return out;
}

std::string hex(size_t nBytes) {
  static const char* h = "0123456789abcdef";
  std::string raw = bytes(nBytes);
  std::string out;
  out.reserve(nBytes * 2);
  for (unsigned char c : raw) {
    out.push_back(h[c >> 4]);
    out.push_back(h[c & 15]);
  }
  return out;
}

std::string digits(size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    unsigned char c = static_cast<unsigned char>(bytes(1)[0]);
    // 256 is not a multiple of 10. Dropping 250 to 255 leaves 250 values, 25 for each digit, so c
    // % 10 is uniform.
    if (c >= 250) continue;  // keep the digits uniform
    out.push_back(static_cast<char>('0' + c % 10));
  }
  return out;
}

}  // namespace wm::random
