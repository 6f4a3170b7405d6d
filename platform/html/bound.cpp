#include "platform/html/bound.hpp"

#include "internal/base/text.hpp"
#include "platform/html/tree_rules.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <vector>

namespace wm::html {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <size_t N>
bool oneOf(std::string_view name, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// Elements that never have content.
constexpr std::array<std::string_view, 16> kVoid = {"area", "base", "br", "col", "embed", "hr",
                                                    "img", "input", "link", "meta", "param", "source",
                                                    "track", "wbr", "keygen", "frame"};
// Elements whose content is raw text up to their own end tag.
constexpr std::array<std::string_view, 9> kRawText = {"script", "style", "xmp", "iframe", "noembed",
                                                      "noframes", "textarea", "title", "noscript"};
// Boundaries of element scope: an end tag never closes across them.
constexpr std::array<std::string_view, 9> kScopeBoundary = {"applet", "caption", "html", "table", "td",
                                                            "th", "marquee", "object", "template"};
// Elements a following start tag of the same kind closes implicitly.
constexpr std::array<std::string_view, 10> kSelfClosing = {"p", "li", "dt", "dd", "option",
                                                           "td", "th", "tr", "rp", "rt"};

// How far below the top an end tag looks for its element.
constexpr size_t kEndTagReach = 16;

struct Tag {
  bool end = false;
  std::string name;  // lower case
  size_t stop = 0;   // index just past the '>' (or the end of the input)
};

// Reads the tag starting at html[pos] == '<' followed by a letter or "/"+letter.
Tag readTag(std::string_view html, size_t pos) {
  Tag t;
  size_t i = pos + 1;
  if (html[i] == '/') {
    t.end = true;
    ++i;
  }
  while (i < html.size() && html[i] != '>' && html[i] != '/' &&
         !std::isspace(static_cast<unsigned char>(html[i]))) {
    t.name.push_back(lowerASCII(html[i]));
    ++i;
  }
  // Attributes: quoted values may hold '>'.
  char quote = 0;
  while (i < html.size()) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      // A quote opens a value only after '='.
      size_t k = i;
      while (k > pos && std::isspace(static_cast<unsigned char>(html[k - 1]))) --k;
      if (k > pos && html[k - 1] == '=') quote = c;
    } else if (c == '>') {
      break;
    }
    ++i;
  }
  t.stop = i < html.size() ? i + 1 : html.size();
  return t;
}

size_t findCaseless(std::string_view hay, std::string_view needle, size_t from) {
  if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < needle.size() && match; ++k) match = lowerASCII(hay[i + k]) == needle[k];
    if (match) return i;
  }
  return std::string_view::npos;
}

// Cuts at a byte count without splitting a UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string boundHTML(std::string_view input, size_t maxBytes, size_t maxDepth) {
  std::string_view html = cutUTF8(input, maxBytes);
  std::string out;
  out.reserve(html.size());
  std::vector<std::string> stack;
  std::map<std::string, size_t> dropped;  // left-out start tags awaiting their end tags
  size_t pos = 0;
  while (pos < html.size()) {
    size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos || lt + 1 >= html.size()) {
      out.append(html.substr(pos));
      break;
    }
    out.append(html.substr(pos, lt - pos));
    char next = html[lt + 1];
    if (html.substr(lt, 4) == "<!--") {
      size_t end = html.find("-->", lt + 4);
      size_t stop = end == std::string_view::npos ? html.size() : end + 3;
      out.append(html.substr(lt, stop - lt));
      pos = stop;
      continue;
    }
    if (next == '!' || next == '?') {
      size_t end = html.find('>', lt);
      size_t stop = end == std::string_view::npos ? html.size() : end + 1;
      out.append(html.substr(lt, stop - lt));
      pos = stop;
      continue;
    }
    bool isTag = isAlpha(next) || (next == '/' && lt + 2 < html.size() && isAlpha(html[lt + 2]));
    if (!isTag) {
      out.push_back('<');
      pos = lt + 1;
      continue;
    }
    Tag tag = readTag(html, lt);
    std::string_view text = html.substr(lt, tag.stop - lt);
    pos = tag.stop;

    if (tag.end) {
      if (oneOf(tag.name, kVoid)) {
        out.append(text);
        continue;
      }
      bool special = isSpecialElement(tag.name);
      size_t found = stack.size();
      for (size_t k = 0; k < std::min(kEndTagReach, stack.size()); ++k) {
        const std::string& open = stack[stack.size() - 1 - k];
        if (open == tag.name) {
          found = stack.size() - 1 - k;
          break;
        }
        if (oneOf(std::string_view(open), kScopeBoundary)) break;
        if (!special && isSpecialElement(open)) break;
      }
      if (found < stack.size()) {
        stack.resize(found);
        out.append(text);
      } else if (auto it = dropped.find(tag.name); it != dropped.end() && it->second > 0) {
        --it->second;  // the end tag of a start tag that was left out
      } else {
        out.append(text);
      }
      continue;
    }

    if (oneOf(tag.name, kVoid) || tag.name == "plaintext") {
      out.append(text);
      if (tag.name == "plaintext") {
        out.append(html.substr(pos));
        pos = html.size();
      }
      continue;
    }
    if (oneOf(tag.name, kSelfClosing) && !stack.empty()) {
      const std::string& top = stack.back();
      bool cell = tag.name == "td" || tag.name == "th";
      if (top == tag.name || (cell && (top == "td" || top == "th"))) stack.pop_back();
    }
    bool raw = oneOf(tag.name, kRawText);
    if (stack.size() >= maxDepth) {
      if (raw) {
        // Its raw content goes too; the sanitizer drops these elements anyway.
        size_t end = findCaseless(html, "</" + tag.name, pos);
        pos = end == std::string_view::npos ? html.size() : readTag(html, end).stop;
      } else {
        ++dropped[tag.name];
      }
      continue;
    }
    out.append(text);
    if (raw) {
      size_t end = findCaseless(html, "</" + tag.name, pos);
      size_t stop = end == std::string_view::npos ? html.size() : end;
      out.append(html.substr(pos, stop - pos));
      pos = stop;  // the end tag is read as a tag next
    }
    stack.push_back(std::move(tag.name));
  }
  return out;
}

namespace {

size_t treeDepth(const GumboNode* n) {
  if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT) return 0;
  const GumboVector& kids = n->type == GUMBO_NODE_ELEMENT ? n->v.element.children : n->v.document.children;
  size_t deepest = 0;
  for (unsigned i = 0; i < kids.length; ++i)
    deepest = std::max(deepest, treeDepth(static_cast<const GumboNode*>(kids.data[i])));
  return deepest + 1;
}

}  // namespace

size_t parsedDepth(std::string_view html) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  const size_t d = treeDepth(out->document);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return d;
}

}  // namespace wm::html
