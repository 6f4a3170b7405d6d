#include "internal/webmail/read/safe_html.hpp"

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/html/sanitizer.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <re2/re2.h>

#include <array>
#include <memory>

namespace wm::webmail {

namespace {

constexpr std::string_view kProxyPrefix = "/api/image-proxy?u=";

std::unique_ptr<const RE2> compile(const char* pattern) {
  auto re = std::make_unique<const RE2>(pattern);
  if (!re->ok()) log::fatalf("bad built-in pattern %s: %s", pattern, re->error().c_str());
  return re;
}

// The attribute patterns of the policy, compiled once.
struct Patterns {
  std::unique_ptr<const RE2> direction = compile(R"((?i)^(rtl|ltr)$)");
  std::unique_ptr<const RE2> language = compile(R"([a-zA-Z]{2,20})");
  std::unique_ptr<const RE2> identifier = compile(R"(^[a-zA-Z0-9\:\-_\.]+$)");
  std::unique_ptr<const RE2> text = compile(R"(^[\p{L}\p{N}\s\-_',\[\]!\./\\\(\)]*$)");
  std::unique_ptr<const RE2> tokens = compile(R"(^([\s\p{L}\p{N}_-]+)$)");
  std::unique_ptr<const RE2> name = compile(R"(^([\p{L}\p{N}_-]+)$)");
  std::unique_ptr<const RE2> open = compile(R"((?i)^(|open)$)");
  std::unique_ptr<const RE2> coordinates = compile(R"(^([0-9]+,)+[0-9]+$)");
  std::unique_ptr<const RE2> shape = compile(R"((?i)^(default|circle|rect|poly)$)");
  std::unique_ptr<const RE2> mapReference = compile(R"((?i)^#[\p{L}\p{N}_-]+$)");
  std::unique_ptr<const RE2> imageAlignment =
      compile(R"((?i)^(left|right|top|texttop|middle|absmiddle|baseline|bottom|absbottom)$)");
  std::unique_ptr<const RE2> numberOrPercent = compile(R"(^[0-9]+[%]?$)");
  std::unique_ptr<const RE2> integer = compile(R"(^[0-9]+$)");
  std::unique_ptr<const RE2> number = compile(R"(^[-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?$)");
  std::unique_ptr<const RE2> date = compile(
      R"(^[0-9]{4}(-[0-9]{2}(-[0-9]{2}([ T][0-9]{2}(:[0-9]{2}){1,2}(.[0-9]{1,6})?Z?([\+-][0-9]{2}:[0-9]{2})?)?)?)?$)");
  std::unique_ptr<const RE2> listType = compile(R"((?i)^(circle|disc|square|a|A|i|I|1)$)");
  std::unique_ptr<const RE2> cellAlignment = compile(R"((?i)^(center|justify|left|right|char)$)");
  std::unique_ptr<const RE2> verticalAlignment = compile(R"((?i)^(baseline|bottom|middle|top)$)");
  std::unique_ptr<const RE2> scope = compile(R"((?i)(?:row|col)(?:group)?)");
  std::unique_ptr<const RE2> nowrap = compile(R"((?i)|nowrap)");
  std::unique_ptr<const RE2> remoteImage = compile(R"((?i)<img[^>]+src=["']https?://)");
  // A style attribute naming a remote image (a background): shown through
  // the proxy when images are allowed, so it counts as a remote image too.
  std::unique_ptr<const RE2> remoteStyleImage =
      compile(R"((?i)<[a-z][^>]*\sstyle\s*=[^>]*url\(\s*(?:&quot;|&#0*34;|&#x0*22;|&apos;|&#0*39;|&#x0*27;|["'])?\s*https?:)");
  std::unique_ptr<const RE2> imageDataURI = compile(R"(^image/(gif|jpeg|png|svg\+xml|webp);base64,)");
  std::unique_ptr<const RE2> proxyLink = compile(R"(^/api/image-proxy\?u=([A-Za-z0-9_-]+)$)");
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool partialMatch(std::string_view v, const RE2& re) {
  return RE2::PartialMatch(re2::StringPiece(v.data(), v.size()), re);
}

html::AttributeFilter matching(const RE2& re) {
  return [&re](std::string_view v) -> std::optional<std::string> {
    if (partialMatch(v, re)) return std::string(v);
    return std::nullopt;
  };
}

std::optional<std::string> anyValue(std::string_view v) { return std::string(v); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }


bool hasUpperOrEscape(std::string_view s) {
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || c == '%') return true;
  }
  return false;
}

bool isRemote(std::string_view normalisedURL) {
  return normalisedURL.starts_with("http://") || normalisedURL.starts_with("https://");
}

// normalisedURL is a value checkURL accepted: an http(s) one has a host.
bool hasHost(std::string_view normalisedURL) {
  if (isRemote(normalisedURL)) return true;
  auto u = boost::urls::parse_uri_reference(normalisedURL);
  return u && u->has_authority() && !u->encoded_host().empty();
}

// src of an img as written by an earlier pass: a proxy link to a URL that
// passes the URL rule in its normalised form. Yields the URL.
std::optional<std::string> proxiedURL(std::string_view src) {
  std::string encoded;
  if (!RE2::FullMatch(re2::StringPiece(src.data(), src.size()), *patterns().proxyLink, &encoded)) {
    return std::nullopt;
  }
  auto decoded = crypto::base64UrlDecode(encoded);
  if (!decoded) return std::nullopt;
  auto url = checkURL(*decoded);
  if (!url || *url != *decoded || !isRemote(*url)) return std::nullopt;
  return url;
}

std::optional<std::string> checkImageSource(std::string_view v) {
  if (proxiedURL(v)) return std::string(v);
  return checkURL(v);
}

std::optional<std::string> checkBlockedSource(std::string_view v) {
  auto url = checkURL(v);
  if (!url || !isRemote(*url)) return std::nullopt;
  return url;
}

bool hasToken(std::string_view list, std::string_view token) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && isSpace(list[i])) ++i;
    size_t j = i;
    while (j < list.size() && !isSpace(list[j])) ++j;
    if (list.substr(i, j - i) == token) return true;
    i = j;
  }
  return false;
}

