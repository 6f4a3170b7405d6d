/*
 * Checks and makes single-sign-on tokens: the text before the first dot is the payload, the rest
 * is its HMAC, and both are base64url. Verification compares the MAC over the decoded payload
 * before looking inside the payload. It then requires exactly one bar, a non-empty mailbox before
 * it and a decimal expiry after it.
 */
#include "internal/ssotoken/ssotoken.hpp"

#include "internal/base/text.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/crypto/mac.hpp"

#include <chrono>

namespace wm::ssotoken {

Result<Claims> VerifyClaims(std::string_view key, std::string_view token, std::int64_t now) {
  // Split at the first dot; any later dot stays in the MAC half, where decoding refuses it as
  // malformed.
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return makeError("malformed token");
  auto payload = crypto::base64UrlDecode(token.substr(0, dot));
  auto mac = crypto::base64UrlDecode(token.substr(dot + 1));
  if (!payload || !mac) return makeError("malformed token");
  if (!crypto::macEqual(crypto::hmacSha256(key, *payload), *mac))
    return makeError("bad signature");
  size_t bar = payload->find('|');
  if (bar == std::string::npos || bar == 0 || payload->find('|', bar + 1) != std::string::npos)
    return makeError("bad payload");
  auto expiry = wm::parseDecimal(std::string_view(*payload).substr(bar + 1));
  if (!expiry) return makeError("bad expiry");
  // Strictly greater, so a token verified at its expiry second is still accepted.
  if (now > *expiry) return makeError("token expired");
  return Claims{payload->substr(0, bar), *expiry};
}

Result<std::string> Verify(std::string_view key, std::string_view token, std::int64_t now) {
  WM_TRY(Claims c, VerifyClaims(key, token, now));
  return std::move(c.mailbox);
}

Result<std::string> Verify(std::string_view key, std::string_view token) {
  // Whole seconds since the Unix epoch on the system clock, the unit the expiry is written in.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return Verify(key, token, now);
}

std::string Sign(std::string_view key, std::string_view mailbox, std::int64_t expiry) {
  std::string payload(mailbox);
  payload += '|';
  payload += std::to_string(expiry);
  return crypto::base64UrlEncode(payload) + "." +
         crypto::base64UrlEncode(crypto::hmacSha256(key, payload));
}

}  // namespace wm::ssotoken
