/*
 * Tests the session token functions against fixed inputs. A local helper signs any payload text
 * the way signSession does, so tests can build tokens that signSession would never produce and
 * push them past the signature check. The tests cover the exact token form, a fresh nonce per
 * sign-in, expiry inclusive at both lifetimes, the system-clock overload, a version that is not a
 * number, and a table mapping each refused token to its error text.
 */
#include "internal/webmail/session/token.hpp"

#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wm::webmail {
namespace {

const std::string kKey(32, 'S');
// A fixed clock keeps expected tokens exact: kNow + kSessionLifetime is 1700086400, the expiry in
// the Form payload.
constexpr std::int64_t kNow = 1700000000;

// A token over any payload text, signed as signSession signs.
std::string signedPayload(std::string_view payload, std::string_view key = kKey) {
  std::string e = crypto::base64UrlEncode(payload);
  // The MAC is taken over the encoded text e, not over the raw payload, matching what Form checks
  // below.
  return e + "." + crypto::base64UrlEncode(sessionMAC(key, e));
}

TEST(SessionToken, Form) {
  std::string token = signSession(kKey, "user@example.com", 3, kNow + kSessionLifetime);
  EXPECT_EQ(token, signedPayload("user@example.com|3|1700086400"));
  size_t dot = token.find('.');
  // A 32-byte MAC is 256 bits, and base64url without padding needs ceil(256/6) = 43 characters.
  EXPECT_EQ(token.size() - dot - 1, 43u);  // 32-byte MAC, no padding
  // The MAC covers the encoded text, not the raw payload.
  auto mac = crypto::base64UrlDecode(token.substr(dot + 1));
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, crypto::hmacSha256(kKey, token.substr(0, dot)));
  EXPECT_EQ(sessionMAC(kKey, "x").size(), 32u);
}

TEST(SessionToken, EachSignInGetsItsOwnToken) {
  auto a = newSessionToken(kKey, "user@example.com", 3, kNow + 60);
  auto b = newSessionToken(kKey, "user@example.com", 3, kNow + 60);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "same mailbox, version and second: still two tokens";
  for (const std::string& t : {*a, *b}) {
    auto payload = crypto::base64UrlDecode(t.substr(0, t.find('.')));
    ASSERT_TRUE(payload);
    // rfind(prefix, 0) == 0 is a starts-with check on the decoded payload.
    EXPECT_EQ(payload->rfind("user@example.com|3|1700000060|", 0), 0u) << *payload;
    // The 32 extra characters are the kSessionNonceDigits hex nonce after the third '|'.
    EXPECT_EQ(payload->size(), std::string("user@example.com|3|1700000060|").size() + 32);
    auto c = verifySession(kKey, t, kNow);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->mailbox, "user@example.com");
    EXPECT_EQ(c->version, 3);
    EXPECT_EQ(c->expiry, kNow + 60);
  }
  const std::string nonce(32, 'a');
  // An explicit nonce gives the four-piece payload, signed byte for byte like the helper's.
  EXPECT_EQ(signSession(kKey, "u@e.c", 1, kNow, nonce), signedPayload("u@e.c|1|1700000000|" + nonce));
}

TEST(SessionToken, ValidThroughItsExpirySecond) {
  for (std::int64_t life : {kSessionLifetime, kRememberLifetime}) {
    std::string token = signSession(kKey, "user@example.com", 7, kNow + life);
    // Both the issue second and the expiry second itself must verify; only expiry + 1 is refused.
    for (std::int64_t at : {kNow, kNow + life}) {
      SCOPED_TRACE(at);
      auto c = verifySession(kKey, token, at);
      ASSERT_TRUE(c);
      EXPECT_EQ(c->mailbox, "user@example.com");
      EXPECT_EQ(c->version, 7);
      EXPECT_EQ(c->expiry, kNow + life);
    }
    auto late = verifySession(kKey, token, kNow + life + 1);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "token expired");
  }
}

TEST(SessionToken, SystemClockOverload) {
  // INT64_MAX never expires. The second token expires at the fixed kNow, which the system clock is
  // already past.
  EXPECT_TRUE(verifySession(kKey, signSession(kKey, "a@b.c", 0, INT64_MAX)));
  EXPECT_FALSE(verifySession(kKey, signSession(kKey, "a@b.c", 0, kNow)));
}

TEST(SessionToken, VersionThatIsNotANumberReadsAsZero) {
  // The signature is valid, so this shows "v2" is read as version 0 rather than refused.
  auto c = verifySession(kKey, signedPayload("a@b.c|v2|1700000100"), kNow);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->version, 0);
}

TEST(SessionToken, Refusals) {
  std::string good = signSession(kKey, "a@b.c", 1, kNow + 100);
  size_t dot = good.find('.');
  std::string e = good.substr(0, dot);
  struct Row {
    std::string name, token, key, error;
  };
  // The "signed but not base64url" row has a valid MAC over raw text and fails only when decoded,
  // which shows the signature is checked before the payload is decoded. A padded MAC is malformed,
  // while an empty MAC fails as a bad signature.
  const std::vector<Row> rows = {
      {"empty", "", kKey, "malformed token"},
      {"no dot", e, kKey, "malformed token"},
      {"dot first", good.substr(dot), kKey, "malformed token"},
      {"MAC not base64url", e + ".+/+/", kKey, "malformed token"},
      {"padded MAC", e + "." + crypto::base64UrlEncodePadded(sessionMAC(kKey, e)), kKey,
       "malformed token"},
      {"wrong key", good, std::string(32, 'T'), "bad signature"},
      {"tampered payload", crypto::base64UrlEncode("b@b.c|1|1700000100") + good.substr(dot), kKey,
       "bad signature"},
      {"tampered MAC", e + "." + crypto::base64UrlEncode(std::string(32, 'x')), kKey,
       "bad signature"},
      {"empty MAC", e + ".", kKey, "bad signature"},
      {"two pieces", signedPayload("a@b.c|1700000100"), kKey, "bad payload"},
      {"four pieces", signedPayload("a|b.c|1|1700000100"), kKey, "bad payload"},
      {"short nonce", signedPayload("a@b.c|1|1700000100|" + std::string(31, 'a')), kKey,
       "bad payload"},
      {"upper-case nonce", signedPayload("a@b.c|1|1700000100|" + std::string(32, 'A')), kKey,
       "bad payload"},
      {"five pieces", signedPayload("a@b.c|1|1700000100|" + std::string(32, 'a') + "|x"), kKey,
       "bad payload"},
      {"signed but not base64url",
       "a*b." + crypto::base64UrlEncode(sessionMAC(kKey, "a*b")), kKey, "bad payload"},
      {"expiry not a number", signedPayload("a@b.c|1|tomorrow"), kKey, "bad expiry"},
      {"expired", signSession(kKey, "a@b.c", 1, kNow - 1), kKey, "token expired"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row is checked at kNow and must fail with exactly its own error text.
    auto c = verifySession(row.key, row.token, kNow);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text, row.error);
  }
}

}  // namespace
}  // namespace wm::webmail
