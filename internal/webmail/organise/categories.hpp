#pragma once
// Inbox categories from a few header fields and the sender: "social",
// "forums", "promotions", "updates", or "" (primary). Stateless.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

struct addr;

// The category of a message given its header table (mime::parseHeaderBlock), its
// From list and its subject.
std::string classifyCategory(const std::map<std::string, std::string>& headers,
                             const std::vector<addr>& from, std::string_view subject);

// Lower-cased text before the first '@'; the whole address lower-cased when none.
std::string localOf(std::string_view address);
// Whether the text contains any of the entries.
bool containsAny(std::string_view text, const std::vector<std::string_view>& list);

// The sending domains of social networks and messengers (21 entries).
const std::vector<std::string_view>& socialDomains();

}  // namespace wm::webmail
