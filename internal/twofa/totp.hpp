#pragma once
// Time-based one-time passwords (RFC 6238) for the authenticator app:
// 30-second steps from the Unix epoch, 6 digits, HMAC-SHA-1.

#include "internal/base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace wm::twofa {

inline constexpr std::int64_t kPeriod = 30;
inline constexpr int kDigits = 6;
inline constexpr size_t kSecretBytes = 20;

enum class Algorithm { sha1, sha256 };

// The code of one time step for a raw key: HMAC over the step as 8 bytes
// big-endian, dynamic truncation (RFC 4226), modulo 10^digits, zero-padded.
std::string totpCode(std::string_view key, std::uint64_t step,
                     Algorithm algorithm = Algorithm::sha1, int digits = kDigits);

// The time step of a Unix time (floor division, so times before the epoch
// fall in negative steps, which wrap like the unsigned counter they are).
std::uint64_t timeStep(std::int64_t unixTime);

// A new secret: 20 random bytes in base32 without padding (32 characters).
Result<std::string> GenerateSecret();

// Checks a code typed by the owner against a base32 secret at a Unix time.
// The code is trimmed and must then be exactly 6 characters; the steps tried
// are the current one, the previous and the next. The secret is trimmed and
// upper-cased before decoding; a secret that does not decode matches nothing.
bool Verify(std::string_view secret, std::string_view code, std::int64_t unixTime);

// The issuer shown in the authenticator app: "Webmail (<host>)" for the mail
// host name, "Kestrune Webmail" without one.
std::string issuerFor(std::string_view mailHostname);

// otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=...&period=30&secret=...
// The label is escaped as a URL path segment, the query values are
// form-encoded (space as "+").
std::string ProvisioningURI(std::string_view issuer, std::string_view account,
                            std::string_view secret);

// The two escapings of the provisioning URI, exposed for tests.
std::string escapePathSegment(std::string_view s);
std::string escapeQueryValue(std::string_view s);

}  // namespace wm::twofa
