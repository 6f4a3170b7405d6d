/*
 * Tests the sanitiser from safe_html.hpp in two ways: against tables of exact expected output, and
 * against properties that must hold for any input. Hostile cases are read once from the JSON file
 * named by WM_HOSTILE_HTML, and benign newsletter cases are written inline. The fuzzer corpus in
 * WM_SANITIZE_HTML_CORPUS is replayed without expected text. Outputs go through expectSafe, whose
 * RE2 patterns look for scripts, event handlers and javascript: URLs, and are sanitised a second
 * time to check the fixed-point rule. Separate tables pin down checkURL, blockRemoteCSS and
 * proxyRemoteCSS.
 */
#include "internal/webmail/read/safe_html.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace wm::webmail {
namespace {

// One input with the exact text sanitizeHTML must return for it when allowImages is false.
struct Case {
  std::string in;
  std::string blocked;  // output with remote images blocked
};

// Hostile shapes with their expected output with images blocked. The table
// is shared with the browser-level check (tests/e2e/sanitize.test.mjs).
const std::vector<Case>& hostileCases() {
  // The lambda runs on the first call only, so the file is read once per test binary and every
  // test sees the same vector.
  static const std::vector<Case> cases = [] {
    // A file that fails to open leaves buf empty, so the parse fails and the table comes back
    // empty instead of aborting.
    std::ifstream f(WM_HOSTILE_HTML, std::ios::binary);
    std::stringstream buf;
    buf << f.rdbuf();
    std::vector<Case> out;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(buf.str(), ec);
    // An empty table would let the loops pass without checking anything; the size assertion in
    // HostileInputs turns that into a failure.
    if (ec || !v.is_array()) return out;
    for (const auto& c : v.as_array()) {
      // as_object() and at() throw on an element that is not an object or lacks "in" or "blocked",
      // which ends the test with an exception.
      const auto& o = c.as_object();
      out.push_back({std::string(o.at("in").as_string()), std::string(o.at("blocked").as_string())});
    }
    return out;
  }();
  return cases;
}

// Newsletter-shaped HTML whose text and layout attributes must survive.
const std::vector<Case>& benignCases() {
  // The expected texts pin down normalisations: a tbody is inserted, &nbsp; becomes the raw UTF-8
  // bytes of U+00A0 and &quot; in text becomes a plain quote. Boolean attributes gain ="", and
  // links gain rel and target. Non-numeric or malformed attribute values are dropped, a bdo
  // without dir is unwrapped, and html/head/body/title/style are stripped.
  static const std::vector<Case> cases = {
      {"<center><table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" bgcolor=\"#ffffff\" "
       "align=\"center\" class=\"wrap\"><tr><td align=\"left\" valign=\"top\" style=\"padding:10px;font-family:Arial\" "
       "colspan=\"2\" width=\"50%\"><h1 style=\"color:#333\">Spring sale</h1><p>Up to <b>50%</b> off &amp; "
       "free shipping&nbsp;today.</p></td></tr></table></center>",
       "<center><table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" bgcolor=\"#ffffff\" "
       "align=\"center\" class=\"wrap\"><tbody><tr><td align=\"left\" valign=\"top\" "
       "style=\"padding:10px;font-family:Arial\" colspan=\"2\" width=\"50%\"><h1 style=\"color:#333\">Spring "
       "sale</h1><p>Up to <b>50%</b> off &amp; free shipping\xC2\xA0today.</p></td></tr></tbody></table></center>"},
      {"<font color=\"#ff0000\" face=\"Verdana\" size=\"2\">Red</font>",
       "<font color=\"#ff0000\" face=\"Verdana\" size=\"2\">Red</font>"},
      {"<a href=\"https://shop.example/item?id=1&amp;utm_source=mail\" style=\"color:#06c\">Shop now</a>",
       "<a href=\"https://shop.example/item?id=1&amp;utm_source=mail\" style=\"color:#06c\" rel=\"nofollow noopener noreferrer\" "
       "target=\"_blank\">Shop now</a>"},
      {"<a href=\"HTTPS://Shop.Example/Path\">x</a>",
       "<a href=\"https://shop.example/Path\" rel=\"nofollow noopener noreferrer\" target=\"_blank\">x</a>"},
      {"<a href=\"mailto:help@shop.example\">Mail us</a>", "<a href=\"mailto:help@shop.example\" rel=\"nofollow\">Mail us</a>"},
      {"<ul type=\"square\"><li value=\"3\">one</li><li>two</li></ul><ol><li>x</li></ol>",
       "<ul type=\"square\"><li value=\"3\">one</li><li>two</li></ul><ol><li>x</li></ol>"},
      {"<blockquote cite=\"https://q.example/\">quoted</blockquote><q cite=\"rel\">q</q>",
       "<blockquote cite=\"https://q.example/\">quoted</blockquote><q>q</q>"},
      {"<img src=\"data:image/png;base64,iVBO\nRw0K\" alt=\"Logo\" width=\"120\" height=\"40\">",
       "<img src=\"data:image/png;base64,iVBORw0K\" alt=\"Logo\" width=\"120\" height=\"40\">"},
      {"<img src=\"data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=\">", "<img src=\"data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=\">"},
      {"<map name=\"m\"><area shape=\"rect\" coords=\"0,0,10,10\" href=\"https://a.example/\" rel=\"author\" alt=\"A\"></map>"
       "<img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\" usemap=\"#m\">",
       "<map name=\"m\"><area shape=\"rect\" coords=\"0,0,10,10\" href=\"https://a.example/\" rel=\"author nofollow\" "
       "alt=\"A\"></map><img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\" usemap=\"#m\">"},
      {"<p dir=\"rtl\" lang=\"ar\">\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7</p><bdo dir=\"ltr\">x</bdo><bdo>y</bdo>",
       "<p dir=\"rtl\" lang=\"ar\">\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7</p><bdo dir=\"ltr\">x</bdo>y"},
      {"<time datetime=\"2024-05-01T10:00:00Z\">May 1</time><del datetime=\"2024-05-01\">old</del><ins>new</ins>",
       "<time datetime=\"2024-05-01T10:00:00Z\">May 1</time><del datetime=\"2024-05-01\">old</del><ins>new</ins>"},
      {"<meter value=\"0.5\" max=\"1\">half</meter><progress value=\"x\">p</progress>",
       "<meter value=\"0.5\" max=\"1\">half</meter>p"},
      {"<details open><summary>More</summary>Body</details>", "<details open=\"\"><summary>More</summary>Body</details>"},
      {"<table><colgroup><col span=\"2\" valign=\"top\"></colgroup><thead><tr><th scope=\"col\" nowrap>H</th></tr>"
       "</thead><tfoot><tr><td rowspan=\"x\">F</td></tr></tfoot></table>",
       "<table><colgroup><col span=\"2\" valign=\"top\"></colgroup><thead><tr><th scope=\"col\" nowrap=\"\">H</th></tr>"
       "</thead><tfoot><tr><td>F</td></tr></tfoot></table>"},
      {"<pre>\n\ncode</pre>", "<pre>\n\ncode</pre>"},
      // An id is one identifier, not text that merely contains one.
      {"<p id=\"ok-1:x.y\">a</p><p id=\"a b\">b</p><p id=\"x&quot;y\">c</p>", "<p id=\"ok-1:x.y\">a</p><p>b</p><p>c</p>"},
      {"<html><head><title>News</title><style>p{}</style></head><body bgcolor=\"#eee\"><div>Hello</div></body></html>",
       "<div>Hello</div>"},
      {"<div style=\"color:red;background:#fff url(data:image/png;base64,AAAA)\">t</div>",
       "<div style=\"color:red\">t</div>"},
      {"<p>Caf\xC3\xA9 \xE2\x82\xAC 5 &lt; 6 &quot;ok&quot; it's</p>",
       "<p>Caf\xC3\xA9 \xE2\x82\xAC 5 &lt; 6 \"ok\" it's</p>"},
  };
  return cases;
}

// What must never appear in the output: script elements, event-handler
// attributes, javascript: URLs. Every '<' of the output starts a tag (text
// is escaped), so a tag is "<" up to the next ">", and inside it an attribute
// name follows the tag name or the closing quote of a value.
void expectSafe(const std::string& out) {
  // Allows whitespace between '<' and the name, and matches in any case.
  static const RE2 script(R"((?i)<\s*script)");
  // Walks the tag name and each name="value" pair so that "on" inside a quoted value is never
  // taken for an attribute name; a match means an attribute whose name starts with "on".
  static const RE2 handler(R"((?i)<[a-z0-9]+(\s+[^\s=>]+="[^"]*")*\s+on[^\s=>]*=)");
  // [^>]* stays within one tag; leading whitespace in the value is allowed before javascript:.
  static const RE2 jsURL(R"((?i)<[^>]*\s(href|src|cite|data-blocked-src)="\s*javascript:)");
  ASSERT_TRUE(script.ok() && handler.ok() && jsURL.ok());
  EXPECT_FALSE(RE2::PartialMatch(out, script)) << out;
  EXPECT_FALSE(RE2::PartialMatch(out, handler)) << out;
  EXPECT_FALSE(RE2::PartialMatch(out, jsURL)) << out;
}

TEST(SanitizeHTML, HostileInputs) {
  // Guards against a table that failed to load or shrank; the message names the file path.
  ASSERT_GE(hostileCases().size(), 70u) << WM_HOSTILE_HTML;
  for (const auto& c : hostileCases()) {
    SCOPED_TRACE(c.in);
    auto got = sanitizeHTML(c.in, false);
    EXPECT_EQ(got.html, c.blocked);
    expectSafe(got.html);
    // With images shown there is no expected text, only the properties.
    expectSafe(sanitizeHTML(c.in, true).html);
  }
}

TEST(SanitizeHTML, BenignNewsletterSurvives) {
  for (const auto& c : benignCases()) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeHTML(c.in, false).html, c.blocked);
  }
}

