/*
 * Tests token signing and verification at a fixed time. It covers the exact text Sign produces,
 * acceptance up to the expiry second, and each refusal with its error text. It also checks that no
 * other spelling of a valid MAC verifies.
 */
#include "internal/ssotoken/ssotoken.hpp"

#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wm::ssotoken {
namespace {

const std::string kKey(32, 'o');
constexpr std::int64_t kNow = 1700000000;

// A token with any payload, signed with kKey.
std::string signed_(std::string_view payload) {
  // Signs any payload, so tests can build tokens whose MAC is valid but whose payload Sign would
  // never produce.
  return crypto::base64UrlEncode(payload) + "." +
         crypto::base64UrlEncode(crypto::hmacSha256(kKey, payload));
}

TEST(SsoToken, ValidTokenNamesItsMailboxAsWritten) {
  std::string token = Sign(kKey, "User@Example.com", kNow + 60);
  EXPECT_EQ(token, signed_("User@Example.com|1700000060"));
  // kNow + 60 is the expiry itself, accepted as the last valid second.
  for (std::int64_t at : {kNow, kNow + 60}) {
    SCOPED_TRACE(at);
    auto r = Verify(kKey, token, at);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "User@Example.com");
  }
}

TEST(SsoToken, SystemClockOverload) {
  // An INT64_MAX expiry is never reached, and one at kNow is already past, so the outcome does not
  // depend on when the test runs.
  auto r = Verify(kKey, Sign(kKey, "a@b.c", INT64_MAX));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "a@b.c");
  EXPECT_FALSE(Verify(kKey, Sign(kKey, "a@b.c", kNow)));
}

TEST(SsoToken, Refusals) {
  std::string good = Sign(kKey, "a@b.c", kNow + 60);
  size_t dot = good.find('.');
  struct Row {
    std::string name, token, key, error;
  };
  // The signed_ rows carry a valid MAC, so they get past the signature and hit the payload checks.
  // The error text shows which check fired. Cutting three characters leaves 40, which still
  // decodes to 30 bytes, so truncation fails the MAC comparison, not decoding.
  const std::vector<Row> rows = {
      {"empty", "", kKey, "malformed token"},
      {"no dot", "YUBiLmN8MTcwMDAwMDA2MA", kKey, "malformed token"},
      {"bad payload base64", "a*b" + good.substr(dot), kKey, "malformed token"},
      {"bad MAC base64", good.substr(0, dot) + ".a+b", kKey, "malformed token"},
      {"padded halves", crypto::base64UrlEncodePadded("a@b.c|1700000060") + good.substr(dot), kKey,
       "malformed token"},
      {"second dot", good + ".x", kKey, "malformed token"},
      {"other key", good, std::string(32, 'p'), "bad signature"},
      {"tampered payload", crypto::base64UrlEncode("x@b.c|1700000060") + good.substr(dot), kKey,
       "bad signature"},
      {"truncated MAC", good.substr(0, good.size() - 3), kKey, "bad signature"},
      {"third piece", signed_("a@b.c|1700000060|x"), kKey, "bad payload"},
      {"no bar", signed_("a@b.c"), kKey, "bad payload"},
      {"empty mailbox", signed_("|1700000060"), kKey, "bad payload"},
      {"expiry not a number", signed_("a@b.c|soon"), kKey, "bad expiry"},
      {"empty expiry", signed_("a@b.c|"), kKey, "bad expiry"},
      {"expired", Sign(kKey, "a@b.c", kNow - 1), kKey, "token expired"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = Verify(row.key, row.token, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, row.error);
  }
}

TEST(SsoToken, OnlyOneTextPerToken) {
  // The used-token table keys on the text: an equivalent spelling of the same
  // MAC must not verify, or a used link could be replayed.
  std::string good = Sign(kKey, "a@b.c", kNow + 60);
  ASSERT_TRUE(Verify(kKey, good, kNow));
  // A 32-byte MAC takes 43 base64url characters, and the last one carries only 4 bits of data.
  // Every other final character must be refused, including those that differ only in the 2 unused
  // bits.
  std::string last = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  int accepted = 0;
  for (char c : last) {
    std::string variant = good;
    // Skips the unchanged token, which already verified above.
    if (variant.back() == c) continue;
    variant.back() = c;
    if (Verify(kKey, variant, kNow)) ++accepted;
  }
  EXPECT_EQ(accepted, 0);
}

}  // namespace
}  // namespace wm::ssotoken
