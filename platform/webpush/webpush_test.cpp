/*
 * Tests Web Push encryption against a fixed example with known keys, salt and expected body, then
 * checks that fresh messages differ, that bad keys, secrets and lengths are refused, that public
 * keys follow from private ones, and that a VAPID token parses as a JWT whose raw signature
 * verifies.
 */
#include "platform/webpush/webpush.hpp"

#include "platform/crypto/crypto.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace wm::webpush {
namespace {

// Decodes base64url test data; a decoding failure fails the test and yields an empty string.
std::string b64(std::string_view s) {
  auto r = crypto::base64UrlDecode(s);
  EXPECT_TRUE(r) << s;
  return r ? *r : std::string();
}

// The example of RFC 8291, appendix A.
struct Example {
  std::string plaintext = b64("V2hlbiBJIGdyb3cgdXAsIEkgd2FudCB0byBiZSBhIHdhdGVybWVsb24");
  KeyPair as{b64("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"),
             b64("BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8")};
  KeyPair ua{b64("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94"),
             b64("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4")};
  std::string salt = b64("DGv6ra1nlYgDCS1FRnbzlw");
  std::string auth = b64("BTBZMqHH6r4Tts7J_aSIgg");
  std::string body = b64(
      "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK"
      "6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");
};

TEST(WebPush, EncryptsTheRfcExampleExactly) {
  Example ex;
  ASSERT_EQ(ex.plaintext, "When I grow up, I want to be a watermelon");
  // With ex.as as the ephemeral pair and the salt fixed, the output is deterministic and must
  // match byte for byte; comparing base64url text keeps a mismatch readable.
  auto body = encryptWith(ex.plaintext, ex.ua.publicKey, ex.auth, ex.as, ex.salt);
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(crypto::base64UrlEncode(*body), crypto::base64UrlEncode(ex.body));
  EXPECT_EQ(decrypt(ex.body, ex.ua, ex.auth).value(), ex.plaintext);
  std::string tampered = ex.body;
  // Byte 100 lies in the record past the 86-byte header, so the tag check fails.
  tampered[100] ^= 1;
  EXPECT_FALSE(decrypt(tampered, ex.ua, ex.auth));
  // An auth secret of the right length but different bytes derives other keys, so decryption
  // fails.
  EXPECT_FALSE(decrypt(ex.body, ex.ua, ex.auth.substr(1) + "x"));
}

TEST(WebPush, EveryMessageHasAFreshKeyAndSalt) {
  Example ex;
  auto a = encrypt(ex.plaintext, ex.ua.publicKey, ex.auth);
  auto b = encrypt(ex.plaintext, ex.ua.publicKey, ex.auth);
  ASSERT_TRUE(a && b);
  // Same plaintext gives the example's size: 86 header bytes, 41 + 1 record bytes and the 16-byte
  // tag, 144 in all.
  ASSERT_EQ(a->size(), ex.body.size());
  EXPECT_NE(a->substr(0, 16), b->substr(0, 16)) << "salt";
  EXPECT_NE(a->substr(21, 65), b->substr(21, 65)) << "ephemeral key";
  EXPECT_TRUE(validPublicKey(a->substr(21, 65)));
  // Bytes 16 to 20 hold record size 4096 big-endian, then 0x41 = 65, the length of the key that
  // follows.
  EXPECT_EQ(a->substr(16, 5), std::string("\x00\x00\x10\x00\x41", 5)) << "record size 4096, key id of 65 bytes";
}

TEST(WebPush, RefusesBadInput) {
  Example ex;
  std::string offCurve = ex.ua.publicKey;
  // Byte 40 lies in the Y coordinate (bytes 33 to 64), so the flipped bit leaves a point the
  // on-curve test refuses.
  offCurve[40] ^= 1;
  struct Case {
    const char* what;
    std::string plaintext, ua, auth;
  };
  // The compressed key is 33 bytes with prefix 0x02; the long plaintext is 4080 bytes, one over
  // kMaxPlaintext.
  const Case cases[] = {
      {"key off the curve", ex.plaintext, offCurve, ex.auth},
      {"compressed key", ex.plaintext, std::string("\x02") + ex.ua.publicKey.substr(1, 32), ex.auth},
      {"short auth secret", ex.plaintext, ex.ua.publicKey, ex.auth.substr(0, 15)},
      {"too long for one record", std::string(kMaxPlaintext + 1, 'x'), ex.ua.publicKey, ex.auth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(encrypt(c.plaintext, c.ua, c.auth));
  }
  // Exactly kMaxPlaintext, 4079 bytes, is still accepted.
  EXPECT_TRUE(encrypt(std::string(kMaxPlaintext, 'x'), ex.ua.publicKey, ex.auth));
}

TEST(WebPush, PublicKeyOfAPrivateKey) {
  Example ex;
  EXPECT_EQ(publicKeyOf(ex.as.privateKey).value(), ex.as.publicKey);
  EXPECT_EQ(publicKeyOf(ex.ua.privateKey).value(), ex.ua.publicKey);
  // The group order n of P-256: n and above, and zero, are no private keys.
  std::string order = crypto::hexDecode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551").value();
  // Refused: zero, the order itself, all-ones (above the order) and a 31-byte scalar.
  for (const std::string& bad : {std::string(32, '\0'), order, std::string(32, '\xff'), std::string(31, '\x01')})
    EXPECT_FALSE(publicKeyOf(bad));
  auto kp = generateKeyPair();
  ASSERT_TRUE(kp);
  EXPECT_EQ(publicKeyOf(kp->privateKey).value(), kp->publicKey);
  EXPECT_TRUE(validPublicKey(kp->publicKey));
}

TEST(WebPush, VapidTokenIsAnES256JwtWithARawSignature) {
  auto kp = generateKeyPair();
  ASSERT_TRUE(kp);
  auto token = vapidToken("https://push.example.net:8443", 1700000000, "mailto:admin@example.test", *kp);
  ASSERT_TRUE(token);
  auto dot1 = token->find('.'), dot2 = token->rfind('.');
  // Distinct first and last dots mean the token has at least three parts.
  ASSERT_NE(dot1, dot2);
  EXPECT_EQ(b64(token->substr(0, dot1)), R"({"typ":"JWT","alg":"ES256"})");
  auto claims = boost::json::parse(b64(token->substr(dot1 + 1, dot2 - dot1 - 1))).as_object();
  EXPECT_EQ(claims.at("aud").as_string(), "https://push.example.net:8443");
  EXPECT_EQ(claims.at("exp").as_int64(), 1700000000);
  EXPECT_EQ(claims.at("sub").as_string(), "mailto:admin@example.test");
  std::string sig = b64(token->substr(dot2 + 1));
  EXPECT_EQ(sig.size(), 64u);
  // The signature must verify over header and claims, and fail with one changed input byte or with
  // another key.
  EXPECT_TRUE(verifyES256(token->substr(0, dot2), sig, kp->publicKey));
  std::string tampered = token->substr(0, dot2) + "x";
  EXPECT_FALSE(verifyES256(tampered, sig, kp->publicKey));
  auto other = generateKeyPair();
  ASSERT_TRUE(other);
  EXPECT_FALSE(verifyES256(token->substr(0, dot2), sig, other->publicKey));
  EXPECT_EQ(vapidAuthorization(*token, kp->publicKey),
            "vapid t=" + *token + ", k=" + crypto::base64UrlEncode(kp->publicKey));
}

}  // namespace
}  // namespace wm::webpush
