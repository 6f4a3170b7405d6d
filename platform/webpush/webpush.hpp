#pragma once
// Web Push message encryption (RFC 8291, "aes128gcm" content coding of
// RFC 8188) and application-server identification (RFC 8292, VAPID: an
// ES256 JSON Web Token) on P-256 keys, with OpenSSL. No knowledge of who
// sends what to whom.
//
// Keys travel as raw bytes: a private key is the 32-byte scalar, a public key
// the 65-byte uncompressed point (0x04 || X || Y).

#include "internal/base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace wm::webpush {

inline constexpr std::size_t kPrivateKeySize = 32;
inline constexpr std::size_t kPublicKeySize = 65;
inline constexpr std::size_t kAuthSecretSize = 16;
inline constexpr std::size_t kSaltSize = 16;
// The one record of a message: rs as sent in the header. The plaintext may
// be at most kRecordSize - 17 bytes (delimiter and tag).
inline constexpr std::uint32_t kRecordSize = 4096;
inline constexpr std::size_t kMaxPlaintext = kRecordSize - 17;

struct KeyPair {
  std::string privateKey;  // 32 bytes
  std::string publicKey;   // 65 bytes
};

// A fresh P-256 key pair.
Result<KeyPair> generateKeyPair();
// The public key of a private key (private·G); an error when the scalar is
// not a valid P-256 private key.
Result<std::string> publicKeyOf(std::string_view privateKey);
// Whether the bytes are a point on P-256 in uncompressed form.
bool validPublicKey(std::string_view publicKey);

// Encrypts one push message for a subscription (the browser's p256dh key and
// auth secret) with a fresh ephemeral key pair and salt: the request body,
// header (salt, record size, the ephemeral public key) and the one record.
Result<std::string> encrypt(std::string_view plaintext, std::string_view uaPublic,
                            std::string_view authSecret);
// The same with the ephemeral key pair and salt given (tests).
Result<std::string> encryptWith(std::string_view plaintext, std::string_view uaPublic,
                                std::string_view authSecret, const KeyPair& ephemeral,
                                std::string_view salt);

// The receiving side (a browser's part; tests): the plaintext of a message
// encrypted for `ua` with `authSecret`.
Result<std::string> decrypt(std::string_view body, const KeyPair& ua, std::string_view authSecret);

// The VAPID token: header {"typ":"JWT","alg":"ES256"}, claims {"aud", "exp",
// "sub"}, signed with ES256 (the signature as raw R || S, 64 bytes), all
// base64url without padding.
Result<std::string> vapidToken(std::string_view audience, std::int64_t expiry, std::string_view subject,
                               const KeyPair& key);
// "vapid t=<token>, k=<public key, base64url>".
std::string vapidAuthorization(std::string_view token, std::string_view publicKey);

// ES256 over data with a raw R || S signature (64 bytes).
Result<std::string> signES256(std::string_view data, std::string_view privateKey);
bool verifyES256(std::string_view data, std::string_view signature, std::string_view publicKey);

}  // namespace wm::webpush
