#pragma once
// Tracking pixels and tracked links in a message's HTML.

#include <boost/describe/class.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wm::webmail {

struct TrackerHit {
  std::string provider;  // display name, or "Hidden pixel"
  std::string kind;      // "pixel" or "link"
  std::string host;      // lower-cased host of the image source or link target
  std::int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(TrackerHit, (), (provider, kind, host, count))

// Scans the HTML before sanitising (cid: images already made data URIs).
// Hits are counted per (provider, kind, host) and listed in the order first
// seen, all images before all links. Empty when there is none.
std::vector<TrackerHit> detectTrackers(std::string_view html);

// ---- pieces, exposed for tests --------------------------------------------------

// Host-fragment -> provider table (48 entries), searched in this order.
const std::vector<std::pair<std::string_view, std::string_view>>& trackerProviders();
// The provider whose fragment occurs in the lower-cased host, or "".
std::string_view providerFor(std::string_view host);
// Lower-cased host name (no port) of a URL or "//host/..." reference; "" when none.
std::string hostOf(std::string_view url);
// Whether a whole <img ...> tag looks like a tracking pixel.
bool isPixel(std::string_view imgTag);

}  // namespace wm::webmail
