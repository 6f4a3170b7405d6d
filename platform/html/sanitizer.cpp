#include "platform/html/sanitizer.hpp"

#include "platform/html/tree_rules.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <memory>

namespace wm::html {

namespace {

constexpr int kMaxRounds = 4;

// Gumbo allocates every token, string piece and node separately. A parse
// takes its memory from one arena instead and returns it all at once: no
// per-node free, no tree walk to destroy the output. Each thread keeps its
// arena's first blocks for the next parse, so a parse does not fault in
// fresh pages either.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (const auto& b : blocks_) ::operator delete(b.data);
  }

  void* allocate(size_t n) {
    n = (n + 15) & ~size_t{15};
    if (n > left_) {
      if (used_ == blocks_.size() || blocks_[used_].size < n) {
        size_t size = std::max(n, kBlock);
        blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(used_),
                       Block{static_cast<char*>(::operator new(size)), size});
      }
      cur_ = blocks_[used_].data;
      left_ = blocks_[used_].size;
      ++used_;
    }
    void* p = cur_;
    cur_ += n;
    left_ -= n;
    return p;
  }

  // Forgets every allocation; keeps up to kKeep bytes of blocks.
  void reset() {
    size_t kept = 0;
    size_t i = 0;
    for (; i < blocks_.size() && kept + blocks_[i].size <= kKeep; ++i) kept += blocks_[i].size;
    for (size_t j = i; j < blocks_.size(); ++j) ::operator delete(blocks_[j].data);
    blocks_.resize(i);
    used_ = 0;
    cur_ = nullptr;
    left_ = 0;
  }

  static void* gumboAllocate(void* self, size_t n) { return static_cast<Arena*>(self)->allocate(n); }
  static void gumboFree(void*, void*) {}

 private:
  struct Block {
    char* data;
    size_t size;
  };
  static constexpr size_t kBlock = size_t{1} << 20;
  static constexpr size_t kKeep = size_t{16} << 20;
  std::vector<Block> blocks_;
  size_t used_ = 0;  // blocks_[0, used_) are in use
  char* cur_ = nullptr;
  size_t left_ = 0;
};

// The calling thread's arena, emptied when the parse is done with it (a
// parse started while the thread's arena is taken gets one of its own).
class ArenaLease {
 public:
  ArenaLease() {
    thread_local Arena shared;
    thread_local bool taken = false;
    if (!taken) {
      arena_ = &shared;
      taken_ = &taken;
      taken = true;
    } else {
      own_ = std::make_unique<Arena>();
      arena_ = own_.get();
    }
  }
  ~ArenaLease() {
    if (taken_ == nullptr) return;
    arena_->reset();
    *taken_ = false;
  }
  ArenaLease(const ArenaLease&) = delete;
  ArenaLease& operator=(const ArenaLease&) = delete;
  Arena& operator*() { return *arena_; }

 private:
  Arena* arena_ = nullptr;
  bool* taken_ = nullptr;
  std::unique_ptr<Arena> own_;
};

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The element's lower-case name: gumbo's own name for tags it knows, else the
// original tag text lower-cased into `buf`.
std::string_view tagName(const GumboElement& e, std::string& buf) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  if (piece.data == nullptr || piece.length == 0) return {};
  gumbo_tag_from_original_text(&piece);
  buf.assign(piece.data, piece.length);
  for (char& c : buf) c = asciiLower(c);
  return buf;
}

template <size_t N>
bool oneOf(std::string_view name, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

bool isVoid(std::string_view tag) {
  static constexpr std::array<std::string_view, 15> kVoid = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link", "meta", "param",
      "source", "track", "wbr"};
  return oneOf(tag, kVoid);
}

// The parser drops one line feed right after these start tags, so a content
// that begins with one must be written with an extra one to survive.
bool dropsLeadingNewline(std::string_view tag) {
  return tag == "pre" || tag == "textarea" || tag == "listing";
}

