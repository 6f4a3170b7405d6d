#pragma once
// Finding a stored message by its Message-ID, for the scheduled and snoozed
// copies that are keyed by it.
//
// IMAP's HEADER search matches substrings, and an empty value matches every
// message that has the field. So the search is for the id in angle brackets,
// every hit is confirmed against the envelope's Message-ID (exact, without
// the brackets), and an empty id is never searched for.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "platform/imap/client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wm::webmail {

inline constexpr const char* kScheduledFolder = "Scheduled";
inline constexpr const char* kSnoozedFolder = "Snoozed";

// The id as the envelope gives it, without surrounding white space and one
// pair of angle brackets: "<a@b>" -> "a@b". Empty when there is none.
std::string bareMessageID(std::string_view raw);

// The Message-ID of a built message: the first header line (any case) that
// starts with "Message-Id:", optional white space and an id in angle
// brackets; the text between the brackets. Only the header section is
// looked at; nullopt when there is no such line or the id is empty.
std::optional<std::string> messageIDOf(std::string_view message);

// The search key for an id: HEADER Message-ID "<id>" (undeleted copies only
// when skipDeleted).
imap::SearchKey messageIDKey(std::string_view id, bool skipDeleted);

// The UIDs among `fetched` whose envelope Message-ID is exactly `id`, highest
// last.
std::vector<std::uint32_t> exactMatches(const std::vector<imap::FetchedMessage>& fetched, std::string_view id);

// Selects `folder` and returns the highest UID whose Message-ID is exactly
// `id`, 0 when none. skipDeleted leaves out copies marked \Deleted (a copy
// already sent and about to be expunged). An empty id is invalid_argument.
awaitable<Result<std::uint32_t>> findByMessageID(imap::Connection& c, std::string_view folder, std::string_view id,
                                                 bool skipDeleted = false);

// Moves that message from `folder` to `dest`; nothing to do when none matches.
awaitable<Result<void>> moveByMessageID(imap::Connection& c, std::string_view folder, std::string_view dest,
                                        std::string_view id);

struct RawByID {
  std::uint32_t uid = 0;  // 0: none matched (raw empty)
  std::string raw;
};
// The whole message (BODY.PEEK[], so \Seen stays as it was) and its UID;
// copies marked \Deleted are skipped.
awaitable<Result<RawByID>> fetchRawByMessageID(imap::Connection& c, std::string_view folder, std::string_view id);

// Selects `folder` and returns the envelope Message-ID of `uid` without the
// brackets (empty when the message has none); "not found" (errc::not_found)
// when the UID does not exist.
awaitable<Result<std::string>> fetchMessageID(imap::Connection& c, std::string_view folder, std::uint32_t uid);

// Brings a snoozed message back: in "Snoozed", the highest UID with exactly
// that Message-ID loses \Seen and moves to `dest`. No match is success.
// The UID it had in "Snoozed" (0: none matched).
awaitable<Result<std::uint32_t>> wakeOne(imap::Connection& c, std::string_view id, std::string_view dest);

}  // namespace wm::webmail
