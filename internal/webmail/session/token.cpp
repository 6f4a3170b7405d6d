/*
 * Builds and checks session cookie tokens. The payload is mailbox|version|expiry, plus |nonce when
 * one is given, base64url-encoded and followed by "." and the base64url HMAC-SHA256 of that
 * encoded text. newSessionToken adds a random hex nonce, so two tokens for the same claims differ.
 * verifySession checks the MAC before decoding anything, then splits the fields and rejects
 * expired tokens.
 */
#include "internal/webmail/session/token.hpp"

#include "internal/base/random.hpp"
#include "internal/base/text.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/crypto/mac.hpp"

#include <chrono>

namespace wm::webmail {

std::string sessionMAC(std::string_view key, std::string_view text) {
  return crypto::hmacSha256(key, text);
}

namespace {

// Accepts exactly kSessionNonceDigits characters, digits or lowercase a–f only.
bool isNonce(std::string_view s) {
  if (s.size() != kSessionNonceDigits) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string signSession(std::string_view key, std::string_view mailbox, std::int64_t version,
                        std::int64_t expiry, std::string_view nonce) {
  std::string payload(mailbox);
  payload += '|';
  payload += std::to_string(version);
  payload += '|';
  payload += std::to_string(expiry);
  // With an empty nonce the payload keeps three fields, and verifySession accepts either form.
  if (!nonce.empty()) {
    payload += '|';
    payload += nonce;
  }
  std::string encoded = crypto::base64UrlEncode(payload);
  // The MAC covers the encoded text, so verification can check it before decoding the payload.
  return encoded + "." + crypto::base64UrlEncode(sessionMAC(key, encoded));
}

Result<std::string> newSessionToken(std::string_view key, std::string_view mailbox,
                                    std::int64_t version, std::int64_t expiry) {
  // Each random byte becomes two hex digits, so the buffer is half the digit count; for example,
  // 32 digits need 16 bytes.
  unsigned char raw[kSessionNonceDigits / 2];
  if (!random::fill(raw, sizeof raw)) return makeError(errc::local, "secure random source failed");
  const std::string nonce =
      crypto::hexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  return signSession(key, mailbox, version, expiry, nonce);
}

Result<SessionClaims> verifySession(std::string_view key, std::string_view token,
                                    std::int64_t now) {
  size_t dot = token.find('.');
  // The split is at the first dot, and a token starting with "." has no payload and is rejected.
  if (dot == std::string_view::npos || dot == 0) return makeError("malformed token");
  std::string_view encoded = token.substr(0, dot);
  auto mac = crypto::base64UrlDecode(token.substr(dot + 1));
  if (!mac) return makeError("malformed token");
  if (!crypto::macEqual(sessionMAC(key, encoded), *mac)) return makeError("bad signature");
  auto payload = crypto::base64UrlDecode(encoded);
  if (!payload) return makeError("bad payload");

  std::string_view p(*payload);
  size_t first = p.find('|');
  size_t second = first == std::string_view::npos ? first : p.find('|', first + 1);
  if (second == std::string_view::npos) return makeError("bad payload");
  // A fourth field must be a valid nonce. It is then cut off, so "m|3|1700|<nonce>" is parsed as
  // "m|3|1700" and the expiry is read as 1700 alone.
  if (size_t third = p.find('|', second + 1); third != std::string_view::npos) {
    if (!isNonce(p.substr(third + 1))) return makeError("bad payload");
    p = p.substr(0, third);
  }

  SessionClaims c;
  c.mailbox = std::string(p.substr(0, first));
  // A version that does not parse becomes 0 instead of failing.
  c.version = wm::parseDecimal(p.substr(first + 1, second - first - 1)).value_or(0);
  auto expiry = wm::parseDecimal(p.substr(second + 1));
  if (!expiry) return makeError("bad expiry");
  // An expiry equal to now is still accepted.
  if (*expiry < now) return makeError("token expired");
  c.expiry = *expiry;
  return c;
}

Result<SessionClaims> verifySession(std::string_view key, std::string_view token) {
  // now is in whole seconds since the Unix epoch, the unit expiry is compared in.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return verifySession(key, token, now);
}

}  // namespace wm::webmail
