#pragma once
// Inbox categories from a few header fields and the sender: "social",
// "forums", "promotions", "updates", or "" (primary). Stateless.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

struct addr;

// Header block to lower-cased name -> unfolded, trimmed value. Parsing stops
// at the first empty line; a repeated header keeps its last value; lines that
// are neither a continuation nor "name: value" are ignored.
std::map<std::string, std::string> parseHeaderBlock(std::string_view block);

// The category of a message given its header table (parseHeaderBlock), its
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
