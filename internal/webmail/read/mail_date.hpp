#pragma once
// Dates of the Date header as mail really carries them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace wm::webmail {

// RFC 5322 date-time to Unix seconds, tolerant of the usual deviations: an
// optional day name, one- or two-digit days, two-digit years, missing
// seconds, named zones (UT, GMT, Z, the US zones) and a trailing comment. A
// missing zone counts as UTC. nullopt when the text is not a date.
std::optional<std::int64_t> parseMailDate(std::string_view s);

}  // namespace wm::webmail