html::Attribute* findAttr(std::vector<html::Attribute>& attrs, std::string_view name) {
  for (auto& a : attrs) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

void addRelToken(std::vector<html::Attribute>& attrs, std::string_view token) {
  if (auto* rel = findAttr(attrs, "rel")) {
    if (!hasToken(rel->value, token)) {
      if (!trim(rel->value).empty()) rel->value += ' ';
      rel->value += token;
    }
    return;
  }
  attrs.push_back({"rel", std::string(token)});
}

// Links: rel nofollow; a links with a host also noopener, noreferrer (the
// sender's site never learns the webmail's address) and a new tab.
void linkHook(std::string_view tag, std::vector<html::Attribute>& attrs) {
  if (tag != "a" && tag != "area") return;
  const auto* href = findAttr(attrs, "href");
  if (href == nullptr) return;
  bool external = tag == "a" && hasHost(href->value);
  addRelToken(attrs, "nofollow");
  if (!external) return;
  addRelToken(attrs, "noopener");
  addRelToken(attrs, "noreferrer");
  if (auto* target = findAttr(attrs, "target")) {
    target->value = "_blank";
  } else {
    attrs.push_back({"target", "_blank"});
  }
}

// Remote image sources: through the proxy, or parked in data-blocked-src.
void imageHook(bool allowImages, std::string_view tag, std::vector<html::Attribute>& attrs) {
  if (tag != "img") return;
  auto* src = findAttr(attrs, "src");
  if (src == nullptr) return;
  std::string url;
  if (auto proxied = proxiedURL(src->value)) {
    if (allowImages) return;
    url = std::move(*proxied);
  } else if (isRemote(src->value)) {
    url = src->value;
  } else {
    return;  // an inline data image
  }
  if (allowImages) {
    src->value = imageProxyLink(url);
    return;
  }
  std::erase_if(attrs, [](const html::Attribute& a) { return a.name == "data-blocked-src"; });
  src = findAttr(attrs, "src");
  src->name = "data-blocked-src";
  src->value = std::move(url);
}

html::Policy buildPolicy(bool allowImages) {
  const Patterns& p = patterns();
  html::Policy policy;
  policy.allowElements({"article", "aside",  "figure", "section", "summary", "hgroup", "h1",     "h2",
                        "h3",      "h4",     "h5",     "h6",      "br",      "div",    "hr",     "p",
                        "span",    "wbr",    "abbr",   "acronym", "cite",    "code",   "dfn",    "em",
                        "figcaption", "mark", "s",     "samp",    "strong",  "sub",    "sup",    "var",
                        "b",       "i",      "pre",    "small",   "strike",  "tt",     "u",      "rp",
                        "rt",      "ruby",   "dl",     "dt",      "dd",      "caption", "center", "details",
                        "blockquote", "q",   "a",      "map",     "area",    "img",    "time",   "bdi",
                        "bdo",     "del",    "ins",    "ol",      "ul",      "li",     "table",  "col",
                        "colgroup", "thead", "tr",     "tbody",   "tfoot",   "td",     "th",     "font",
                        "meter",   "progress"});
  // Removed with everything inside. template content is inert (never shown),
  // and unwrapping it inside a table would put text where a re-parse moves it.
  policy.skipWithContent({"frame", "frameset", "iframe", "noembed", "noframes", "noscript", "nostyle",
                          "object", "script", "style", "title", "template"});
  policy.requireAttributes({"a", "area", "bdo", "font", "img", "map", "meter", "progress"});

  // Global attributes.
  policy.allowAttribute("dir", matching(*p.direction));
  policy.allowAttribute("lang", matching(*p.language));
  policy.allowAttribute("id", matching(*p.identifier));
  policy.allowAttribute("title", matching(*p.text));
  if (allowImages) {
    policy.allowAttribute("style", proxyRemoteCSS);
  } else {
    policy.allowAttribute("style", blockRemoteCSS);
  }
  for (auto a : {"class", "align", "bgcolor", "width", "height", "cellpadding", "cellspacing", "border"}) {
    policy.allowAttribute(a, anyValue);
  }

  policy.allowAttribute("open", matching(*p.open), {"details"});
  policy.allowAttribute("cite", checkURL, {"blockquote", "q"});
  policy.allowAttribute("href", checkURL, {"a", "area"});
  policy.allowAttribute("name", matching(*p.name), {"map"});
  policy.allowAttribute("alt", matching(*p.text), {"area", "img"});
  policy.allowAttribute("coords", matching(*p.coordinates), {"area"});
  policy.allowAttribute("rel", matching(*p.tokens), {"area"});
  policy.allowAttribute("shape", matching(*p.shape), {"area"});
  policy.allowAttribute("src", checkImageSource, {"img"});
  policy.allowAttribute("data-blocked-src", checkBlockedSource, {"img"});
  policy.allowAttribute("align", matching(*p.imageAlignment), {"img"});
  policy.allowAttribute("usemap", matching(*p.mapReference), {"img"});
  policy.allowAttribute("datetime", matching(*p.date), {"time", "del", "ins"});
  policy.allowAttribute("cite", matching(*p.text), {"del", "ins"});
  policy.allowAttribute("type", matching(*p.listType), {"ol", "ul", "li"});
  policy.allowAttribute("value", matching(*p.integer), {"li"});
  policy.allowAttribute("summary", matching(*p.text), {"table"});
  for (auto a : {"height", "width"}) {
    policy.allowAttribute(a, matching(*p.numberOrPercent), {"img", "table", "col", "colgroup", "td", "th"});
  }
  policy.allowAttribute("align", matching(*p.cellAlignment),
                        {"col", "colgroup", "thead", "tr", "tbody", "tfoot", "td", "th"});
  policy.allowAttribute("valign", matching(*p.verticalAlignment),
                        {"col", "colgroup", "thead", "tr", "tbody", "tfoot", "td", "th"});
  policy.allowAttribute("span", matching(*p.integer), {"col", "colgroup"});
  policy.allowAttribute("abbr", matching(*p.text), {"td", "th"});
  policy.allowAttribute("colspan", matching(*p.integer), {"td", "th"});
  policy.allowAttribute("rowspan", matching(*p.integer), {"td", "th"});
  policy.allowAttribute("headers", matching(*p.tokens), {"td", "th"});
  policy.allowAttribute("scope", matching(*p.scope), {"td", "th"});
  policy.allowAttribute("nowrap", matching(*p.nowrap), {"td", "th"});
  for (auto a : {"color", "face", "size"}) policy.allowAttribute(a, anyValue, {"font"});
  for (auto a : {"value", "min", "max", "low", "high", "optimum"}) {
    policy.allowAttribute(a, matching(*p.number), {"meter"});
  }
  for (auto a : {"value", "max"}) policy.allowAttribute(a, matching(*p.number), {"progress"});

  policy.onElement(linkHook);
  policy.onElement([allowImages](std::string_view tag, std::vector<html::Attribute>& attrs) {
    imageHook(allowImages, tag, attrs);
  });
  return policy;
}

const html::Policy& policyFor(bool allowImages) {
  static const html::Policy withImages = buildPolicy(true);
  static const html::Policy withoutImages = buildPolicy(false);
  return allowImages ? withImages : withoutImages;
}

// ---- CSS ----------------------------------------------------------------------

bool isCSSNewline(char c) { return c == '\n' || c == '\r' || c == '\f'; }

// A backslash at s[i] that starts an escape (something other than a line
// break follows it).
bool startsEscape(std::string_view s, size_t i) {
  return s[i] == '\\' && i + 1 < s.size() && !isCSSNewline(s[i + 1]);
}

struct Escape {
  unsigned long cp;  // a byte >= 0x80 stands for itself (part of a UTF-8 sequence)
  size_t next;       // index after the escape
};

// The escape that starts at s[i] (startsEscape holds): up to six hex digits
// and one white space after them, or the next byte as it is. NUL, surrogates
// and values past U+10FFFF read as U+FFFD.
Escape cssEscape(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (hexDigitValue(s[j]) < 0) return {static_cast<unsigned char>(s[j]), j + 1};
  unsigned long cp = 0;
  for (int n = 0; n < 6 && j < s.size() && hexDigitValue(s[j]) >= 0; ++n, ++j) {
    cp = cp * 16 + static_cast<unsigned long>(hexDigitValue(s[j]));
  }
  if (j + 1 < s.size() && s[j] == '\r' && s[j + 1] == '\n') {
    j += 2;
  } else if (j < s.size() && isSpace(s[j])) {
    ++j;
  }
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  return {cp, j};
}

// The text as CSS reads its names: escapes resolved, ASCII lower-cased,
// anything else outside ASCII as '?'. Strings and comments are not told
// apart from code, so a match may be a false alarm but never a miss.
std::string cssFolded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      if (isCSSNewline(s[i + 1])) {
        ++i;
        continue;
      }
      Escape e = cssEscape(s, i);
      i = e.next - 1;
      c = e.cp < 0x80 ? static_cast<char>(e.cp) : '?';
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    out += c;
  }
  return out;
}

