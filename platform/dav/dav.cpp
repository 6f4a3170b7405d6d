/*
 * Parses WebDAV and CardDAV request bodies, PROPFIND and REPORT, from an XML tree into Propfind
 * and Report values, and evaluates addressbook-query filters against vCard cards. Matching goes
 * matches, then propMatches, then textMatches or paramMatches, each level combining its children
 * by anyof or allof. Multistatus builds the response text in out_: the constructor declares the d,
 * card and cs prefixes that openTag and closeTag rely on, add and addStatus append one response
 * each, and finish closes the document and moves the buffer out.
 */
#include "platform/dav/dav.hpp"

#include "internal/base/text.hpp"

namespace wm::dav {
namespace {

// Every parse error here carries invalid_argument and a "dav: " prefix.
Error bad(std::string text) { return makeError(errc::invalid_argument, "dav: " + text); }

std::vector<PropName> propNames(const Element& prop) {
  std::vector<PropName> out;
  // Namespace and local name of every child are kept in document order, duplicates included.
  for (const auto& c : prop.children) out.push_back(PropName{c.ns, c.name});
  return out;
}

// The prop / allprop / propname child of a PROPFIND or REPORT root.
Propfind propsOf(const Element& root) {
  // With neither prop nor propname (allprop included), p stays default-constructed, the same value
  // parsePropfind returns for an empty body.
  Propfind p;
  if (const auto* prop = root.child(kDAV, "prop")) {
    p.kind = Propfind::Kind::prop;
    p.props = propNames(*prop);
  } else if (root.child(kDAV, "propname")) {
    p.kind = Propfind::Kind::propname;
  }
  return p;
}

TextMatch textMatchOf(const Element& e) {
  TextMatch m;
  m.text = e.text;
  // Only the collation "i;octet" compares bytes exactly; any other value of the attribute gives a
  // caseless match.
  m.caseless = e.attr("collation") != "i;octet";
  // An empty match-type attribute leaves the default type in place.
  if (auto t = e.attr("match-type"); !t.empty()) m.matchType = std::string(t);
  m.negate = e.attr("negate-condition") == "yes";
  return m;
}

bool textMatches(const TextMatch& m, std::string_view value) {
  std::string v(value), t(m.text);
  if (m.caseless) {
    v = lowerASCII(v);
    t = lowerASCII(t);
  }
  bool hit;
  if (m.matchType == "equals") hit = v == t;
  else if (m.matchType == "starts-with") hit = v.starts_with(t);
  else if (m.matchType == "ends-with") hit = v.ends_with(t);
  else hit = v.find(t) != std::string::npos;
  // Negation flips the hit: a hit with negate-condition "yes" gives false, and a miss gives true.
  return hit != m.negate;
}

bool paramMatches(const ParamFilter& f, const vcard::Property& p) {
  auto values = p.param(f.name);
  bool defined = false;
  // Whether the parameter is defined comes from scanning the parameter names case-insensitively,
  // not from the values returned.
  for (const auto& q : p.params)
    if (iequals(q.name, f.name)) defined = true;
  if (f.isNotDefined) return !defined;
  if (!defined) return false;
  if (!f.match) return true;
  for (const auto& v : values)
    if (textMatches(*f.match, v)) return true;
  return false;
}

bool propMatches(const PropFilter& f, const vcard::Card& card) {
  auto props = card.all(f.name);
  // is-not-defined is checked before anything else, so it overrides any text-match or param-filter
  // in the same prop-filter.
  if (f.isNotDefined) return props.empty();
  if (props.empty()) return false;
  // A prop-filter with no tests matches as soon as the property exists.
  if (f.matches.empty() && f.params.empty()) return true;
  for (const auto* p : props) {
    // Text tests see the unescaped value, not the raw vCard text.
    const std::string text = vcard::unescapeText(p->value);
    bool all = true, any = false;
    for (const auto& m : f.matches) {
      bool ok = textMatches(m, text);
      all = all && ok;
      any = any || ok;
    }
    for (const auto& pf : f.params) {
      bool ok = paramMatches(pf, *p);
      all = all && ok;
      any = any || ok;
    }
    // Each property instance is judged on its own. Under allof, every test must pass on the same
    // instance: with two EMAIL properties, both text-matches must hit one of them.
    if (f.allOf ? all : any) return true;
  }
  return false;
}

// Statuses other than the four listed get the reason "Error".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 412: return "Precondition Failed";
    default: return "Error";
  }
}

// These prefixes must match the ones declared in the Multistatus constructor. nullptr makes
// openTag declare a namespace on the element itself.
const char* prefixOf(std::string_view ns) {
  if (ns == kDAV) return "d";
  if (ns == kCardDAV) return "card";
  if (ns == kCalServer) return "cs";
  return nullptr;
}

}  // namespace

Result<Propfind> parsePropfind(std::string_view body) {
  // An empty or blank body is treated like allprop.
  if (trim(body).empty()) return Propfind{};
  WM_TRY(auto root, parseXML(body));
  if (!root.is(kDAV, "propfind")) return bad("the body is not a propfind");
  return propsOf(root);
}

