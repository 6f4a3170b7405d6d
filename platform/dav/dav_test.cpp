/*
 * Checks the DAV layer's XML reader, PROPFIND and REPORT parsers, query filter evaluation and
 * multistatus writer through table-driven cases. Request bodies go through parseXML into
 * parsePropfind or parseReport, and parsed filters are run by matches against one card read with
 * vcard::readCards. Answers built with Multistatus are read back with parseXML to prove they are
 * well formed and correctly escaped. Each table row carries a label or body that is printed on
 * failure, so a broken row can be told apart.
 */
#include "platform/dav/dav.hpp"
#include "platform/dav/xml.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wm::dav {
namespace {

// Builds n nested empty a elements, so n is exactly the depth the parser sees.
std::string nested(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "<a>";
  for (std::size_t i = 0; i < n; ++i) s += "</a>";
  return s;
}

TEST(DavXML, RefusesDoctypesAndBadDocuments) {
  // Depth kMaxDepth itself must pass because onStart refuses only when the stack already holds
  // kMaxDepth elements, so the limit is inclusive.
  EXPECT_TRUE(parseXML(nested(kMaxDepth))) << "the deepest nesting accepted";
  struct Row {
    const char* what;
    std::string body;
  } rows[] = {
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:displayname>&x;</d:displayname></d:prop></d:propfind>"},
      {"expansion bomb",
       "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
       "<l>&b;</l>"},
      {"plain doctype", "<!DOCTYPE propfind><propfind xmlns=\"DAV:\"/>"},
      {"not closed", "<d:propfind xmlns:d=\"DAV:\"><d:prop>"},
      {"unbound prefix", "<x:propfind/>"},
      {"too deep", nested(kMaxDepth + 1)},
      {"empty", ""},
  };
  // Every refusal, whether from a handler calling stop or from expat itself, must come back as
  // errc::invalid_argument; the guard keeps error() from being read on a success that EXPECT_FALSE
  // already reported.
  for (const auto& row : rows) {
    auto r = parseXML(row.body);
    EXPECT_FALSE(r) << row.what;
    if (!r) EXPECT_EQ(r.error().code, make_error_code(errc::invalid_argument)) << row.what;
  }
}

TEST(DavXML, NamespacesAttributesAndText) {
  auto r = parseXML(
      "<?xml version=\"1.0\"?><C:addressbook-query xmlns:D=\"DAV:\" "
      "xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:prop><D:getetag/></D:prop>"
      "<C:filter test=\"allof\"><C:prop-filter name=\"FN\"><C:text-match "
      "match-type=\"equals\">A &amp; B</C:text-match></C:prop-filter></C:filter>"
      "</C:addressbook-query>");
  // The &amp; inside text-match must arrive decoded as one ampersand inside unbroken text, which
  // relies on onText appending every piece of a run.
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->is(kCardDAV, "addressbook-query"));
  const Element* f = r->child(kCardDAV, "filter");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->attr("test"), "allof");
  EXPECT_EQ(f->children.at(0).children.at(0).text, "A & B");
  EXPECT_NE(r->child(kDAV, "prop")->child(kDAV, "getetag"), nullptr);
}

// An empty body gives allprop, an unprefixed element takes the default xmlns, and a property in an
// unknown namespace keeps its URI.
TEST(DavRequests, Propfind) {
  struct Row {
    std::string body;
    Propfind::Kind kind;
    std::vector<PropName> props;
  } rows[] = {
      {"", Propfind::Kind::allprop, {}},
      {"<propfind xmlns=\"DAV:\"><allprop/></propfind>", Propfind::Kind::allprop, {}},
      {"<propfind xmlns=\"DAV:\"><propname/></propfind>", Propfind::Kind::propname, {}},
      {"<d:propfind xmlns:d=\"DAV:\" xmlns:cs=\"http://calendarserver.org/ns/\"><d:prop>"
       "<d:resourcetype/><cs:getctag/><x xmlns=\"urn:other\"/></d:prop></d:propfind>",
       Propfind::Kind::prop,
       {{"DAV:", "resourcetype"}, {kCalServer, "getctag"}, {"urn:other", "x"}}},
  };
  for (const auto& row : rows) {
    auto p = parsePropfind(row.body);
    ASSERT_TRUE(p) << row.body;
    EXPECT_EQ(p->kind, row.kind) << row.body;
    EXPECT_EQ(p->props, row.props) << row.body;
  }
  // A root other than DAV propfind is refused rather than read as allprop.
  EXPECT_FALSE(parsePropfind("<propertyupdate xmlns=\"DAV:\"/>"));
}

