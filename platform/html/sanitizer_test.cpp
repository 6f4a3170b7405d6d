#include "platform/html/sanitizer.hpp"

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

}  // namespace
}  // namespace wm::html
