#pragma once
// Single-sign-on tokens from the host control suite, which signs them with
// the shared key etc/webmail-sso.key:
//   base64url(mailbox "|" expiry) "." base64url(HMAC-SHA-256(key, mailbox "|" expiry))
// without padding. Refusing a token seen before is the server's job.

#include "internal/base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace wm::ssotoken {

struct Claims {
  std::string mailbox;      // exactly as written in the token
  std::int64_t expiry = 0;  // Unix seconds
};

// The claims of a valid token. Errors as Verify's.
Result<Claims> VerifyClaims(std::string_view key, std::string_view token, std::int64_t now);

// The mailbox named by a valid token, exactly as written in it. Errors:
// "malformed token", "bad signature", "bad payload", "bad expiry",
// "token expired". A token is accepted through its expiry second.
Result<std::string> Verify(std::string_view key, std::string_view token, std::int64_t now);
// The same at the current time.
Result<std::string> Verify(std::string_view key, std::string_view token);

// Makes a token the way the host suite does (tests and tools).
std::string Sign(std::string_view key, std::string_view mailbox, std::int64_t expiry);

}  // namespace wm::ssotoken