TEST(DavRequests, ReportsAndQueryFilters) {
  auto mg = parseReport(
      "<C:addressbook-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">"
      "<D:prop><D:getetag/><C:address-data/></D:prop><D:href> /dav/a%40b/x.vcf </D:href>"
      "<D:href>/dav/a%40b/y.vcf</D:href></C:addressbook-multiget>");
  ASSERT_TRUE(mg);
  EXPECT_EQ(mg->kind, Report::Kind::multiget);
  // Spaces around the first href are trimmed while %40 stays encoded.
  EXPECT_EQ(mg->hrefs, (std::vector<std::string>{"/dav/a%40b/x.vcf", "/dav/a%40b/y.vcf"}));
  EXPECT_EQ(mg->props.props.size(), 2u);

  // One card whose EMAIL domain has upper-case letters, so the collation rows can tell caseless
  // from octet matching.
  auto card = vcard::readCards(
                  "BEGIN:VCARD\r\nFN:Ann Doe\r\nEMAIL;TYPE=work:ann@X.test\r\nEND:VCARD\r\n")
                  .at(0);
  // Wraps each filter in a full addressbook-query with nresults 5, so every row also checks that
  // the limit is read.
  auto query = [](std::string filter) {
    return "<C:addressbook-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">"
           "<D:prop><D:getetag/></D:prop>" + filter +
           "<C:limit><C:nresults>5</C:nresults></C:limit></C:addressbook-query>";
  };
  // Rows cover prop-filter names matched regardless of case, a bare prop-filter passing only when
  // the property exists, and anyof as the default at both levels. For example, FN "Ann Doe" starts
  // with "Ann", so negate-condition turns that row false; with allof, "ann" is contained but "zed"
  // is not, so the card fails.
  struct Row {
    const char* what;
    std::string filter;
    bool match;
  } rows[] = {
      {"no filter", "", true},
      {"contains, caseless", "<C:filter><C:prop-filter name=\"email\"><C:text-match>x.TEST</C:text-match></C:prop-filter></C:filter>", true},
      {"octet collation", "<C:filter><C:prop-filter name=\"EMAIL\"><C:text-match collation=\"i;octet\">x.TEST</C:text-match></C:prop-filter></C:filter>", false},
      {"equals", "<C:filter><C:prop-filter name=\"FN\"><C:text-match match-type=\"equals\">ann doe</C:text-match></C:prop-filter></C:filter>", true},
      {"starts-with negated", "<C:filter><C:prop-filter name=\"FN\"><C:text-match match-type=\"starts-with\" negate-condition=\"yes\">Ann</C:text-match></C:prop-filter></C:filter>", false},
      {"missing property", "<C:filter><C:prop-filter name=\"TEL\"/></C:filter>", false},
      {"is-not-defined", "<C:filter><C:prop-filter name=\"TEL\"><C:is-not-defined/></C:prop-filter></C:filter>", true},
      {"param filter", "<C:filter><C:prop-filter name=\"EMAIL\"><C:param-filter name=\"TYPE\"><C:text-match match-type=\"equals\">WORK</C:text-match></C:param-filter></C:prop-filter></C:filter>", true},
      {"anyof over props", "<C:filter><C:prop-filter name=\"TEL\"/><C:prop-filter name=\"FN\"/></C:filter>", true},
      {"allof over props", "<C:filter test=\"allof\"><C:prop-filter name=\"TEL\"/><C:prop-filter name=\"FN\"/></C:filter>", false},
      {"allof in a prop filter", "<C:filter><C:prop-filter name=\"FN\" test=\"allof\"><C:text-match>ann</C:text-match><C:text-match>zed</C:text-match></C:prop-filter></C:filter>", false},
  };
  for (const auto& row : rows) {
    auto r = parseReport(query(row.filter));
    ASSERT_TRUE(r) << row.what;
    EXPECT_EQ(r->kind, Report::Kind::query);
    EXPECT_EQ(r->limit, 5u);
    EXPECT_EQ(matches(r->filter, card), row.match) << row.what;
  }
  // A report that is neither multiget nor query still parses and keeps its root's local name.
  auto other = parseReport("<sync-collection xmlns=\"DAV:\"/>");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind, Report::Kind::other);
  EXPECT_EQ(other->rootName, "sync-collection");
}

