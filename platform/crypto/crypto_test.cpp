/*
 * Exercises the crypto functions through GoogleTest: known vectors for the digests and MACs, the
 * RFC 4648 table in both directions for base32 and base64, the differences between the strict,
 * lenient and prefix base64 readers, the 76-column line form, hex, and sealing with its refusal of
 * altered values. The tests share three fixtures: the RFC 4648 table, a deterministic byte
 * generator and a 32-byte key. Each test stands alone and needs no order of calls.
 */
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wm::crypto {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(hexEncode(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 2202 / RFC 4231 test case 2.
  EXPECT_EQ(hexEncode(hmacSha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hexEncode(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key still yields the full 32-byte HMAC-SHA256, which exercises the path that hands
  // HMAC a non-null pointer for a zero-length key.
  EXPECT_EQ(hmacSha256("", "x").size(), 32u);
}

TEST(ConstantTimeEqual, ComparesLengthAndContents) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  // Strings of different lengths compare unequal before any contents are looked at.
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
}

struct Rfc4648Row {
  std::string raw, b32, b64;
};

// RFC 4648 section 10.
const std::vector<Rfc4648Row> kRfc4648 = {
    {"", "", ""},
    {"f", "MY", "Zg=="},
    {"fo", "MZXQ", "Zm8="},
    {"foo", "MZXW6", "Zm9v"},
    {"foob", "MZXW6YQ", "Zm9vYg=="},
    {"fooba", "MZXW6YTB", "Zm9vYmE="},
    {"foobar", "MZXW6YTBOI", "Zm9vYmFy"},
};

TEST(Encoding, Rfc4648Vectors) {
  // Each row is checked in both directions, so encoder and decoder agree on the one canonical
  // text. The empty row shows that empty input gives empty text and decodes back to empty.
  for (const auto& row : kRfc4648) {
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(base32Encode(row.raw), row.b32);
    EXPECT_EQ(base64Encode(row.raw), row.b64);
    auto b32 = base32Decode(row.b32);
    ASSERT_TRUE(b32);
    EXPECT_EQ(*b32, row.raw);
    auto b64 = base64Decode(row.b64);
    ASSERT_TRUE(b64);
    EXPECT_EQ(*b64, row.raw);
  }
}

TEST(Base32, DecodeAcceptsLowerCaseAndPadding) {
  // Trailing '=' is stripped before decoding, and mixed case reads the same as upper case.
  for (std::string text : {"MZXW6YTBOI", "mzxw6ytboi", "MZXW6YTBOI======", "mZxW6yTbOi=="}) {
    SCOPED_TRACE(text);
    auto r = base32Decode(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "foobar");
  }
}

TEST(Base32, DecodeRefusesMalformed) {
  // "M", "MZX" and "MZXW6Y" leave 1, 3 and 6 characters over a multiple of eight, which is refused
  // as a bad length. '1' and '8' lie outside the alphabet. An inner '=' survives the stripping of
  // trailing padding and is then refused as a character.
  for (std::string text : {"M", "MZX", "MZXW6Y", "MZ XW", " MZXW6", "MZ1W", "MZ8W", "MZ=W",
                           "MZ@W", "MZ"  /* "MZ" has trailing bits set */}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base32Decode(text));
  }
}

TEST(Base64, UrlSafeFormsAndStrictness) {
  // Every 6-bit value of these bytes is 62 or 63, the only two values whose characters differ
  // between the standard and URL-safe alphabets.
  std::string raw("\xfb\xff\xfe", 3);
  EXPECT_EQ(base64Encode(raw), "+//+");
  EXPECT_EQ(base64UrlEncode(raw), "-__-");
  EXPECT_EQ(base64UrlEncode("f"), "Zg");
  EXPECT_EQ(base64UrlEncodePadded("f"), "Zg==");
  auto url = base64UrlDecode("-__-");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, raw);
  auto padded = base64UrlDecodePadded("Zg==");
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, "f");

  // Each row is refused by the decoder named in it.
  EXPECT_FALSE(base64Decode("Zg"));        // missing padding
  // Z and h carry the 'f' byte plus four leftover bits, 0001, which are not zero.
  // base64DecodeLenient accepts the same text as "f".
  EXPECT_FALSE(base64Decode("Zh=="));      // non-zero trailing bits
  EXPECT_FALSE(base64Decode("-__-"));      // URL alphabet in standard form
  EXPECT_FALSE(base64Decode("Zg=a"));      // padding in the middle
  // Padding with no characters before it is misplaced, and the newline is outside the table
  // because the strict form skips nothing.
  EXPECT_FALSE(base64Decode("===="));
  EXPECT_FALSE(base64Decode("Zm9v\n"));
  EXPECT_FALSE(base64UrlDecode("Zg=="));   // padding where none belongs
  EXPECT_FALSE(base64UrlDecode("+//+"));   // standard alphabet in URL form
  // A single character cannot end a byte string even in the unpadded form.
  EXPECT_FALSE(base64UrlDecode("Z"));      // impossible length
  EXPECT_FALSE(base64UrlDecode("Zh"));     // non-zero trailing bits
  EXPECT_FALSE(base64UrlDecodePadded("Zg"));
}

TEST(Base64, RoundTripAllLengths) {
  std::string raw;
  // Lengths 0 to 69 hit every remainder modulo 3 many times. The byte is appended after the
  // checks, so the first pass tests the empty string.
  for (int n = 0; n < 70; ++n) {
    auto a = base64Decode(base64Encode(raw));
    auto b = base64UrlDecode(base64UrlEncode(raw));
    auto c = base32Decode(base32Encode(raw));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, raw);
    EXPECT_EQ(*b, raw);
    EXPECT_EQ(*c, raw);
    raw.push_back(static_cast<char>(n * 37 + 11));
  }
}