bool matches(const Filter& f, const vcard::Card& card) {
  // Without prop-filters every card matches. anyof returns at the first hit and allof at the first
  // miss, so reaching the end means all passed under allof and none hit under anyof.
  if (f.props.empty()) return true;
  for (const auto& p : f.props) {
    bool ok = propMatches(p, card);
    if (f.allOf && !ok) return false;
    if (!f.allOf && ok) return true;
  }
  return f.allOf;
}

Result<Report> parseReport(std::string_view body) {
  WM_TRY(auto root, parseXML(body));
  Report r;
  // rootName is kept even when the root is neither report, and kind then stays at its default.
  r.rootName = root.name;
  r.props = propsOf(root);
  if (root.is(kCardDAV, "addressbook-multiget")) {
    r.kind = Report::Kind::multiget;
    for (const auto& c : root.children)
      if (c.is(kDAV, "href")) r.hrefs.push_back(std::string(trim(c.text)));
  } else if (root.is(kCardDAV, "addressbook-query")) {
    r.kind = Report::Kind::query;
    if (const auto* f = root.child(kCardDAV, "filter")) {
      // The test is anyof unless the attribute is exactly "allof", here and for each prop-filter.
      r.filter.allOf = f->attr("test") == "allof";
      for (const auto& pe : f->children) {
        if (!pe.is(kCardDAV, "prop-filter")) continue;
        PropFilter pf;
        // Upper-casing makes "email" and "EMAIL" in the filter look up the same property name.
        pf.name = upperASCII(pe.attr("name"));
        pf.allOf = pe.attr("test") == "allof";
        for (const auto& c : pe.children) {
          if (c.is(kCardDAV, "is-not-defined")) pf.isNotDefined = true;
          else if (c.is(kCardDAV, "text-match")) pf.matches.push_back(textMatchOf(c));
          else if (c.is(kCardDAV, "param-filter")) {
            ParamFilter q;
            q.name = upperASCII(c.attr("name"));
            if (c.child(kCardDAV, "is-not-defined")) q.isNotDefined = true;
            // A param-filter takes a single text-match. Without one, it only requires the
            // parameter to be defined.
            if (const auto* tm = c.child(kCardDAV, "text-match")) q.match = textMatchOf(*tm);
            pf.params.push_back(std::move(q));
          }
        }
        r.filter.props.push_back(std::move(pf));
      }
    }
    if (const auto* lim = root.child(kCardDAV, "limit"))
      if (const auto* n = lim->child(kCardDAV, "nresults"))
        if (auto v = parseDigits<std::size_t>(trim(n->text))) r.limit = *v;
  }
  return r;
}

// Letters, digits, "-._~" and '/' stay as they are. Every other byte becomes %XX in upper-case
// hex, so a space gives %20 and the UTF-8 bytes C3 A9 give %C3%A9.
std::string encodeHref(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The tag is left open so the caller can close it with "/>" or ">". An empty namespace gets
// xmlns="" to leave the default namespace, and any other namespace is bound to x on the element
// itself.
std::string openTag(const PropName& p) {
  if (const char* pre = prefixOf(p.ns)) return std::string("<") + pre + ":" + p.name;
  if (p.ns.empty()) return "<" + p.name + " xmlns=\"\"";
  return "<x:" + p.name + " xmlns:x=\"" + xmlEscape(p.ns) + "\"";
}

std::string closeTag(const PropName& p) {
  if (const char* pre = prefixOf(p.ns)) return std::string("</") + pre + ":" + p.name + ">";
  if (p.ns.empty()) return "</" + p.name + ">";
  return "</x:" + p.name + ">";
}

Multistatus::Multistatus() {
  out_ =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<d:multistatus xmlns:d=\"DAV:\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\" "
      "xmlns:cs=\"http://calendarserver.org/ns/\">\n";
}

void Multistatus::add(std::string_view href, const std::vector<Found>& found,
                      const std::vector<PropName>& missing) {
  out_.append("<d:response><d:href>");
  out_.append(xmlEscape(href));
  out_.append("</d:href>");
  // Found properties go under a 200 propstat and missing ones under a 404 propstat. A propstat is
  // written only when its list is non-empty.
  if (!found.empty()) {
    out_.append("<d:propstat><d:prop>");
    for (const auto& f : found) {
      out_.append(openTag(f.name));
      // A found property with no inner XML is written self-closing.
      if (f.xml.empty()) {
        out_.append("/>");
      } else {
        out_.push_back('>');
        out_.append(f.xml);
        out_.append(closeTag(f.name));
      }
    }
    out_.append("</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>");
  }
  if (!missing.empty()) {
    out_.append("<d:propstat><d:prop>");
    for (const auto& m : missing) {
      out_.append(openTag(m));
      out_.append("/>");
    }
    out_.append("</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>");
  }
  out_.append("</d:response>\n");
}

// Writes a response that carries only a status line and no propstat, with its reason taken from
// reason().
void Multistatus::addStatus(std::string_view href, int status) {
  out_.append("<d:response><d:href>");
  out_.append(xmlEscape(href));
  out_.append("</d:href><d:status>HTTP/1.1 ");
  out_.append(std::to_string(status));
  out_.push_back(' ');
  out_.append(reason(status));
  out_.append("</d:status></d:response>\n");
}

std::string Multistatus::finish() {
  // Moves out_ away, so this is the last call on the object after every response has been added.
  out_.append("</d:multistatus>\n");
  return std::move(out_);
}

}  // namespace wm::dav
