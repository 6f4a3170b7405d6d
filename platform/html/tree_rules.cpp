#include "platform/html/tree_rules.hpp"

#include <algorithm>
#include <array>

namespace wm::html {
namespace {

template <size_t N>
std::string_view find(std::string_view name, const std::array<std::string_view, N>& set) {
  auto it = std::find(set.begin(), set.end(), name);
  return it == set.end() ? std::string_view() : *it;
}

constexpr std::array<std::string_view, 80> kSpecial = {
    "address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote",
    "body", "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div",
    "dl", "dt", "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset",
    "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img",
    "input", "keygen", "li", "link", "listing", "main", "marquee", "menu", "meta", "nav", "noembed",
    "noframes", "noscript", "object", "ol", "p", "param", "plaintext", "pre", "script", "section",
    "select", "source", "style", "summary", "table", "tbody", "td", "template", "textarea", "tfoot",
    "th", "thead", "title", "tr", "track", "ul"};

// Elements whose start tag the tree builder handles in a way modelled below.
// Anything else (forms, buttons, raw-text elements, nobr, foreign content,
// unknown names) is not followed.
constexpr std::array<std::string_view, 76> kKnown = {
    "a", "abbr", "acronym", "area", "article", "aside", "b", "bdi", "bdo", "blockquote", "br",
    "caption", "center", "cite", "code", "col", "colgroup", "dd", "del", "details", "dfn", "div",
    "dl", "dt", "em", "figcaption", "figure", "font", "h1", "h2", "h3", "h4", "h5", "h6", "hgroup",
    "hr", "i", "img", "ins", "li", "map", "mark", "meter", "ol", "p", "pre", "progress", "q", "rp",
    "rt", "ruby", "s", "samp", "section", "small", "span", "strike", "strong", "sub", "summary",
    "sup", "table", "tbody", "td", "tfoot", "th", "thead", "time", "tr", "tt", "u", "ul", "var",
    "wbr", "big", "kbd"};

// Start tags that close an open <p> (in button scope) first.
constexpr std::array<std::string_view, 27> kClosesP = {
    "article", "aside", "blockquote", "center", "details", "div", "dl", "figcaption", "figure",
    "hgroup", "ol", "p", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre",
    "li", "dd", "dt", "table", "hr"};

constexpr std::array<std::string_view, 6> kHeadings = {"h1", "h2", "h3", "h4", "h5", "h6"};

// Elements "generate implied end tags" pops.
constexpr std::array<std::string_view, 10> kImpliedEnd = {"dd", "dt", "li", "optgroup", "option",
                                                          "p", "rb", "rp", "rt", "rtc"};

// Table structure: the only parent each table part keeps, and the parents
// under which nothing but table parts and white space stay in place.
struct TablePart {
  std::string_view tag;
  std::array<std::string_view, 3> parents;
};
constexpr std::array<TablePart, 9> kTableParts = {{
    {"caption", {"table"}},
    {"colgroup", {"table"}},
    {"tbody", {"table"}},
    {"thead", {"table"}},
    {"tfoot", {"table"}},
    {"col", {"colgroup"}},
    {"tr", {"tbody", "thead", "tfoot"}},
    {"td", {"tr"}},
    {"th", {"tr"}},
}};
constexpr std::array<std::string_view, 6> kTableContexts = {"table", "tbody", "thead", "tfoot", "tr", "colgroup"};

bool htmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

bool isSpecialElement(std::string_view tag) { return !find(tag, kSpecial).empty(); }

bool WriteCheck::open(std::string_view tag) const {
  return std::find(open_.begin(), open_.end(), tag) != open_.end();
}

void WriteCheck::start(std::string_view tag, bool isVoid) {
  std::string_view known = find(tag, kKnown);
  if (known.empty()) {
    stable_ = false;
  } else if (stable_) {
    const std::string_view parent = current();
    bool tablePart = false;
    for (const auto& part : kTableParts) {
      if (part.tag != tag) continue;
      tablePart = true;
      if (find(parent, part.parents).empty()) stable_ = false;
    }
    if (!tablePart && !find(parent, kTableContexts).empty()) stable_ = false;
    if (!find(tag, kClosesP).empty() && open("p")) stable_ = false;
    if (!find(tag, kHeadings).empty() && !find(parent, kHeadings).empty()) stable_ = false;
    if (tag == "a" && open("a")) stable_ = false;
    if ((tag == "rp" || tag == "rt") && open("ruby") && !find(parent, kImpliedEnd).empty()) stable_ = false;
    if (tag == "li" || tag == "dd" || tag == "dt") {
      // An open list item of the same kind is closed, unless a special
      // element other than address, div and p stands in between.
      for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        bool same = tag == "li" ? *it == "li" : (*it == "dd" || *it == "dt");
        if (same) {
          stable_ = false;
          break;
        }
        if (isSpecialElement(*it) && *it != "address" && *it != "div" && *it != "p") break;
      }
    }
  }
  if (!isVoid) open_.push_back(known.empty() ? std::string_view("?") : known);
}

void WriteCheck::end() {
  if (!open_.empty()) open_.pop_back();
}

void WriteCheck::text(std::string_view text) {
  if (!stable_ || find(current(), kTableContexts).empty()) return;
  if (!std::all_of(text.begin(), text.end(), htmlSpace)) stable_ = false;
}

}  // namespace wm::html
