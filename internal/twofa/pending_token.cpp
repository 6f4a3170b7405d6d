/*
 * Issues and checks the token that names a mailbox between the password step and the second-factor
 * step. Signing and verification both derive the MAC through pendingMAC, so the message is built
 * the same way in each. Verification checks that MAC before it parses the payload, so a payload it
 * did not sign never reaches the expiry parser.
 */
#include "internal/twofa/pending_token.hpp"

#include "internal/base/text.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/crypto/mac.hpp"

namespace wm::twofa {

namespace {

std::string pendingMAC(std::string_view key, std::string_view payload) {
  std::string msg(kPendingPrefix);
  msg += payload;
  return crypto::hmacSha256(key, msg);
}

}  // namespace

std::string signPending2FA(std::string_view key, std::string_view mailbox, std::int64_t now) {
  std::string payload(mailbox);
  payload += '|';
  payload += std::to_string(now + kPendingLifetime);
  return crypto::base64UrlEncode(payload) + "." + crypto::base64UrlEncode(pendingMAC(key, payload));
}

Result<std::string> verifyPending2FA(std::string_view key, std::string_view token,
                                     std::int64_t now) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return makeError("malformed token");
  auto payload = crypto::base64UrlDecode(token.substr(0, dot));
  auto mac = crypto::base64UrlDecode(token.substr(dot + 1));
  if (!payload || !mac) return makeError("malformed token");
  if (!crypto::macEqual(pendingMAC(key, *payload), *mac))
    return makeError("bad signature");
  // The expiry holds no bar, so the last bar splits it off even when the mailbox contains bars:
  // "a|b|1700000300" yields the mailbox "a|b".
  size_t bar = payload->rfind('|');
  if (bar == std::string::npos) return makeError("bad payload");
  auto expiry = wm::parseDecimal(std::string_view(*payload).substr(bar + 1));
  if (!expiry) return makeError("bad expiry");
  if (*expiry < now) return makeError("token expired");
  return payload->substr(0, bar);
}

}  // namespace wm::twofa
