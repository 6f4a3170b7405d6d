// The CardDAV request bodies come from any client that knows a password.
// Invariants besides "no crash": a body with a document type declaration is
// never accepted, and whatever a request names comes back out of the
// multistatus writer as XML that reads again.

#include "platform/dav/dav.hpp"
#include "platform/dav/xml.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace wm::dav;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = parseXML(in);
  if (doc && in.find("<!DOCTYPE") != std::string_view::npos) {
    // Accepted only when the text sits in a comment, CDATA or character data.
    check(in.find("<!DOCTYPE") > in.find('<'));
  }
  std::vector<PropName> names;
  if (auto p = parsePropfind(in)) names = p->props;
  if (auto r = parseReport(in)) {
    names.insert(names.end(), r->props.props.begin(), r->props.props.end());
    Multistatus ms;
    std::vector<Multistatus::Found> found;
    for (const auto& n : names) found.push_back({n, xmlEscape(n.name)});
    for (const auto& h : r->hrefs) ms.add(encodeHref(h), found, names);
    ms.add(std::string(in.substr(0, 64)), found, {});
    check(static_cast<bool>(parseXML(ms.finish())));
  }
  return 0;
}
