#pragma once
// Conversations the owner set aside from the follow-up lists: "done", or
// snoozed until a time. An entry hides its conversation while the
// conversation's newest message is no newer than the one the owner saw
// and, when the entry has a time, until that time: a new message in the
// conversation brings it back at once. Stored per mailbox as JSON
// {"<conversation key>": {"latest": s, "until": s}} in kAsideFile.

#include "internal/base/error.hpp"
#include "internal/webmail/read/summary.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace wm::webmail::insights {

struct asideEntry {
  std::int64_t latest = 0;  // Date of the newest message when it was set aside
  std::int64_t until = 0;   // Unix seconds; 0: until a newer message
};
using Aside = std::map<std::string, asideEntry, std::less<>>;

inline constexpr std::string_view kAsideFile = "followups.json";
// At most this many entries are kept (the ones with the newest messages).
inline constexpr std::size_t kMaxAside = 5000;
// A conversation key longer than this is refused (a Message-ID is at most
// one header line).
inline constexpr std::size_t kMaxAsideKey = 998;

// The conversation of `key` whose newest message has the date `latest` is
// set aside at `now`.
bool isAside(const Aside& a, std::string_view key, std::int64_t latest, std::int64_t now);

// Adds or replaces an entry, then drops the entries that can hide nothing
// any more (a time that has passed, a message older than the follow-up
// window) and the oldest beyond kMaxAside.
void setAside(Aside& a, std::string key, asideEntry e, std::int64_t now);

// The stored form and back; a file that does not decode is an error (the
// caller keeps it rather than overwrite it).
std::string asideJSON(const Aside& a);
Result<Aside> parseAside(std::string_view text);

}  // namespace wm::webmail::insights
