#pragma once
// Conversations assembled on demand from header searches in the message's
// folder and the Inbox, Sent and Archive folders; nothing is stored.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/webmail/read/messages.hpp"
#include "platform/imap/client.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

// At most this many distinct roots are searched by fetchThreadAux.
inline constexpr std::size_t kThreadAuxRoots = 120;

// The first token of References, else the Message-ID trimmed; "" when none.
std::string threadRoot(const messageHeader& h);

// Roots trimmed; empty ones and repeats dropped; the first 120 kept.
std::vector<std::string> dedupeRoots(const std::vector<std::string>& roots);

// Every message of the conversation of one message, oldest first. The error
// "not found" when the message does not exist. The folder is selected again
// at the end.
awaitable<Result<std::vector<threadMsg>>> fetchThread(imap::Connection& c, std::string_view folder,
                                                      std::uint32_t uid);

// Messages of the given roots in the Inbox, Sent and Archive folders other
// than the current one, with headers only (no preview).
awaitable<Result<std::vector<threadMsg>>> fetchThreadAux(imap::Connection& c,
                                                         std::string_view currentFolder,
                                                         const std::vector<std::string>& roots);

// Summaries without preview, labels or category of UIDs of the selected folder.
awaitable<std::vector<messageHeader>> fetchAuxHeaders(imap::Connection& c,
                                                      const std::vector<std::uint32_t>& uids);

}  // namespace wm::webmail
