/*
 * Parses a request body into an Element tree using expat in namespace mode, and escapes text for
 * writing XML. A Builder reached through expat's user data is filled by the start, end and text
 * callbacks, and its stack of open elements tells each new element or text run where it belongs.
 * Hitting a limit, a DOCTYPE or an entity declaration stops the parser and records the first
 * reason given. parseXML feeds the body in pieces and turns either that reason or expat's own
 * error into an invalid_argument result.
 */
#include "platform/dav/xml.hpp"

#include "internal/base/utf8.hpp"

#include <expat.h>

#include <memory>

namespace wm::dav {
namespace {

// The stack points into root's tree; emplace_back reallocates only the innermost open element's
// children, whose earlier entries are closed and off the stack.
struct Builder {
  XML_Parser parser = nullptr;
  Element root;
  std::vector<Element*> stack;
  bool haveRoot = false;
  std::size_t elements = 0;
  std::string failure;

  // Only the first reason is kept if stop is reached more than once.
  void stop(std::string why) {
    if (failure.empty()) failure = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

// "uri local" (the separator given to XML_ParserCreateNS) or "local".
void splitName(const XML_Char* full, std::string& ns, std::string& local) {
  std::string_view s(full);
  // The last space splits, since a local name cannot contain one.
  auto sp = s.rfind(' ');
  if (sp == std::string_view::npos) {
    ns.clear();
    local = std::string(s);
  } else {
    ns = std::string(s.substr(0, sp));
    local = std::string(s.substr(sp + 1));
  }
}

void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
  auto* b = static_cast<Builder*>(ud);
  // Counts every start tag in the document, not one level.
  if (++b->elements > kMaxElements) return b->stop("too many elements");
  if (b->stack.size() >= kMaxDepth) return b->stop("nested too deeply");
  Element* e;
  if (b->stack.empty()) {
    if (b->haveRoot) return b->stop("more than one root element");
    b->haveRoot = true;
    e = &b->root;
  } else {
    b->stack.back()->children.emplace_back();
    e = &b->stack.back()->children.back();
  }
  splitName(name, e->ns, e->name);
  // atts is a null-terminated list of name and value pairs; each attribute's namespace is dropped,
  // so attr() looks up by local name alone.
  for (int i = 0; atts[i] && atts[i + 1]; i += 2) {
    std::string ns, local;
    splitName(atts[i], ns, local);
    e->attrs.emplace_back(std::move(local), atts[i + 1]);
  }
  b->stack.push_back(e);
}

void XMLCALL onEnd(void* ud, const XML_Char*) {
  auto* b = static_cast<Builder*>(ud);
  if (!b->stack.empty()) b->stack.pop_back();
}

void XMLCALL onText(void* ud, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(ud);
  // Text outside the root is ignored.
  if (!b->stack.empty()) b->stack.back()->text.append(s, static_cast<std::size_t>(len));
}

// Any DOCTYPE, even one without declarations, ends the parse.
void XMLCALL onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Builder*>(ud)->stop("a document type declaration is not accepted");
}

void XMLCALL onEntity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                      const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Builder*>(ud)->stop("entity declarations are not accepted");
}

}  // namespace

const Element* Element::child(std::string_view n, std::string_view local) const {
  for (const auto& c : children)
    if (c.is(n, local)) return &c;
  return nullptr;
}

std::string_view Element::attr(std::string_view local) const {
  for (const auto& [k, v] : attrs)
    if (k == local) return v;
  return {};
}

Result<Element> parseXML(std::string_view body) {
  // The ' ' separator makes expat report names as "uri local" for splitName; unique_ptr frees the
  // parser on every return.
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreateNS("UTF-8", ' '),
                                                                 XML_ParserFree);
  if (!parser) return makeError(errc::local, "xml: out of memory");
  Builder b;
  b.parser = parser.get();
  XML_SetUserData(parser.get(), &b);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  XML_SetEntityDeclHandler(parser.get(), onEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // Fed in pieces: XML_Parse takes an int length.
  constexpr std::size_t kPiece = 1 << 20;
  std::size_t off = 0;
  do {
    // Each piece is at most 1 MiB, so the int cast cannot overflow; an empty body runs once with n
    // 0 and last true, and expat reports the missing root.
    std::size_t n = std::min(kPiece, body.size() - off);
    bool last = off + n == body.size();
    if (XML_Parse(parser.get(), body.data() + off, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      // A recorded reason is preferred over expat's generic error.
      if (!b.failure.empty()) return makeError(errc::invalid_argument, "xml: " + b.failure);
      return makeError(errc::invalid_argument,
                       std::string("xml: ") + XML_ErrorString(XML_GetErrorCode(parser.get())));
    }
    off += n;
  } while (off < body.size());
  if (!b.failure.empty()) return makeError(errc::invalid_argument, "xml: " + b.failure);
  if (!b.haveRoot) return makeError(errc::invalid_argument, "xml: no root element");
  return std::move(b.root);
}

std::string xmlEscape(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // XML text is UTF-8: a byte that starts no well-formed sequence, and
      // the non-characters U+FFFE and U+FFFF, become U+FFFD.
      const std::size_t n = utf8SequenceLength(text, i);
      // U+FFFE and U+FFFF are encoded as EF BF BE and EF BF BF, so a last byte of BE or above
      // after EF BF means a non-character.
      const bool nonChar = n == 3 && c == 0xEF && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                           static_cast<unsigned char>(text[i + 2]) >= 0xBE;
      if (n == 0 || nonChar) {
        out.append(kReplacement);
        // An invalid lead byte consumes one byte, so the next byte gets its own check.
        i += n == 0 ? 1 : n;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&apos;"); break;
      case '\r': out.append("&#13;"); break;  // kept through end-of-line handling
      case '\t': case '\n': out.push_back(static_cast<char>(c)); break;
      default:
        // Other control characters cannot appear in XML 1.0 at all.
        if (c >= 0x20) out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

}  // namespace wm::dav