// Bytes 0..255 in a fixed pseudo-random order.
std::string randomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Seed 0 still starts the state at 1. Only the top 8 bits of each 32-bit state become a byte.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(Base64, LinesAreThePlainFormIn76Columns) {
  // 57 bytes fill exactly one 76-character line, so 56, 57, 58 and 114 sit on and around line
  // boundaries. 0 appends nothing, and the empty join equals base64Encode of "".
  for (size_t n : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 114u, 1000u, 4096u}) {
    SCOPED_TRACE(n);
    const auto data = randomBytes(n, static_cast<unsigned>(n));
    std::string out = "prefix";
    appendBase64Lines(out, data);
    // The prefix must survive at position 0, showing that the function appends rather than
    // overwrites.
    ASSERT_EQ(out.rfind("prefix", 0), 0u);
    std::string joined;
    size_t i = 6;
    while (i < out.size()) {
      const size_t e = out.find("\r\n", i);
      ASSERT_NE(e, std::string::npos) << "every line ends with CRLF";
      const size_t len = e - i;
      // Only the final line may be shorter than 76, because another line follows whenever e + 2 is
      // before the end.
      if (e + 2 < out.size()) {
        EXPECT_EQ(len, 76u);
      } else {
        EXPECT_LE(len, 76u);
      }
      joined += out.substr(i, len);
      i = e + 2;
    }
    EXPECT_EQ(joined, base64Encode(data));
  }
}

TEST(Base64, LenientAcceptsAndRefuses) {
  struct Case {
    const char* in;
    const char* ignore;
    bool ok;
    const char* want;
  } cases[] = {
      {"", "", true, ""},
      {"Zg==", "", true, "f"},
      {"Zm8=", "", true, "fo"},
      {"Zm9v", "", true, "foo"},
      {"Zm9vYg==", "", true, "foob"},
      {"Zh==", "", true, "f"},              // bits after the last byte are not checked
      {"Zm9v\n", "", false, ""},
      {"Z===", "", false, ""},
      {"Zg==Zg==", "", false, ""},
      {"aGVsbG8=", "\r\n", true, "hello"},
      {"aGVs\r\nbG8h", "\r\n", true, "hello!"},
      {"aG Vs bA =\r\n=", " \r\n", true, "hell"},  // ignored characters even between the pads
      {"aG Vs bA ==", "\r\n", false, ""},
      {"aGVsbA", "\r\n", false, ""},        // padding missing
      {"aGVsbA=", "\r\n", false, ""},       // padding short
      {"aGVsbA===", "\r\n", false, ""},     // too much padding
      {"aG=sbA==", "\r\n", false, ""},      // padding inside
      {"aGVsbA==aGVs", "\r\n", false, ""},  // text after padding
      {"aGVs*G8=", "\r\n", false, ""},      // outside the alphabet
      {"aGVs-G8_", "\r\n", false, ""},      // URL-safe alphabet is not standard
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = base64DecodeLenient(c.in, c.ignore);
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) EXPECT_EQ(*got, c.want);
  }
  // 100000 bytes go through the line form and back with CR and LF ignored, showing that the
  // lenient reader accepts everything appendBase64Lines writes.
  const auto big = randomBytes(100000, 7);
  std::string lines;
  appendBase64Lines(lines, big);
  auto back = base64DecodeLenient(lines, "\r\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, big);
}