// Both tables and both modes, because the header promises the same text on a second pass only for
// the same allowImages.
TEST(SanitizeHTML, IdempotentOverTables) {
  std::vector<std::string> inputs;
  for (const auto* table : {&hostileCases(), &benignCases()}) {
    for (const auto& c : *table) inputs.push_back(c.in);
  }
  for (const auto& in : inputs) {
    for (bool allow : {false, true}) {
      SCOPED_TRACE(in + (allow ? " (images allowed)" : ""));
      std::string once = sanitizeHTML(in, allow).html;
      EXPECT_EQ(sanitizeHTML(once, allow).html, once);
    }
  }
}

// The fuzzer's seed corpus, replayed through the same properties.
TEST(SanitizeHTML, FuzzCorpusProperties) {
  namespace fs = std::filesystem;
  size_t files = 0;
  // The iteration order is unspecified, but each file is checked on its own, so the order does not
  // matter.
  for (const auto& entry : fs::directory_iterator(WM_SANITIZE_HTML_CORPUS)) {
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream buf;
    buf << f.rdbuf();
    const std::string in = buf.str();
    SCOPED_TRACE(entry.path().filename().string());
    for (bool allow : {false, true}) {
      std::string once = sanitizeHTML(in, allow).html;
      expectSafe(once);
      EXPECT_EQ(sanitizeHTML(once, allow).html, once);
    }
    ++files;
  }
  // An empty or wrongly configured corpus directory would otherwise pass with no checks.
  EXPECT_GT(files, 0u);
}

