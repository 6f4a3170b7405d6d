/*
 * Tests for boundHTML and parsedDepth. Ordinary mail must come back byte for byte. Deep or
 * tag-heavy input must come out with a parsed depth near the cap and every text character kept.
 * The byte cap must not split a UTF-8 character. parsedDepth is first checked against hand-counted
 * trees, because the depth checks rely on it.
 */
#include "platform/html/bound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace wm::html {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(BoundHTML, OrdinaryMailIsUnchanged) {
  const char* rows[] = {
      "<p>one<p>two<ul><li>a<li>b</ul><table><tr><td>x<td>y<tr><td>z</table>",
      "<div><b><i>mis</b>nested</i></div><br/><img src=x><!-- <div> --><script>if (a<b) {}</script>",
      "<a href='x>y'>quoted &gt;</a> 1 < 2 <3 <//a> <? pi ?> <!doctype html>",
      "<div title=\"</div>\">attr</div><style>div>p{}</style><textarea><b></textarea>",
  };
  for (const char* html : rows) {
    SCOPED_TRACE(html);
    EXPECT_EQ(boundHTML(html), html);
  }
  // 200 levels is under the default cap of 256, so no tag is dropped.
  std::string deepButFine = repeat("<div>", 200) + "x" + repeat("</div>", 200);
  EXPECT_EQ(boundHTML(deepButFine), deepButFine);
}

TEST(BoundHTML, NestingIsCappedWithTextKept) {
  struct Row {
    const char* name;
    std::string html;
  } rows[] = {
      {"nested divs", repeat("<div>", 50000) + "x" + repeat("</div>", 50000)},
      {"unclosed spans", repeat("<span>x", 20000)},
      {"nested formatting", repeat("<b><i><u>x", 10000)},
      // End tags the tree builder ignores must not make the count drop.
      {"end tag across a special element", repeat("<span><div>x</span>", 10000)},
      {"end tag across a table", repeat("<div><table>x</div>", 10000)},
      {"unclosed paragraphs in divs", repeat("<div><p>x", 10000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out = boundHTML(row.html, kMaxSanitizeBytes, 64);
    // The fourth unit of slack is the document node, which parsedDepth also counts (empty input
    // gives 3).
    EXPECT_LE(parsedDepth(out), 64u + 4);  // + html, body and the cut element
    // Every row's only text character is 'x' and no tag name contains one, so equal counts mean
    // all text survived.
    EXPECT_EQ(std::count(out.begin(), out.end(), 'x'), std::count(row.html.begin(), row.html.end(), 'x'));
  }
}

TEST(BoundHTML, SizeIsCappedOnACharacterBoundary) {
  std::string big = "<p>" + repeat("\xc3\xa9", 100);  // 203 bytes
  std::string out = boundHTML(big, 100, kMaxNestingDepth);
  // After the 3 bytes of "<p>", 97 bytes are left; 48 whole characters fill 96, and a 49th would
  // be split.
  EXPECT_EQ(out.size(), 99u);  // 3 + 48 two-byte characters
  EXPECT_EQ(out, big.substr(0, 99));
}

TEST(ParsedDepth, CountsTheBuiltTree) {
  EXPECT_EQ(parsedDepth(""), 3u);  // document, html, body (head is empty)
  EXPECT_EQ(parsedDepth("<div><p>x</p></div>"), 5u);
  // 4 is document, html, body and the single open p.
  EXPECT_EQ(parsedDepth("<p><p><p>x"), 4u);  // each <p> closes the one before
  EXPECT_EQ(parsedDepth(repeat("<b>", 10) + "x"), 13u);
}

}  // namespace
}  // namespace wm::html
