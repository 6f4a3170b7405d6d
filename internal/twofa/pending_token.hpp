#pragma once
// The pending sign-in token: handed out after a correct password when the
// mailbox needs a second factor, and traded for a session with a good code.

#include "internal/base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace wm::twofa {

inline constexpr std::int64_t kPendingLifetime = 300;

// MAC domain of pending tokens: the session key also signs session tokens
// and captcha challenges, and a MAC made for one must never pass as another.
inline constexpr std::string_view kPendingPrefix = "2fa1";

// base64url(mailbox "|" expiry) "." base64url(HMAC-SHA-256(key, prefix + payload)),
// expiry = now + 300 s.
std::string signPending2FA(std::string_view key, std::string_view mailbox, std::int64_t now);

// The mailbox of a valid, unexpired token (accepted through its expiry second).
// Errors: "malformed token", "bad signature", "bad payload", "bad expiry",
// "token expired".
Result<std::string> verifyPending2FA(std::string_view key, std::string_view token,
                                     std::int64_t now);

}  // namespace wm::twofa
