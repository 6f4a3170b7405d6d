// Every signed thing of the sign-in paths refuses a token or solution whose
// MAC could not be computed: an empty MAC never matches an empty one.

#include "internal/captcha/captcha.hpp"
#include "internal/ssotoken/ssotoken.hpp"
#include "internal/twofa/pending_token.hpp"
#include "internal/base/json.hpp"
#include "internal/webmail/session/token.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/crypto/mac.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace wm::webmail {
namespace {

const std::string kKey(32, 'K');
constexpr std::int64_t kNow = 1700000000;

// HMACs fail for the life of the object.
struct FailingMACs {
  FailingMACs() { crypto::failMACsForTest(true); }
  ~FailingMACs() { crypto::failMACsForTest(false); }
};

TEST(FailedMAC, MacEqualNeedsAComputedValue) {
  EXPECT_FALSE(crypto::macEqual("", ""));
  EXPECT_FALSE(crypto::macEqual("", "x"));
  EXPECT_FALSE(crypto::macEqual("ab", "ac"));
  EXPECT_TRUE(crypto::macEqual("ab", "ab"));
}

TEST(FailedMAC, EveryCheckRefusesAnEmptyMAC) {
  const std::string sessionPayload =
      crypto::base64UrlEncode("a@b.test|0|" + std::to_string(kNow + 100));
  const std::string ssoPayload = crypto::base64UrlEncode("a@b.test|" + std::to_string(kNow + 100));
  // A solved challenge (its hash needs no MAC) with an empty signature.
  const std::string salt = std::string(24, '0') + "." + std::to_string(kNow + 100);
  boost::json::object sol;
  sol["challenge"] = crypto::sha256Hex(salt + "0");
  sol["number"] = 0;
  sol["salt"] = salt;
  sol["signature"] = "";
  const std::string captchaSolution = crypto::base64Encode(json::encodeJSON(sol));
  captcha::Verifier verifier(kKey, [] { return kNow; });

  struct Row {
    const char* name;
    std::function<bool()> accepted;
  } rows[] = {
      {"session token", [&] { return bool(verifySession(kKey, sessionPayload + ".", kNow)); }},
      {"sso token", [&] { return bool(ssotoken::Verify(kKey, ssoPayload + ".", kNow)); }},
      {"pending token", [&] { return bool(twofa::verifyPending2FA(kKey, ssoPayload + ".", kNow)); }},
      {"captcha", [&] { return bool(verifier.Verify(captchaSolution)); }},
  };
  FailingMACs failing;
  ASSERT_EQ(crypto::hmacSha256(kKey, "x"), "");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.accepted());
  }
}

}  // namespace
}  // namespace wm::webmail
