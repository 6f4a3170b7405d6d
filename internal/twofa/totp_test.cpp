/*
 * Checks totpCode against the RFC 6238 test values, then the three-step window, step boundaries,
 * the accepted forms of codes and secrets, generated secrets and the provisioning URI escaping.
 * Most tests use the RFC's 20-byte SHA-1 key, base32-encoded the way a stored secret would be.
 */
#include "internal/twofa/totp.hpp"

#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wm::twofa {
namespace {

// RFC 6238 appendix B.
struct Vector {
  std::int64_t time;
  std::string sha1, sha256;
};
const std::vector<Vector> kRfc6238 = {
    {59, "94287082", "46119246"},
    {1111111109, "07081804", "68084774"},
    {1111111111, "14050471", "67062674"},
    {1234567890, "89005924", "91819424"},
    {2000000000, "69279037", "90698825"},
    {20000000000, "65353130", "77737706"},
};
const std::string kSha1Key = "12345678901234567890";
const std::string kSha256Key = "12345678901234567890123456789012";

TEST(Totp, Rfc6238Vectors) {
  for (const auto& v : kRfc6238) {
    SCOPED_TRACE(v.time);
    // The RFC values have 8 digits, so 8 is asked for; the SHA-256 column uses the 32-byte key.
    EXPECT_EQ(totpCode(kSha1Key, timeStep(v.time), Algorithm::sha1, 8), v.sha1);
    EXPECT_EQ(totpCode(kSha256Key, timeStep(v.time), Algorithm::sha256, 8), v.sha256);
  }
}

TEST(Totp, VerifyAcceptsLastSixDigitsOfRfcVectors) {
  std::string secret = crypto::base32Encode(kSha1Key);
  EXPECT_EQ(secret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  for (const auto& v : kRfc6238) {
    SCOPED_TRACE(v.time);
    // With 6 digits the code is the value modulo 10^6, which is the 8-digit code without its first
    // two digits: "94287082" becomes "287082".
    std::string six = v.sha1.substr(2);
    EXPECT_EQ(totpCode(kSha1Key, timeStep(v.time)), six);
    EXPECT_TRUE(Verify(secret, six, v.time));
  }
}

TEST(Totp, WindowIsPreviousCurrentNext) {
  std::string secret = crypto::base32Encode(kSha1Key);
  const std::int64_t t = 1111111111;  // step 37037037, 1 s into it
  const std::uint64_t step = timeStep(t);
  struct Row {
    std::int64_t offset;
    bool accepted;
  };
  // Only codes within one step of the current step pass; two away in either direction is refused.
  for (Row row : std::vector<Row>{{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}}) {
    SCOPED_TRACE(row.offset);
    std::string code = totpCode(kSha1Key, step + static_cast<std::uint64_t>(row.offset));
    EXPECT_EQ(Verify(secret, code, t), row.accepted);
  }
}

TEST(Totp, StepBoundaries) {
  std::string secret = crypto::base32Encode(kSha1Key);
  EXPECT_EQ(timeStep(29), 0u);
  EXPECT_EQ(timeStep(30), 1u);
  // -1 lies in step -1, which the unsigned result holds as its largest value.
  EXPECT_EQ(timeStep(-1), static_cast<std::uint64_t>(-1));
  // The code of step 0 is good until the last second of step 1, not at step 2.
  std::string step0 = totpCode(kSha1Key, 0);
  // Time 59 is in step 1, so step 0 is the previous step and is accepted. Time 60 is in step 2,
  // where step 0 is two back.
  EXPECT_TRUE(Verify(secret, step0, 59));
  EXPECT_FALSE(Verify(secret, step0, 60));
  // The code of step 3 becomes good at the first second of step 2.
  std::string step3 = totpCode(kSha1Key, 3);
  // Step 3 is two ahead at time 59 (step 1) but is the next step at time 60 (step 2).
  EXPECT_FALSE(Verify(secret, step3, 59));
  EXPECT_TRUE(Verify(secret, step3, 60));
}

TEST(Totp, CodeShapeAndSecretForms) {
  std::string secret = crypto::base32Encode(kSha1Key);
  const std::int64_t t = 59;
  std::string code = totpCode(kSha1Key, timeStep(t));
  ASSERT_EQ(code, "287082");
  struct Row {
    std::string code;
    bool accepted;
  };
  // Only surrounding whitespace is trimmed before the length check, so inner spaces and wrong
  // lengths fail without any MAC being computed. "abcdef" has the right length but never equals a
  // digit code.
  const std::vector<Row> rows = {
      {"287082", true},     {"  287082\t", true}, {"28708", false},   {"2870820", false},
      {"287 082", false},   {"28 082", false},    {"", false},        {"abcdef", false},
      {"287083", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(Verify(secret, row.code, t), row.accepted);
  }
  // The stored secret is trimmed and upper-cased before decoding.
  EXPECT_TRUE(Verify(" gezdgnbvgy3tqojqgezdgnbvgy3tqojq\n", code, t));
  EXPECT_FALSE(Verify("not base32!", code, t));
  // An empty secret decodes to no key bytes and is refused.
  EXPECT_FALSE(Verify("", code, t));
}

TEST(Totp, GeneratedSecret) {
  auto a = GenerateSecret();
  auto b = GenerateSecret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto raw = crypto::base32Decode(*a);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 20u);
  // A code computed from the decoded bytes verifies against the base32 form, which ties
  // GenerateSecret to Verify.
  EXPECT_TRUE(Verify(*a, totpCode(*raw, timeStep(1700000000)), 1700000000));
}

TEST(ProvisioningURI, PlainIssuer) {
  EXPECT_EQ(issuerFor(""), "Kestrune Webmail");
  EXPECT_EQ(issuerFor("mail.example.com"), "Webmail (mail.example.com)");
  EXPECT_EQ(ProvisioningURI("Kestrune Webmail", "m", "JBFHX9CSUMMI2IFV"),
            "otpauth://totp/Kestrune%20Webmail:m?algorithm=SHA1&digits=6&issuer=Kestrune+Webmail"
            "&period=30&secret=JBFHX9CSUMMI2IFV");
}

TEST(ProvisioningURI, SpecialCharacters) {
  EXPECT_EQ(ProvisioningURI("Webmail (mail.example.com)", "o'brien+tag@ex.com/a b?c;d,e#f%g",
                            "JBFHX9CSUMMI2IFV"),
            "otpauth://totp/Webmail%20%28mail.example.com%29:o%27brien+tag@ex.com%2Fa%20b%3Fc%3Bd"
            "%2Ce%23f%25g?algorithm=SHA1&digits=6&issuer=Webmail+%28mail.example.com%29"
            "&period=30&secret=JBFHX9CSUMMI2IFV");
  // Non-ASCII bytes are escaped one by one, in upper-case hex.
  EXPECT_EQ(escapePathSegment("j\xc3\xbcrgen"), "j%C3%BCrgen");
  EXPECT_EQ(escapeQueryValue("a&b=c+d:e~f"), "a%26b%3Dc%2Bd%3Ae~f");
  // The path-segment escaping keeps these sub-delimiters, while the query escaping above
  // percent-encodes them.
  EXPECT_EQ(escapePathSegment("a&b=c+d:e~f$"), "a&b=c+d:e~f$");
}

}  // namespace
}  // namespace wm::twofa
