#include "internal/webmail/read/html_cap.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace wm::webmail {
namespace {

// Deepest element nesting of the tree an HTML5 parser builds.
size_t treeDepth(const GumboNode* n) {
  if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT) return 0;
  const GumboVector& kids =
      n->type == GUMBO_NODE_ELEMENT ? n->v.element.children : n->v.document.children;
  size_t deepest = 0;
  for (unsigned i = 0; i < kids.length; ++i)
    deepest = std::max(deepest, treeDepth(static_cast<const GumboNode*>(kids.data[i])));
  return deepest + 1;
}

size_t parsedDepth(const std::string& html) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  size_t d = treeDepth(out->document);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return d;
}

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
    EXPECT_LE(parsedDepth(out), 64u + 4);  // + html, body and the cut element
    EXPECT_EQ(std::count(out.begin(), out.end(), 'x'), std::count(row.html.begin(), row.html.end(), 'x'));
  }
}

TEST(BoundHTML, SizeIsCappedOnACharacterBoundary) {
  std::string big = "<p>" + repeat("\xc3\xa9", 100);  // 203 bytes
  std::string out = boundHTML(big, 100, kMaxNestingDepth);
  EXPECT_EQ(out.size(), 99u);  // 3 + 48 two-byte characters
  EXPECT_EQ(out, big.substr(0, 99));
}

TEST(SanitizeBoundedHTML, HostileNestingStaysCheap) {
  // 250 KB of nested elements: seconds of CPU without the bound.
  std::string hostile = repeat("<div>", 25000) + "x" + repeat("</div>", 25000);
  auto start = std::chrono::steady_clock::now();
  SafeHTML out = sanitizeBoundedHTML(hostile, false);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(out.html.find('x'), std::string::npos);
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(SanitizeBoundedHTML, RemoteImagesAreSeenBeyondTheCut) {
  std::string html = "<p>" + std::string(kMaxSanitizeBytes, 'a') + "<img src=\"https://x.test/i.png\">";
  SafeHTML out = sanitizeBoundedHTML(html, false);
  EXPECT_TRUE(out.hadRemoteImages);
  EXPECT_EQ(out.html.find("x.test"), std::string::npos);
}

}  // namespace
}  // namespace wm::webmail
