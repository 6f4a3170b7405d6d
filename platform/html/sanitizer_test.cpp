#include "platform/html/sanitizer.hpp"

#include "platform/html/tree_rules.hpp"

#include <gtest/gtest.h>

namespace wm::html {
namespace {

std::optional<std::string> anyValue(std::string_view v) { return std::string(v); }
std::optional<std::string> digitsOnly(std::string_view v) {
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(v);
}

const Policy& testPolicy() {
  static const Policy p = [] {
    Policy q;
    q.allowElements({"p", "b", "div", "span", "img", "pre", "table", "tbody", "tr", "td", "a"});
    q.allowAttribute("title", anyValue);
    q.allowAttribute("width", digitsOnly, {"img", "td"});
    q.allowAttribute("src", anyValue, {"img"});
    q.allowAttribute("href", anyValue, {"a"});
    q.skipWithContent({"script", "style", "template"});
    q.requireAttributes({"img", "a"});
    q.onElement([](std::string_view tag, std::vector<Attribute>& attrs) {
      if (tag == "a") attrs.push_back({"rel", "nofollow"});
    });
    return q;
  }();
  return p;
}

struct Case {
  const char* in;
  const char* out;
};

TEST(HtmlSanitizer, TreeRules) {
  const Case cases[] = {
      {"<p>a<b>b</b></p>", "<p>a<b>b</b></p>"},
      // unknown elements are unwrapped, allowed descendants stay
      {"<blink>x<b>y</b></blink>", "x<b>y</b>"},
      {"<o:p>office</o:p>", "office"},
      // skipped elements vanish with their text
      {"a<script>alert(1)</script>b", "ab"},
      {"<style>p{}</style>t", "t"},
      {"<template><b>x</b></template>y", "y"},
      // comments vanish, including the tricky ones
      {"a<!-- <script> -->b<!-->c", "abc"},
      // attributes: unknown dropped, filtered, escaped on output
      {"<p onclick=\"x()\" title='a\"b&lt;'>t</p>", "<p title=\"a&#34;b&lt;\">t</p>"},
      {"<img width=\"10px\" src=x>", "<img src=\"x\">"},
      {"<img width=\"10\">", "<img width=\"10\">"},
      {"<img onerror=alert(1)>", ""},
      {"<a href=\"u\">l</a>", "<a href=\"u\" rel=\"nofollow\">l</a>"},
      {"<a>l</a>", "l"},
      // text is escaped
      {"1 &lt; 2 &amp;&amp; 3 > 2", "1 &lt; 2 &amp;&amp; 3 &gt; 2"},
      // foreign elements are never written, whatever their local name
      {"<svg><img src=x></svg>", ""},
      {"<svg><style><img src=x onerror=1></style></svg>", ""},
      {"<math><mi>x</mi></math>", "x"},
      {"<svg><foreignObject><p>in</p></foreignObject></svg>", "<p>in</p>"},
      // the parser's own repairs are kept
      {"<table><td>c</td></table>", "<table><tbody><tr><td>c</td></tr></tbody></table>"},
      {"<table><img src=i></table>", "<img src=\"i\"><table></table>"},
      // a leading newline in pre survives a re-parse
      {"<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
      {"<pre><u>\nx</u></pre>", "<pre>\n\nx</pre>"},
      {"<pre>x</pre>", "<pre>x</pre>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize(c.in, testPolicy()), c.out);
  }
}

TEST(HtmlSanitizer, NulInInput) {
  std::string in("<p>a\0b</p>", 10);
  std::string out = sanitize(in, testPolicy());
  EXPECT_EQ(out.find('\0'), std::string::npos);
  EXPECT_EQ(out.substr(0, 4), "<p>a");
}

TEST(HtmlSanitizer, ReachesFixedPoint) {
  // An unwrapped element between two paragraphs makes the first pass write
  // nested <p>, which a browser would split; the output is the parsed form.
  const char* inputs[] = {
      "<p><button><p>x</p></button></p>",
      "<b><p>x</b>y</p>",
      "<table><tr><td><table><tr><td>a</table>b</table>",
      "<a href=1><div><a href=2>x</a></div></a>",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    std::string once = sanitize(in, testPolicy());
    EXPECT_EQ(sanitize(once, testPolicy()), once);
  }
}

TEST(HtmlSanitizer, DeepNesting) {
  std::string in;
  for (int i = 0; i < 20000; ++i) in += "<span>";
  in += "x";
  std::string out = sanitize(in, testPolicy());
  EXPECT_NE(out.find('x'), std::string::npos);
  EXPECT_EQ(out.rfind("</span>"), out.size() - 7);
}


// A policy with the block, list, heading and table elements the tree builder
// treats specially.
const Policy& layoutPolicy() {
  static const Policy p = [] {
    Policy q;
    q.allowElements({"p", "b", "i", "div", "span", "a", "ul", "li", "dl", "dt", "dd", "h1", "h2", "table",
                     "tbody", "tr", "td", "ruby", "rt", "pre", "hr", "br"});
    q.allowAttribute("href", anyValue, {"a"});
    q.allowAttribute("title", anyValue);
    q.skipWithContent({"script", "style", "template"});
    return q;
  }();
  return p;
}

TEST(HtmlSanitizer, OnePassWhenTheOutputReadsBackTheSame) {
  struct PassCase {
    const char* in;
    bool readsBack;  // one pass knows its output is final
  };
  const PassCase cases[] = {
      {"<p>a<b>b</b></p><ul><li>x</li><li>y</li></ul>", true},
      {"<table><td>c</td></table>", true},  // the parser's tbody and tr are written out
      {"<div><p>a</p><p>b</p></div><h1>t</h1><pre>\ncode</pre><hr><br>", true},
      {"<a href=x><span>l</span></a><p title=\"a&amp;b\">t</p>", true},
      {"<dl><dt>a<span><b>b</b></span></dt><dd>c</dd></dl>", true},
      // an unwrapped scope boundary leaves what the parser would close
      {"<p><button><p>x</p></button></p>", false},
      {"<p><button><div>x</div></button></p>", false},
      {"<ul><li>a<button><li>b</li></button></li></ul>", false},
      {"<dl><dt>a<button><dd>b</dd></button></dt></dl>", false},
      {"<h1><button><h2>x</h2></button></h1>", false},
      {"<a href=1><div><a href=2>x</a></div></a>", true},  // the parser's own repair reads back the same
      {"<ruby>a<li>b<button><rt>c</rt></button></li></ruby>", false},
      // an element outside what the check knows
      {"<form><p>x</p></form><textarea>t</textarea>", true},  // neither is written
      // text the parser would not read back as it stands
      {"<p title=\"a&#8;b\">x</p>", false},
      {"<p>a&#x80;b</p>", true},  // a reference the parser maps to U+20AC
      {"<p>a&#x81;b</p>", false},
      {"<p>a&#xFDD0;b</p>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    bool readsBack = false;
    std::string once = sanitizeOnce(c.in, layoutPolicy(), &readsBack);
    EXPECT_EQ(readsBack, c.readsBack);
    // The claim holds: the output is a fixed point.
    if (readsBack) EXPECT_EQ(sanitizeOnce(once, layoutPolicy()), once);
    // sanitize() gets there either way.
    std::string done = sanitize(c.in, layoutPolicy());
    EXPECT_EQ(sanitizeOnce(done, layoutPolicy()), done);
  }
  // Unwrapping really does change what a re-parse builds for these.
  for (const char* in : {"<p><button><div>x</div></button></p>", "<ul><li>a<button><li>b</li></button></li></ul>"}) {
    SCOPED_TRACE(in);
    std::string once = sanitizeOnce(in, layoutPolicy());
    EXPECT_NE(sanitizeOnce(once, layoutPolicy()), once);
  }
}

// WriteCheck on written sequences the parser never produces itself: a start
// tag per name, "/" for an end tag, "'" before text.
TEST(HtmlSanitizer, WriteCheckTableRules) {
  struct SeqCase {
    std::vector<const char*> seq;
    bool stable;
  };
  const SeqCase cases[] = {
      {{"table", "tbody", "tr", "td", "'x", "/", "/", "/", "/"}, true},
      {{"table", "tbody", "tr", "' \n\t", "td", "/", "/", "/", "/"}, true},
      {{"table", "tbody", "tr", "'x"}, false},           // text moved in front of the table
      {{"table", "tr"}, false},                          // tbody implied
      {{"table", "tbody", "td"}, false},                 // tr implied
      {{"table", "tbody", "tr", "div"}, false},          // moved in front of the table
      {{"td"}, false},                                   // ignored outside a table
      {{"table", "tbody", "tr", "td", "td"}, false},     // closes the open cell
      {{"table", "tbody", "tr", "td", "table", "tbody", "tr", "td", "'x"}, true},
      {{"p", "table"}, false},
      {{"p", "span", "hr"}, false},
      {{"p", "/", "hr", "table", "/"}, true},
      {{"h1", "span", "h2"}, true},                      // only a heading as the current node closes
      {{"li", "div", "li"}, false},                      // div does not stop the list-item search
      {{"li", "ul", "li"}, true},                        // ul does
      {{"a", "span", "a"}, false},                       // the adoption agency runs
      {{"blink"}, false},
  };
  for (const auto& c : cases) {
    WriteCheck check;
    std::string trace;
    for (const char* ev : c.seq) {
      trace += ev;
      trace += ' ';
      std::string_view e = ev;
      if (e == "/") {
        check.end();
      } else if (e.front() == '\'') {
        check.text(e.substr(1));
      } else {
        check.start(e, e == "hr" || e == "br");
      }
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(check.stable(), c.stable);
  }
}

}  // namespace
}  // namespace wm::html
