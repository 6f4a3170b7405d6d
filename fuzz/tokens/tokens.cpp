// Every parser of sign-in input: session, pending and single-sign-on tokens,
// captcha solutions, one-time and recovery codes, sealed secrets and the
// text encodings under them. Invariants checked besides "no crash":
// decoders accept only canonical text (decode then encode gives the input
// back), and signed payloads never yield a mailbox that contains a bar.

#include "internal/base/text.hpp"
#include "internal/captcha/captcha.hpp"
#include "internal/ssotoken/ssotoken.hpp"
#include "internal/twofa/data.hpp"
#include "internal/twofa/pending_token.hpp"
#include "internal/twofa/recovery.hpp"
#include "internal/twofa/totp.hpp"
#include "internal/webmail/session/token.hpp"
#include "platform/crypto/crypto.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const std::string kKey(32, 'k');
constexpr std::int64_t kNow = 1700000000;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string upperNoPad(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return wm::upperASCII(s);
}

// base64url(payload) "." base64url(mac), with the MAC made the given way.
std::string withMAC(std::string_view encodedPayload, const std::string& mac) {
  return std::string(encodedPayload) + "." + wm::crypto::base64UrlEncode(mac);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace wm;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Encodings: only canonical text decodes.
  if (auto r = crypto::base64UrlDecode(in)) check(crypto::base64UrlEncode(*r) == in);
  if (auto r = crypto::base64Decode(in)) check(crypto::base64Encode(*r) == in);
  if (auto r = crypto::base32Decode(in)) check(crypto::base32Encode(*r) == upperNoPad(in));
  if (auto r = crypto::hexDecode(in)) check(crypto::hexDecode(crypto::hexEncode(*r)).value() == *r);
  (void)wm::parseDecimal(in);

  // Tokens as they arrive.
  if (auto c = webmail::verifySession(kKey, in, kNow)) check(c->mailbox.find('|') == std::string::npos);
  (void)twofa::verifyPending2FA(kKey, in, kNow);
  (void)ssotoken::Verify(kKey, in, kNow);

  // The same input as a correctly signed payload, to reach the parsing behind the MAC.
  std::string enc = crypto::base64UrlEncode(in);
  if (auto c = webmail::verifySession(kKey, withMAC(enc, webmail::sessionMAC(kKey, enc)), kNow)) {
    check(c->mailbox.find('|') == std::string::npos);
    check(c->expiry >= kNow);
  }
  if (auto m = ssotoken::Verify(kKey, withMAC(enc, crypto::hmacSha256(kKey, in)), kNow))
    check(!m->empty() && m->find('|') == std::string::npos);
  std::string pendingMsg = std::string(twofa::kPendingPrefix) + std::string(in);
  (void)twofa::verifyPending2FA(kKey, withMAC(enc, crypto::hmacSha256(kKey, pendingMsg)), kNow);

  // Captcha solutions, raw and as the base64 of the input.
  captcha::Verifier verifier(kKey, [] { return kNow; }, 1000);
  (void)verifier.Verify(in);
  (void)verifier.Verify(crypto::base64Encode(in));

  // Codes typed by the owner.
  (void)twofa::Verify(in, in, kNow);
  (void)twofa::Verify("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", in, kNow);
  std::string norm = twofa::NormalizeRecoveryCode(in);
  check(norm.find('-') == std::string::npos);
  twofa::twoFAData d{true, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",
                     std::vector<std::string>{twofa::HashRecoveryCode(in), "00"}};
  auto result = twofa::checkCode(d, kKey, in, kNow);
  if (result == twofa::CodeCheck::recovery) check(d.recovery->size() == 1);
  (void)twofa::decode2FA(in);

  // Stored secrets.
  (void)crypto::openSecret(kKey, in);
  (void)crypto::openSecret(kKey, std::string(crypto::kSealPrefix) + std::string(in));
  return 0;
}
