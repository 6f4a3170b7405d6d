/*
 * Exercises the pending token end to end with a fixed 32-byte key and a fixed clock. The tests
 * sign real tokens, take them apart, and rebuild them with forge, which signs any payload under
 * any MAC prefix. That lets each refusal path of verifyPending2FA be reached with a token that is
 * otherwise valid.
 */
#include "internal/twofa/pending_token.hpp"

#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

namespace wm::twofa {
namespace {

const std::string kKey(32, 's');
constexpr std::int64_t kNow = 1700000000;

TEST(PendingToken, ValidUntilItsExpirySecond) {
  std::string token = signPending2FA(kKey, "user@example.com", kNow);
  // kNow + 300 is the expiry itself and still passes, because verification refuses only when the
  // expiry is less than now; kNow + 301 is the first refused second.
  for (std::int64_t at : {kNow, kNow + 299, kNow + 300}) {
    SCOPED_TRACE(at);
    auto r = verifyPending2FA(kKey, token, at);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "user@example.com");
  }
  auto late = verifyPending2FA(kKey, token, kNow + 301);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "token expired");
}

TEST(PendingToken, Form) {
  std::string token = signPending2FA(kKey, "a|b", kNow);
  size_t dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  auto payload = crypto::base64UrlDecode(token.substr(0, dot));
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, "a|b|1700000300");
  // The payload splits at its last bar.
  auto r = verifyPending2FA(kKey, token, kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "a|b");
}

std::string forge(std::string_view key, std::string_view payload, std::string_view macPrefix) {
  std::string msg(macPrefix);
  msg += payload;
  return crypto::base64UrlEncode(payload) + "." +
         crypto::base64UrlEncode(crypto::hmacSha256(key, msg));
}

TEST(PendingToken, Refusals) {
  std::string good = signPending2FA(kKey, "user@example.com", kNow);
  size_t dot = good.find('.');
  // Puts a different payload in front of the original MAC, so only the signature check can reject
  // it.
  std::string altered = crypto::base64UrlEncode("admin@example.com|1700000300") + good.substr(dot);
  struct Row {
    std::string token, key, error;
  };
  // Each row reaches one refusal. "." decodes to an empty payload and an empty MAC, so it fails on
  // the signature rather than on the format. The 43-character MAC plus "AA" has a length base64
  // cannot have, while plus "A" it decodes to 33 bytes. Only forged rows with the pending prefix
  // get past the MAC to the payload checks.
  const std::vector<Row> rows = {
      {"", kKey, "malformed token"},
      {"nodot", kKey, "malformed token"},
      {".", kKey, "bad signature"},
      {good.substr(0, dot) + ".!!", kKey, "malformed token"},
      {"@@" + good.substr(dot), kKey, "malformed token"},
      {good + "AA", kKey, "malformed token"},  // impossible base64 length
      {good + "A", kKey, "bad signature"},     // a 33-byte MAC
      {altered, kKey, "bad signature"},
      {good, std::string(32, 't'), "bad signature"},
      // A MAC without the pending prefix (as other tokens of the session key are made).
      {forge(kKey, "user@example.com|1700000300", ""), kKey, "bad signature"},
      {forge(kKey, "nobar", kPendingPrefix), kKey, "bad payload"},
      {forge(kKey, "user@example.com|soon", kPendingPrefix), kKey, "bad expiry"},
      {forge(kKey, "user@example.com|1699999999", kPendingPrefix), kKey, "token expired"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.token);
    auto r = verifyPending2FA(row.key, row.token, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, row.error);
  }
}

}  // namespace
}  // namespace wm::twofa
