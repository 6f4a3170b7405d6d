/*
 * Wraps OpenSSL's one-shot digest and HMAC calls, returning raw bytes as std::string, with an
 * empty string meaning the library call failed. A process-wide atomic flag lets tests force every
 * HMAC to that empty result. macEqual builds on constantTimeEqual and refuses an empty computed
 * value, so a MAC that could not be computed never matches anything.
 */
#include "platform/crypto/crypto.hpp"
#include "platform/crypto/mac.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <atomic>

namespace wm::crypto {

namespace {

// Relaxed order is enough because the flag guards no other data; it only switches the result of
// later HMAC calls.
std::atomic<bool> failMACs{false};

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Failure gives "", while a success is always 20 or 32 bytes for the digests used here.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  if (failMACs.load(std::memory_order_relaxed)) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC() wants a non-null key pointer even for an empty key.
  static const unsigned char empty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
  if (!HMAC(md, k, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
    return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string sha1(std::string_view data) { return digest(EVP_sha1(), data); }
std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string hmacSha1(std::string_view key, std::string_view data) {
  return hmac(EVP_sha1(), key, data);
}
std::string hmacSha256(std::string_view key, std::string_view data) {
  return hmac(EVP_sha256(), key, data);
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty inputs of equal length are equal without calling CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool macEqual(std::string_view computed, std::string_view received) {
  // An empty computed value fails even against an empty received one, so an HMAC that returned ""
  // on failure cannot pass a check.
  return !computed.empty() && constantTimeEqual(computed, received);
}

void failMACsForTest(bool on) { failMACs.store(on, std::memory_order_relaxed); }

}  // namespace wm::crypto