// CSS functions that load a resource, or that could carry one in from elsewhere.
bool loadsResource(std::string_view css) {
  static constexpr std::array<std::string_view, 9> kFunctions = {
      "url(", "image(", "image-set(", "src(", "var(", "attr(", "cross-fade(", "element(", "expression("};
  std::string folded = cssFolded(css);
  for (auto f : kFunctions) {
    if (folded.find(f) != std::string::npos) return true;
  }
  return false;
}

// Splits a declaration list at the semicolons that end declarations: not
// inside strings, comments, brackets or after a backslash.
std::vector<std::string_view> splitDeclarations(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  int depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '"' || c == '\'') {
      ++i;
      while (i < s.size() && s[i] != c && s[i] != '\n') {
        i += s[i] == '\\' ? 2 : 1;
      }
      ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
        --depth;
      } else if (c == ';' && depth == 0) {
        out.push_back(s.substr(start, i - start));
        start = i + 1;
      }
      ++i;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// ---- url() through the image proxy ------------------------------------------

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool isNonPrintable(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1F) || u == 0x7F;
}

// Index after the string that opens at s[i], as CSS ends it: at the same
// quote, at a line break (a bad string) or at the end.
size_t skipString(std::string_view s, size_t i) {
  char quote = s[i++];
  while (i < s.size() && s[i] != quote && !isCSSNewline(s[i])) {
    if (s[i] != '\\') {
      ++i;
    } else {  // an escape, or a line continued (CR LF counts as one break)
      i += s.substr(i + 1, 2) == "\r\n" ? 3 : 2;
    }
  }
  return i < s.size() && s[i] == quote ? i + 1 : std::min(i, s.size());
}

