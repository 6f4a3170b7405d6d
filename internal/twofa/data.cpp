/*
 * Decodes and encodes the two-factor record as JSON and decides a sign-in code against it.
 * checkCode trims the code, requires an active record, tries TOTP with the secret opened by the
 * key, then falls back to consuming a recovery code, which changes the record the caller must
 * save.
 */
#include "internal/twofa/data.hpp"

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/twofa/recovery.hpp"
#include "internal/twofa/totp.hpp"
#include "platform/crypto/crypto.hpp"

namespace wm::twofa {

bool active(const twoFAData& d) { return d.enabled && !d.secret.empty(); }

twoFAData decode2FA(std::string_view text) {
  auto v = json::parse(text);
  // Any parse or member failure gives a default record, never a partial one.
  if (!v) return {};
  twoFAData d;
  if (!json::fromJSON(*v, d)) return {};
  return d;
}

Result<twoFAData> parse2FA(std::string_view text) {
  auto v = json::parse(text);
  twoFAData d;
  // The is_object check refuses top-level arrays, null and scalars before fromJSON runs.
  if (!v || !v->is_object() || !json::fromJSON(*v, d))
    return makeError(errc::local, "the two-factor record does not decode");
  return d;
}

std::string encode2FA(const twoFAData& d) { return json::encodeJSON(json::toJSON(d)); }

Result<std::string> sealStoredSecret(std::string_view key, std::string_view base32Secret) {
  // An empty secret is not sealed, so an empty stored value still means no secret.
  if (base32Secret.empty()) return std::string();
  return crypto::sealSecret(key, base32Secret);
}

Result<std::string> openStoredSecret(std::string_view key, std::string_view stored) {
  return crypto::openSecret(key, stored);
}

CodeCheck checkCode(twoFAData& d, std::string_view secretKey, std::string_view code,
                    std::int64_t unixTime) {
  code = wm::trim(code);
  if (code.empty() || !active(d)) return CodeCheck::rejected;
  // A secret that cannot be opened matches no TOTP code; recovery codes still work.
  if (auto secret = openStoredSecret(secretKey, d.secret); secret && Verify(*secret, code, unixTime))
    return CodeCheck::totp;
  if (d.recovery && consumeRecoveryCode(code, *d.recovery)) return CodeCheck::recovery;
  return CodeCheck::rejected;
}

}  // namespace wm::twofa
