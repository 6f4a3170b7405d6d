#pragma once
// A small XML element tree for WebDAV request bodies, read with expat.
//
// Names carry their namespace URI (prefixes resolved). Any document type
// declaration is refused outright, which ends external entities and entity
// expansion bombs before they start; nesting and element counts are bounded.

#include "internal/base/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wm::dav {

inline constexpr const char* kDAV = "DAV:";
inline constexpr const char* kCardDAV = "urn:ietf:params:xml:ns:carddav";
inline constexpr const char* kCalServer = "http://calendarserver.org/ns/";

struct Element {
  std::string ns;    // namespace URI, "" when none
  std::string name;  // local name
  std::vector<std::pair<std::string, std::string>> attrs;  // local name -> value
  std::string text;  // character data directly inside, concatenated
  std::vector<Element> children;

  bool is(std::string_view n, std::string_view local) const { return ns == n && name == local; }
  const Element* child(std::string_view n, std::string_view local) const;
  std::string_view attr(std::string_view local) const;  // "" when absent
};

inline constexpr std::size_t kMaxDepth = 64;
inline constexpr std::size_t kMaxElements = 100000;

// The document's root element. Refused: malformed XML, a DOCTYPE, deeper
// nesting or more elements than the limits above.
Result<Element> parseXML(std::string_view body);

// Text escaped for XML content and attribute values (& < > " '); control
// characters XML cannot carry (all but tab, CR, LF) are left out; CR is
// written as a character reference so that a reader keeps CR LF line ends.
std::string xmlEscape(std::string_view text);

}  // namespace wm::dav