TEST(SanitizeHTML, RemoteImages) {
  // Upper-case attribute name, scheme and host, and an &amp; reference in the value, all of which
  // must be normalised.
  const std::string in = "<p>Hi</p><img SRC=\"HTTP://Img.Example/a.png?x=1&amp;y=2\" alt=\"A\">";
  auto blocked = sanitizeHTML(in, false);
  EXPECT_TRUE(blocked.hadRemoteImages);
  // The blocked source keeps the reference escaped as &amp; while scheme and host are lowered.
  EXPECT_EQ(blocked.html, "<p>Hi</p><img data-blocked-src=\"http://img.example/a.png?x=1&amp;y=2\" alt=\"A\">");

  auto allowed = sanitizeHTML(in, true);
  EXPECT_TRUE(allowed.hadRemoteImages);
  // The proxy gets the URL itself (references decoded, normalised).
  EXPECT_EQ(allowed.html, "<p>Hi</p><img src=\"/api/image-proxy?u=" +
                              std::string("aHR0cDovL2ltZy5leGFtcGxlL2EucG5nP3g9MSZ5PTI") + "\" alt=\"A\">");
  // The proxy link is built from the decoded URL, with a raw '&', so sanitizeHTML and
  // imageProxyLink produce the same link.
  EXPECT_EQ(imageProxyLink("http://img.example/a.png?x=1&y=2"),
            "/api/image-proxy?u=aHR0cDovL2ltZy5leGFtcGxlL2EucG5nP3g9MSZ5PTI");

  // url() in style attributes goes through the proxy as well, written as a
  // CSS string (its quotes escaped in the attribute), and reads back as is.
  const std::string styled = sanitizeHTML("<div style=\"background:url(http://x.example/)\">t</div>", true).html;
  // The CSS string's quotes appear as &#34; because the attribute value itself is double-quoted.
  EXPECT_EQ(styled, "<div style=\"background:url(&#34;/api/image-proxy?u=aHR0cDovL3guZXhhbXBsZS8&#34;)\">t</div>");
  EXPECT_EQ(sanitizeHTML(styled, true).html, styled);
  // With images blocked, the only declaration holds a url(), so the whole style attribute is
  // dropped and the div keeps no attributes.
  EXPECT_EQ(sanitizeHTML(styled, false).html, "<div>t</div>");

  struct Flag {
    const char* in;
    bool remote;
  };
  // Each row states whether hadRemoteImages must be set; the flag must not depend on allowImages,
  // so both modes are checked.
  const Flag flags[] = {
      {"<img src='https://x.example/a'>", true},
      {"<IMG alt=x SRC=\"http://x.example/a\">", true},
      {"<img src=https://x.example/a>", false},  // unquoted: the check looks for a quote
      {"<img src=\"data:image/png;base64,AAAA\">", false},
      {"<a href=\"http://x.example/\">l</a>", false},
      // Backgrounds in style attributes are remote images as well.
      {"<td style=\"background:url(https://x.example/bg.png)\">t</td>", true},
      {"<div class=a style='background-image: url( \"http://x.example/b\" )'>t</div>", true},
      {"<div style=\"background:url(&quot;https://x.example/b&quot;)\">t</div>", true},
      {"<div style=\"background:url(data:image/png;base64,AAAA)\">t</div>", false},
      {"<p>see url(http://x.example/) in text</p>", false},
      {"", false},
  };
  for (const auto& f : flags) {
    SCOPED_TRACE(f.in);
    // The empty input must report no remote images.
    EXPECT_EQ(sanitizeHTML(f.in, false).hadRemoteImages, f.remote);
    EXPECT_EQ(sanitizeHTML(f.in, true).hadRemoteImages, f.remote);
  }
}

