#pragma once
// Single-use recovery codes, the fallback when the authenticator is lost.
// A code is 10 characters from an alphabet without look-alikes, shown as
// "xxxxx-xxxxx"; only the SHA-256 of its normalised form is kept.

#include "internal/base/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::twofa {

inline constexpr std::string_view kRecoveryAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr int kRecoveryCodeCount = 10;

// count new codes in their display form.
Result<std::vector<std::string>> GenerateRecoveryCodes(int count);

// Trimmed, lower-cased, with every "-" and space removed.
std::string NormalizeRecoveryCode(std::string_view code);

// Lowercase hex SHA-256 of the normalised code.
std::string HashRecoveryCode(std::string_view code);

// The stored hash the code matches (constant-time comparison against each
// entry in order), or none.
std::optional<std::string> MatchRecoveryCode(std::string_view code,
                                             const std::vector<std::string>& hashes);

// Check-and-remove in one step: when the code matches, every entry equal to
// its hash is removed from hashes and true is returned. The caller holds the
// mailbox's lock around load, this call and save, so a code is accepted once.
bool consumeRecoveryCode(std::string_view code, std::vector<std::string>& hashes);

}  // namespace wm::twofa
