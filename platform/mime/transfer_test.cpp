#include "platform/mime/charset.hpp"
#include "platform/mime/multipart.hpp"
#include "platform/mime/transfer.hpp"

#include <gtest/gtest.h>

namespace wm::mime {
namespace {

TEST(DecodeCTE, Base64CutShort) {
  // "Hello, world!" = SGVsbG8sIHdvcmxkIQ==
  const struct {
    const char* in;
    const char* enc;
    const char* want;
  } cases[] = {
      {"SGVs\r\nbG8s IHdv\tcmxk IQ==", " BASE64 ", "Hello, world!"},
      {"SGVsbG8sIHdvcmxk IQ", "base64", "Hello, world"},  // cut to a multiple of 4
      {"SGVsbG8sIHdvcmx", "base64", "Hello, wo"},
      {"SGVsbG8s*Hdvcmxk", "base64", "Hello,"},  // bytes before the error kept
      {"", "base64", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeCTE(c.in, c.enc), c.want);
  }
}

TEST(DecodeCTE, QuotedPrintableCutShort) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"caf=C3=A9 au lait=\r\n continues", "caf\xc3\xa9 au lait continues"},
      {"caf=C3=A9 =C3", "caf\xc3\xa9 \xc3"},   // complete escape at the very end
      {"caf=C3=A9 =C", "caf\xc3\xa9 "},        // escape cut in half
      {"caf=C3=A9 =", "caf\xc3\xa9 "},         // only its "=" left
      {"soft=\n break", "soft break"},
      {"bad =ZZ escape", "bad "},              // stops at the error
      {"=ZZ nothing decodes", "=ZZ nothing decodes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeCTE(c.in, "Quoted-Printable"), c.want);
  }
  EXPECT_EQ(decodeCTE("as =41 is", "8bit"), "as =41 is");
  EXPECT_EQ(decodeCTE("as =41 is", ""), "as =41 is");
}

TEST(ToUTF8, CharsetNamesAndAliases) {
  // "Привет" in windows-1251 and KOI8-R.
  const std::string cp1251 = "\xcf\xf0\xe8\xe2\xe5\xf2";
  const std::string utf8 = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82";
  EXPECT_EQ(toUTF8("windows-1251", cp1251), utf8);
  EXPECT_EQ(toUTF8(" CP1251 ", cp1251), utf8);
  EXPECT_EQ(toUTF8("koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4"), utf8);
  EXPECT_EQ(toUTF8("iso-8859-1", "caf\xe9"), "caf\xc3\xa9");
  EXPECT_EQ(toUTF8("latin1", "caf\xe9"), "caf\xc3\xa9");
  EXPECT_EQ(toUTF8("windows-1252", "\x80"), "\xe2\x82\xac");
  // Unknown, empty and UTF-8 names give the bytes as they are.
  EXPECT_EQ(toUTF8("x-no-such-charset", "caf\xe9"), "caf\xe9");
  EXPECT_EQ(toUTF8("", "caf\xe9"), "caf\xe9");
  EXPECT_EQ(toUTF8("UTF-8", "caf\xe9"), "caf\xe9");
}

// A NUL is converted like any other character: the text after it stays.
TEST(ToUTF8, KeepsEverythingAfterANul) {
  using namespace std::string_literals;
  struct Row {
    const char* charset;
    std::string in;
    std::string want;
  } rows[] = {
      {"iso-8859-1", "caf\xe9\0after\0\xe9"s, "caf\xc3\xa9\0after\0\xc3\xa9"s},
      {"windows-1251", "\0\xcf"s, "\0\xd0\x9f"s},
      {"utf-16le", "a\0\0\0b\0"s, "a\0b"s},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.charset);
    EXPECT_EQ(toUTF8(r.charset, r.in), r.want);
  }
  // Output three times the input: the buffer grows on the way.
  std::string euros(5000, '\x80');
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "\xe2\x82\xac";
  EXPECT_EQ(toUTF8("windows-1252", euros), want);
}

TEST(MultipartChild, CutsChildrenOutOfTruncatedBodies) {
  const std::string body =
      "preamble --b not a delimiter\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nfirst\r\nline\r\n"
      "--b\r\nContent-Type: text/html\r\nX: y\r\n\r\n<p>second</p>\r\n"
      "--b\r\n\r\nthird, cut sho";
  const struct {
    int index;
    std::optional<std::string_view> want;
  } rows[] = {
      {1, "first\r\nline"},
      {2, "<p>second</p>"},
      {3, "third, cut sho"},  // ends with the bytes
      {4, std::nullopt},      // no such delimiter
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.index);
    EXPECT_EQ(multipartChild(body, "b", r.index), r.want);
  }
  // Bare line feeds, a closing delimiter, and a header block cut short.
  EXPECT_EQ(multipartChild("--x\nA: 1\n\nbody\n--x--\n", "x", 1), "body");
  EXPECT_EQ(multipartChild("--x\nA: 1\n", "x", 1), std::nullopt);
  EXPECT_EQ(multipartChild("--x", "x", 1), std::nullopt);
  // A delimiter inside a line is text.
  EXPECT_EQ(multipartChild("--x\n\na --x b\n--x\n\nc", "x", 1), "a --x b");
}

}  // namespace
}  // namespace wm::mime
