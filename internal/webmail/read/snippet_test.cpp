#include "internal/webmail/read/messages.hpp"

#include <gtest/gtest.h>

namespace wm::webmail {
namespace {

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

}  // namespace
}  // namespace wm::webmail
