/*
 * Checks snippetFromPart on plain and HTML parts, on transfer-encoded and converted input and on
 * the 140 code point cut. It then holds the function's hand-written tag and space loops to a
 * regular-expression definition, over fixed cases and 3000 generated ones. It also checks
 * parseReferencesHeader on folded, prefixed and empty values.
 */
#include "internal/webmail/read/messages.hpp"

#include "internal/base/utf8.hpp"
#include "platform/html/charref.hpp"
#include "platform/mime/charset.hpp"
#include "platform/mime/transfer.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

namespace wm::webmail {
namespace {

TEST(SnippetFromPart, PlainHtmlAndLength) {
  EXPECT_EQ(snippetFromPart("  Hello\r\n\r\n  there &amp; you\t", "7bit", "", false),
            "Hello there & you");
  // Style and script contents vanish even in upper case, each tag becomes a space that collapsing
  // then merges, and named, decimal and hex references are all decoded; the &nbsp; character stays
  // because only ASCII white space is folded.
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
  // The cut comes when the 141st lead byte is reached, so continuation bytes never split a
  // character.
  EXPECT_EQ(snippetFromPart(longText, "", "", false), want + "\xe2\x80\xa6");
  // Exactly 140 stays whole.
  EXPECT_EQ(snippetFromPart(want, "", "", false), want);
}

TEST(SnippetFromPart, EncodedAndConverted) {
  // base64 of windows-1251 text, cut mid-quad.
  EXPECT_EQ(snippetFromPart("z/Do4uXy\r\nIOzo8A", "base64", "windows-1251", false), "Привет ми");
  // The soft line break joins the two lines, the closing tag turns into a space and the lone '='
  // at the end leaves nothing behind.
  EXPECT_EQ(snippetFromPart("<p>na=C3=AFve=\r\n text</p>=E2=80=A6=", "quoted-printable", "utf-8", true),
            "na\xc3\xafve text \xe2\x80\xa6");
}

// The preview as regular expressions define it: script and style elements
// up to the first closing tag and every other tag replaced by a space, runs
// of white space as one space. The loops of snippetFromPart must give the
// same text for every input.
std::string referenceSnippet(std::string_view raw, bool html) {
  // Latin-1 mode makes every byte one character, as in the byte scan of stripTags, so text that is
  // not UTF-8 is matched the same way on both sides.
  RE2::Options latin1;
  latin1.set_encoding(RE2::Options::EncodingLatin1);
  // (?is) makes names case-insensitive and lets .*? cross newlines; the lazy body ends at the
  // first closing script or style tag, whichever element opened it, as closingTagEnd does.
  static const RE2 tags(R"((?is)<(script|style)[^>]*>.*?</(script|style)>|<[^>]*>)", latin1);
  // RE2's \s is space, tab, LF, CR and form feed, the same set collapseSpace folds, so a vertical
  // tab stays in both.
  static const RE2 space(R"(\s+)", latin1);
  std::string text = mime::toUTF8("", mime::decodeCTE(raw, ""));
  if (html) RE2::GlobalReplace(&text, tags, " ");
  text = wm::html::decodeEntities(text);
  RE2::GlobalReplace(&text, space, " ");
  std::string_view t = trimUnicodeSpace(text);
  size_t chars = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    if (chars == 140) return std::string(t.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(t);
}

TEST(SnippetFromPart, TagsAndSpaceAsTheRegularExpressionsSayIt) {
  const std::vector<std::string> cases = {
      "", "<", ">", "a<b", "a<b>c", "<p>x</p>", "x<br/>y<br >z", "<a href='>'>t</a>",
      "<script>1</script>2", "<SCRIPT type=x>1</ScRiPt>2", "<script>1</style>2", "<style>1</script>2",
      "<script>no close", "<script>1</script >2</script>3", "<scriptx>1</script>2", "<script 1</script>2",
      "<style><p>a</p></style>b<style>c</style>d", "</script>x", "a\t\tb\r\n\r\nc\fd\ve",
      "  lead and trail \n", "<p>\n  text\n</p>\n<p>more</p>", "caf&eacute; &amp;&lt;p&gt; x",
      "\xe9t\xe9 <b>\xc3\xa9</b>", "<<>>", "<script><script></script></script>"};
  for (const auto& c : cases) {
    EXPECT_EQ(snippetFromPart(c, "", "", true), referenceSnippet(c, true)) << c;
    EXPECT_EQ(snippetFromPart(c, "", "", false), referenceSnippet(c, false)) << c;
  }
  // Many more made of the same pieces, always the same ones (fixed seed).
  const std::vector<std::string> pieces = {"<", ">", "</", "script", "STYLE", "</script>", "</Style>", "<script",
                                           "<style>", "p", " ", "\t", "\r\n", "\f", "\v", "a", "&amp;",
                                           "\xc3\xa9", "<b>", "</b>"};
  // A fixed seed keeps the 3000 inputs identical on every run so a failure repeats; ASSERT stops
  // at the first mismatch and prints its input.
  std::mt19937 rng(20261215);
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    const int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) s += pieces[rng() % pieces.size()];
    ASSERT_EQ(snippetFromPart(s, "", "", true), referenceSnippet(s, true)) << s;
    ASSERT_EQ(snippetFromPart(s, "", "", false), referenceSnippet(s, false)) << s;
  }
}

TEST(ParseReferencesHeader, FoldedAndPrefixed) {
  // The prefix is cut at the first colon, the folding white space between ids is skipped, and the
  // ids come back joined by single spaces.
  EXPECT_EQ(parseReferencesHeader("References: <a@x>\r\n <b@y>\r\n\t<c@z>\r\n\r\n"), "<a@x> <b@y> <c@z>");
  EXPECT_EQ(parseReferencesHeader("<a@x>   junk <b@y>"), "<a@x> <b@y>");
  EXPECT_EQ(parseReferencesHeader("References: none"), "");
  EXPECT_EQ(parseReferencesHeader(""), "");
}

}  // namespace
}  // namespace wm::webmail
