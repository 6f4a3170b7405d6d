#include "internal/webmail/read/messages.hpp"

#include <gtest/gtest.h>

namespace wm::webmail {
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

TEST(ToUTF8, CharsetNames) {
  // "Привет" in windows-1251 and KOI8-R.
  const std::string cp1251 = "\xcf\xf0\xe8\xe2\xe5\xf2";
  const std::string utf8 = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82";
  EXPECT_EQ(toUTF8(cp1251, "windows-1251"), utf8);
  EXPECT_EQ(toUTF8(cp1251, " CP1251 "), utf8);
  EXPECT_EQ(toUTF8("\xf0\xd2\xc9\xd7\xc5\xd4", "koi8-r"), utf8);
  EXPECT_EQ(toUTF8("caf\xe9", "iso-8859-1"), "caf\xc3\xa9");
  EXPECT_EQ(toUTF8("caf\xe9", "latin1"), "caf\xc3\xa9");
  EXPECT_EQ(toUTF8("\x80", "windows-1252"), "\xe2\x82\xac");
  // Unknown, empty and UTF-8 names give the bytes as they are.
  EXPECT_EQ(toUTF8("caf\xe9", "x-no-such-charset"), "caf\xe9");
  EXPECT_EQ(toUTF8("caf\xe9", ""), "caf\xe9");
  EXPECT_EQ(toUTF8("caf\xe9", "UTF-8"), "caf\xe9");
}

TEST(SnippetFromPart, PlainHtmlAndLength) {
  EXPECT_EQ(snippetFromPart("  Hello\r\n\r\n  there &amp; you\t", "7bit", "", false),
            "Hello there & you");
  EXPECT_EQ(snippetFromPart("<html><head><style>p{color:red}</style><SCRIPT>alert(1)</SCRIPT></head>"
                            "<body><p>Caf&eacute;&nbsp;time&#33;</p><br>next &#x263A;</body></html>",
                            "", "", true),
            "Caf\xc3\xa9\xc2\xa0time! next \xe2\x98\xba");
  // Tags stay in a plain-text part.
  EXPECT_EQ(snippetFromPart("a <b>bold</b> claim", "", "", false), "a <b>bold</b> claim");

  // 150 two-byte characters: 140 kept, then the ellipsis.
  std::string longText;
  for (int i = 0; i < 150; ++i) longText += "\xc3\xa9";
  std::string want;
  for (int i = 0; i < 140; ++i) want += "\xc3\xa9";
  EXPECT_EQ(snippetFromPart(longText, "", "", false), want + "\xe2\x80\xa6");
  // Exactly 140 stays whole.
  EXPECT_EQ(snippetFromPart(want, "", "", false), want);
}

TEST(SnippetFromPart, EncodedAndConverted) {
  // base64 of windows-1251 text, cut mid-quad.
  EXPECT_EQ(snippetFromPart("z/Do4uXy\r\nIOzo8A", "base64", "windows-1251", false), "Привет ми");
  EXPECT_EQ(snippetFromPart("<p>na=C3=AFve=\r\n text</p>=E2=80=A6=", "quoted-printable", "utf-8", true),
            "na\xc3\xafve text \xe2\x80\xa6");
}

TEST(ParseReferencesHeader, FoldedAndPrefixed) {
  EXPECT_EQ(parseReferencesHeader("References: <a@x>\r\n <b@y>\r\n\t<c@z>\r\n\r\n"), "<a@x> <b@y> <c@z>");
  EXPECT_EQ(parseReferencesHeader("<a@x>   junk <b@y>"), "<a@x> <b@y>");
  EXPECT_EQ(parseReferencesHeader("References: none"), "");
  EXPECT_EQ(parseReferencesHeader(""), "");
}

TEST(DecodeEntities, References) {
  EXPECT_EQ(decodeEntities("&lt;a&gt; &amp;amp; &#60; &#x3c; &copy2024 &unknown; & &#;"),
            "<a> &amp; < < \xc2\xa9" "2024 &unknown; & &#;");
  EXPECT_EQ(decodeEntities("&#150;"), "\xe2\x80\x93");  // C1 range as windows-1252
}

}  // namespace
}  // namespace wm::webmail
