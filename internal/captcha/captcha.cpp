#include "internal/captcha/captcha.hpp"

#include "internal/base/json.hpp"
#include "internal/base/random.hpp"
#include "internal/base/text.hpp"
#include "platform/crypto/crypto.hpp"

#include <chrono>

namespace wm::captcha {

namespace {

std::string sign(std::string_view key, std::string_view challenge) {
  return crypto::hexEncode(crypto::hmacSha256(key, challenge));
}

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
  std::string salt = crypto::hexEncode(std::string_view(reinterpret_cast<char*>(buf), 12));
  salt += '.';
  salt += std::to_string(clock_() + kLifetime);
  std::uint32_t r = (std::uint32_t(buf[12]) << 24) | (std::uint32_t(buf[13]) << 16) |
                    (std::uint32_t(buf[14]) << 8) | std::uint32_t(buf[15]);
  std::int64_t number = static_cast<std::int64_t>(r % static_cast<std::uint64_t>(maxNumber_));
  Challenge c;
  c.algorithm = "SHA-256";
  c.challenge = challengeOf(salt, number);
  c.salt = std::move(salt);
  c.maxnumber = maxNumber_;
  c.signature = sign(key_, c.challenge);
  return c;
}

Result<void> Verifier::Verify(std::string_view solution) {
  WM_TRY(Solution s, parseSolution(solution));
  if (!crypto::constantTimeEqual(sign(key_, s.challenge), s.signature))
    return makeError("captcha: bad signature");
  if (s.number < 0 || s.number > maxNumber_) return makeError("captcha: number out of range");
  if (!crypto::constantTimeEqual(challengeOf(s.salt, s.number), s.challenge))
    return makeError("captcha: wrong number");
  size_t dot = s.salt.rfind('.');
  if (dot == std::string::npos) return makeError("captcha: bad salt");
  auto expiry = wm::parseDecimal(std::string_view(s.salt).substr(dot + 1));
  if (!expiry) return makeError("captcha: bad salt");
  std::int64_t now = clock_();
  if (*expiry < now) return makeError("captcha: expired");

  std::lock_guard lock(mu_);
  std::erase_if(used_, [now](const auto& e) { return now - e.second > kLifetime; });
  if (!used_.emplace(s.challenge, now).second) return makeError("captcha: already used");
  return {};
}

size_t Verifier::usedCount() const {
  std::lock_guard lock(mu_);
  return used_.size();
}

}  // namespace wm::captcha