TEST(SanitizeHTML, BlockedImagesLeaveNoRemoteLoad) {
  // With images blocked, no src/style/background may name an http(s) resource.
  static const RE2 remote(R"((?i)<[^>]*\s(src|background|style|href)="[^"]*https?://)");
  ASSERT_TRUE(remote.ok());
  for (const auto* table : {&hostileCases(), &benignCases()}) {
    for (const auto& c : *table) {
      SCOPED_TRACE(c.in);
      std::string out = sanitizeHTML(c.in, false).html;
      // href of links is not a load; strip anchors and areas before checking
      static const RE2 links(R"((?i)<(a|area|blockquote|q) [^>]*>)");
      ASSERT_TRUE(links.ok());
      // Removes the matched tags so that their href and cite values cannot trip the remote
      // pattern.
      RE2::GlobalReplace(&out, links, "");
      EXPECT_FALSE(RE2::PartialMatch(out, remote)) << out;
    }
  }
}

TEST(SanitizeHTML, AllowedImagesLoadOnlyThroughTheProxy) {
  // With images shown, src/style/background name no http(s) resource except
  // inside a proxy link (base64url, so no scheme shows through).
  static const RE2 remote(R"((?i)<[^>]*\s(src|background|style)="[^"]*(https?:|//))");
  static const RE2 proxyLink(R"(/api/image-proxy\?u=[A-Za-z0-9_-]*)");
  ASSERT_TRUE(remote.ok() && proxyLink.ok());
  size_t proxied = 0;
  for (const auto* table : {&hostileCases(), &benignCases()}) {
    for (const auto& c : *table) {
      SCOPED_TRACE(c.in);
      std::string out = sanitizeHTML(c.in, true).html;
      // GlobalReplace returns the number of links removed; removing them leaves only what could
      // load directly.
      proxied += static_cast<size_t>(RE2::GlobalReplace(&out, proxyLink, ""));
      EXPECT_FALSE(RE2::PartialMatch(out, remote)) << out;
    }
  }
  // Without this, a sanitiser that proxied nothing would pass the check vacuously.
  EXPECT_GT(proxied, 0u);
}

TEST(ProxyRemoteCSS, Declarations) {
  // https://x.example/a.png and http://x.example/ as proxy links
  const std::string a = "url(\"/api/image-proxy?u=aHR0cHM6Ly94LmV4YW1wbGUvYS5wbmc\")";
  const std::string b = "url(\"/api/image-proxy?u=aHR0cDovL3guZXhhbXBsZS8\")";
  struct Row {
    std::string in;
    std::optional<std::string> out;  // nullopt: whole attribute dropped
  };
  // Each row has the exact output, where nullopt means the attribute is dropped. Rows where one
  // url() in a declaration cannot be proxied drop that whole declaration. An empty declaration
  // collapses, and var() is dropped while the custom property keeps its proxied url. An unquoted
  // data image stays as written, while a quoted one is rewritten with double quotes and a
  // lower-case scheme.
  const Row rows[] = {
      {"color:red", "color:red"},
      {"font-family:'Url Sans'", "font-family:'Url Sans'"},
      // unquoted, quoted, spaced, upper case, normalised
      {"background:url(https://x.example/a.png)", "background:" + a},
      {"background:url('https://x.example/a.png') no-repeat", "background:" + a + " no-repeat"},
      {"background:URL( \"HTTPS://X.Example/a.png\" )", "background:" + a},
      // CSS escapes in the name and in the URL, plain and in a string
      {"background:u\\72 L(https\\3a //x.example/a\\2e png)", "background:" + a},
      {"background:\\75rl('https://x.example/a\\.png')", "background:" + a},
      {"background:url(\"https://x.example/a\\\n.png\")", "background:" + a},
      // several url()s in one declaration, several declarations
      {"background:url(https://x.example/a.png),url(http://x.example/)", "background:" + a + "," + b},
      {"color:red;background-image:url(https://x.example/a.png);margin:0",
       "color:red;background-image:" + a + ";margin:0"},
      {"--bg:url(https://x.example/a.png);background:var(--bg)", "--bg:" + a},
      {"background:url(https://x.example/a.png);;color:red;;", "background:" + a + ";color:red"},
      // other loaders dropped as with images blocked
      {"color:red;background-image:image-set(\"https://x.example/a.png\" 1x)", "color:red"},
      {"background-image:-webkit-image-set(url(https://x.example/a.png) 1x);margin:0", "margin:0"},
      {"width:expression(alert(1))", std::nullopt},
      {"background:myurl(https://x.example/a.png)", std::nullopt},
      {"content:'url(https://x.example/a.png)'", std::nullopt},  // inside a string: refused all the same
      // url()s that cannot go through the proxy
      {"color:red;background:url(a.png)", "color:red"},
      {"background:url(//x.example/a.png)", std::nullopt},
      {"background:url(ftp://x.example/a.png)", std::nullopt},
      {"background:url(javascript:alert(1))", std::nullopt},
      {"background:url(https://x.example/a.png),url(a.png);color:red", "color:red"},
      {"background:url(https://x.example/a b)", std::nullopt},
      {"background:url('https://x.example/a\"b')", std::nullopt},
      {"background:url(https://x.example/\\e9)", std::nullopt},
      {"background:url(https://x.example/a.png", std::nullopt},
      {"background:url('https://x.example/a.png'", std::nullopt},
      {"background:url('https://x.example/a.png' x)", std::nullopt},
      // inline images stay, normalised
      {"background:#fff url(data:image/png;base64,AAAA)", "background:#fff url(data:image/png;base64,AAAA)"},
      {"background:url( 'DATA:image/png;base64,AAAA' )", "background:url(\"data:image/png;base64,AAAA\")"},
      {"background:url(data:image/bmp;base64,AAAA)", std::nullopt},
      // proxy links of an earlier pass: taken back only when they hold a
      // URL the image rule accepts
      {"background:" + a + ";color:red", "background:" + a + ";color:red"},
      {"background:url(/api/image-proxy?u=aHR0cHM6Ly94LmV4YW1wbGUvYS5wbmc)", "background:" + a},
      {"background:url(\"/api/image-proxy?u=amF2YXNjcmlwdDphbGVydCgxKQ\")", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = proxyRemoteCSS(r.in);
    EXPECT_EQ(got, r.out);
    // Only non-null results are fed back, because nullopt has no text to sanitise again.
    if (got) EXPECT_EQ(proxyRemoteCSS(*got), got) << "not a fixed point";
  }
}

TEST(CheckURL, Rules) {
  struct Row {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // Surrounding whitespace is trimmed, and scheme and host are lowered, while path, query and
  // fragment stay as written. Percent escapes in the authority are decoded. In a base64 data
  // image, CR and LF are removed, but a space is refused. A base64 payload of three characters is
  // refused while four are accepted. The empty string is refused.
  const Row rows[] = {
      {"http://a.example/", "http://a.example/"},
      {"  https://A.Example:8443/P?q=%2F#f  ", "https://a.example:8443/P?q=%2F#f"},
      {"mailto:x@y.example", "mailto:x@y.example"},
      {"MAILTO:x@y.example", "mailto:x@y.example"},
      // written back as they stand unless the scheme or the authority has
      // something to normalise; paths, queries and fragments never do
      {"HTTP://a.example/X", "http://a.example/X"},
      {"https://a.example/%7e?Q=%41#%42", "https://a.example/%7e?Q=%41#%42"},
      {"https://us%65r@a.ex%61mple/P", "https://user@a.example/P"},
      {"https://user:Pw@a.example/", "https://user:Pw@a.example/"},
      {"https://a.example:8080/", "https://a.example:8080/"},
      {"ftp://a.example/", nullptr},
      {"https://a.example/a b", nullptr},
      {"https://a.example/\tb", nullptr},
      {"relative/path", nullptr},
      {"/abs", nullptr},
      {"https:///nohost", nullptr},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"data:image/webp;base64,AA\r\nAA", "data:image/webp;base64,AAAA"},
      {"data:image/jpeg;base64,AAA", nullptr},
      {"data:image/png;base64,AA AA", nullptr},
      {"data:image/png,AAAA", nullptr},
      {"data:image/gif;base64,R0lGODlh", "data:image/gif;base64,R0lGODlh"},
      {"javascript:alert(1)", nullptr},
      {"", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = checkURL(r.in);
    if (r.out == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, so *got is read only
      // when got holds a value.
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, r.out);
    }
  }
}

TEST(BlockRemoteCSS, Declarations) {
  struct Row {
    const char* in;
    const char* out;  // nullptr: whole attribute dropped
  };
  // A semicolon inside url() or a quoted string does not split declarations, and an unterminated
  // string runs to the end, taking any url() with it. Escaped and mixed-case spellings of url are
  // refused, and so are attr() and expression(). An empty attribute comes back as an empty string.
  const Row rows[] = {
      {"color:red", "color:red"},
      {"", ""},
      {"background:url(x)", nullptr},
      {"color:red;background:url(x)", "color:red"},
      {"background:url(a;b);color:red", "color:red"},
      {"background:url(\"a;b\");color:red", "color:red"},
      {"color:red;b:\"unterminated;url(x)", "color:red"},
      {"a:1;b:IMAGE(x);c:3", "a:1;c:3"},
      {"list-style:src('x')", nullptr},
      {"x:\\000075rl(y)", nullptr},
      {"x:\\55 R\\4C(y)", nullptr},
      {"cursor:attr(data-x url)", nullptr},
      {"width:expression(alert(1))", nullptr},
      {"font-family:'Url Sans'", "font-family:'Url Sans'"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = blockRemoteCSS(r.in);
    if (r.out == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, r.out);
    }
  }
}

}  // namespace
}  // namespace wm::webmail
