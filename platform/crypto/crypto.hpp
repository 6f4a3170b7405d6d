#pragma once
// Hashes, MACs, text encodings and authenticated encryption on OpenSSL.
//
// Every decoder here reads untrusted text: it refuses anything malformed with
// an error and never throws. Byte strings travel as std::string.

#include "internal/base/error.hpp"

#include <cstdint>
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
//
// The one base64 of the program: the token forms (standard and URL-safe,
// strict), the line form of MIME bodies, and two readers for text from mail
// and browsers that is allowed to be less tidy.

std::string base64Encode(std::string_view bytes);        // standard, padded
std::string base64UrlEncode(std::string_view bytes);     // URL-safe, no padding
std::string base64UrlEncodePadded(std::string_view bytes);

// Appends standard base64 of `bytes` in lines of 76 characters, each ended by
// CRLF (the MIME body form; the last line may be shorter; empty input appends
// nothing).
void appendBase64Lines(std::string& out, std::string_view bytes);

// Strict decoders: only the alphabet of the form, padding exactly where the
// form has it, and zero bits after the last byte, so every byte string has
// exactly one accepted text (tokens compared as text stay unforgeable).
Result<std::string> base64Decode(std::string_view text);         // standard, padded
Result<std::string> base64UrlDecode(std::string_view text);      // URL-safe, no padding
Result<std::string> base64UrlDecodePadded(std::string_view text);

// Standard base64 with padding, read as mail and browsers write it: the
// characters listed in `ignore` are skipped wherever they occur, and bits
// after the last byte are not checked. Anything else outside the alphabet, a
// length (ignored characters left out) that is not a multiple of four, or
// padding anywhere but at the end refuses.
Result<std::string> base64DecodeLenient(std::string_view text, std::string_view ignore = {});

// Reads what can be read of standard base64 that may be cut short or damaged:
// the characters in `ignore` are skipped, and decoding stops at the first
// character that cannot continue the text (outside the alphabet, misplaced
// padding) or at its end, keeping the bytes of every whole group of four
// before that point. A padded group ("xx==", "xxx=") gives its bytes and ends
// the reading, whatever follows.
std::string base64DecodePrefix(std::string_view text, std::string_view ignore = {});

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
