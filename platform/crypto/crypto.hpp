#pragma once
// Hashes, MACs, text encodings and authenticated encryption on OpenSSL.
//
// Every decoder here reads untrusted text: it refuses anything malformed with
// an error and never throws. Byte strings travel as std::string.

#include "internal/base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wm::crypto {

// ---- digests and MACs (raw bytes out) ----------------------------------------

std::string sha1(std::string_view data);
std::string sha256(std::string_view data);
std::string hmacSha1(std::string_view key, std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);

// Lowercase hexadecimal SHA-256 of data (64 characters).
std::string sha256Hex(std::string_view data);

// Equal length and contents, in time that depends only on the length.
bool constantTimeEqual(std::string_view a, std::string_view b);

// ---- hexadecimal -------------------------------------------------------------

std::string hexEncode(std::string_view bytes);  // lowercase
Result<std::string> hexDecode(std::string_view text);  // either case, even length

// ---- base32 (RFC 4648 standard alphabet) -------------------------------------

// Upper-case, without padding.
std::string base32Encode(std::string_view bytes);
// Accepts either case and optional trailing "=" padding; refuses any other
// character (white space included: callers trim), impossible lengths and
// non-zero bits after the last byte.
Result<std::string> base32Decode(std::string_view text);

// ---- base64 ------------------------------------------------------------------

std::string base64Encode(std::string_view bytes);        // standard, padded
std::string base64UrlEncode(std::string_view bytes);     // URL-safe, no padding
std::string base64UrlEncodePadded(std::string_view bytes);

// Strict decoders: only the alphabet of the form, padding exactly where the
// form has it, and zero bits after the last byte, so every byte string has
// exactly one accepted text (tokens compared as text stay unforgeable).
Result<std::string> base64Decode(std::string_view text);         // standard, padded
Result<std::string> base64UrlDecode(std::string_view text);      // URL-safe, no padding
Result<std::string> base64UrlDecodePadded(std::string_view text);

// ---- small text helpers shared by the token formats ------------------------

// A decimal integer: optional sign, at least one digit, nothing else, in range.
std::optional<std::int64_t> parseDecimal(std::string_view text);
// Removes ASCII white space at both ends.
std::string_view trimSpace(std::string_view s);

// ---- secrets at rest -----------------------------------------------------------

inline constexpr std::string_view kSealPrefix = "enc:v1:";
inline constexpr size_t kSealKeySize = 32;

// AES-256-GCM with a fresh 12-byte nonce:
// "enc:v1:" + base64(nonce | ciphertext | 16-byte tag). key must be 32 bytes.
Result<std::string> sealSecret(std::string_view key, std::string_view plaintext);
// Opens a value written by sealSecret. A value without the "enc:v1:" prefix is
// a secret written before encryption at rest and is returned as it is.
Result<std::string> openSecret(std::string_view key, std::string_view stored);
// True when the value is in the sealed form (false for legacy plaintext).
bool isSealed(std::string_view stored);

}  // namespace wm::crypto