// Appends what an escape stands for to a URL being read. Anything outside
// ASCII is written as a byte no URL accepts: such a URL is refused anyway.
void appendEscaped(std::string& out, unsigned long cp) {
  out += cp < 0x80 ? static_cast<char>(cp) : '\x80';
}

struct URLArgument {
  std::string value;  // escapes resolved
  size_t end;         // index after the closing ')'
};

// The argument of a url( whose '(' ends at i. Only what is read the same way
// by every browser is taken: a string or a plain URL, then ')'. A bad or
// unterminated argument gives nullopt.
std::optional<URLArgument> readURLArgument(std::string_view s, size_t i) {
  URLArgument arg;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
    char quote = s[i++];
    while (true) {
      if (i >= s.size() || isCSSNewline(s[i])) return std::nullopt;
      char c = s[i];
      if (c == quote) break;
      if (c != '\\') {
        arg.value += c;
        ++i;
      } else if (i + 1 >= s.size()) {
        return std::nullopt;
      } else if (isCSSNewline(s[i + 1])) {  // a continued line
        i += s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n' ? 3 : 2;
      } else {
        Escape e = cssEscape(s, i);
        appendEscaped(arg.value, e.cp);
        i = e.next;
      }
    }
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != ')') return std::nullopt;
    arg.end = i + 1;
    return arg;
  }
  while (i < s.size()) {
    char c = s[i];
    if (c == ')') {
      arg.end = i + 1;
      return arg;
    }
    if (isSpace(c)) {
      while (i < s.size() && isSpace(s[i])) ++i;
      if (i >= s.size() || s[i] != ')') return std::nullopt;
      arg.end = i + 1;
      return arg;
    }
    if (c == '"' || c == '\'' || c == '(' || isNonPrintable(c)) return std::nullopt;
    if (c == '\\') {
      if (!startsEscape(s, i)) return std::nullopt;
      Escape e = cssEscape(s, i);
      appendEscaped(arg.value, e.cp);
      i = e.next;
    } else {
      arg.value += c;
      ++i;
    }
  }
  return std::nullopt;
}

