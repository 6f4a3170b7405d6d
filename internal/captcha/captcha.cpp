/*
 * Issues and checks proof-of-work captcha challenges. Issue takes 16 random bytes: 12 become the
 * hex part of the salt, which then gets an expiry 600 s ahead, and 4 pick the secret number. The
 * challenge is the SHA-256 of salt plus number, and it is HMAC-signed with the salt and the
 * verifier's own bound. Verify decodes the solution and checks, in order, the signature, the
 * range, the hash and the expiry. Only after all of these pass does it record the challenge in
 * used_, under mu_, until that challenge expires. The clock is injected, so every time comparison
 * uses clock_.
 */
#include "internal/captcha/captcha.hpp"

#include "internal/base/json.hpp"
#include "internal/base/random.hpp"
#include "internal/base/text.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/crypto/mac.hpp"

#include <chrono>
#include <optional>

namespace wm::captcha {

namespace {

// The signature covers everything Verify checks against the server's word:
// the challenge, the salt with its expiry and the bound of the number, so no
// digit can move between the number and the salt.
std::string sign(std::string_view key, std::string_view challenge, std::string_view salt,
                 std::int64_t maxNumber) {
  // The bound signed is always the verifier's own maxNumber_, never a value taken from the
  // solution.
  std::string text = "captcha1|";
  text += challenge;
  text += '|';
  text += salt;
  text += '|';
  text += std::to_string(maxNumber);
  return crypto::hexEncode(crypto::hmacSha256(key, text));
}

// The expiry of a salt of the issued form: 24 hex digits "." Unix seconds.
std::optional<std::int64_t> saltExpiry(std::string_view salt) {
  // A salt needs 24 hex digits, a dot and at least one more character, so anything shorter than 26
  // is refused before it is indexed.
  if (salt.size() < 26 || salt[24] != '.') return std::nullopt;
  for (char c : salt.substr(0, 24))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  // The part after the dot is the expiry; for example "<24 hex>.1234" gives 1234.
  return wm::parseDecimal(salt.substr(25));
}

// Salt and number are joined with no separator. A digit moved from the number onto the end of the
// salt therefore gives the same hash, which is why the salt is also signed.
std::string challengeOf(std::string_view salt, std::int64_t number) {
  std::string text(salt);
  text += std::to_string(number);
  return crypto::sha256Hex(text);
}

}  // namespace

std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<Solution> parseSolution(std::string_view text) {
  auto raw = crypto::base64Decode(wm::trim(text));
  if (!raw) return makeError("captcha: solution is not base64");
  auto jv = json::parse(*raw);
  if (!jv || !jv->is_object()) return makeError("captcha: solution is not a JSON object");
  Solution s;
  if (!json::fromJSON(*jv, s)) return makeError("captcha: solution has wrong member types");
  return s;
}

Verifier::Verifier(std::string key, Clock clock, std::int64_t maxNumber)
    : key_(std::move(key)), clock_(std::move(clock)), maxNumber_(maxNumber > 0 ? maxNumber : 1) {}

Result<Challenge> Verifier::Issue() {
  unsigned char buf[16];
  if (!random::fill(buf, sizeof buf)) return makeError("captcha error");
  // Only the first 12 bytes feed the salt, as 24 lower-case hex digits, which is the form
  // saltExpiry accepts.
  std::string salt = crypto::hexEncode(std::string_view(reinterpret_cast<char*>(buf), 12));
  salt += '.';
  salt += std::to_string(clock_() + kLifetime);
  // Bytes 12 to 15 are read big-endian into 32 bits, for example 00 01 E2 40 gives 123456.
  std::uint32_t r = (std::uint32_t(buf[12]) << 24) | (std::uint32_t(buf[13]) << 16) |
                    (std::uint32_t(buf[14]) << 8) | std::uint32_t(buf[15]);
  // The number lies in [0, maxNumber_); with r = 123456 and a bound of 1000 it is 456.
  std::int64_t number = static_cast<std::int64_t>(r % static_cast<std::uint64_t>(maxNumber_));
  Challenge c;
  c.algorithm = "SHA-256";
  c.challenge = challengeOf(salt, number);
  c.salt = std::move(salt);
  c.maxnumber = maxNumber_;
  c.signature = sign(key_, c.challenge, c.salt, maxNumber_);
  return c;
}

Result<void> Verifier::Verify(std::string_view solution) {
  // Decode failures return here with the parser's own message.
  WM_TRY(Solution s, parseSolution(solution));
  // The signature is checked first: a forged salt, challenge or bound fails here before anything
  // else is looked at. A solution with missing members has empty strings, which fail here too.
  if (!crypto::macEqual(sign(key_, s.challenge, s.salt, maxNumber_), s.signature))
    return makeError("captcha: bad signature");
  // The range check allows maxNumber_ itself even though Issue never produces it. A negative
  // number is refused here before any hashing.
  if (s.number < 0 || s.number > maxNumber_) return makeError("captcha: number out of range");
  if (!crypto::macEqual(challengeOf(s.salt, s.number), s.challenge))
    return makeError("captcha: wrong number");
  // The expiry is read only from a salt whose signature has already passed.
  auto expiry = saltExpiry(s.salt);
  if (!expiry) return makeError("captcha: bad salt");
  std::int64_t now = clock_();
  // The check is strict, so the expiry second itself is still accepted.
  if (*expiry < now) return makeError("captcha: expired");

  // Remembered through its own expiry: after that the expiry check refuses it.
  std::lock_guard lock(mu_);
  // Pruning and the insert happen under one lock, so among concurrent Verify calls with the same
  // solution only the first emplace succeeds.
  std::erase_if(used_, [now](const auto& e) { return e.second < now; });
  // An entry keeps its expiry, so pruning keeps it through its last valid second; after that the
  // expiry check refuses the solution anyway.
  if (!used_.emplace(s.challenge, *expiry).second) return makeError("captcha: already used");
  return {};
}

// The count reflects only the pruning done on the last Verify; time passing alone does not shrink
// it.
size_t Verifier::usedCount() const {
  std::lock_guard lock(mu_);
  return used_.size();
}

}  // namespace wm::captcha
