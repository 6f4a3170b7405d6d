#pragma once
// Running one filter rule once over the messages already in a folder, over
// the session's IMAP connection.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/model/records.hpp"
#include "platform/imap/client.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wm::webmail::filters {

// UIDs per command: a set of this many UIDs stays far below the IMAP
// server's line limit (64 KiB in Dovecot) even when no two are adjacent.
inline constexpr std::size_t kUidBatch = 2000;

// What a rule is matched against: the envelope's bare addresses and the
// decoded subject.
struct MsgEnv {
  std::uint32_t uid = 0;
  std::vector<std::string> from, to, cc;
  std::string subject;
};

// op over lower-cased candidates; value already lower-cased and not empty.
bool condOpMatch(std::string_view op, const std::vector<std::string>& candidates, std::string_view value);
bool condMatches(const model::MailCond& c, const MsgEnv& m);
// "any": one condition matches; otherwise every one. No conditions: false.
bool ruleMatches(const model::MailRule& r, const MsgEnv& m);

// The envelope record of a fetched message.
MsgEnv envOf(const imap::FetchedMessage& f);

// SELECT, UID SEARCH ALL, and UID FETCH (UID ENVELOPE) in batches.
awaitable<Result<std::vector<MsgEnv>>> fetchEnvelopes(imap::Connection& c, const std::string& folder);

struct FilterRun {
  std::size_t matched = 0;
  std::vector<std::uint32_t> uids;  // the matched messages, in fetch order
  std::string dest;                 // where they were moved; empty when not moved
  std::vector<std::optional<imap::CopyUid>> copies;  // per move batch, when the server said
  bool markedSeen = false;
};

// Matches every message of the folder and applies the rule's action to the
// matches: "seen" adds \Seen, "discard" moves to the trash folder (nothing
// when there is none or it is the folder itself), "fileinto" moves to the
// rule's folder (nothing when it is the folder itself; the target is not
// created). Other actions do nothing. IMAP errors are returned.
awaitable<Result<FilterRun>> runFilterOnFolder(imap::Connection& c, const std::string& folder,
                                               const model::MailRule& rule);

}  // namespace wm::webmail::filters
