#pragma once
// The WebDAV and CardDAV request bodies an address-book server reads
// (PROPFIND, REPORT addressbook-multiget and addressbook-query), the
// address-book query filter of RFC 6352 evaluated on a card, and the
// multistatus answer.

#include "internal/base/error.hpp"
#include "platform/dav/xml.hpp"
#include "platform/vcard/vcard.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::dav {

struct PropName {
  std::string ns, name;
  bool is(std::string_view n, std::string_view local) const { return ns == n && name == local; }
  bool operator==(const PropName&) const = default;
};

// PROPFIND: all properties, their names only, or the named ones. An empty
// body asks for all.
struct Propfind {
  enum class Kind { allprop, propname, prop } kind = Kind::allprop;
  std::vector<PropName> props;
};
Result<Propfind> parsePropfind(std::string_view body);

struct TextMatch {
  std::string text;
  bool caseless = true;      // i;unicode-casemap (the default); false for i;octet
  std::string matchType = "contains";  // equals, contains, starts-with, ends-with
  bool negate = false;
};

struct ParamFilter {
  std::string name;  // upper case
  bool isNotDefined = false;
  std::optional<TextMatch> match;
};

struct PropFilter {
  std::string name;  // upper case
  bool isNotDefined = false;
  bool allOf = false;  // test="allof"; anyof by default
  std::vector<TextMatch> matches;
  std::vector<ParamFilter> params;
};

struct Filter {
  bool allOf = false;
  std::vector<PropFilter> props;  // none: every card matches
};

// Whether a card passes an address-book query filter.
bool matches(const Filter& f, const vcard::Card& card);

// REPORT bodies.
struct Report {
  enum class Kind { multiget, query, other } kind = Kind::other;
  std::string rootName;            // the root element's local name (for "other")
  Propfind props;                  // the prop, allprop or propname of the report
  std::vector<std::string> hrefs;  // multiget: as sent (still percent-encoded)
  Filter filter;                   // query
  std::optional<std::size_t> limit;  // query: limit/nresults
};
Result<Report> parseReport(std::string_view body);

// A path percent-encoded for an href: every byte but unreserved characters
// and '/' as %XX.
std::string encodeHref(std::string_view path);

// The multistatus answer, built one response at a time. Property values are
// XML fragments (escaped by the caller); names are written with the prefixes
// d (DAV:), card (CardDAV) and cs (calendarserver), others with a namespace
// declaration of their own.
class Multistatus {
 public:
  Multistatus();
  struct Found {
    PropName name;
    std::string xml;  // content of the element; empty for an empty element
  };
  // One resource: its properties found (200) and missing (404).
  void add(std::string_view href, const std::vector<Found>& found,
           const std::vector<PropName>& missing);
  // One resource answered with a status only ("HTTP/1.1 404 Not Found").
  void addStatus(std::string_view href, int status);
  // The whole body.
  std::string finish();

 private:
  std::string out_;
};

// "<prefix:name" for a property name (with an xmlns attribute when the
// namespace has no fixed prefix).
std::string openTag(const PropName& p);
std::string closeTag(const PropName& p);

}  // namespace wm::dav
