#pragma once
// Labels: coloured names a user puts on messages across folders.
//
// The definitions (id, name, colour) live in the mailbox's labels.json; a
// message carries a label when its IMAP flags hold the label's id as a
// keyword (ids begin with "Lbl"), so labels travel with the messages and
// every listing that fetches flags sees them.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/mail/manager.hpp"
#include "platform/imap/client.hpp"

#include <boost/describe/class.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

inline constexpr const char* kLabelsFile = "labels.json";
inline constexpr std::size_t kLabelsBodyLimit = 1048576;
inline constexpr std::size_t kLabelBodyLimit = 4096;
inline constexpr std::size_t kLabelNameBytes = 60;
inline constexpr std::size_t kLabelColorBytes = 16;
// Keywords a folder can hold (Dovecot's Maildir keeps 26 per folder).
inline constexpr std::size_t kFolderKeywordLimit = 26;

struct label {
  std::string id;
  std::string name;
  std::string color;
  bool operator==(const label&) const = default;
};
BOOST_DESCRIBE_STRUCT(label, (), (id, name, color))

// "Lbl" and 10 lower-case hexadecimal digits from the secure random source.
std::string newLabelID();
bool isLabelID(std::string_view id);

// The list as the client sent it, made valid: a fresh id for an id that is
// not a label id, names trimmed (blank ones dropped) and cut to 60 bytes,
// colours cut to 16 bytes (cuts never split a UTF-8 character).
std::vector<label> cleanLabels(std::vector<label> sent);

// The stored list; absent (nullopt) when never stored, unreadable or bad.
std::optional<std::vector<label>> loadLabels(const mail::Manager& mail, std::string_view mailbox);
Result<void> saveLabels(const mail::Manager& mail, std::string_view mailbox,
                        const std::vector<label>& labels);

// Adds or removes the keyword on one message. Adding a keyword the folder
// cannot hold (it already has kFolderKeywordLimit others, or the server
// dropped it) is an error (conflict), never a silent loss.
awaitable<Result<void>> applyLabel(imap::Connection& c, std::string_view folder,
                                   std::uint32_t uid, std::string_view labelID, bool add);

}  // namespace wm::webmail