// Text that is not UTF-8 (a name or an href cut in the middle of a
// character) never makes the answer unreadable.
TEST(DavAnswers, EscapedTextIsAlwaysUTF8) {
  // Each case pairs raw input bytes with the expected escaped output; the raw bytes also go in as
  // the href, so the parse check covers both the href and the property value.
  const struct {
    std::string in, want;
  } cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"cut \xC3", "cut \xEF\xBF\xBD"},
      {"\xFF\xC0\xAF<", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD&lt;"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF\xF0\x9F\x98\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xmlEscape(c.in), c.want) << c.in;
    Multistatus ms;
    ms.add(c.in, {{{kDAV, "displayname"}, xmlEscape(c.in)}}, {});
    EXPECT_TRUE(parseXML(ms.finish())) << c.in;
  }
}

TEST(DavAnswers, MultistatusIsWellFormedAndEscaped) {
  // Each byte outside the unreserved set and '/' becomes %XX: '@' becomes %40, space %20, '&' %26,
  // '<' %3C and '>' %3E.
  EXPECT_EQ(encodeHref("/dav/a@b.test/x y&<z>.vcf"), "/dav/a%40b.test/x%20y%26%3Cz%3E.vcf");
  Multistatus ms;
  // The displayname ends in byte 0x01, which xmlEscape drops, so the expected text lacks it; the
  // missing names mix a foreign namespace with an empty one.
  ms.add("/dav/a&b/", {{{kDAV, "displayname"}, xmlEscape("Tom & \"Jerry\" <x>\x01")},
                       {{kDAV, "resourcetype"}, "<d:collection/>"},
                       {{kCalServer, "getctag"}, "abc"}},
         {{"urn:other", "x"}, {"", "bare"}});
  ms.add("/dav/card.vcf", {{{kCardDAV, "address-data"}, xmlEscape("BEGIN:VCARD\r\nEND:VCARD\r\n")}}, {});
  ms.addStatus("/dav/none.vcf", 404);
  std::string body = ms.finish();
  auto doc = parseXML(body);
  ASSERT_TRUE(doc) << body;
  // Three responses in call order: two from add, then one from addStatus.
  ASSERT_EQ(doc->children.size(), 3u);
  const Element& r = doc->children[0];
  EXPECT_EQ(r.child(kDAV, "href")->text, "/dav/a&b/");
  // Index 0 is the href, 1 the 200 propstat and 2 the 404 propstat, so add writes found before
  // missing.
  const Element* ok = &r.children.at(1);
  EXPECT_EQ(ok->child(kDAV, "prop")->child(kDAV, "displayname")->text, "Tom & \"Jerry\" <x>");
  EXPECT_NE(ok->child(kDAV, "prop")->child(kDAV, "resourcetype")->child(kDAV, "collection"), nullptr);
  EXPECT_EQ(ok->child(kDAV, "status")->text, "HTTP/1.1 200 OK");
  const Element* missing = &r.children.at(2);
  EXPECT_NE(missing->child(kDAV, "prop")->child("urn:other", "x"), nullptr);
  EXPECT_NE(missing->child(kDAV, "prop")->child("", "bare"), nullptr);
  EXPECT_EQ(missing->child(kDAV, "status")->text, "HTTP/1.1 404 Not Found");
  // CR survives because xmlEscape writes it as &#13;, which the reader's line-end normalisation
  // leaves alone.
  EXPECT_EQ(doc->children[1].children.at(1).child(kDAV, "prop")->child(kCardDAV, "address-data")->text,
            "BEGIN:VCARD\r\nEND:VCARD\r\n")
      << "CR LF line ends survive";
  EXPECT_EQ(doc->children[2].child(kDAV, "status")->text, "HTTP/1.1 404 Not Found");
}

}  // namespace
}  // namespace wm::dav
