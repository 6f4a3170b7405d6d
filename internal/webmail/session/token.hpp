#pragma once
// The session token carried in the webmail_session cookie:
//   E "." base64url(HMAC-SHA-256(session key, E))
// where E = base64url(mailbox "|" version "|" expiry "|" nonce), both without
// padding; the nonce (32 lowercase hexadecimal digits of fresh random bytes)
// keeps two sign-ins to one mailbox within one second apart. Tokens issued
// before the nonce existed (three pieces) still verify.
// The token names its mailbox, so a session can be rebuilt from it after a
// restart; the version lets "log out everywhere" void every older token.

#include "internal/base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace wm::webmail {

inline constexpr std::int64_t kSessionLifetime = 86400;    // 1 day
inline constexpr std::int64_t kRememberLifetime = 604800;  // 7 days with "remember me"

struct SessionClaims {
  std::string mailbox;
  std::int64_t version = 0;
  std::int64_t expiry = 0;  // Unix seconds
};

// 32-byte HMAC-SHA-256 of text under the session key.
std::string sessionMAC(std::string_view key, std::string_view text);

inline constexpr size_t kSessionNonceDigits = 32;

// A token over exactly these claims; an empty nonce gives the three-piece form.
std::string signSession(std::string_view key, std::string_view mailbox, std::int64_t version,
                        std::int64_t expiry, std::string_view nonce = {});

// A token with a fresh nonce: what a sign-in hands out. Fails only when the
// random source fails.
Result<std::string> newSessionToken(std::string_view key, std::string_view mailbox,
                                    std::int64_t version, std::int64_t expiry);

// The claims of a token signed with key and not expired at now (a token is
// accepted through its expiry second). A version that is not an integer reads
// as 0; a fourth piece must be a nonce of the form above. Errors: "malformed token", "bad signature", "bad payload",
// "bad expiry", "token expired".
Result<SessionClaims> verifySession(std::string_view key, std::string_view token,
                                    std::int64_t now);
// The same at the current time.
Result<SessionClaims> verifySession(std::string_view key, std::string_view token);

}  // namespace wm::webmail
