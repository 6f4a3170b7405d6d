#pragma once
// The per-mailbox two-factor record (twofa.json) and the second-factor check
// over it. Reading and writing the file is the caller's: these functions are
// pure so that a caller can run load, check and save under one lock.

#include "internal/base/error.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::twofa {

struct twoFAData {
  bool enabled = false;
  // The TOTP secret. Written sealed under the two-factor key file
  // (crypto::sealSecret); a plain base32 value from older files still reads.
  std::string secret;
  // Hex SHA-256 digests of the recovery codes still available; null when none were made.
  std::optional<std::vector<std::string>> recovery;
};
BOOST_DESCRIBE_STRUCT(twoFAData, (), (enabled, secret, recovery))

// Enabled with a secret: sign-in needs a second factor.
bool active(const twoFAData& d);

// The file's content; missing members are empty. Text that does not decode
// reads as an empty record (the feature off), as a missing file does.
twoFAData decode2FA(std::string_view text);
// The same for sign-in decisions: text that does not decode (an empty or
// damaged file) is an error, never "off".
Result<twoFAData> parse2FA(std::string_view text);
// Compact JSON, members in declaration order.
std::string encode2FA(const twoFAData& d);

// Seals a base32 secret for the record; an empty secret stays empty.
Result<std::string> sealStoredSecret(std::string_view key, std::string_view base32Secret);
// The base32 secret of a record (sealed or legacy plain).
Result<std::string> openStoredSecret(std::string_view key, std::string_view stored);

enum class CodeCheck {
  rejected,
  totp,      // an authenticator code matched
  recovery,  // a recovery code matched and was removed from d.recovery: save d
};

// The second-factor check of a sign-in: trimmed empty codes and inactive
// records are rejected; a TOTP match accepts; otherwise a matching recovery
// code accepts and is removed from the record.
CodeCheck checkCode(twoFAData& d, std::string_view secretKey, std::string_view code,
                    std::int64_t unixTime);

}  // namespace wm::twofa