// Text that can stand between the parentheses of url( ) with or without
// quotes and still read as itself.
bool plainInCSS(std::string_view v) {
  for (char c : v) {
    if (isSpace(c) || isNonPrintable(c) || c == '"' || c == '\'' || c == '(' || c == ')' || c == '\\') {
      return false;
    }
  }
  return true;
}

// What a url() with this argument is written as while images are shown: a
// remote URL (or a proxy link of an earlier pass) as a proxy link, an inline
// image as its normalised data URI (the source text kept when it is already
// that). nullopt for anything else.
std::optional<std::string> shownCSSURL(const std::string& value, std::string_view source) {
  std::optional<std::string> target;
  if (auto proxied = proxiedURL(value)) {
    target = imageProxyLink(*proxied);
  } else if (auto url = checkURL(value)) {
    if (isRemote(*url)) {
      target = imageProxyLink(*url);
    } else if (url->starts_with("data:")) {
      target = std::move(*url);
    }
  }
  if (!target || !plainInCSS(*target)) return std::nullopt;
  if (!target->starts_with(kProxyPrefix) && source == "url(" + *target + ")") return std::string(source);
  return "url(\"" + *target + "\")";
}

// One declaration with its url() forms rewritten by shownCSSURL; nullopt when
// one of them cannot be, or when what is left could still load something.
std::optional<std::string> proxyDeclaration(std::string_view s) {
  std::string out;
  std::string rest;  // the text outside the rewritten url() forms
  size_t copied = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else if (c == '"' || c == '\'') {
      i = skipString(s, i);
    } else if (isNameByte(c) || startsEscape(s, i)) {
      // A whole name, so that only the function named url (in any case or
      // spelling) is taken; myurl( and the like stay in `rest` and are refused.
      size_t start = i;
      while (i < s.size() && (isNameByte(s[i]) || startsEscape(s, i))) {
        i = s[i] == '\\' ? cssEscape(s, i).next : i + 1;
      }
      if (i >= s.size() || s[i] != '(' || cssFolded(s.substr(start, i - start)) != "url") continue;
      auto arg = readURLArgument(s, i + 1);
      if (!arg) return std::nullopt;
      auto written = shownCSSURL(arg->value, s.substr(start, arg->end - start));
      if (!written) return std::nullopt;
      out.append(s.substr(copied, start - copied));
      rest.append(s.substr(copied, start - copied));
      out += *written;
      rest += ' ';
      i = copied = arg->end;
    } else {
      i += c == '\\' ? 2 : 1;
    }
  }
  out.append(s.substr(std::min(copied, s.size())));
  rest.append(s.substr(std::min(copied, s.size())));
  if (loadsResource(rest)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> blockRemoteCSS(std::string_view style) {
  if (!loadsResource(style)) return std::string(style);
  std::string kept;
  for (auto decl : splitDeclarations(style)) {
    if (loadsResource(decl)) continue;
    if (!kept.empty()) kept += ';';
    kept += decl;
  }
  // The declarations left must be harmless as a whole too; if the split did
  // not isolate the offending part, nothing of the style is kept.
  if (trim(kept).empty() || loadsResource(kept)) return std::nullopt;
  return kept;
}

std::optional<std::string> proxyRemoteCSS(std::string_view style) {
  if (!loadsResource(style)) return std::string(style);
  std::string kept;
  for (auto decl : splitDeclarations(style)) {
    // Empty ones go: the join below would shorten runs of ';' on every pass.
    if (trim(decl).empty()) continue;
    auto written = loadsResource(decl) ? proxyDeclaration(decl) : std::string(decl);
    if (!written) continue;
    if (!kept.empty()) kept += ';';
    kept += *written;
  }
  // Checked again as a whole, as blockRemoteCSS does; a fixed point as well.
  if (trim(kept).empty()) return std::nullopt;
  auto whole = proxyDeclaration(kept);
  if (!whole || *whole != kept) return std::nullopt;
  return kept;
}

std::optional<std::string> checkURL(std::string_view value) {
  std::string_view v = trim(value);
  std::string joined;
  bool data = istartsWith(v, "data:");
  if (data) {
    joined.reserve(v.size());
    for (char c : v) {
      if (c != '\n' && c != '\r') joined += c;
    }
    v = joined;
  }
  if (v.find_first_of(" \t\n") != std::string_view::npos) return std::nullopt;
  auto parsed = boost::urls::parse_uri(v);
  if (!parsed) return std::nullopt;
  const std::string scheme = lowerASCII(parsed->scheme());
  if (scheme == "http" || scheme == "https") {
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  } else if (scheme == "data") {
    if (parsed->has_query() || parsed->has_fragment()) return std::nullopt;
    std::string_view rest = v.substr(v.find(':') + 1);
    re2::StringPiece in(rest.data(), rest.size());
    if (!RE2::Consume(&in, *patterns().imageDataURI)) return std::nullopt;
    if (!crypto::base64Decode(std::string_view(in.data(), in.size()))) return std::nullopt;
  } else if (scheme != "mailto") {
    return std::nullopt;
  }
  // Normalising lower-cases the scheme and the host and rewrites
  // percent-escapes in the user, password and host; a URL with none of
  // those to change (most of them) is written back as it stands.
  if (!hasUpperOrEscape(parsed->scheme()) && !hasUpperOrEscape(parsed->encoded_authority())) return std::string(v);
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  u.normalize_authority();
  return std::string(u.buffer());
}

std::string imageProxyLink(std::string_view url) {
  return std::string(kProxyPrefix) + crypto::base64UrlEncode(url);
}

bool hasRemoteImages(std::string_view html) {
  const re2::StringPiece in(html.data(), html.size());
  return RE2::PartialMatch(in, *patterns().remoteImage) || RE2::PartialMatch(in, *patterns().remoteStyleImage);
}

SafeHTML sanitizeHTML(std::string_view input, bool allowImages) {
  SafeHTML out;
  out.hadRemoteImages = hasRemoteImages(input);
  out.html = html::sanitize(input, policyFor(allowImages));
  return out;
}

}  // namespace wm::webmail
