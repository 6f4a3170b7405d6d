/*
 * Creates, normalises, hashes and redeems single-use recovery codes. Codes are drawn by rejection
 * sampling from the secure random source. The stored value is the SHA-256 hex of the normalised
 * form, so matching hashes the typed code after the same normalisation and compares it with each
 * stored hash.
 */
#include "internal/twofa/recovery.hpp"

#include "internal/base/random.hpp"
#include "internal/base/text.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/crypto/mac.hpp"

#include <algorithm>

namespace wm::twofa {

Result<std::vector<std::string>> GenerateRecoveryCodes(int count) {
  // Bytes from 248 up are drawn again, so that every character of the
  // 31-letter alphabet is equally likely (248 = 8 * 31).
  constexpr unsigned kLimit = 256 - 256 % kRecoveryAlphabet.size();
  std::vector<std::string> codes;
  for (int i = 0; i < count; ++i) {
    std::string code;
    // Random bytes come in blocks of 16 and a block can be partly rejected. More blocks are drawn
    // until 10 characters plus the dash at position 5 make 11 bytes; any bytes left in the last
    // block are skipped.
    while (code.size() < 11) {
      unsigned char buf[16];
      if (!random::fill(buf, sizeof buf)) return makeError("secure random source failed");
      for (unsigned char b : buf) {
        if (b >= kLimit || code.size() >= 11) continue;
        if (code.size() == 5) code.push_back('-');
        code.push_back(kRecoveryAlphabet[b % kRecoveryAlphabet.size()]);
      }
    }
    codes.push_back(std::move(code));
  }
  return codes;
}

std::string NormalizeRecoveryCode(std::string_view code) {
  std::string out;
  for (char c : wm::trim(code)) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

std::string HashRecoveryCode(std::string_view code) {
  return crypto::sha256Hex(NormalizeRecoveryCode(code));
}

std::optional<std::string> MatchRecoveryCode(std::string_view code,
                                             const std::vector<std::string>& hashes) {
  std::string h = HashRecoveryCode(code);
  for (const auto& stored : hashes) {
    // Returns the stored string itself so that consumeRecoveryCode can erase exactly that value.
    if (crypto::macEqual(h, stored)) return stored;
  }
  return std::nullopt;
}

bool consumeRecoveryCode(std::string_view code, std::vector<std::string>& hashes) {
  auto matched = MatchRecoveryCode(code, hashes);
  if (!matched) return false;
  std::erase(hashes, *matched);
  return true;
}

}  // namespace wm::twofa