TEST(Base64, PrefixKeepsWholeGroupsBeforeTheDamage) {
  // "Hello, world!" = SGVsbG8sIHdvcmxkIQ==
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"SGVs\r\nbG8s IHdv\tcmxk IQ==", "Hello, world!"},
      {"SGVsbG8sIHdvcmxk IQ", "Hello, world"},  // a group cut short is left out
      {"SGVsbG8sIHdvcmx", "Hello, wo"},
      {"SGVsbG8s*Hdvcmxk", "Hello,"},          // stops at a character outside the alphabet
      {"SGVsbG8sIQ==SGVs", "Hello,!"},         // padding ends the reading
      {"SGVsbG8sIR=", "Hello,"},               // one '=' after two characters
      {"SGVsbG8s=Hdv", "Hello,"},              // padding at the start of a group
      {"SGVsbG9=", "Hello"},                   // bits after the last byte not checked
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // With "SGVsbG8sIHdvcmxk IQ" the last two characters lack padding, which is a bad length. The
    // reader stops, and only the whole groups before them survive as "Hello, world".
    EXPECT_EQ(base64DecodePrefix(c.in, " \t\r\n"), c.want);
  }
  // With no ignore set the space is an invalid character, so only the first group "SGVs" is kept.
  EXPECT_EQ(base64DecodePrefix("SGVs bG8s"), "Hel");  // space not ignored unless asked
}

TEST(Hex, DecodeRoundTripAndErrors) {
  // Upper-case hex digits decode, and re-encoding always gives lower case.
  auto r = hexDecode("00ffA5");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::string("\x00\xff\xa5", 3));
  EXPECT_EQ(hexEncode(*r), "00ffa5");
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

// 32 bytes, matching kSealKeySize.
const std::string kKey(32, 'k');

TEST(Seal, RoundTripAndFreshNonce) {
  auto a = sealSecret(kKey, "JBFHX9CSUMMI2IFV");
  auto b = sealSecret(kKey, "JBFHX9CSUMMI2IFV");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("enc:v1:"));
  EXPECT_TRUE(isSealed(*a));
  // The same plaintext seals to different texts because each call draws a fresh nonce.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find("JBSWY3DP"), std::string::npos);
  auto opened = openSecret(kKey, *a);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "JBFHX9CSUMMI2IFV");

  // Sealing an empty plaintext still yields a 28-byte nonce-plus-tag body, which opens back to "".
  auto empty = sealSecret(kKey, "");
  ASSERT_TRUE(empty);
  auto emptyOpened = openSecret(kKey, *empty);
  ASSERT_TRUE(emptyOpened);
  EXPECT_EQ(*emptyOpened, "");
}

TEST(Seal, TamperedOrWrongKeyRefused) {
  auto sealed = sealSecret(kKey, "JBFHX9CSUMMI2IFV");
  ASSERT_TRUE(sealed);
  auto raw = base64Decode(sealed->substr(kSealPrefix.size()));
  ASSERT_TRUE(raw);
  // Flip one bit in every position: nonce, ciphertext and tag are all covered.
  for (size_t i = 0; i < raw->size(); ++i) {
    std::string bad = *raw;
    bad[i] ^= 1;
    SCOPED_TRACE(i);
    EXPECT_FALSE(openSecret(kKey, std::string(kSealPrefix) + base64Encode(bad)));
  }
  EXPECT_FALSE(openSecret(std::string(32, 'x'), *sealed));
  // "short" is not padded base64 of length 4n. "tooshort" decodes to 8 bytes, below the 28-byte
  // minimum.
  EXPECT_FALSE(openSecret(kKey, std::string(kSealPrefix) + "short"));
  EXPECT_FALSE(openSecret(kKey, std::string(kSealPrefix) + base64Encode("tooshort")));
  // The key length is checked only after the prefix is seen, so a sealed value with a short key is
  // refused.
  EXPECT_FALSE(openSecret("short key", *sealed));
  EXPECT_FALSE(sealSecret("short key", "x"));
}

TEST(Seal, LegacyPlaintextReadsAsIs) {
  EXPECT_FALSE(isSealed("JBFHX9CSUMMI2IFV"));
  // Without the prefix the stored text comes back unchanged, and the key is never used.
  auto r = openSecret(kKey, "JBFHX9CSUMMI2IFV");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "JBFHX9CSUMMI2IFV");
  auto empty = openSecret(kKey, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace wm::crypto