// Code points the parser never hands back as they stand: it reads each of
// them as U+FFFD (controls other than white space, C1 controls,
// non-characters). Character references in the input can still produce them.
bool replacedOnRead(char32_t cp) {
  return (cp >= 0x1 && cp <= 0x8) || cp == 0xB || (cp >= 0xE && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F) ||
         (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

// Length of the valid UTF-8 sequence at s[i] (a lead byte >= 0x80) and its
// code point; 0 when the bytes are not valid UTF-8.
size_t utf8Sequence(std::string_view s, size_t i, char32_t* cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t v = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMinimum[len] || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
  *cp = v;
  return len;
}

// Appends s escaped. Returns false when s holds something the parser would
// not read back as it stands (NUL, carriage return, invalid UTF-8, code
// points it replaces), so writing it again could come out different.
bool appendEscaped(std::string& out, std::string_view s, bool attribute) {
  bool exact = true;
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* rep = nullptr;
    if (c >= 0x80) {
      char32_t cp = 0;
      size_t len = utf8Sequence(s, i, &cp);
      if (len == 0 || replacedOnRead(cp)) exact = false;
      if (len > 1) i += len - 1;
      continue;
    }
    switch (c) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = attribute ? "&#34;" : nullptr; break;
      case '\'': rep = attribute ? "&#39;" : nullptr; break;
      case '\0': rep = "\xEF\xBF\xBD"; exact = false; break;  // U+FFFD, as the parser would read it
      case '\r': exact = false; break;
      default:
        if (replacedOnRead(c)) exact = false;
        break;
    }
    if (rep == nullptr) continue;
    out.append(s.data() + run, i - run);
    out.append(rep);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  return exact;
}

struct Frame {
  explicit Frame(const GumboVector* c) : children(c) {}
  const GumboVector* children;
  unsigned next = 0;
  std::string_view closeTag;  // empty: unwrapped, nothing to close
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
std::string_view Policy::allowedName(std::string_view tag) const {
  auto it = allowed_.find(tag);
  return it == allowed_.end() ? std::string_view() : std::string_view(*it);
}
bool Policy::skips(std::string_view tag) const { return skipped_.find(tag) != skipped_.end(); }
bool Policy::needsAttributes(std::string_view tag) const { return needAttrs_.find(tag) != needAttrs_.end(); }

std::optional<std::string> Policy::filterAttribute(std::string_view tag, std::string_view name,
                                                   std::string_view value) const {
  auto it = attrs_.find(name);
  if (it == attrs_.end()) return std::nullopt;
  for (std::string_view scope : {tag, std::string_view()}) {
    auto fs = it->second.find(scope);
    if (fs == it->second.end()) continue;
    for (const auto& f : fs->second) {
      if (auto accepted = f(value)) return accepted;
    }
  }
  return std::nullopt;
}

std::vector<Attribute> Policy::filterAttributes(std::string_view tag, const std::vector<Attribute>& in) const {
  std::vector<Attribute> out;
  for (const auto& a : in) {
    if (auto accepted = filterAttribute(tag, a.name, a.value)) out.push_back({a.name, std::move(*accepted)});
  }
  return out;
}

void Policy::runHooks(std::string_view tag, std::vector<Attribute>& attrs) const {
  for (const auto& h : hooks_) h(tag, attrs);
}

namespace {

bool plainAttributeName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

// An attribute of the parsed input (gumbo's own decoded text), and whether
// the policy wrote it back with that very value.
struct InputAttribute {
  std::string_view name;
  std::string_view value;
  bool keptAsIs = false;
};

// Whether the next pass would write these attributes again unchanged: it
// reads back exactly the written values, filters them and runs the hooks.
// A written attribute that is an input attribute the filters kept as it was
// needs no second filtering: the same filters on the same value accept it
// again unchanged.
bool attributesStable(const Policy& policy, std::string_view tag, const std::vector<Attribute>& written,
                      const std::vector<InputAttribute>& input) {
  for (size_t i = 0; i < written.size(); ++i) {
    if (!plainAttributeName(written[i].name)) return false;
    for (size_t j = 0; j < i; ++j) {
      if (written[j].name == written[i].name) return false;  // the parser keeps the first only
    }
  }
  std::vector<Attribute> again;
  again.reserve(written.size());
  for (const auto& w : written) {
    bool known = false;
    for (const auto& in : input) {
      if (in.keptAsIs && in.name == w.name) {
        known = in.value == w.value;
        break;
      }
    }
    if (known) {
      again.push_back(w);
    } else if (auto accepted = policy.filterAttribute(tag, w.name, w.value)) {
      again.push_back({w.name, std::move(*accepted)});
    }
  }
  if (again.empty() && policy.needsAttributes(tag)) return false;
  policy.runHooks(tag, again);
  if (again.size() != written.size()) return false;
  for (size_t i = 0; i < again.size(); ++i) {
    if (again[i].name != written[i].name || again[i].value != written[i].value) return false;
  }
  return true;
}

// One pass; *stable tells whether parsing the output and running the pass
// again is known to give the same text.
std::string sanitizePass(std::string_view html, const Policy& policy, bool* stable) {
  ArenaLease arena;
  GumboOptions opt = kGumboDefaultOptions;
  opt.allocator = &Arena::gumboAllocate;
  opt.deallocator = &Arena::gumboFree;
  opt.userdata = &*arena;
  opt.fragment_context = GUMBO_TAG_BODY;
  opt.fragment_namespace = GUMBO_NAMESPACE_HTML;
  opt.max_errors = 0;
  // The output lives in the arena and goes with it.
  const GumboOutput* parsed = gumbo_parse_with_options(&opt, html.data(), html.size());
  std::string out;
  WriteCheck check;
  if (!parsed || parsed->root == nullptr || parsed->root->type != GUMBO_NODE_ELEMENT) {
    *stable = true;
    return out;
  }
  out.reserve(html.size() + html.size() / 4);

  std::string nameBuf;
  std::vector<InputAttribute> input;
  // What the policy says about each element gumbo knows by number, looked up
  // once per pass instead of once per element.
  struct TagInfo {
    bool looked = false;
    bool skip = false;
    std::string_view allowed;  // the policy's copy; empty: not allowed
    bool needsAttributes = false;
  };
  std::array<TagInfo, GUMBO_TAG_LAST> tagInfo{};
  auto infoFor = [&](const GumboElement& el, std::string_view name) {
    TagInfo info;
    if (el.tag != GUMBO_TAG_UNKNOWN && tagInfo[el.tag].looked) return tagInfo[el.tag];
    info.looked = true;
    info.skip = policy.skips(name);
    info.allowed = name.empty() ? std::string_view() : policy.allowedName(name);
    info.needsAttributes = !info.allowed.empty() && policy.needsAttributes(info.allowed);
    if (el.tag != GUMBO_TAG_UNKNOWN) tagInfo[el.tag] = info;
    return info;
  };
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
        check.end();
      }
      stack.pop_back();
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(top.children->data[top.next++]);
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: {
        std::string_view text = node->v.text.text;
        if (!appendEscaped(out, text, false)) check.changed();
        check.text(text);
        break;
      }
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& el = node->v.element;
        std::string_view name = tagName(el, nameBuf);
        const TagInfo info = infoFor(el, name);
        if (info.skip) break;
        // A view of the name that outlives nameBuf: the policy's own copy.
        std::string_view allowed = el.tag_namespace == GUMBO_NAMESPACE_HTML ? info.allowed : std::string_view();
        bool keep = !allowed.empty();
        std::vector<Attribute> attrs;
        if (keep) {
          input.clear();
          for (unsigned i = 0; i < el.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
            if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
            InputAttribute& in = input.emplace_back(InputAttribute{a->name, a->value});
            if (auto accepted = policy.filterAttribute(allowed, in.name, in.value)) {
              in.keptAsIs = *accepted == in.value;
              attrs.push_back({std::string(in.name), std::move(*accepted)});
            }
          }
          if (attrs.empty() && info.needsAttributes) keep = false;
        }
        if (!keep) {
          stack.emplace_back(&el.children);
          break;
        }
        policy.runHooks(allowed, attrs);
        if (check.stable() && !attributesStable(policy, allowed, attrs, input)) check.changed();
        const bool isVoidElement = isVoid(allowed);
        check.start(allowed, isVoidElement);
        out += '<';
        out += allowed;
        for (const auto& a : attrs) {
          out += ' ';
          out += a.name;
          out += "=\"";
          if (!appendEscaped(out, a.value, true)) check.changed();
          out += '"';
        }
        out += '>';
        if (isVoidElement) break;  // never has children
        Frame f(&el.children);
        f.closeTag = allowed;
        f.fixNewline = dropsLeadingNewline(allowed);
        f.contentStart = out.size();
        stack.push_back(f);
        break;
      }
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }
  *stable = check.stable();
  return out;
}

}  // namespace

std::string sanitizeOnce(std::string_view html, const Policy& policy, bool* readsBackSame) {
  bool stable = false;
  std::string out = sanitizePass(html, policy, &stable);
  if (readsBackSame) *readsBackSame = stable;
  return out;
}

std::string sanitize(std::string_view html, const Policy& policy) {
  bool stable = false;
  std::string cur = sanitizePass(html, policy, &stable);
  for (int round = 1; round < kMaxRounds && !stable; ++round) {
    std::string next = sanitizePass(cur, policy, &stable);
    if (next == cur) break;
    cur = std::move(next);
  }
  return cur;
}

}  // namespace wm::html
