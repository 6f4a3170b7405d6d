#include "platform/html/sanitizer.hpp"

#include <gumbo.h>

#include <memory>

namespace wm::html {

namespace {

constexpr int kMaxRounds = 4;

struct OutputDeleter {
  void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};
using OutputPtr = std::unique_ptr<GumboOutput, OutputDeleter>;

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string tagName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  if (piece.data == nullptr || piece.length == 0) return {};
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data, piece.length);
  for (char& c : name) c = asciiLower(c);
  return name;
}

bool isVoid(std::string_view tag) {
  static const std::set<std::string_view> kVoid = {"area",  "base", "br",   "col",    "embed",
                                                   "hr",    "img",  "input", "keygen", "link",
                                                   "meta",  "param", "source", "track", "wbr"};
  return kVoid.count(tag) != 0;
}

// The parser drops one line feed right after these start tags, so a content
// that begins with one must be written with an extra one to survive.
bool dropsLeadingNewline(std::string_view tag) {
  return tag == "pre" || tag == "textarea" || tag == "listing";
}

void appendEscaped(std::string& out, std::string_view s, bool attribute) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) { out += "&#34;"; } else { out += c; }
        break;
      case '\'':
        if (attribute) { out += "&#39;"; } else { out += c; }
        break;
      case '\0': out += "\xEF\xBF\xBD"; break;  // U+FFFD, as the parser would read it
      default: out += c;
    }
  }
}

struct Frame {
  explicit Frame(const GumboVector* c) : children(c) {}
  const GumboVector* children;
  unsigned next = 0;
  std::string closeTag;  // empty: unwrapped, nothing to close
  bool fixNewline = false;
  size_t contentStart = 0;
};

}  // namespace

void appendEscapedText(std::string& out, std::string_view text) { appendEscaped(out, text, false); }
void appendEscapedAttribute(std::string& out, std::string_view value) { appendEscaped(out, value, true); }

Policy& Policy::allowElements(std::initializer_list<std::string_view> tags) {
  for (auto t : tags) allowed_.emplace(t);
  return *this;
}

Policy& Policy::allowAttribute(std::string_view attr, AttributeFilter filter,
                               std::initializer_list<std::string_view> tags) {
  auto& byTag = attrs_[std::string(attr)];
  if (tags.size() == 0) {
    byTag[""].push_back(filter);
  } else {
    for (auto t : tags) byTag[std::string(t)].push_back(filter);
  }
  return *this;
}

Policy& Policy::skipWithContent(std::initializer_list<std::string_view> tags) {
  for (auto t : tags) skipped_.emplace(t);
  return *this;
}

Policy& Policy::requireAttributes(std::initializer_list<std::string_view> tags) {
  for (auto t : tags) needAttrs_.emplace(t);
  return *this;
}

Policy& Policy::onElement(ElementHook hook) {
  hooks_.push_back(std::move(hook));
  return *this;
}

bool Policy::allows(std::string_view tag) const { return allowed_.find(tag) != allowed_.end(); }
bool Policy::skips(std::string_view tag) const { return skipped_.find(tag) != skipped_.end(); }
bool Policy::needsAttributes(std::string_view tag) const { return needAttrs_.find(tag) != needAttrs_.end(); }

std::vector<Attribute> Policy::filterAttributes(std::string_view tag, const std::vector<Attribute>& in) const {
  std::vector<Attribute> out;
  for (const auto& a : in) {
    auto it = attrs_.find(a.name);
    if (it == attrs_.end()) continue;
    std::optional<std::string> accepted;
    for (std::string_view scope : {tag, std::string_view()}) {
      auto fs = it->second.find(scope);
      if (fs == it->second.end()) continue;
      for (const auto& f : fs->second) {
        accepted = f(a.value);
        if (accepted) break;
      }
      if (accepted) break;
    }
    if (accepted) out.push_back({a.name, std::move(*accepted)});
  }
  return out;
}

void Policy::runHooks(std::string_view tag, std::vector<Attribute>& attrs) const {
  for (const auto& h : hooks_) h(tag, attrs);
}

std::string sanitizeOnce(std::string_view html, const Policy& policy) {
  GumboOptions opt = kGumboDefaultOptions;
  opt.fragment_context = GUMBO_TAG_BODY;
  opt.fragment_namespace = GUMBO_NAMESPACE_HTML;
  opt.max_errors = 0;
  OutputPtr parsed(gumbo_parse_with_options(&opt, html.data(), html.size()));
  std::string out;
  if (!parsed || parsed->root == nullptr || parsed->root->type != GUMBO_NODE_ELEMENT) return out;
  out.reserve(html.size());

  // Iterative walk: mail can nest elements deeper than the stack would like.
  std::vector<Frame> stack;
  stack.emplace_back(&parsed->root->v.element.children);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.children->length) {
      if (!top.closeTag.empty()) {
        if (top.fixNewline && out.size() > top.contentStart && out[top.contentStart] == '\n') {
          out.insert(top.contentStart, 1, '\n');
        }
        out += "</";
        out += top.closeTag;
        out += '>';
      }
      stack.pop_back();
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(top.children->data[top.next++]);
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        appendEscapedText(out, node->v.text.text);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& el = node->v.element;
        std::string name = tagName(el);
        if (policy.skips(name)) break;
        bool keep = el.tag_namespace == GUMBO_NAMESPACE_HTML && !name.empty() && policy.allows(name);
        std::vector<Attribute> attrs;
        if (keep) {
          std::vector<Attribute> raw;
          raw.reserve(el.attributes.length);
          for (unsigned i = 0; i < el.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
            if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
            raw.push_back({a->name, a->value});
          }
          attrs = policy.filterAttributes(name, raw);
          if (attrs.empty() && policy.needsAttributes(name)) keep = false;
        }
        if (!keep) {
          stack.emplace_back(&el.children);
          break;
        }
        policy.runHooks(name, attrs);
        out += '<';
        out += name;
        for (const auto& a : attrs) {
          out += ' ';
          out += a.name;
          out += "=\"";
          appendEscapedAttribute(out, a.value);
          out += '"';
        }
        out += '>';
        if (isVoid(name)) break;  // never has children
        Frame f(&el.children);
        f.closeTag = name;
        f.fixNewline = dropsLeadingNewline(name);
        f.contentStart = out.size();
        stack.push_back(std::move(f));
        break;
      }
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }
  return out;
}

std::string sanitize(std::string_view html, const Policy& policy) {
  std::string cur = sanitizeOnce(html, policy);
  for (int round = 1; round < kMaxRounds; ++round) {
    std::string next = sanitizeOnce(cur, policy);
    if (next == cur) break;
    cur = std::move(next);
  }
  return cur;
}

}  // namespace wm::html
